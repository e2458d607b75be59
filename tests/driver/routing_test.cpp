// The router crosspoint bridge: routing requests, tallies, the poll and
// supervision cycle, with a real infodriver host and a real swp08sim as the
// router. The driver object runs on the test's thread, which handles the
// platform's messages as the program's window thread does.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "driverharness.h"
#include "libinfolink.h"
#include "libqbrtrprotocolswp08.h"
#include "libtcp.h"
#include "libtimer.h"

namespace {

const int kDevice = 14;

// The lines of a file from byte offset on.
std::vector<std::string> LinesFrom(const std::string& path, size_t from) {
  std::string text = tt::ReadFile(path);
  std::vector<std::string> out;
  if (from >= text.size()) return out;
  std::istringstream in(text.substr(from));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The router's log lines for a controller's connection and its close.
const std::regex kConnected(R"(^swp08sim: connection \d+ from port)");
const std::regex kPeerClosed(R"(^swp08sim: connection \d+ closed: closed by the peer)");

// What the router was asked, from its log: "C d s" for a connect, "I d" for
// an interrogate (the router's numbers).
std::vector<std::string> RouterRequests(const std::string& path, size_t from) {
  static const std::regex connectLine(R"(asked extended connect matrix \d+ level \d+ dest (\d+) source (\d+))");
  static const std::regex interrogateLine(R"(asked extended interrogate matrix \d+ level \d+ dest (\d+))");
  std::vector<std::string> out;
  for (const auto& line : LinesFrom(path, from)) {
    std::smatch m;
    if (std::regex_search(line, m, connectLine))
      out.push_back("C " + m[1].str() + " " + m[2].str());
    else if (std::regex_search(line, m, interrogateLine))
      out.push_back("I " + m[1].str());
  }
  return out;
}

std::vector<std::string> Only(const std::vector<std::string>& v, char kind) {
  std::vector<std::string> out;
  for (const auto& s : v)
    if (s[0] == kind) out.push_back(s);
  return out;
}

size_t FileSize(const std::string& path) { return tt::ReadFile(path).size(); }

// The infodriver's text of a slot, read without handling this thread's
// messages: the driver cannot act on anything while it is read.
std::string PeekSlot(int port, int slot) {
  auto f = std::async(std::launch::async, [port, slot] {
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get(("/devices/" + std::to_string(kDevice) + "/slots/" + std::to_string(slot)).c_str());
    if (!r || r->status != 200) return std::string("<error>");
    auto j = dh::json::parse(r->body, nullptr, false);
    return j["text"].get<std::string>();
  });
  return f.get();
}

class Routing : public ::testing::Test {
 protected:
  dh::Infodriver info;
  dh::Simulator router;
  dh::DriverRun run{kDevice};
  TarvikDriver* d = run.driver.get();
  // When set, Until hands the driver a tick of its poll timer this often on
  // top of its own: poll cycles run faster than the 50 ms grid.
  int cycleMs = 0;

  void SetUp() override { ASSERT_TRUE(info.Start()); }

  bool StartRouter(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "swp08sim");
    args.push_back("--verbose");
    return router.Start(args, true);
  }

  // Starts the driver with the router link at port (the simulator's when
  // 0), polling every pollMs, with Max_Dest and Max_Sces as given and
  // default maps.
  void StartDriver(int pollMs = 50, int maxDest = 72, int maxSce = 128, int port = 0, bool debug = false) {
    dh::PointLinks(kDevice, port ? port : router.Port(), 0);
    dh::WriteDeviceKey(kDevice, "Tarvik", "ProbelPollDelay", std::to_string(pollMs));
    dh::WriteDeviceKey(kDevice, "Tarvik", "Max_Dest", std::to_string(maxDest));
    dh::WriteDeviceKey(kDevice, "Tarvik", "Max_Sces", std::to_string(maxSce));
    dh::WriteDeviceKey(kDevice, "Tarvik", "DebugMode", debug ? "1" : "0");
    ASSERT_TRUE(run.Start());
  }

  // Handles messages until pred holds or ms passes.
  bool Until(const std::function<bool()>& pred, int ms = 20000) {
    auto last = std::chrono::steady_clock::now();
    return dh::PumpUntil(
        [&] {
          auto now = std::chrono::steady_clock::now();
          if (cycleMs && now - last >= std::chrono::milliseconds(cycleMs)) {
            last = now;
            d->Callback(0, CTIMER_TICK, TARVIK_TIMER_POLL, 0, 0, nullptr);
          }
          return pred();
        },
        ms);
  }
  void Run(int ms) { Until([] { return false; }, ms); }

  std::string Slot(int slot) { return PeekSlot(info.Port(), slot); }
  bool Connected() { return d->RouterUp() && Slot(TARVIK_SLOT_ROUTER_STATE) == "1"; }
  // The router's source on its destination cd, as the driver numbers it.
  std::string RouterTruth(int cd) {
    std::string r = router.Control("get " + std::to_string(cd));
    int dest = -1, cs = -1;
    if (sscanf(r.c_str(), "ok %d %d", &dest, &cs) != 2 || dest != cd) return "<" + r + ">";
    int s = cs >= 0 && cs < 65600 ? d->Router().DriverSource(cs) : 0;
    return std::to_string(s);
  }
};

// ---- routing requests ----

TEST_F(Routing, RequestConnectsThenInterrogatesAndTheTallyAloneWritesTheSlot) {
  ASSERT_TRUE(StartRouter());
  StartDriver();
  // The first pass of polls shows the router's table: its destination 2
  // carries its source 2, the driver's source 3.
  ASSERT_TRUE(Until([&] { return Connected() && Slot(2003) == "3"; }));

  size_t mark = FileSize(router.OutputPath());
  char text[] = "5";
  d->Callback(0, CINFOLINK_SLOTREQUEST, 2003, 0, 0, reinterpret_cast<unsigned char*>(text));
  // Nothing has been handled since: the request itself wrote no slot.
  EXPECT_EQ("3", Slot(2003));

  ASSERT_TRUE(Until([&] { return Slot(2003) == "5"; }));
  // The connect, and right behind it the interrogate (polls of other
  // destinations may come before or after the two, never between).
  auto asked = RouterRequests(router.OutputPath(), mark);
  auto at = std::find(asked.begin(), asked.end(), "C 2 4");
  ASSERT_NE(asked.end(), at) << ::testing::PrintToString(asked);
  ASSERT_NE(asked.end(), at + 1);
  EXPECT_EQ("I 2", at[1]);
  EXPECT_EQ("004", run.view.Cell(3, 2, 3));
  EXPECT_EQ("005", run.view.Cell(3, 2, 4));
}

// Each text as the routing slot's request through the host: whether the
// driver takes it, what the router is asked for on its destination 0, and
// that the slot ends with the router's true route. A text that is not a
// whole decimal number is refused: nothing goes to the router and the host's
// answer says so.
TEST_F(Routing, RequestTextsFollowTheDecimalRule) {
  struct Case {
    std::string text;
    std::string connect;  // "" when only an interrogate may go out; "refused" when nothing may
  };
  const Case cases[] = {
      {"7", "C 0 6"},
      {"0", "C 0 255"},  // driver source 0 is console source -1: bytes 00 FF
      {"-0", "C 0 255"},
      {"+9", "C 0 8"},
      {"007", "C 0 6"},
      {"128", "C 0 127"},  // the last source
      {"129", ""},         // above Max_Sces
      {"999", ""},
      {"-3", ""},
      {"99999999999", ""},  // does not fit a number at all
      {"-99999999999", ""},
      {"4294967301", ""},  // would wrap round to 5
      {std::string(255, '9'), ""},
      {"", "refused"},  // read as 0 these would route source 0
      {"abc", "refused"},
      {" 7", "refused"},
      {"7 ", "refused"},
      {"5x", "refused"},
      {"+", "refused"},
      {"-", "refused"},
      {"+-5", "refused"},
      {"1e3", "refused"},
      {"0x10", "refused"},
      {"3" + std::string(254, 'x'), "refused"},
  };
  ASSERT_TRUE(StartRouter());
  StartDriver(60000);  // no polls: every interrogate is the request's
  ASSERT_TRUE(Until([&] { return Connected(); }));
  // A route the requests below can be told from.
  ASSERT_EQ("ok", router.Control("route 0 20"));

  unsigned taken = 0, refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("text \"" + c.text.substr(0, 20) + "\"");
    size_t mark = FileSize(router.OutputPath());
    dh::json reply;
    if (c.connect == "refused") {
      std::string before = Slot(2001);
      ASSERT_EQ(422, info.Put(kDevice, 2001, c.text, &reply));
      EXPECT_EQ(true, reply.value("refused", false)) << reply.dump();
      refused++;
      // An interrogate of another destination marks the point after which
      // anything the refused request sent would have arrived.
      ASSERT_EQ(200, info.Put(kDevice, 2002, "999"));
      taken++;
      ASSERT_TRUE(Until([&] {
        auto a = RouterRequests(router.OutputPath(), mark);
        return std::find(a.begin(), a.end(), "I 1") != a.end();
      }));
      EXPECT_EQ(std::vector<std::string>{"I 1"}, RouterRequests(router.OutputPath(), mark));
      EXPECT_EQ(before, Slot(2001));
    } else {
      ASSERT_EQ(200, info.Put(kDevice, 2001, c.text, &reply));
      EXPECT_EQ(1, reply.value("result", 0));
      taken++;
      // The interrogate that follows every request is the last thing asked.
      ASSERT_TRUE(Until([&] {
        auto a = RouterRequests(router.OutputPath(), mark);
        for (const auto& x : a)
          if (x == "I 0") return true;
        return false;
      }));
      auto connects = Only(RouterRequests(router.OutputPath(), mark), 'C');
      if (c.connect.empty()) {
        EXPECT_TRUE(connects.empty()) << connects[0];
      } else {
        ASSERT_EQ(1u, connects.size());
        EXPECT_EQ(c.connect, connects[0]);
      }
    }
    ASSERT_TRUE(Until([&] { return Slot(2001) == RouterTruth(0); })) << Slot(2001) << " " << RouterTruth(0);
  }
  EXPECT_EQ(taken, d->Router().RequestsTaken());
  EXPECT_EQ(refused, d->Router().RequestsRefused());
}

