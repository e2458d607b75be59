// The Ember side through the driver program as a process, windowed and
// headless: a companion that cannot be found ends start-up with its message
// (and, headless, with its exit code); the link comes up through the router
// cycle's own checks, recovers from a dropped connection and a dead
// companion, and the companions close with the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "driverharness.h"
#include "emberlinktest.h"
#include "guiprocess.h"
#include "testsupport.h"

namespace {

const int kDevice = 5;

class EmberProcess : public ::testing::TestWithParam<gp::Mode> {
 protected:
  void SetUp() override {
    if (Windowed()) {
      ASSERT_TRUE(tt::EnsureDisplay());
    }
    ASSERT_TRUE(host.Start());
  }
  bool Windowed() const { return GetParam() == gp::Mode::Windowed; }
  // Companions the program started outlive it when a test ends early; they
  // are closed here.
  void TearDown() override { dh::CloseCompanions(kDevice); }
  dh::Infodriver host;
};

struct MissingCase {
  const char* what;
  bool encoderRunning;
  const char* box;
};

TEST_P(EmberProcess, ACompanionThatCannotBeFoundEndsStartUpWithItsMessage) {
  // The program alone in a folder of its own, with nothing on its path: the
  // companion it would start is nowhere to be found.
  std::string folder = tt::TestDir() + "/alone";
  mkdir(folder.c_str(), 0700);
  std::string program = folder + "/tarvik";
  std::filesystem::copy_file(tt::ProgramPath("tarvik"), program);
  dh::PointLinks(kDevice, 0, 0);

  const MissingCase kCases[] = {
      {"encoder", false,
       "The DIVeviv library interface to ENCODE cannot be found \n DIVeviv.exe \n Please correct this before "
       "restarting the application"},
      {"decoder", true,
       "The DIVeviv library interface to DECODE cannot be found \n DIVeviv.exe \n Please correct this before "
       "restarting the application"},
  };
  for (const MissingCase& c : kCases) {
    SCOPED_TRACE(c.what);
    tt::Child encoder;
    if (c.encoderRunning) {
      encoder = tt::Child::Start({"DIVeviv", "005"});
      ASSERT_TRUE(tt::WaitFor([] { return FindWindowA(nullptr, "DIVeviv_005") != nullptr; }, 10000));
    }
    std::string boxes = tt::TestDir() + "/boxes." + c.what;
    std::string out = tt::TestDir() + "/tarvik." + c.what + ".out";
    std::string err = tt::TestDir() + "/tarvik." + c.what + ".err";
    std::vector<std::string> env = {"TARVIK_MESSAGEBOX_LOG=" + boxes, "PATH=/usr/bin:/bin"};
#ifdef TVK_TOOLKIT_LSAN_SUPP
    // Leaks are checked in the program too, except for the toolkit's own libraries.
    env.push_back("LSAN_OPTIONS=suppressions=" TVK_TOOLKIT_LSAN_SUPP);
#endif
    std::vector<std::string> argv = {program, "5"};
    if (!Windowed()) {
      argv.insert(argv.begin() + 1, "--headless");
      env.push_back("DISPLAY");
    }
    tt::Child driver = tt::Child::Start(argv, env, out, Windowed() ? out : err);
    int code = -1;
    ASSERT_TRUE(driver.Wait(60000, &code)) << tt::ReadFile(out);
    if (Windowed()) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(tt::ReadFile(boxes), std::string("=== Message ===\n") + c.box + "\n");
    } else {
      // The box's text as one line on standard error, then why it ended.
      std::string box = c.box;
      for (char& ch : box)
        if (ch == '\n') ch = ' ';
      EXPECT_EQ(code, 6);
      std::string errors = tt::ReadFile(err);
      EXPECT_NE(errors.find("[005] Message: " + box + "\n"), std::string::npos) << errors;
      EXPECT_NE(errors.find("[005] Tarvik ends with code 6: the codec companion program (DIVeviv) cannot be found\n"),
                std::string::npos)
          << errors;
      EXPECT_EQ(tt::ReadFile(boxes), "");
    }
    EXPECT_EQ(FindWindowA(nullptr, "DIVeviv_1005"), nullptr);
    // A companion found before the failure is left running.
    EXPECT_EQ(FindWindowA(nullptr, "DIVeviv_005") != nullptr, c.encoderRunning);
  }
}

