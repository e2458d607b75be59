// The routing bridge end to end: the driver program, the infodriver host and
// swp08sim as the router, all as processes on a private desktop, driven
// through the infodriver's HTTP side and the router's control port, observed
// through slots, the router's log and the window's title. Every scenario runs
// with the windowed program on a private X server and with the headless one
// (no display at all), which must route and report alike; the tally flood
// with the headless one only.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driverharness.h"
#include "guiprocess.h"

namespace {

const int kDevice = 31;

// What the router was asked, from its log: "C d s" for a connect, "I d" for
// an interrogate (the router's numbers), from byte offset on.
std::vector<std::string> RouterRequests(const std::string& path, size_t from) {
  static const std::regex connectLine(R"(asked extended connect matrix \d+ level \d+ dest (\d+) source (\d+))");
  static const std::regex interrogateLine(R"(asked extended interrogate matrix \d+ level \d+ dest (\d+))");
  std::string text = tt::ReadFile(path);
  std::istringstream in(from < text.size() ? text.substr(from) : "");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, connectLine))
      out.push_back("C " + m[1].str() + " " + m[2].str());
    else if (std::regex_search(line, m, interrogateLine))
      out.push_back("I " + m[1].str());
  }
  return out;
}

// The router's log lines for a controller's connection and its close.
const char* const kConnected = R"(^swp08sim: connection \d+ from port)";
const char* const kPeerClosed = R"(^swp08sim: connection \d+ closed: closed by the peer)";

// Lines of the router's log from byte from on that match pattern.
int CountLines(const std::string& path, const std::string& pattern, size_t from = 0) {
  std::regex re(pattern);
  std::string text = tt::ReadFile(path);
  std::istringstream in(from < text.size() ? text.substr(from) : "");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += std::regex_search(line, re);
  return n;
}

// TCP sockets a process still holds towards a port (see /proc/net/tcp: a
// socket closed and waiting in the kernel has no inode).
int SocketsTo(int port) {
  std::istringstream in(tt::ReadFile("/proc/net/tcp"));
  std::string line;
  char hexPort[8];
  snprintf(hexPort, sizeof hexPort, ":%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (remote.size() >= 5 && remote.compare(remote.size() - 5, 5, hexPort) == 0 && inode != "0") n++;
  }
  return n;
}

int OpenDescriptors(int pid) {
  int n = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  while (readdir(dir)) n++;
  closedir(dir);
  return n;
}

class RoutingProcess : public ::testing::TestWithParam<gp::Mode> {
 protected:
  dh::Infodriver info;
  dh::Simulator router;
  std::unique_ptr<gp::DriverProcess> driver;
  unsigned long window = 0;

  void SetUp() override {
    if (Windowed()) {
      ASSERT_TRUE(tt::EnsureDisplay());
    }
    ASSERT_TRUE(info.Start());
  }
  bool Windowed() const { return GetParam() == gp::Mode::Windowed; }

  // The program is asked to close as the infodriver asks it, so that it
  // closes its companions too; one that does not is killed, and its
  // companions are closed here.
  void TearDown() override {
    if (!driver) return;
    if (driver->Running()) {
      info.Request(kDevice, "close");
      int code = -1;
      if (driver->Wait(10000, &code))
        EXPECT_EQ(0, code) << driver->Output();
      else
        driver->Kill();
    }
    dh::CloseCompanions(kDevice);
  }