// The rule alone, as the driver applies it to every routing request.
TEST(RoutingText, WholeDecimalNumbersOnly) {
  const struct {
    const char* text;
    bool taken;
  } cases[] = {
      {"0", true},    {"7", true},     {"-3", true},    {"+9", true},   {"0007", true},
      {"99999999999999999999", true},  {"", false},     {nullptr, false}, {"abc", false},
      {" 7", false},  {"~7", false},   {"7~", false},   {"7\n", false}, {"\t7", false},
      {"+", false},   {"-", false},    {"--1", false},  {"1.0", false},  {"1,2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.taken, TarvikRouter::TakesText(c.text)) << (c.text ? c.text : "(null)");
}

TEST_F(Routing, RefusedRouteLeavesTheSlotShowingTheRealRoute) {
  ASSERT_TRUE(StartRouter({"--route", "5:30", "--lock", "5"}));
  StartDriver(60000);  // no polls: what the router is asked is the request
  ASSERT_TRUE(Until([&] { return Connected(); }));
  size_t mark = FileSize(router.OutputPath());
  dh::EventReader events(info.Port(), kDevice);
  ASSERT_EQ(200, info.Put(kDevice, 2006, "12"));
  ASSERT_TRUE(Until([&] { return Slot(2006) == "31"; }));
  EXPECT_EQ((std::vector<std::string>{"C 5 11", "I 5"}), RouterRequests(router.OutputPath(), mark));
  Run(300);
  EXPECT_EQ("31", Slot(2006));
  for (const auto& t : events.TextsOf(2006)) EXPECT_EQ("31", t);
}

// ---- tallies ----

// A tally as the router sends it: extended (0x83) or normal (0x03) form.
std::string TallyFrame(int cd, int cs, bool extended = true) {
  std::vector<unsigned char> msg;
  if (extended)
    msg = {SWP08_EXTTALLY, 0x01, 0x00, (unsigned char)(cd >> 8), (unsigned char)cd, (unsigned char)(cs >> 8),
           (unsigned char)cs};
  else
    msg = {SWP08_TALLY, 0x10, (unsigned char)(((cd / 128) << 4) | (cs / 128)), (unsigned char)(cd % 128),
           (unsigned char)(cs % 128)};
  msg.push_back((unsigned char)msg.size());
  msg.push_back(crtrprotocolswp08::GetCheckSum(msg.data(), (int)msg.size()));
  std::string out = {SWP08_DLE, SWP08_STX};
  for (unsigned char b : msg) {
    out += (char)b;
    if (b == SWP08_DLE) out += (char)b;
  }
  return out + std::string{SWP08_DLE, SWP08_ETX};
}

TEST_F(Routing, TalliesAreMappedRangeCheckedAndCounted) {
  struct Case {
    int cd, cs;
    bool extended;
    int slot;          // 0: no routing slot may change
    const char* text;  // the slot's text, and Grid3's columns 3 and 4
    const char* col3;
    const char* col4;
    bool counted;
  };
  const Case cases[] = {
      {4, 9, true, 2005, "10", "009", "010", true},
      {4, 200, true, 2005, "0", "200", "000", true},  // a source no Sce key maps
      {71, 0, true, 2072, "1", "000", "001", true},   // the last destination
      {16, 16, true, 2017, "17", "016", "017", true},  // numbers sent with a doubled DLE
      {6, 3, false, 2007, "4", "003", "004", true},    // the normal form is read alike
      {100, 5, true, 0, nullptr, nullptr, nullptr, true},  // no driver destination: dropped, counted
      {72, 5, true, 0, nullptr, nullptr, nullptr, true},
      {4, 65354, true, 0, nullptr, nullptr, nullptr, false},  // beyond the numbers taken
      {4, 65535, true, 0, nullptr, nullptr, nullptr, false},
  };
  StartDriver(50, 72, 128, 1);  // no router: only these tallies arrive
  dh::EventReader events(info.Port(), kDevice);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cd) + "," + std::to_string(c.cs));
    unsigned before = d->Counters().uiComTx;
    size_t published = events.Events().size();
    std::string frame = TallyFrame(c.cd, c.cs, c.extended);
    d->Callback(TARVIK_LINK_ROUTER, CTCP_DATARECEIVED, (int)frame.size(), 0, 0,
                reinterpret_cast<unsigned char*>(&frame[0]));
    EXPECT_EQ(before + (c.counted ? 1 : 0), d->Counters().uiComTx);
    if (c.slot) {
      EXPECT_EQ(c.text, Slot(c.slot));
      EXPECT_EQ(c.col3, run.view.Cell(3, c.slot - 2001, 3));
      EXPECT_EQ(c.col4, run.view.Cell(3, c.slot - 2001, 4));
    } else {
      dh::Pump(100);
      auto all = events.Events();
      for (size_t i = published; i < all.size(); i++)
        EXPECT_FALSE(all[i].first > 2000 && all[i].first <= 2256) << all[i].first << " " << all[i].second;
    }
  }
}

