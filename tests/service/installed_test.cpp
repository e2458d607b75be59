// What `cmake --install` put into a folder (TVK_INSTALL_ROOT, the prefix;
// TARVIK_BIN_DIR is its bin/, so every program below is the installed one):
// the programs, the units (checked with systemd-analyze verify, as
// installed), the system user's file and the documentation; and a run of the
// installed headless driver against the installed host and simulators, with
// the installed companions it starts from its own folder.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <windows.h>

#include "driverharness.h"
#include "emberlinktest.h"

namespace {

std::string Root() {
  const char* root = getenv("TVK_INSTALL_ROOT");
  return root ? root : "";
}

// Runs a shell command; its output and error in *out, its exit code back.
int Shell(const std::string& command, std::string* out) {
  out->clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Installed, ProgramsUnitsUserAndDocumentationAreInTheirPlaces) {
  ASSERT_NE(Root(), "") << "run through ctest: the install fixture sets TVK_INSTALL_ROOT";
  for (const char* program :
       {"tarvik", "DIVeviv", "infodriver", "infoctl", "dbgview", "tarvik-dbinit", "swp08sim", "embersim"}) {
    std::string path = Root() + "/bin/" + program;
    EXPECT_EQ(access(path.c_str(), X_OK), 0) << path;
  }
  for (const char* file : {"lib/systemd/system/tarvik-infodriver.service", "lib/systemd/system/tarvik@.service",
                           "lib/sysusers.d/tarvik.conf", "share/doc/tarvik/README.md"})
    EXPECT_EQ(access((Root() + "/" + file).c_str(), R_OK), 0) << file;

  // The units name the installed programs.
  std::string unit = tt::ReadFile(Root() + "/lib/systemd/system/tarvik@.service");
  EXPECT_NE(unit.find("\nExecStart=" + Root() + "/bin/tarvik --headless %i\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWants=tarvik-infodriver.service\n"), std::string::npos) << unit;
  for (const char* binding : {"Requires=", "BindsTo=", "PartOf="}) EXPECT_EQ(unit.find(binding), std::string::npos);
  std::string host = tt::ReadFile(Root() + "/lib/systemd/system/tarvik-infodriver.service");
  EXPECT_NE(host.find("\nExecStart=" + Root() + "/bin/infodriver --port 7780\n"), std::string::npos) << host;
}

TEST(Installed, TheUnitsPassSystemdAnalyzeVerify) {
  ASSERT_NE(Root(), "");
  // The template as device 12 would use it, beside the host's unit, in a
  // folder of its own (verify looks for the units it names beside them).
  std::string dir = tt::TestDir() + "/units";
  mkdir(dir.c_str(), 0700);
  std::string units = Root() + "/lib/systemd/system";
  std::string out;
  ASSERT_EQ(Shell("cp '" + units + "/tarvik-infodriver.service' '" + units + "/tarvik@.service' '" + dir + "/'", &out), 0)
      << out;
  ASSERT_EQ(symlink("tarvik@.service", (dir + "/tarvik@12.service").c_str()), 0);
  int code = Shell("cd '" + dir + "' && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "
                 "./tarvik-infodriver.service ./tarvik@12.service",
                 &out);
  EXPECT_EQ(code, 0) << out;
  // Nothing said of our units (the machine's own units may get remarks).
  EXPECT_EQ(out.find("tarvik"), std::string::npos) << out;

  // And it does look: a unit whose program is missing fails.
  std::string broken = tt::ReadFile(dir + "/tarvik-infodriver.service");
  size_t at = broken.find("/bin/infodriver");
  ASSERT_NE(at, std::string::npos);
  broken.replace(at, 15, "/bin/no-such-program");
  FILE* f = fopen((dir + "/tarvik-broken.service").c_str(), "w");
  ASSERT_TRUE(f);
  fputs(broken.c_str(), f);
  fclose(f);
  EXPECT_NE(Shell("cd '" + dir + "' && systemd-analyze verify --man=no ./tarvik-broken.service", &out), 0) << out;
}

TEST(Installed, TheInstalledHeadlessDriverRunsAgainstTheInstalledHostAndSimulators) {
  ASSERT_NE(Root(), "");
  ASSERT_EQ(tt::ProgramPath("tarvik"), Root() + "/bin/tarvik");
  const int kDevice = 21;
  dh::Infodriver host;  // the installed infodriver
  ASSERT_TRUE(host.Start());
  dh::Simulator router, console;
  ASSERT_TRUE(router.Start({"swp08sim"}));
  ASSERT_TRUE(console.Start(et::SmallConsole(), true));
  dh::PointLinks(kDevice, router.Port(), console.Port());
  dh::WriteDeviceKey(kDevice, "Tarvik", "ProbelPollDelay", "100");

  std::string out = tt::TestDir() + "/tarvik.out", err = tt::TestDir() + "/tarvik.err";
  tt::Child driver = tt::Child::Start({"tarvik", "--headless", std::to_string(kDevice)}, {"DISPLAY"}, out, err);
  auto slotIs = [&](int slot, const std::string& text) {
    return tt::WaitFor([&] { return host.Get(kDevice, slot) == text; }, 60000);
  };
  ASSERT_TRUE(slotIs(TARVIK_SLOT_ROUTER_STATE, "1")) << tt::ReadFile(out) << tt::ReadFile(err);
  ASSERT_TRUE(slotIs(TARVIK_SLOT_EMBER_STATE, "1")) << tt::ReadFile(out) << tt::ReadFile(err);
  ASSERT_EQ(host.Put(kDevice, 2004, "7"), 200);
  EXPECT_TRUE(slotIs(2004, "7"));

  // The companions it started are the installed ones, from its own folder.
  HWND encoder = FindWindowA(nullptr, "DIVeviv_021");
  ASSERT_NE(encoder, nullptr);
  DWORD pid = 0;
  GetWindowThreadProcessId(encoder, &pid);
  char exe[PATH_MAX] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  EXPECT_EQ(std::string(exe), Root() + "/bin/DIVeviv");

  ASSERT_EQ(kill(driver.Pid(), SIGTERM), 0);
  int code = -1;
  ASSERT_TRUE(driver.Wait(30000, &code));
  EXPECT_EQ(code, 0) << tt::ReadFile(err);
  EXPECT_TRUE(tt::WaitFor([] { return !FindWindowA(nullptr, "DIVeviv_021") && !FindWindowA(nullptr, "DIVeviv_1021"); },
                          10000));
}

}  // namespace
