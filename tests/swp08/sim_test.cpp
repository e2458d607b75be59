// The codec against the router simulator over TCP on loopback: every
// connect and interrogate, normal and extended, brings the expected tally
// back; damaged messages are refused with NAK; locked destinations, silence,
// dropped connections, routes made by the router itself and the answer form
// behave as the simulator is told, from its command line or its control port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libqbrtrprotocolswp08.h"
#include "swp08_test_util.h"
#include "testsupport.h"

namespace {

using namespace swp08test;

const int kWaitMs = 10000;  // for what must happen; generous on a loaded machine

using tt::ConnectLoopback;

// A controller: the codec on a TCP connection to the simulator. Frames the
// codec sends go to the socket; every block read goes to DecodeDataPW.
class RouterLink : public ccallback {
 public:
  explicit RouterLink(int port) : codec(this, 0), fd_(ConnectLoopback(port)) {}
  ~RouterLink() override {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }

  int Callback(int iId, int iMsg, int wParam, int wParam2, int, unsigned char* lParam) override {
    if (iMsg == CRTRPROTOCOL_SEND) {
      if (fd_ >= 0) sent_ok_ &= send(fd_, lParam, (size_t)wParam, MSG_NOSIGNAL) == wParam;
      return 0;
    }
    events.push_back({iId, iMsg, wParam, wParam2});
    return 0;
  }

  void SendRaw(const Bytes& b) { sent_ok_ &= send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size(); }

  // Reads whatever arrives within ms; false once the peer has closed.
  bool Pump(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return !closed_;
    unsigned char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    raw.insert(raw.end(), buf, buf + n);
    codec.DecodeDataPW(buf, (int)n);
    return true;
  }
  bool WaitEvents(size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (events.size() < n && std::chrono::steady_clock::now() < end)
      if (!Pump(50)) break;
    return events.size() >= n;
  }
  bool WaitRaw(size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (raw.size() < n && std::chrono::steady_clock::now() < end)
      if (!Pump(50)) break;
    return raw.size() >= n;
  }
  bool WaitClosed() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!closed_ && std::chrono::steady_clock::now() < end) Pump(50);
    return closed_;
  }
  // Collects for a while; for checking that nothing comes.
  void Idle(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && Pump(20)) {
    }
  }
  bool Closed() const { return closed_; }
  bool SentOk() const { return sent_ok_; }
  size_t Acks() const { return Count({0x10, 0x06}); }
  size_t Naks() const { return Count({0x10, 0x15}); }

  crtrprotocolswp08 codec;
  std::vector<Event> events;
  Bytes raw;

 private:
  size_t Count(const Bytes& pair) const {
    size_t n = 0;
    for (size_t i = 0; i + 1 < raw.size(); i++)
      if (raw[i] == pair[0] && raw[i + 1] == pair[1]) n++;
    return n;
  }
  int fd_;
  bool closed_ = false;
  bool sent_ok_ = true;
};