// A router flooding tallies sends many of one destination in a read: each
// destination is published once, with its last route, in the order the
// destinations came; every tally still counts.
TEST_F(Routing, TalliesOfOneReadArePublishedOncePerDestinationWithTheLastRoute) {
  struct Read {
    std::vector<std::pair<int, int>> tallies;           // console destination, source
    std::vector<std::pair<int, std::string>> published;  // routing slot, text
  };
  const Read reads[] = {
      {{{4, 9}, {6, 3}, {4, 20}, {6, 5}, {10, 1}}, {{2005, "21"}, {2007, "6"}, {2011, "2"}}},
      {{{12, 7}, {12, 7}, {12, 7}}, {{2013, "8"}}},
      {{{30, 1}, {31, 2}, {30, 3}}, {{2031, "4"}, {2032, "3"}}},  // 30 came first, its last route
      {{{40, 1}, {40, 2}, {40, 1}}, {{2041, "2"}}},                 // back to the first route
  };
  StartDriver(50, 72, 128, 1);  // no router: only these tallies arrive
  dh::EventReader events(info.Port(), kDevice);
  for (const Read& r : reads) {
    std::string bytes;
    for (const auto& t : r.tallies) bytes += TallyFrame(t.first, t.second, true);
    unsigned before = d->Counters().uiComTx;
    size_t from = events.Events().size();
    d->Callback(TARVIK_LINK_ROUTER, CTCP_DATARECEIVED, (int)bytes.size(), 0, 0,
                reinterpret_cast<unsigned char*>(&bytes[0]));
    EXPECT_EQ(before + r.tallies.size(), d->Counters().uiComTx);
    std::vector<std::pair<int, std::string>> got;
    Until([&] { return events.Events().size() >= from + r.published.size(); }, 5000);
    dh::Pump(100);
    auto all = events.Events();
    for (size_t i = from; i < all.size(); i++)
      if (all[i].first > 2000 && all[i].first <= 2256) got.emplace_back(all[i].first, all[i].second);
    EXPECT_EQ(r.published, got);
  }
}