// The texts slot 4094 was given since index from, in order.
std::vector<std::string> StatesSince(dh::EventReader& events, size_t from) {
  auto all = events.TextsOf(TARVIK_SLOT_EMBER_STATE);
  return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
}

TEST_P(EmberProcess, TheLinkComesUpRecoversFromADropAndADeadCompanionAndTheCompanionsCloseWithTheProgram) {
  dh::Simulator console;
  ASSERT_TRUE(console.Start(et::SmallConsole(), true));
  dh::PointLinks(kDevice, 0, console.Port());
  const std::pair<const char*, const char*> kKeys[] = {
      {"Max_Linputs", "8"},      {"Max_Loutputs", "4"}, {"Max_Poutputs", "6"}, {"Max_UsrParameter", "4"},
      {"Max_Channels", "3"},     {"Max_CF_Bus", "2"},
      {"ProbelPollDelay", "100"}};  // a link check every second
  for (const auto& k : kKeys) dh::WriteDeviceKey(kDevice, "Tarvik", k.first, k.second);
  dh::EventReader events(host.Port(), kDevice);
  gp::DriverProcess driver({"5"}, {}, GetParam());
  // The link checks are made by the router's poll cycle; a build without
  // it never shows the router link's state either (its port refuses).
  if (!tt::WaitFor([&] { return !events.TextsOf(TARVIK_SLOT_ROUTER_STATE).empty(); }, 20000))
    GTEST_SKIP() << "this build has no router poll cycle, so no link check";

  // Alive at a check once the companions have shown life; the whole
  // start-up poll reached the console.
  auto alive = [&] {
    auto s = events.TextsOf(TARVIK_SLOT_EMBER_STATE);
    return !s.empty() && s.back() == "1";
  };
  ASSERT_TRUE(tt::WaitFor(alive, 60000)) << driver.Output();
  auto wholePoll = [&](int peer) {
    return tt::WaitFor([&] { return et::TraceOf(et::ConsoleTrace(console), peer, "query").size() >= 85; }, 60000) &&
           et::TraceOf(et::ConsoleTrace(console), peer, "query") == et::StartUpQueries();
  };
  EXPECT_TRUE(wholePoll(et::LastPeer(console)));  // a check may have recycled the first connection

  // The console drops the link: down at once, back at a later check.
  int peer = et::LastPeer(console);
  size_t mark = events.TextsOf(TARVIK_SLOT_EMBER_STATE).size();
  ASSERT_EQ(console.Control("drop"), "ok dropped 1");
  ASSERT_TRUE(tt::WaitFor([&] { return StatesSince(events, mark).size() >= 2 && alive(); }, 60000));
  EXPECT_EQ(StatesSince(events, mark).front(), "0");
  ASSERT_GT(et::LastPeer(console), peer);
  EXPECT_TRUE(wholePoll(et::LastPeer(console)));

  // The decoder dies: started again, the link recycled and alive again.
  HWND dec = FindWindowA(nullptr, "DIVeviv_1005");
  DWORD pid = 0;
  GetWindowThreadProcessId(dec, &pid);
  ASSERT_NE(pid, 0u);
  peer = et::LastPeer(console);
  mark = events.TextsOf(TARVIK_SLOT_EMBER_STATE).size();
  kill((pid_t)pid, SIGKILL);
  ASSERT_TRUE(tt::WaitFor(
      [&] {
        HWND h = FindWindowA(nullptr, "DIVeviv_1005");
        DWORD now = 0;
        if (h) GetWindowThreadProcessId(h, &now);
        return now != 0 && now != pid;
      },
      30000));
  ASSERT_TRUE(tt::WaitFor([&] { return StatesSince(events, mark).size() >= 2 && alive(); }, 60000));
  EXPECT_EQ(StatesSince(events, mark).front(), "0");
  EXPECT_GT(et::LastPeer(console), peer);
  EXPECT_TRUE(wholePoll(et::LastPeer(console)));

  // The infodriver closes the program, which closes both companions.
  host.Request(kDevice, "close");
  int code = -1;
  ASSERT_TRUE(driver.Wait(30000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(tt::WaitFor(
      [] { return !FindWindowA(nullptr, "DIVeviv_005") && !FindWindowA(nullptr, "DIVeviv_1005"); }, 10000));
}

INSTANTIATE_TEST_SUITE_P(Modes, EmberProcess, ::testing::Values(gp::Mode::Windowed, gp::Mode::Headless),
                         [](const ::testing::TestParamInfo<gp::Mode>& info) { return gp::ModeName(info.param); });

}  // namespace