// The simulator as a child process, with its control port.
class Sim {
 public:
  bool Start(std::vector<std::string> args) {
    std::string out = tt::TestDir() + "/sim" + std::to_string(++count_) + ".out";
    std::vector<std::string> argv = {"swp08sim", "--port", "0", "--control-port", "0", "--no-stdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = tt::Child::Start(argv, {}, out);
    if (!tt::WaitFor([&] { return tt::ReadFile(out).find("ready\n") != std::string::npos || !child_.Running(); },
                     kWaitMs))
      return false;
    std::string text = tt::ReadFile(out);
    if (sscanf(text.c_str(), "router 127.0.0.1:%d\ncontrol 127.0.0.1:%d", &routerPort, &controlPort) != 2) return false;
    control_ = ConnectLoopback(controlPort);
    return control_ >= 0;
  }
  ~Sim() {
    if (control_ >= 0) close(control_);
  }
  // One control line and its answer.
  std::string Control(const std::string& line) {
    std::string l = line + "\n";
    if (send(control_, l.data(), l.size(), MSG_NOSIGNAL) != (ssize_t)l.size()) return "(send failed)";
    std::string reply;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p = {control_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = recv(control_, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, (size_t)n);
    }
    return reply.substr(0, reply.find('\n'));
  }

  int routerPort = 0;
  int controlPort = 0;

 private:
  static inline int count_ = 0;
  tt::Child child_;
  int control_ = -1;
};

// ---- Every request form brings its tally back ----

struct RequestCase {
  const char* name;
  void (*send)(crtrprotocolswp08&);
  std::vector<Event> events;  // what the controller decodes from the answers
  int messages;               // requests sent, each acknowledged
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// The table starts with source d on destination d (4096 of each); numbers on
// the wire are the codec's arguments minus one.
const RequestCase kRequests[] = {
    {"ExtendedInterrogate", [](crtrprotocolswp08& c) { c.GetExtDestination(6); }, {Tally(5, 5)}, 1},
    {"ExtendedConnectThenInterrogate",
     [](crtrprotocolswp08& c) {
       c.SetExtDestination(6, 10);
       c.GetExtDestination(6);
     },
     {Tally(5, 9), Tally(5, 9)}, 2},
    {"ExtendedNumbersAbove255WithDoubledDle",
     [](crtrprotocolswp08& c) {
       c.SetExtDestination(4000, 17);
       c.GetExtDestination(4000);
     },
     {Tally(3999, 16), Tally(3999, 16)}, 2},
    {"NormalInterrogate", [](crtrprotocolswp08& c) { c.GetDestination(300); }, {Mode(0), Tally(299, 299)}, 1},
    {"NormalConnectThenInterrogate",
     [](crtrprotocolswp08& c) {
       c.SetDestination(300, 2000);
       c.GetDestination(300);
     },
     {Mode(0), Tally(299, 1999), Tally(299, 1999)}, 2},
    {"NormalThenExtendedAnswersFollowTheRequests",
     [](crtrprotocolswp08& c) {
       c.SetDestination(17, 18);
       c.GetExtDestination(17);
     },
     {Mode(0), Tally(16, 17), Mode(1), Tally(16, 17)}, 2},
    {"SourceZeroTravelsAs00FF",
     [](crtrprotocolswp08& c) {
       c.SetExtDestination(1, 0);
       c.GetExtDestination(1);
     },
     {Tally(0, 255), Tally(0, 255)}, 2},
    {"ConnectOutsideTheTableIsRefused",
     [](crtrprotocolswp08& c) {
       c.SetExtDestination(3, 5000);
       c.GetExtDestination(3);
     },
     {Tally(2, 2)}, 2},
    {"InterrogateOutsideTheTableIsNotAnswered",
     [](crtrprotocolswp08& c) {
       c.GetExtDestination(5000);
       c.GetExtDestination(2);
     },
     {Tally(1, 1)}, 2},
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, BringTheExpectedTallyBack) {
  const RequestCase& c = GetParam();
  Sim sim;
  ASSERT_TRUE(sim.Start({"--dests", "4096", "--sources", "4096"}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  c.send(link.codec);
  ASSERT_TRUE(link.WaitEvents(c.events.size())) << ToHex(link.raw);
  // Every request is acknowledged before its answer; the last answer ends the
  // exchange, so nothing else can be on its way.
  EXPECT_EQ(link.events, c.events) << ToHex(link.raw);
  EXPECT_EQ(link.Acks(), (size_t)c.messages);
  EXPECT_EQ(link.Naks(), 0u);
  EXPECT_TRUE(link.SentOk());
}

INSTANTIATE_TEST_SUITE_P(Forms, Requests, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// ---- Damaged messages ----

struct DamagedCase {
  const char* name;
  const char* bytes;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

const DamagedCase kDamaged[] = {
    {"WrongChecksum", "10 02 81 01 00 00 05 05 75 10 03"},
    {"WrongByteCount", "10 02 81 01 00 00 05 04 75 10 03"},
    {"TooShort", "10 02 81 10 03"},
    {"LoneDleInside", "10 02 81 01 00 10 00 05 05 74 10 03"},
};

class Damaged : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(Damaged, IsRefusedWithNakAndTheNextMessageIsAnswered) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  link.SendRaw(Hex(GetParam().bytes));
  ASSERT_TRUE(link.WaitRaw(2));
  EXPECT_EQ(ToHex(link.raw), "10 15");
  link.raw.clear();
  link.codec.GetExtDestination(6);
  ASSERT_TRUE(link.WaitEvents(1));
  EXPECT_EQ(ToHex(link.raw), "10 06 10 02 83 01 00 00 05 00 05 07 6B 10 03");
  EXPECT_EQ(link.events, (std::vector<Event>{Tally(5, 5)}));
}

INSTANTIATE_TEST_SUITE_P(Messages, Damaged, ::testing::ValuesIn(kDamaged),
                         [](const ::testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

TEST(SimFraming, MessagesSplitOverWritesAndUnknownCommandsAreAcknowledged) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  // A message of a command the router does not act on: acknowledged only.
  link.SendRaw(Hex("10 02 61 01 02 03 99 10 03"));
  ASSERT_TRUE(link.WaitRaw(2));
  EXPECT_EQ(ToHex(link.raw), "10 06");
  // An interrogate in three writes; the router reassembles it.
  Bytes whole = Hex("10 02 81 01 00 00 05 05 74 10 03");
  link.SendRaw(Bytes(whole.begin(), whole.begin() + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  link.SendRaw(Bytes(whole.begin() + 1, whole.begin() + 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  link.SendRaw(Bytes(whole.begin() + 6, whole.end()));
  ASSERT_TRUE(link.WaitEvents(1));
  EXPECT_EQ(link.events, (std::vector<Event>{Tally(5, 5)}));
}

// ---- Told at run time, through the control port ----

TEST(SimControl, LockedDestinationRefusesConnectsAndKeepsItsTally) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  EXPECT_EQ(sim.Control("lock 7"), "OK lock 7");
  link.codec.SetExtDestination(8, 20);
  link.codec.GetExtDestination(8);
  // The interrogate's tally comes after whatever the connect brought.
  ASSERT_TRUE(link.WaitEvents(1));
  EXPECT_EQ(link.events, (std::vector<Event>{Tally(7, 7)}));
  EXPECT_EQ(link.Acks(), 2u);
  EXPECT_EQ(sim.Control("get 7"), "OK 7 7 locked");

  EXPECT_EQ(sim.Control("unlock 7"), "OK unlock 7");
  link.events.clear();
  link.codec.SetExtDestination(8, 20);
  ASSERT_TRUE(link.WaitEvents(1));
  EXPECT_EQ(link.events, (std::vector<Event>{Tally(7, 19)}));
}

TEST(SimControl, SilenceKeepsTheConnectionAndAnswersNothing) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  EXPECT_EQ(sim.Control("silent on"), "OK silent on");
  link.codec.GetExtDestination(3);
  link.codec.SetExtDestination(3, 9);
  link.Idle(500);
  EXPECT_TRUE(link.raw.empty()) << ToHex(link.raw);
  EXPECT_FALSE(link.Closed());
  // Heard while silent is not acted on: the route is unchanged.
  EXPECT_EQ(sim.Control("get 2"), "OK 2 2");

  EXPECT_EQ(sim.Control("silent off"), "OK silent off");
  link.codec.GetExtDestination(3);
  ASSERT_TRUE(link.WaitEvents(1));
  EXPECT_EQ(link.events, (std::vector<Event>{Tally(2, 2)}));
}

TEST(SimControl, DropClosesTheConnectionAndTheRouterTakesANewOne) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  RouterLink first(sim.routerPort);
  ASSERT_TRUE(first.Connected());
  first.codec.GetExtDestination(1);
  ASSERT_TRUE(first.WaitEvents(1));  // the router has taken the connection
  EXPECT_EQ(sim.Control("drop"), "OK dropped 1");
  EXPECT_TRUE(first.WaitClosed());

  RouterLink second(sim.routerPort);
  ASSERT_TRUE(second.Connected());
  second.codec.GetExtDestination(2);
  ASSERT_TRUE(second.WaitEvents(1));
  EXPECT_EQ(second.events, (std::vector<Event>{Tally(1, 1)}));
}

TEST(SimControl, RouteByItselfIsReportedToEveryControllerInItsForm) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  RouterLink ext(sim.routerPort), normal(sim.routerPort);
  ASSERT_TRUE(ext.Connected() && normal.Connected());
  ext.codec.GetExtDestination(1);
  normal.codec.GetDestination(1);
  ASSERT_TRUE(ext.WaitEvents(1));
  ASSERT_TRUE(normal.WaitEvents(2));
  ext.events.clear();
  normal.events.clear();

  EXPECT_EQ(sim.Control("route 4 7"), "OK route 4 7");
  ASSERT_TRUE(ext.WaitEvents(1));
  ASSERT_TRUE(normal.WaitEvents(1));
  EXPECT_EQ(ext.events, (std::vector<Event>{Tally(4, 7)}));
  EXPECT_EQ(normal.events, (std::vector<Event>{Tally(4, 7)}));
  EXPECT_EQ(normal.codec.GetProtocolMode(), 0);

  // A connect by one controller is reported to the other as well.
  ext.events.clear();
  normal.events.clear();
  ext.codec.SetExtDestination(10, 30);
  ASSERT_TRUE(ext.WaitEvents(1));
  ASSERT_TRUE(normal.WaitEvents(1));
  EXPECT_EQ(ext.events, (std::vector<Event>{Tally(9, 29)}));
  EXPECT_EQ(normal.events, (std::vector<Event>{Tally(9, 29)}));
  EXPECT_EQ(normal.Acks(), 1u);  // only its own request was acknowledged to it
}

TEST(SimControl, NormalFormAnswersExtendedRequestsAndSwitchesTheCodecOnce) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--dests", "4096", "--sources", "4096"}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  EXPECT_EQ(sim.Control("form normal"), "OK form normal");
  link.codec.GetExtDestination(6);
  link.codec.SetExtDestination(300, 2000);
  // Numbers that the normal form cannot carry still come back, extended.
  link.codec.GetExtDestination(3000);
  ASSERT_TRUE(link.WaitEvents(5));
  EXPECT_EQ(link.events, (std::vector<Event>{Mode(0), Tally(5, 5), Tally(299, 1999), Mode(1), Tally(2999, 2999)}));

  EXPECT_EQ(sim.Control("form extended"), "OK form extended");
  link.events.clear();
  link.codec.GetDestination(6);
  ASSERT_TRUE(link.WaitEvents(1));
  EXPECT_EQ(link.events, (std::vector<Event>{Tally(5, 5)}));
}

TEST(SimControl, BadLinesAreAnsweredWithErrors) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--dests", "10", "--sources", "5"}));
  const std::pair<std::string, std::string> cases[] = {
      {"route 10 1", "ERR destination must be a number from 0 to 9"},
      {"route 1 5", "ERR source must be a number from 0 to 4"},
      {"route 1", "ERR usage: route D S"},
      {"lock -1", "ERR destination must be a number from 0 to 9"},
      {"lock 1x", "ERR destination must be a number from 0 to 9"},
      {"silent maybe", "ERR usage: silent on|off"},
      {"form loud", "ERR usage: form request|normal|extended"},
      {"", "ERR empty line (try help)"},
      {"reboot now", "ERR unknown command \"reboot\" (try help)"},
      {std::string(300, 'x'), "ERR line too long"},
      {"  get   3  ", "OK 3 3"},
      {"status", "OK dests 10 sources 5 form request silent off controllers 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sim.Control(c.first), c.second) << c.first;
}

// ---- Told at start, on the command line ----

TEST(SimStartUp, RoutesLocksAndFormFromTheCommandLine) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--route", "2:9", "--lock", "2", "--form", "normal"}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  link.codec.SetExtDestination(3, 1);
  link.codec.GetExtDestination(3);
  ASSERT_TRUE(link.WaitEvents(2));
  EXPECT_EQ(link.events, (std::vector<Event>{Mode(0), Tally(2, 9)}));
}

TEST(SimStartUp, SilentFromTheStart) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--silent"}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  link.codec.GetExtDestination(1);
  link.Idle(300);
  EXPECT_TRUE(link.raw.empty());
  EXPECT_EQ(sim.Control("silent off"), "OK silent off");
  link.codec.GetExtDestination(1);
  ASSERT_TRUE(link.WaitEvents(1));
}

TEST(SimStartUp, ChangesRoutesByItselfInTurn) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--auto-change", "20", "--dests", "4", "--sources", "4"}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  // Unasked connected reports: the destinations in turn, each moving on to
  // the next source every time its turn comes.
  ASSERT_TRUE(link.WaitEvents(6));
  const std::vector<Event>& e = link.events;
  for (size_t i = 0; i < e.size(); i++) {
    ASSERT_EQ(e[i].iMsg, CRTRPROTOCOL_TALLY);
    if (i >= 1) {
      EXPECT_EQ(e[i].w1, (e[i - 1].w1 + 1) % 4) << i;
    }
    if (i >= 4) {
      EXPECT_EQ(e[i].w2, (e[i - 4].w2 + 1) % 4) << i;
    }
  }
}

TEST(SimStartUp, DropsEveryConnectionAfterItsTime) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--drop-after", "300"}));
  for (int round = 0; round < 2; round++) {
    RouterLink link(sim.routerPort);
    ASSERT_TRUE(link.Connected());
    link.codec.GetExtDestination(1);
    ASSERT_TRUE(link.WaitEvents(1));
    EXPECT_TRUE(link.WaitClosed());
  }
}

TEST(SimStartUp, BadCommandLinesEndWithCode2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--dests", "0"},     {"--dests", "65337"}, {"--sources", "x"},    {"--port", "70000"},
      {"--route", "5"},     {"--route", "1:x"},   {"--form", "loud"},    {"--auto-change", "0"},
      {"--bogus"},          {"--port"},           {"--dests", "10", "--lock", "10"},
      {"--sources", "4", "--route", "1:4"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {"swp08sim", "--no-stdin", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    tt::Child child = tt::Child::Start(argv, {}, tt::TestDir() + "/bad.out");
    int code = -1;
    ASSERT_TRUE(child.Wait(kWaitMs, &code)) << args[0];
    EXPECT_EQ(code, 2) << args[0];
  }
}

}  // namespace