TEST_F(Routing, RouteChangedAtTheRouterReachesItsSlot) {
  ASSERT_TRUE(StartRouter());
  StartDriver(1000);  // polls too slow to be what brings the change
  ASSERT_TRUE(Until([&] { return Connected(); }));
  EXPECT_EQ("ok", router.Control("route 4 9"));
  ASSERT_TRUE(Until([&] { return Slot(2005) == "10"; }, 3000));
  EXPECT_EQ("009", run.view.Cell(3, 4, 3));
  EXPECT_EQ("010", run.view.Cell(3, 4, 4));
}

// ---- polling ----

// Whether seq is a stretch of the endless repetition of cycle.
bool StretchOf(const std::vector<int>& seq, const std::vector<int>& cycle) {
  for (size_t start = 0; start < cycle.size(); start++) {
    bool all = true;
    for (size_t i = 0; i < seq.size() && all; i++) all = seq[i] == cycle[(start + i) % cycle.size()];
    if (all) return true;
  }
  return false;
}

std::vector<int> Polled(const std::vector<std::string>& asked) {
  std::vector<int> out;
  for (const auto& a : asked)
    if (a[0] == 'I') out.push_back(atoi(a.c_str() + 2));
  return out;
}

TEST_F(Routing, PollOrderWithThreeDestinations) {
  ASSERT_TRUE(StartRouter());
  StartDriver(50, 3);
  ASSERT_TRUE(Until([&] { return Connected(); }));
  size_t mark = FileSize(router.OutputPath());
  ASSERT_TRUE(Until([&] { return Polled(RouterRequests(router.OutputPath(), mark)).size() >= 21; }, 60000));
  auto polled = Polled(RouterRequests(router.OutputPath(), mark));
  polled.resize(21);
  // Destinations 2 and 3 once, 1 five times per seven cycles.
  EXPECT_TRUE(StretchOf(polled, {0, 1, 2, 0, 0, 0, 0})) << ::testing::PrintToString(polled);
}