  bool StartRouter(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "swp08sim");
    args.push_back("--verbose");
    return router.Start(args, true);
  }

  // The program for kDevice, link 1 at the router, polling every pollMs.
  void StartDriver(int maxDest = 72, int pollMs = 50) {
    dh::PointLinks(kDevice, router.Port(), 0);
    dh::WriteDeviceKey(kDevice, "Tarvik", "ProbelPollDelay", std::to_string(pollMs));
    dh::WriteDeviceKey(kDevice, "Tarvik", "Max_Dest", std::to_string(maxDest));
    driver.reset(new gp::DriverProcess({std::to_string(kDevice)}, {}, GetParam()));
    if (Windowed()) {
      window = driver->WaitWindow(30000);
      ASSERT_NE(window, 0u) << driver->Output() << driver->Boxes();
    } else {
      ASSERT_TRUE(driver->WaitStarted(30000)) << driver->Output() << driver->Boxes();
    }
    ASSERT_TRUE(tt::WaitFor([&] { return Slot(4093) == "1"; }, 30000)) << driver->Output();
  }

  std::string Slot(int slot) { return info.Get(kDevice, slot); }
  // The window's title (the headless program has none to read).
  std::string Title() { return gp::WindowName(window); }
  // The router's source on its destination cd, as the driver numbers it
  // with the default maps (console source s is driver source s + 1 up to
  // Max_Sces 128; any other shows as 0).
  std::string Truth(int cd) {
    int dest = -1, cs = -1;
    sscanf(router.Control("get " + std::to_string(cd)).c_str(), "ok %d %d", &dest, &cs);
    return std::to_string(dest == cd && cs >= 0 && cs < 128 ? cs + 1 : 0);
  }
  // Every routing slot shows the router's table.
  bool AllTrue(int maxDest = 72, std::string* first = nullptr) {
    for (int d = 1; d <= maxDest; d++) {
      std::string want = Truth(d - 1), got = Slot(2000 + d);
      if (got != want) {
        if (first) *first = "slot " + std::to_string(2000 + d) + " shows \"" + got + "\", router " + want;
        return false;
      }
    }
    return true;
  }
};

TEST_P(RoutingProcess, ASlotRequestConnectsThenInterrogatesAndTheTallyWritesTheSlot) {
  ASSERT_TRUE(StartRouter());
  // Subscribed before the driver starts: it stores a slot's text before it
  // publishes it, so a read can show the first poll's text while its
  // publication is still on the way to whoever subscribes then.
  dh::EventReader events(info.Port(), kDevice);
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ASSERT_TRUE(tt::WaitFor([&] { return Slot(2003) == "3"; }, 20000));  // the first pass of polls
  ASSERT_TRUE(tt::WaitFor([&] { return events.Last(2003) == "3"; }, 10000));
  // What slot 2003 was given from here on.
  const size_t before = events.TextsOf(2003).size();
  auto textsSince = [&] {
    auto all = events.TextsOf(2003);
    return std::vector<std::string>(all.begin() + (std::ptrdiff_t)std::min(before, all.size()), all.end());
  };
  size_t mark = tt::ReadFile(router.OutputPath()).size();
  ASSERT_EQ(200, info.Put(kDevice, 2003, "5"));
  ASSERT_TRUE(tt::WaitFor([&] { return Slot(2003) == "5"; }, 10000));
  // The connect, and right behind it the interrogate (polls of other
  // destinations may come before or after the two, never between).
  auto asked = RouterRequests(router.OutputPath(), mark);
  auto at = std::find(asked.begin(), asked.end(), "C 2 4");
  ASSERT_NE(asked.end(), at) << ::testing::PrintToString(asked);
  ASSERT_NE(asked.end(), at + 1);
  EXPECT_EQ("I 2", at[1]);
  // The slot went from the old route to the new one and nothing between.
  for (const auto& t : textsSince()) EXPECT_EQ("5", t);

  // A route the router refuses: the request is made, the slot never shows it.
  router.Control("lock 2");
  mark = tt::ReadFile(router.OutputPath()).size();
  ASSERT_EQ(200, info.Put(kDevice, 2003, "9"));
  ASSERT_TRUE(tt::WaitFor([&] { return CountLines(router.OutputPath(), R"(asked extended connect matrix \d+ level \d+ dest 2 source 8$)", mark) == 1; }, 10000));
  ASSERT_TRUE(tt::WaitFor([&] { return CountLines(router.OutputPath(), R"(: extended tally matrix \d+ level \d+ dest 2 source 4$)", mark) >= 1; }, 10000));
  EXPECT_EQ("5", Slot(2003));
  for (const auto& t : textsSince()) EXPECT_EQ("5", t);
}

