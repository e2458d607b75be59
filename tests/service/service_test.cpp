// The driver program as a service runs it: with no DISPLAY in its
// environment. --help and --version answer without a display or a desktop;
// a headless driver registers, brings both links up against the simulators,
// routes, writes its list lines with their times on standard output and
// stops on SIGTERM with code 0; each fatal start-up error ends it with its
// own code and a line on standard error; and one lock keeps a windowed and
// a headless driver of one device apart.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include "TarvikHeadless.h"
#include "driverharness.h"
#include "emberlinktest.h"
#include "libprofile.h"
#include "linkchanges.h"
#ifdef TVK_WITH_WINDOW
#include "guiprocess.h"
#endif

namespace {

// The program with no display, its standard output and error in files.
struct Program {
  tt::Child child;
  std::string out, err;
  Program(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    static int serial = 0;
    serial++;
    out = tt::TestDir() + "/tarvik." + std::to_string(serial) + ".out";
    err = tt::TestDir() + "/tarvik." + std::to_string(serial) + ".err";
    std::vector<std::string> argv = {"tarvik"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"DISPLAY", "WAYLAND_DISPLAY"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    child = tt::Child::Start(argv, env, out, err);
  }
  std::string Out() const { return tt::ReadFile(out); }
  std::string Err() const { return tt::ReadFile(err); }
  int End(int timeoutMs = 60000) {
    int code = -1;
    return child.Wait(timeoutMs, &code) ? code : -1;
  }
  bool Listed(const std::string& text) { return Out().find("] " + text + "\n") != std::string::npos; }
};

// A line of ours: "2024-05-06T07:08:09.123Z [012] text".
const std::regex kLine(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z \[(\d{3}|---)\] (.*)$)");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The device profile's native path (the default configuration folder).
std::string ProfileFile(int device) {
  cprofile profile("VN_ROOT", "VN_SYSTEM");
  char win[600], native[1024];
  snprintf(win, sizeof win, "%s\\DEV_%03d.INI", profile.GetConfigPath(), device);
  return PlatPathToNative(win, native, sizeof native) ? native : "";
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(HeadlessProgram, HelpAndVersionAnswerWithNoDisplayAndLeaveTheDesktopAlone) {
  std::string desktop = tt::TestDir() + "/unused-desktop", drives = tt::TestDir() + "/unused-drives";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out, err;  // texts each stream must hold
  } const cases[] = {
      {{"--help"}, 0, {"tarvik --headless N", "  3  the device number is missing or outside 1 to 999\n",
                       "  7  the device profile cannot be read and written\n", "RestartPreventExitStatus"}, {}},
      {{"--version"}, 0, {"Tarvik 1.0.39.2 (device API 1.00.96)\n"}, {}},
      {{"--headles", "5"}, TARVIK_EXIT_USAGE, {}, {"tarvik: unknown option --headles\n", "Usage: tarvik N"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Program p(c.args, {"TARVIK_DESKTOP=" + desktop, "TARVIK_DRIVES=" + drives});
    EXPECT_EQ(p.End(), c.code) << p.Err();
    for (const auto& text : c.out) EXPECT_NE(p.Out().find(text), std::string::npos) << text << "\n" << p.Out();
    for (const auto& text : c.err) EXPECT_NE(p.Err().find(text), std::string::npos) << text << "\n" << p.Err();
    if (c.err.empty()) {
      EXPECT_EQ(p.Err(), "");
    }
    if (c.out.empty()) {
      EXPECT_EQ(p.Out(), "");
    }
    EXPECT_FALSE(Exists(desktop));
    EXPECT_FALSE(Exists(drives));
  }
  // --help lists every code a start-up failure can end with.
  Program help({"--help"});
  ASSERT_EQ(help.End(), 0);
  for (int code : {TARVIK_EXIT_FAILURE, TARVIK_EXIT_USAGE, TARVIK_EXIT_BAD_DEVICE, TARVIK_EXIT_RUNNING,
                   TARVIK_EXIT_NO_INFODRIVER, TARVIK_EXIT_NO_COMPANION, TARVIK_EXIT_PROFILE,
                   TARVIK_EXIT_COMPANION_LATE})
    EXPECT_NE(help.Out().find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
}

TEST(HeadlessProgram, EachFatalStartUpErrorEndsWithItsCodeAndItsLineOnStandardError) {
  // Device 4's profile is a folder: nothing can read or write it.
  std::string profile4 = ProfileFile(4);
  ASSERT_NE(profile4, "");
  ASSERT_EQ(mkdir(profile4.c_str(), 0700), 0) << profile4;
  dh::PointLinks(3, 0, 0);  // no infodriver runs on this desktop

  const std::string kBadDevice =
      "Message: The device Id required as a command line parameter is either missing or invalid. Please correct "
      "this before restarting the application";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> errors;  // the lines on standard error, without their time
  } const cases[] = {
      {{"--headless"}, 3,
       {"[---] " + kBadDevice, "[---] Tarvik ends with code 3: the device number is missing or outside 1 to 999"}},
      {{"--headless", "0"}, 3, {"[---] " + kBadDevice, "[---] Tarvik ends with code 3: the device number is missing or outside 1 to 999"}},
      {{"--headless", "1000"}, 3, {"[---] " + kBadDevice, "[---] Tarvik ends with code 3: the device number is missing or outside 1 to 999"}},
      {{"--headless", "abc"}, 3, {"[---] " + kBadDevice, "[---] Tarvik ends with code 3: the device number is missing or outside 1 to 999"}},
      {{"--headless", "3"}, 5,
       {"[003] ! Error !: !Error! - Unable to connect to TOLVAN Infodriver",
        "[003] Tarvik ends with code 5: no infodriver answered the registration"}},
      {{"--headless", "4"}, 7,
       {"[004] Tarvik ends with code 7: the device profile C:\\Windows\\DEV_004.INI cannot be read and written "
        "(Permission denied)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    Program p(c.args);
    EXPECT_EQ(p.End(), c.code) << p.Err() << p.Out();
    std::vector<std::string> errors;
    for (const auto& line : Lines(p.Err())) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
      errors.push_back("[" + m[8].str() + "] " + m[9].str());
    }
    EXPECT_EQ(errors, c.errors);
    // Whatever it listed before it ended went to standard output.
    for (const auto& line : Lines(p.Out())) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
  // The folder in the profile's place is left as it was.
  struct stat st;
  EXPECT_TRUE(stat(profile4.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::string Encoder(int device) {
  char t[32];
  snprintf(t, sizeof t, "DIVeviv_%03d", device);
  return t;
}
std::string Decoder(int device) {
  char t[32];
  snprintf(t, sizeof t, "DIVeviv_%04d", device + 1000);
  return t;
}

TEST(HeadlessProgram, RegistersBringsBothLinksUpRoutesListsTimedLinesAndStopsOnSigterm) {
  const int kDevice = 12;
  dh::Infodriver host;
  ASSERT_TRUE(host.Start());
  dh::Simulator router, console;
  ASSERT_TRUE(router.Start({"swp08sim"}));
  ASSERT_TRUE(console.Start(et::SmallConsole(), true));
  dh::PointLinks(kDevice, router.Port(), console.Port());
  dh::WriteDeviceKey(kDevice, "Tarvik", "ProbelPollDelay", "100");  // a link check every second
  dh::EventReader events(host.Port(), kDevice);
  time_t started = time(nullptr);

  Program driver({"--headless", "12"});
  auto slotIs = [&](int slot, const std::string& text) {
    return tt::WaitFor([&] { return host.Get(kDevice, slot) == text; }, 60000);
  };
  ASSERT_TRUE(slotIs(TARVIK_SLOT_ROUTER_STATE, "1")) << driver.Out() << driver.Err();
  ASSERT_TRUE(slotIs(TARVIK_SLOT_EMBER_STATE, "1")) << driver.Out() << driver.Err();
  EXPECT_TRUE(FindWindowA(nullptr, Encoder(kDevice).c_str()) && FindWindowA(nullptr, Decoder(kDevice).c_str()));
  ASSERT_EQ(host.Put(kDevice, 2003, "5"), 200);
  EXPECT_TRUE(slotIs(2003, "5"));
  router.Control("route 6 8");
  EXPECT_TRUE(slotIs(2007, "9"));

  // Stopped as a service manager stops it: code 0, its companions closed,
  // its lock gone.
  std::string lock = std::string(PlatDesktopPath()) + "/Tarvik 12.lock";
  EXPECT_TRUE(Exists(lock));
  ASSERT_EQ(kill(driver.child.Pid(), SIGTERM), 0);
  EXPECT_EQ(driver.End(30000), 0) << driver.Err();
  EXPECT_TRUE(tt::WaitFor([&] {
    return !FindWindowA(nullptr, Encoder(kDevice).c_str()) && !FindWindowA(nullptr, Decoder(kDevice).c_str());
  }, 10000));
  EXPECT_FALSE(Exists(lock));
  time_t ended = time(nullptr);

  // Every line of standard output is a list line with its UTC time, in
  // order, within the run; nothing went to standard error.
  EXPECT_EQ(driver.Err(), "");
  std::vector<std::string> lines = Lines(driver.Out());
  ASSERT_FALSE(lines.empty());
  std::string previous;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[8].str(), "012") << line;
    struct tm utc = {};
    utc.tm_year = std::stoi(m[1].str()) - 1900;
    utc.tm_mon = std::stoi(m[2].str()) - 1;
    utc.tm_mday = std::stoi(m[3].str());
    utc.tm_hour = std::stoi(m[4].str());
    utc.tm_min = std::stoi(m[5].str());
    utc.tm_sec = std::stoi(m[6].str());
    time_t at = timegm(&utc);
    EXPECT_TRUE(at >= started - 1 && at <= ended + 1) << line;
    std::string stamp = line.substr(0, 24);
    EXPECT_LE(previous, stamp) << line;
    previous = stamp;
  }
  for (const char* text : {"DeviceID from command line=12", "Ready", "Stop signal 15: closing"})
    EXPECT_TRUE(driver.Listed(text)) << text << "\n" << driver.Out();
}

// With diagnostics off, every change of either link is still a line on
// standard output, with its cause (the script is shared with the window's
// list).
TEST(HeadlessProgram, ListsEveryLinkChangeWithItsCauseWithDiagnosticsOff) {
  const int kDevice = 14;
  dh::Infodriver host;
  ASSERT_TRUE(host.Start());
  dh::Simulator router, console;
  ASSERT_TRUE(router.Start({"swp08sim"}));
  ASSERT_TRUE(console.Start(et::SmallConsole(), true));
  dh::PointLinks(kDevice, router.Port(), console.Port());
  lc::Prepare(kDevice);
  Program driver({"--headless", "14"});
  lc::Driver d;
  d.lines = [&] {
    std::vector<std::string> texts;
    for (const auto& line : Lines(driver.Out())) {
      std::smatch m;
      if (std::regex_match(line, m, kLine)) texts.push_back(m[9].str());
    }
    return texts;
  };
  d.waitFor = [](const std::function<bool()>& pred, int ms) {
    if (pred) return tt::WaitFor(pred, ms);
    usleep((useconds_t)ms * 1000);
    return true;
  };
  lc::CheckLinkChanges(d, router, console);
  ASSERT_TRUE(driver.child.Running()) << driver.Err();
  ASSERT_GT(driver.child.Pid(), 0);
  ASSERT_EQ(kill(driver.child.Pid(), SIGTERM), 0);
  EXPECT_EQ(driver.End(30000), 0) << driver.Err();
}

// On a busy machine a companion just started shows its window late; start-
// up waits for it instead of ending as if it could not be found.
TEST(HeadlessProgram, StartUpWaitsForACompanionThatShowsItsWindowLate) {
  const int kDevice = 15;
  dh::Infodriver host;
  ASSERT_TRUE(host.Start());
  dh::PointLinks(kDevice, 0, 0);
  // The program in a folder of its own beside a companion that takes three
  // seconds before it starts (the time Execute waits is one).
  std::string folder = tt::TestDir() + "/slow";
  mkdir(folder.c_str(), 0700);
  std::string program = folder + "/tarvik";
  std::filesystem::copy_file(tt::ProgramPath("tarvik"), program);
  {
    std::ofstream script(folder + "/DIVeviv");
    script << "#!/bin/sh\nsleep 3\nexec '" << tt::ProgramPath("DIVeviv") << "' \"$@\"\n";
  }
  chmod((folder + "/DIVeviv").c_str(), 0755);
  std::string out = tt::TestDir() + "/slow.out", err = tt::TestDir() + "/slow.err";
  tt::Child driver = tt::Child::Start({program, "--headless", std::to_string(kDevice)},
                                      {"DISPLAY", "WAYLAND_DISPLAY", "PATH=/usr/bin:/bin"}, out, err);
  EXPECT_TRUE(tt::WaitFor([&] { return tt::ReadFile(out).find("] Ready\n") != std::string::npos; }, 60000))
      << tt::ReadFile(out) << tt::ReadFile(err);
  // (A child found ended has no process id left to signal.)
  ASSERT_TRUE(driver.Running()) << tt::ReadFile(out) << tt::ReadFile(err);
  ASSERT_GT(driver.Pid(), 0);
  ASSERT_EQ(kill(driver.Pid(), SIGTERM), 0);
  int code = -1;
  EXPECT_TRUE(driver.Wait(30000, &code));
  EXPECT_EQ(code, 0) << tt::ReadFile(err);
  dh::CloseCompanions(kDevice);
}

TEST(HeadlessProgram, EachWayToStopEndsWithZeroAndClosesBothCompanions) {
  struct Case {
    const char* arg;
    int device;
    const char* how;  // "close" (the infodriver's request), or a signal
    int signal;
  } const cases[] = {
      {"13", 13, "close", 0},
      {"14", 14, "SIGINT", SIGINT},
      {"15abc", 15, "SIGTERM", SIGTERM},  // trailing letters: device 15, as windowed
  };
  dh::Infodriver host;
  ASSERT_TRUE(host.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + " " + c.how);
    dh::PointLinks(c.device, 0, 0);
    Program driver({"--headless", c.arg});
    ASSERT_TRUE(tt::WaitFor([&] { return driver.Listed("Ready"); }, 60000)) << driver.Out() << driver.Err();
    ASSERT_TRUE(tt::WaitFor([&] {
      return FindWindowA(nullptr, Encoder(c.device).c_str()) && FindWindowA(nullptr, Decoder(c.device).c_str());
    }, 30000));
    ASSERT_TRUE(tt::WaitFor([&] {
      dh::json list = host.Devices();
      if (!list.is_object() || !list["devices"].is_array()) return false;
      for (auto& d : list["devices"])
        if (d["device"] == c.device && d["linkAlive"] == true) return true;
      return false;
    }, 10000));
    if (c.signal)
      ASSERT_EQ(kill(driver.child.Pid(), c.signal), 0);
    else
      host.Request(c.device, "close");
    EXPECT_EQ(driver.End(30000), 0) << driver.Err();
    EXPECT_TRUE(tt::WaitFor([&] {
      return !FindWindowA(nullptr, Encoder(c.device).c_str()) && !FindWindowA(nullptr, Decoder(c.device).c_str());
    }, 10000));
    EXPECT_EQ(driver.Err(), "");
  }
}

TEST(HeadlessProgram, OneLockKeepsTwoDriversOfOneArgumentApart) {
  dh::Infodriver host;
  ASSERT_TRUE(host.Start());
  dh::PointLinks(5, 0, 0);
  const std::string kRunning = "Tarvik ends with code 4: another instance runs for this device (\"Tarvik 5\")";

  Program first({"--headless", "5"});
  ASSERT_TRUE(tt::WaitFor([&] { return first.Listed("Ready"); }, 60000)) << first.Out() << first.Err();
  // The same text again: code 4 at once, the first left alone.
  for (int attempt = 1; attempt <= 2; attempt++) {
    Program again({"--headless", "5"});
    EXPECT_EQ(again.End(), TARVIK_EXIT_RUNNING) << attempt;
    EXPECT_NE(again.Err().find(kRunning), std::string::npos) << again.Err();
    EXPECT_TRUE(first.child.Running());
  }
  // Another text for the same number is another instance, as windowed.
  Program other({"--headless", "005"});
  EXPECT_TRUE(tt::WaitFor([&] { return other.Listed("Ready"); }, 60000)) << other.Out() << other.Err();
  other.child.Kill();

#ifdef TVK_WITH_WINDOW
  // A windowed driver of the same argument ends at once, silently, as it
  // does beside a windowed one.
  ASSERT_TRUE(tt::EnsureDisplay());
  {
    gp::DriverProcess windowed({"5"});
    int code = -1;
    ASSERT_TRUE(windowed.Wait(30000, &code)) << windowed.Output();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(windowed.Boxes(), "");
  }
  // The other way round: a windowed one holds it, the headless one ends.
  ASSERT_EQ(kill(first.child.Pid(), SIGTERM), 0);
  ASSERT_EQ(first.End(30000), 0);
  gp::DriverProcess windowed({"5"});
  ASSERT_NE(windowed.WaitWindow(60000), 0u) << windowed.Output();
  Program blocked({"--headless", "5"});
  EXPECT_EQ(blocked.End(), TARVIK_EXIT_RUNNING) << blocked.Err();
  // Killed, the windowed one leaves nothing in the way.
  windowed.Kill();
  windowed.Wait(10000, nullptr);
#else
  first.child.Kill();
  first.child.Wait(10000);
#endif
  Program after({"--headless", "5"});
  EXPECT_TRUE(tt::WaitFor([&] { return after.Listed("Ready"); }, 60000)) << after.Out() << after.Err();
  EXPECT_TRUE(after.child.Running());
  ASSERT_EQ(kill(after.child.Pid(), SIGTERM), 0);
  EXPECT_EQ(after.End(30000), 0);
  dh::CloseCompanions(5);
}

}  // namespace