TEST_F(Routing, PollVisitsEveryDestinationOncePerPass) {
  ASSERT_TRUE(StartRouter());
  StartDriver(50);
  ASSERT_TRUE(Until([&] { return Connected(); }));
  size_t mark = FileSize(router.OutputPath());
  ASSERT_TRUE(Until([&] { return Polled(RouterRequests(router.OutputPath(), mark)).size() >= 144; }, 120000));
  auto polled = Polled(RouterRequests(router.OutputPath(), mark));
  polled.resize(144);
  std::vector<int> pass;
  for (int i = 0; i < 72; i++) pass.push_back(i);
  EXPECT_TRUE(StretchOf(polled, pass)) << ::testing::PrintToString(polled);
}

// ---- supervision ----

TEST_F(Routing, RouterKilledAndRestarted) {
  ASSERT_TRUE(StartRouter());
  StartDriver(50);
  ASSERT_TRUE(Until([&] { return Connected(); }));
  router.Control("route 2 7");
  ASSERT_TRUE(Until([&] { return Slot(2003) == "8"; }));

  int port = router.Port();
  unsigned from = d->Counters().uiNetTx;  // one a cycle, besides the frames
  router.Process().Kill();
  router.Process().Wait(5000);
  ASSERT_TRUE(Until([&] { return Slot(TARVIK_SLOT_ROUTER_STATE) == "0"; }));
  EXPECT_FALSE(d->RouterUp());
  // Within ten cycles (the polls in them count too, so at most 20).
  EXPECT_LE(d->Counters().uiNetTx - from, 20u);
  EXPECT_NE(std::string::npos, run.view.Title().find("Probel FAIL")) << run.view.Title();

  // A new router on the same port, with its own table: the next check
  // reconnects and one pass of polls brings every slot in line.
  Run(500);
  ASSERT_TRUE(StartRouter({"--port", std::to_string(port)}));
  from = d->Counters().uiNetTx;  // no polls while down: one a cycle
  ASSERT_TRUE(Until([&] { return Connected(); }));
  EXPECT_LE(d->Counters().uiNetTx - from, 11u);
  EXPECT_NE(std::string::npos, run.view.Title().find("Probel OK")) << run.view.Title();
  size_t mark = FileSize(router.OutputPath());
  ASSERT_TRUE(Until([&] { return Polled(RouterRequests(router.OutputPath(), mark)).size() >= 73; }, 60000));
  for (int dd = 1; dd <= 72; dd++) EXPECT_EQ(RouterTruth(dd - 1), Slot(2000 + dd)) << "slot " << 2000 + dd;
}