// Texts that are whole numbers route as the rule says; any other text is
// refused: the host's answer says so (422), nothing reaches the router and
// the slot keeps the real route.
TEST_P(RoutingProcess, BadTextsAreRefusedAndNumbersRouteAsTheRuleSays) {
  struct Case {
    std::string text;
    std::string connect;  // "" when only an interrogate may go out; "refused" when nothing may
  } const cases[] = {
      {"0", "C 0 255"},       {"-0", "C 0 255"},     {"999", ""},           {"-3", ""},
      {"99999999999", ""},    {std::string(255, '7'), ""},
      {"", "refused"},        {"abc", "refused"},    {" 7", "refused"},     {"5x", "refused"},
      {"12" + std::string(253, ' '), "refused"},  // spaces reach the driver as "~"
  };
  ASSERT_TRUE(StartRouter());
  ASSERT_NO_FATAL_FAILURE(StartDriver(72, 60000));  // no polls: every interrogate is the request's
  router.Control("route 0 20");
  auto asked = [&](size_t mark, const std::string& what) {
    return tt::WaitFor(
        [&] {
          for (const auto& a : RouterRequests(router.OutputPath(), mark))
            if (a == what) return true;
          return false;
        },
        10000);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text \"" + c.text.substr(0, 20) + "\"");
    size_t mark = tt::ReadFile(router.OutputPath()).size();
    dh::json reply;
    if (c.connect == "refused") {
      std::string before = Slot(2001);
      ASSERT_EQ(422, info.Put(kDevice, 2001, c.text, &reply));
      EXPECT_EQ(true, reply.value("refused", false)) << reply.dump();
      // A request on another slot: what the refused one sent would be
      // before its interrogate.
      ASSERT_EQ(200, info.Put(kDevice, 2002, "999"));
      ASSERT_TRUE(asked(mark, "I 1"));
      EXPECT_EQ(std::vector<std::string>{"I 1"}, RouterRequests(router.OutputPath(), mark));
      EXPECT_EQ(before, Slot(2001));
    } else {
      ASSERT_EQ(200, info.Put(kDevice, 2001, c.text, &reply));
      ASSERT_TRUE(asked(mark, "I 0"));
      std::vector<std::string> connects;
      for (const auto& a : RouterRequests(router.OutputPath(), mark))
        if (a[0] == 'C') connects.push_back(a);
      if (c.connect.empty())
        EXPECT_TRUE(connects.empty()) << connects[0];
      else
        EXPECT_EQ(std::vector<std::string>{c.connect}, connects);
    }
    EXPECT_TRUE(tt::WaitFor([&] { return Slot(2001) == Truth(0); }, 10000)) << Slot(2001) << " " << Truth(0);
    ASSERT_TRUE(driver->Running());
  }
}

TEST_P(RoutingProcess, RoutesChangedAtTheRouterAndTalliesOutOfRange) {
  ASSERT_TRUE(StartRouter({"--dests", "256"}));
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  router.Control("route 4 9");
  EXPECT_TRUE(tt::WaitFor([&] { return Slot(2005) == "10"; }, 10000));
  router.Control("route 4 200");  // a source no Sce key maps
  EXPECT_TRUE(tt::WaitFor([&] { return Slot(2005) == "0"; }, 10000));
  // Destination 100 has no driver number with Max_Dest 72: nothing changes.
  dh::EventReader events(info.Port(), kDevice);
  router.Control("route 100 5");
  router.Control("route 6 8");  // and the bridge goes on
  EXPECT_TRUE(tt::WaitFor([&] { return Slot(2007) == "9"; }, 10000));
  for (const auto& e : events.Events()) EXPECT_FALSE(e.first > 2072 && e.first <= 2256) << e.first;
}

TEST_P(RoutingProcess, PollOrderWithThreeDestinations) {
  ASSERT_TRUE(StartRouter());
  ASSERT_NO_FATAL_FAILURE(StartDriver(3));
  size_t mark = tt::ReadFile(router.OutputPath()).size();
  std::vector<int> polled;
  ASSERT_TRUE(tt::WaitFor(
      [&] {
        polled.clear();
        for (const auto& a : RouterRequests(router.OutputPath(), mark))
          if (a[0] == 'I') polled.push_back(atoi(a.c_str() + 2));
        return polled.size() >= 21;
      },
      30000));
  polled.resize(21);
  const int cycle[] = {0, 1, 2, 0, 0, 0, 0};
  bool stretch = false;
  for (int start = 0; start < 7 && !stretch; start++) {
    stretch = true;
    for (size_t i = 0; i < polled.size(); i++) stretch = stretch && polled[i] == cycle[(start + i) % 7];
  }
  EXPECT_TRUE(stretch) << ::testing::PrintToString(polled);
}