// A router that comes back with other routes: the driver asks for a tally
// dump on the new connection, so every routing slot follows at once, long
// before a pass of polls (one destination a second here) could reach them.
TEST_F(Routing, ARouterThatReturnsWithOtherRoutesIsFollowedByItsTallyDump) {
  ASSERT_TRUE(StartRouter());
  StartDriver(1000);
  ASSERT_TRUE(Until([&] { return Connected(); }));
  ASSERT_NE(std::string::npos, tt::ReadFile(router.OutputPath()).find("asked extended tally dump matrix 1 level 0"));
  ASSERT_TRUE(Until([&] { return Slot(2072) == "72"; }));  // destination 71 starts on source 71

  int port = router.Port();
  router.Process().Kill();
  router.Process().Wait(5000);
  ASSERT_TRUE(Until([&] { return Slot(TARVIK_SLOT_ROUTER_STATE) == "0"; }));
  std::vector<std::string> args = {"--port", std::to_string(port)};
  for (int cd = 0; cd < 72; cd++) {
    args.push_back("--route");
    args.push_back(std::to_string(cd) + ":" + std::to_string((cd * 37 + 11) % 128));
  }
  ASSERT_TRUE(StartRouter(args));
  ASSERT_TRUE(Until([&] { return Connected(); }, 30000));
  auto allTrue = [&] {
    for (int dd = 1; dd <= 72; dd++)
      if (Slot(2000 + dd) != RouterTruth(dd - 1)) return false;
    return true;
  };
  ASSERT_TRUE(Until(allTrue, 20000));
  // The poll had reached only a few destinations: the dump made the rest.
  auto asked = Polled(RouterRequests(router.OutputPath(), 0));
  EXPECT_LT(asked.size(), 20u);
  EXPECT_EQ(1, [&] {
    int n = 0;
    for (const auto& l : LinesFrom(router.OutputPath(), 0)) n += l.find("asked extended tally dump") != std::string::npos;
    return n;
  }());
}

TEST_F(Routing, SilentRouterIsClosedAndReopened) {
  ASSERT_TRUE(StartRouter());
  StartDriver(50);
  ASSERT_TRUE(Until([&] { return Connected(); }));
  dh::EventReader events(info.Port(), kDevice);
  size_t mark = FileSize(router.OutputPath());
  router.Control("silent on");
  auto reconnected = [&] {
    int drops = 0, connects = 0;
    for (const auto& l : LinesFrom(router.OutputPath(), mark)) {
      drops += std::regex_search(l, kPeerClosed);
      connects += std::regex_search(l, kConnected);
    }
    return drops >= 1 && connects >= 1;
  };
  ASSERT_TRUE(Until(reconnected));
  // The link's fall was published (the event stream may bring it a little
  // after the reconnect itself).
  ASSERT_TRUE(Until([&] { return !events.TextsOf(TARVIK_SLOT_ROUTER_STATE).empty(); }, 5000));
  EXPECT_EQ("0", events.TextsOf(TARVIK_SLOT_ROUTER_STATE).at(0));
  router.Control("silent off");
  ASSERT_TRUE(Until([&] { return Connected() && d->Router().Answered(); }));
}

// A router that takes the connection and never answers is not "up": slot
// 4093 reads "0" steadily while the watchdog closes and reopens the link
// (no "1" between its rounds), the title says FAIL; its first answer brings
// "1" once.
TEST_F(Routing, SilentRouterReadsDownSteadilyUntilItAnswers) {
  ASSERT_TRUE(StartRouter());
  ASSERT_EQ("ok", router.Control("silent on"));
  dh::EventReader events(info.Port(), kDevice);
  StartDriver(50);
  auto count = [&](const std::regex& re) {
    int n = 0;
    for (const auto& l : LinesFrom(router.OutputPath(), 0)) n += std::regex_search(l, re);
    return n;
  };
  // Three connections, two of them closed by the watchdog.
  ASSERT_TRUE(Until([&] { return count(kConnected) >= 3 && count(kPeerClosed) >= 2; }, 30000));
  EXPECT_FALSE(d->RouterUp());
  EXPECT_NE(std::string::npos, run.view.Title().find("Probel FAIL")) << run.view.Title();
  EXPECT_EQ("0", Slot(TARVIK_SLOT_ROUTER_STATE));
  Run(300);  // what the stream still brings
  auto silent = events.TextsOf(TARVIK_SLOT_ROUTER_STATE);
  EXPECT_EQ(std::vector<std::string>{"0"}, silent);

  ASSERT_EQ("ok", router.Control("silent off"));
  ASSERT_TRUE(Until([&] { return Connected(); }));
  EXPECT_NE(std::string::npos, run.view.Title().find("Probel OK")) << run.view.Title();
  ASSERT_TRUE(Until([&] { return events.TextsOf(TARVIK_SLOT_ROUTER_STATE).size() > silent.size(); }, 5000));
  Run(300);
  EXPECT_EQ((std::vector<std::string>{"0", "1"}), events.TextsOf(TARVIK_SLOT_ROUTER_STATE));
}