TEST_P(RoutingProcess, RouterKilledThenRestarted) {
  ASSERT_TRUE(StartRouter());
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  if (Windowed()) {
    // The title is rebuilt right after 4093's "1" is published.
    EXPECT_TRUE(tt::WaitFor([&] { return Title().find("Probel OK") != std::string::npos; }, 5000)) << Title();
  }
  router.Control("route 2 7");
  ASSERT_TRUE(tt::WaitFor([&] { return Slot(2003) == "8"; }, 10000));

  int port = router.Port();
  router.Process().Kill();
  router.Process().Wait(5000);
  // Ten cycles of 50 ms, with room for a loaded machine.
  EXPECT_TRUE(tt::WaitFor([&] { return Slot(4093) == "0"; }, 5000));
  if (Windowed()) {
    EXPECT_TRUE(tt::WaitFor([&] { return Title().find("Probel FAIL") != std::string::npos; }, 5000)) << Title();
  }

  // A new router on the old port, with its own table (destination 2 carries
  // source 2 again): reconnected at a check, polled again, and after one
  // pass every routing slot shows the new table.
  ASSERT_TRUE(StartRouter({"--port", std::to_string(port)}));
  ASSERT_TRUE(tt::WaitFor([&] { return Slot(4093) == "1"; }, 10000));
  if (Windowed()) {
    EXPECT_TRUE(tt::WaitFor([&] { return Title().find("Probel OK") != std::string::npos; }, 5000)) << Title();
  }
  size_t mark = 0;
  ASSERT_TRUE(tt::WaitFor([&] { return RouterRequests(router.OutputPath(), mark).size() >= 73; }, 30000));
  std::string first;
  EXPECT_TRUE(AllTrue(72, &first)) << first;
  EXPECT_EQ("3", Slot(2003));
}

// A router restarted with other routes: the tally dump the driver asks for
// on the new connection brings every routing slot in line while the poll
// (one destination a second here) has reached only a few of them.
TEST_P(RoutingProcess, ARouterRestartedWithOtherRoutesIsFollowedAtOnce) {
  ASSERT_TRUE(StartRouter());
  ASSERT_NO_FATAL_FAILURE(StartDriver(72, 1000));
  ASSERT_TRUE(tt::WaitFor([&] { return AllTrue(); }, 10000));  // the first connection's dump
  int port = router.Port();
  router.Process().Kill();
  router.Process().Wait(5000);
  ASSERT_TRUE(tt::WaitFor([&] { return Slot(4093) == "0"; }, 10000));

  std::vector<std::string> args = {"--port", std::to_string(port)};
  for (int cd = 0; cd < 72; cd++) {
    args.push_back("--route");
    args.push_back(std::to_string(cd) + ":" + std::to_string((cd * 37 + 11) % 128));
  }
  ASSERT_TRUE(StartRouter(args));
  ASSERT_TRUE(tt::WaitFor([&] { return Slot(4093) == "1"; }, 30000));
  std::string first;
  ASSERT_TRUE(tt::WaitFor([&] { return AllTrue(72, &first); }, 10000)) << first;
  size_t interrogates = 0;
  for (const auto& a : RouterRequests(router.OutputPath(), 0)) interrogates += a[0] == 'I';
  EXPECT_LT(interrogates, 20u);
  EXPECT_EQ(1, CountLines(router.OutputPath(), "asked extended tally dump matrix 1 level 0"));
}

TEST_P(RoutingProcess, SilentRouterIsClosedAndReopenedByTheWatchdog) {
  ASSERT_TRUE(StartRouter());
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  dh::EventReader events(info.Port(), kDevice);
  router.Control("silent on");
  ASSERT_TRUE(tt::WaitFor(
      [&] {
        return CountLines(router.OutputPath(), kPeerClosed) >= 1 &&
               CountLines(router.OutputPath(), kConnected) >= 2;
      },
      20000));
  // The read that showed "1" at start-up may have come before that text's
  // publication, which then reaches this subscriber first: the fall is the
  // "0" that comes.
  EXPECT_TRUE(tt::WaitFor(
      [&] {
        auto texts = events.TextsOf(4093);
        return std::find(texts.begin(), texts.end(), "0") != texts.end();
      },
      5000));
  router.Control("silent off");
  router.Control("route 9 1");
  EXPECT_TRUE(tt::WaitFor([&] { return Slot(4093) == "1" && Slot(2010) == "2"; }, 20000));
}