TEST_F(Routing, RefusedConnectsAreRetriedAtTheChecksOnly) {
  // A port nothing listens on: every connect is refused at once.
  StartDriver(50, 72, 128, 1, true);
  ASSERT_TRUE(Until([&] { return d->Counters().uiNetTx >= 3; }));
  // No polls go out while the link is down, so uiNetTx counts cycles.
  unsigned from = d->Counters().uiNetTx;
  auto refusals = [&] { return run.view.CountListed("*** TCP CONNECTIONREFUSED! ***iId=1 "); };
  int refusedFrom = refusals();
  ASSERT_TRUE(Until([&] { return d->Counters().uiNetTx - from >= 40; }, 60000));
  int cycles = (int)(d->Counters().uiNetTx - from);
  int refused = refusals() - refusedFrom;
  EXPECT_GE(refused, cycles / 10 - 1);
  EXPECT_LE(refused, 2 * (cycles / 10 + 1));
  EXPECT_EQ("0", Slot(TARVIK_SLOT_ROUTER_STATE));
}

int OpenDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (readdir(dir)) n++;
  closedir(dir);
  return n;
}

// TCP sockets towards a port, from /proc/net/tcp: in the given state (hex,
// as the kernel writes it; "" any state), and only those a process still
// holds (a socket closed and waiting in the kernel has no inode).
int SocketsTo(int port, const std::string& state = "") {
  std::istringstream in(tt::ReadFile("/proc/net/tcp"));
  std::string line;
  char hexPort[8];
  snprintf(hexPort, sizeof hexPort, ":%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (remote.size() < 5 || remote.compare(remote.size() - 5, 5, hexPort) != 0) continue;
    if ((state.empty() || st == state) && inode != "0") n++;
  }
  return n;
}

TEST_F(Routing, HundredReconnectsLeaveNoDescriptorBehind) {
  // The router drops every connection shortly after it was made; cycles run
  // faster than the poll period so that the checks come quickly.
  ASSERT_TRUE(StartRouter({"--drop-after", "20"}));
  StartDriver(50);
  cycleMs = 2;
  auto connects = [&] {
    int n = 0;
    for (const auto& l : LinesFrom(router.OutputPath(), 0)) n += std::regex_search(l, kConnected);
    return n;
  };
  ASSERT_TRUE(Until([&] { return connects() >= 3 && d->RouterUp(); }));
  int before = OpenDescriptors();
  ASSERT_TRUE(Until([&] { return connects() >= 103; }, 120000));
  // The router stops dropping; once the link is up again there is one
  // socket to the router, and no dropped one still held (the other
  // components open and close descriptors of their own meanwhile).
  ASSERT_EQ("ok", router.Control("drop-after off"));
  EXPECT_TRUE(Until([&] { return d->RouterUp() && SocketsTo(router.Port()) == 1; }, 10000))
      << SocketsTo(router.Port());
  EXPECT_LE(OpenDescriptors(), before + 10);
}

// A connect that stays pending (the router's accept queue is full, so its
// handshake is not answered) is given up when the next check opens the link
// again: one attempt at a time, never a pile of half-open sockets.
TEST_F(Routing, PendingConnectIsGivenUpBeforeTheNextAttempt) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(lfd, (sockaddr*)&a, sizeof a));
  ASSERT_EQ(0, listen(lfd, 0));
  socklen_t len = sizeof a;
  getsockname(lfd, (sockaddr*)&a, &len);
  int port = ntohs(a.sin_port);
  // One connection fills the queue of a listener with backlog 0.
  int filler = tt::ConnectLoopback(port);
  ASSERT_GE(filler, 0);

  StartDriver(50, 72, 128, port);
  cycleMs = 5;
  ASSERT_TRUE(Until([&] { return d->Counters().uiNetTx >= 30; }));  // three checks, six attempts
  EXPECT_LE(SocketsTo(port, "02"), 1);  // SYN_SENT
  EXPECT_FALSE(d->RouterUp());
  close(filler);
  close(lfd);
}

}  // namespace