TEST_P(RoutingProcess, ABurstOfRequestsEndsWithTheRoutersTable) {
  ASSERT_TRUE(StartRouter());
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  std::mt19937 rng(31);
  for (int i = 0; i < 1000; i++) {
    int dest = 1 + (int)(rng() % 72);
    std::string text = std::to_string((int)(rng() % 140) - 5);  // some out of range
    ASSERT_EQ(200, info.Put(kDevice, 2000 + dest, text)) << i;
  }
  std::string first;
  EXPECT_TRUE(tt::WaitFor([&] { return AllTrue(72, &first); }, 30000)) << first;
  EXPECT_TRUE(driver->Running());
}

TEST_P(RoutingProcess, AHundredReconnectsLeaveNothingBehind) {
  ASSERT_TRUE(StartRouter({"--drop-after", "30"}));
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ASSERT_TRUE(tt::WaitFor([&] { return CountLines(router.OutputPath(), kConnected) >= 3; }, 20000));
  int before = OpenDescriptors(driver->Pid());
  ASSERT_TRUE(tt::WaitFor([&] { return CountLines(router.OutputPath(), kConnected) >= 103; }, 240000));
  EXPECT_LE(SocketsTo(router.Port()), 1);
  EXPECT_LE(OpenDescriptors(driver->Pid()), before + 10);
  EXPECT_TRUE(driver->Running());
}

// The resident memory of a process in KiB, from /proc (-1 when it is gone).
long RssKb(int pid) {
  if (pid <= 0) return -1;
  std::istringstream in(tt::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// A number from the router's status words ("key=N"), -1 when absent.
long long StatusNumber(const std::string& status, const std::string& key) {
  size_t at = status.find(" " + key + "=");
  return at == std::string::npos ? -1 : atoll(status.c_str() + at + key.size() + 2);
}

// The program without its window only: the flood is the same for both.
class RoutingFlood : public RoutingProcess {};

// A router that floods unsolicited tallies (100 000 a second for a few
// seconds, over its 72 destinations in turn): a route made through the host
// right after the flood still reaches its slot, every routing slot ends
// with the router's table, the link stays up and the driver's memory does
// not grow with the flood. The time it takes is the benchmark's to measure;
// here it only has a generous guard.
TEST_P(RoutingFlood, AConfirmationAfterATallyFloodReachesItsSlotAndMemoryStaysFlat) {
  ASSERT_TRUE(StartRouter({"--dests", "72"}));
  ASSERT_NO_FATAL_FAILURE(StartDriver(72, 1000));
  std::string first;
  ASSERT_TRUE(tt::WaitFor([&] { return AllTrue(72, &first); }, 10000)) << first;
  const long before = RssKb(driver->Pid());
  ASSERT_GT(before, 0);

  ASSERT_EQ("ok", router.Control("flood 100000 3000"));
  std::string status;
  ASSERT_TRUE(tt::WaitFor(
      [&] {
        status = router.Control("status");
        return status.find(" flood=off") != std::string::npos;
      },
      30000))
      << status;
  // Most of the flood went out to the driver rather than being held back
  // for a driver that stopped reading.
  EXPECT_GT(StatusNumber(status, "flooded"), 100000) << status;

  ASSERT_NE("50", Slot(2003));
  ASSERT_EQ(200, info.Put(kDevice, 2003, "50"));
  EXPECT_TRUE(tt::WaitFor([&] { return Slot(2003) == "50"; }, 120000)) << Slot(2003);
  EXPECT_EQ("ok 2 49", router.Control("get 2"));
  EXPECT_TRUE(tt::WaitFor([&] { return AllTrue(72, &first); }, 30000)) << first;
  EXPECT_EQ("1", Slot(4093));
  ASSERT_TRUE(driver->Running());
  const long after = RssKb(driver->Pid());
  EXPECT_LE(after, 2 * before + 20 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Headless, RoutingFlood, ::testing::Values(gp::Mode::Headless),
                         [](const ::testing::TestParamInfo<gp::Mode>& info) { return gp::ModeName(info.param); });

INSTANTIATE_TEST_SUITE_P(Modes, RoutingProcess, ::testing::Values(gp::Mode::Windowed, gp::Mode::Headless),
                         [](const ::testing::TestParamInfo<gp::Mode>& info) { return gp::ModeName(info.param); });

}  // namespace
