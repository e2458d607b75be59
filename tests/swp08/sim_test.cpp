// The codec against the router simulator over TCP on loopback: every
// connect and interrogate, normal and extended, brings the expected tally
// back; damaged messages are refused with NAK; locked destinations, silence,
// dropped connections, routes made by the router itself and the answer form
// behave as the simulator is told, from its command line or its control port.
// The router's own messages are checked byte for byte against the protocol's
// layout: the matrix and level of a route in its connected report, the form
// chosen for each controller, the tally dump, and repeats of what a
// controller leaves unacknowledged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
    if (!tt::WaitFor([&] { return tt::ReadFile(out).find("ready") != std::string::npos || !child_.Running(); },
                     kWaitMs))
      return false;
    std::string text = tt::ReadFile(out);
    size_t at = text.find("swp08sim: ready");
    if (at == std::string::npos ||
        sscanf(text.c_str() + at, "swp08sim: ready, listening on 127.0.0.1:%d, control on 127.0.0.1:%d", &routerPort,
               &controlPort) != 2)
      return false;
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
       c.SetDestination(300, 1000);
       c.GetDestination(300);
     },
     {Mode(0), Tally(299, 999), Tally(299, 999)}, 2},
    // The normal form carries numbers up to 1023: a source beyond is
    // reported in the extended form, whatever form asked.
    {"NormalConnectBeyond1023IsAnsweredExtended",
     [](crtrprotocolswp08& c) {
       c.SetDestination(300, 2000);
       c.GetDestination(300);
     },
     {Tally(299, 1999), Tally(299, 1999)}, 2},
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
  EXPECT_EQ(sim.Control("lock 7"), "ok");
  link.codec.SetExtDestination(8, 20);
  link.codec.GetExtDestination(8);
  // The interrogate's tally comes after whatever the connect brought.
  ASSERT_TRUE(link.WaitEvents(1));
  EXPECT_EQ(link.events, (std::vector<Event>{Tally(7, 7)}));
  EXPECT_EQ(link.Acks(), 2u);
  EXPECT_EQ(sim.Control("get 7"), "ok 7 7 locked");

  EXPECT_EQ(sim.Control("unlock 7"), "ok");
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
  EXPECT_EQ(sim.Control("silent on"), "ok");
  link.codec.GetExtDestination(3);
  link.codec.SetExtDestination(3, 9);
  link.Idle(500);
  EXPECT_TRUE(link.raw.empty()) << ToHex(link.raw);
  EXPECT_FALSE(link.Closed());
  // Heard while silent is not acted on: the route is unchanged.
  EXPECT_EQ(sim.Control("get 2"), "ok 2 2");

  EXPECT_EQ(sim.Control("silent off"), "ok");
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
  EXPECT_EQ(sim.Control("drop"), "ok dropped 1");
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

  EXPECT_EQ(sim.Control("route 4 7"), "ok");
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
  EXPECT_EQ(sim.Control("form normal"), "ok");
  link.codec.GetExtDestination(6);
  link.codec.SetExtDestination(300, 1000);
  // Numbers that the normal form cannot carry still come back, extended.
  link.codec.GetExtDestination(3000);
  ASSERT_TRUE(link.WaitEvents(5));
  EXPECT_EQ(link.events, (std::vector<Event>{Mode(0), Tally(5, 5), Tally(299, 999), Mode(1), Tally(2999, 2999)}));

  EXPECT_EQ(sim.Control("form extended"), "ok");
  link.events.clear();
  link.codec.GetDestination(6);
  ASSERT_TRUE(link.WaitEvents(1));
  EXPECT_EQ(link.events, (std::vector<Event>{Tally(5, 5)}));
}

TEST(SimControl, BadLinesAreAnsweredWithErrors) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--dests", "10", "--sources", "5"}));
  const std::pair<std::string, std::string> cases[] = {
      {"route 10 1", "error: destination must be a number from 0 to 9"},
      {"route 1 5", "error: source must be a number from 0 to 4"},
      {"route 1", "error: usage: route D S [M L]"},
      {"route 1 1 16 0", "error: matrix must be a number from 0 to 15 and level from 0 to 15"},
      {"lock -1", "error: destination must be a number from 0 to 9"},
      {"lock 1x", "error: destination must be a number from 0 to 9"},
      {"form loud", "error: usage: form request|normal|extended"},
      {"repeat 0", "error: usage: repeat MS [TIMES]|off, MS from 1 to 86400000, TIMES from 1 to 100"},
      {"auto-change soon", "error: usage: auto-change MS|off, MS from 1 to 86400000"},
      {"flood 0", "error: usage: flood RATE [MS]|off, RATE from 1 to 1000000, MS from 1 to 86400000"},
      {"flood 10 soon", "error: usage: flood RATE [MS]|off, RATE from 1 to 1000000, MS from 1 to 86400000"},
      {"flood off", "ok"},
      {"  get   3  ", "ok 3 3"},
      {"get 3 0 5", "ok 3 3"},
      {"status", "ok connections=0 silent=off drop-after=off waiting=0"},
  };
  for (const auto& c : cases) {
    std::string answer = sim.Control(c.first);
    EXPECT_EQ(answer.substr(0, c.second.size()), c.second) << c.first;
  }
  std::string status = sim.Control("status");
  EXPECT_NE(status.find(" dests=10 sources=5 matrices=16 levels=16 form=request auto-change=off repeat=off"),
            std::string::npos)
      << status;
}

// ---- The router's own messages, byte for byte ----

// Waits until the simulator has taken n controllers (so that they hear
// what it reports to every controller).
bool WaitControllers(Sim& sim, int n) {
  std::string want = "connections=" + std::to_string(n) + " ";
  return tt::WaitFor([&] { return sim.Control("status").find(want) != std::string::npos; }, kWaitMs);
}

bool WaitStatus(Sim& sim, const std::string& part) {
  return tt::WaitFor([&] { return sim.Control("status").find(part) != std::string::npos; }, kWaitMs);
}

size_t CountOf(const Bytes& raw, const Bytes& what) {
  size_t n = 0;
  for (size_t i = 0; i + what.size() <= raw.size(); i++)
    if (std::equal(what.begin(), what.end(), raw.begin() + (long)i)) n++;
  return n;
}

// The messages in a stream of frames, each without DLE doubling, byte count
// and checksum; ACK and NAK left out.
std::vector<Bytes> Messages(const Bytes& raw) {
  std::vector<Bytes> out;
  for (size_t i = 0; i + 1 < raw.size(); i++) {
    if (raw[i] != 0x10 || raw[i + 1] != 0x02) continue;
    Bytes m;
    size_t j = i + 2;
    for (; j + 1 < raw.size(); j++) {
      if (raw[j] == 0x10 && raw[j + 1] == 0x10) {
        m.push_back(0x10);
        j++;
      } else if (raw[j] == 0x10 && raw[j + 1] == 0x03) {
        break;
      } else {
        m.push_back(raw[j]);
      }
    }
    if (m.size() >= 2) m.resize(m.size() - 2);
    out.push_back(m);
    i = j;
  }
  return out;
}

TEST(SimMessages, ConnectedReportsCarryTheMatrixAndLevelOfTheRoute) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  RouterLink asker(sim.routerPort), other(sim.routerPort);
  ASSERT_TRUE(asker.Connected() && other.Connected());
  ASSERT_TRUE(WaitControllers(sim, 2));

  // Connect on matrix 0, level 2: destination 5 to source 7.
  asker.SendRaw(Hex("10 02 02 02 00 05 07 05 EB 10 03"));
  ASSERT_TRUE(other.WaitRaw(11));
  EXPECT_EQ(ToHex(other.raw), "10 02 04 02 00 05 07 05 E9 10 03");
  ASSERT_TRUE(asker.WaitRaw(13));
  EXPECT_EQ(ToHex(asker.raw), "10 06 10 02 04 02 00 05 07 05 E9 10 03");

  // Extended connect on matrix 3, level 4: the asker hears the extended
  // form, the controller that has sent nothing the normal one (it fits).
  asker.raw.clear();
  other.raw.clear();
  asker.SendRaw(Hex("10 02 82 03 04 00 09 00 0B 07 5C 10 03"));
  ASSERT_TRUE(other.WaitRaw(11));
  EXPECT_EQ(ToHex(other.raw), "10 02 04 34 00 09 0B 05 AF 10 03");
  ASSERT_TRUE(asker.WaitRaw(15));
  EXPECT_EQ(ToHex(asker.raw), "10 06 10 02 84 03 04 00 09 00 0B 07 5A 10 03");

  // Each matrix and level has its own table; the driver's is matrix 1, level 0.
  EXPECT_EQ(sim.Control("get 5 0 2"), "ok 5 7");
  EXPECT_EQ(sim.Control("get 9 3 4"), "ok 9 11");
  EXPECT_EQ(sim.Control("get 5"), "ok 5 5");
  EXPECT_EQ(sim.Control("get 9 0 2"), "ok 9 9");
}

TEST(SimMessages, UnaskedReportsFollowTheNormalFormRuleThenTheControllersLastForm) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--dests", "2048", "--sources", "2048", "--matrices", "17", "--levels", "17"}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  ASSERT_TRUE(WaitControllers(sim, 1));
  struct Step {
    bool control;        // a control line, else a request from the controller
    const char* send;
    const char* expect;  // what the controller receives
  };
  const Step steps[] = {
      // Nothing heard from it yet: normal unless a number is above 1023 or
      // the matrix or level above 15.
      {true, "route 4 7", "10 02 04 10 10 00 04 07 05 DC 10 03"},
      {true, "route 1023 7", "10 02 04 10 10 70 7F 07 05 F1 10 03"},
      {true, "route 1024 7", "10 02 84 01 00 04 00 00 07 07 69 10 03"},
      {true, "route 5 1024", "10 02 84 01 00 00 05 04 00 07 6B 10 03"},
      {true, "route 5 6 1 15", "10 02 04 1F 00 05 06 05 CD 10 03"},
      {true, "route 5 6 1 16", "10 02 84 01 10 10 00 05 00 06 07 59 10 03"},
      {true, "route 5 6 16 0", "10 02 84 10 10 00 00 05 00 06 07 5A 10 03"},
      // It asks in the extended form: answered so, and so are later reports.
      {false, "10 02 81 01 00 00 02 05 77 10 03", "10 06 10 02 83 01 00 00 02 00 02 07 71 10 03"},
      {true, "route 4 8", "10 02 84 01 00 00 04 00 08 07 68 10 03"},
      // Back to the normal form.
      {false, "10 02 01 10 10 00 02 04 E9 10 03", "10 06 10 02 03 10 10 00 02 02 05 E4 10 03"},
      {true, "route 4 9", "10 02 04 10 10 00 04 09 05 DA 10 03"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.send);
    link.raw.clear();
    if (step.control)
      EXPECT_EQ(sim.Control(step.send), "ok");
    else
      link.SendRaw(Hex(step.send));
    Bytes expect = Hex(step.expect);
    ASSERT_TRUE(link.WaitRaw(expect.size())) << ToHex(link.raw);
    EXPECT_EQ(ToHex(link.raw), step.expect);
  }
}

struct DumpCase {
  const char* name;
  std::vector<std::string> args;
  const char* request;
  const char* reply;
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

const DumpCase kDumps[] = {
    // Up to 256 destinations and sources: one byte a number.
    {"ByteForm", {"--dests", "4", "--sources", "4"}, "10 02 15 10 10 02 D9 10 03",
     "10 06 10 02 16 10 10 04 00 00 01 02 03 08 C8 10 03"},
    // More sources: two bytes a number.
    {"WordForm", {"--dests", "3", "--sources", "300"}, "10 02 15 10 10 02 D9 10 03",
     "10 06 10 02 17 10 10 03 00 00 00 00 00 01 00 02 0B C8 10 03"},
    {"Extended", {"--dests", "3", "--sources", "300"}, "10 02 95 01 00 03 67 10 03",
     "10 06 10 02 97 01 00 03 00 00 00 00 00 01 00 02 0C 56 10 03"},
};

class TallyDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(TallyDump, AnswersWithTheWholeTable) {
  const DumpCase& c = GetParam();
  Sim sim;
  ASSERT_TRUE(sim.Start(c.args));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  link.SendRaw(Hex(c.request));
  Bytes expect = Hex(c.reply);
  ASSERT_TRUE(link.WaitRaw(expect.size())) << ToHex(link.raw);
  EXPECT_EQ(ToHex(link.raw), c.reply);
  // The driver's codec takes a tally per destination from the extended
  // dump, the one form the driver asks for, and none from the others.
  if (std::string(c.name) == "Extended")
    EXPECT_FALSE(link.events.empty());
  else
    EXPECT_TRUE(link.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, TallyDump, ::testing::ValuesIn(kDumps),
                         [](const ::testing::TestParamInfo<DumpCase>& info) { return info.param.name; });

TEST(TallyDump, ALargeTableComesIn64TalliesAMessage) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--dests", "70", "--sources", "70", "--route", "65:9"}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  link.SendRaw(Hex("10 02 15 10 10 02 D9 10 03"));
  ASSERT_TRUE(tt::WaitFor(
      [&] {
        link.Pump(20);
        return Messages(link.raw).size() >= 2;
      },
      kWaitMs));
  std::vector<Bytes> m = Messages(link.raw);
  ASSERT_EQ(m.size(), 2u);
  // Command, matrix and level, count, first destination, then the sources.
  ASSERT_EQ(m[0].size(), 4u + 64u);
  EXPECT_EQ(ToHex(Bytes(m[0].begin(), m[0].begin() + 6)), "16 10 40 00 00 01");
  ASSERT_EQ(m[1].size(), 4u + 6u);
  EXPECT_EQ(ToHex(m[1]), "16 10 06 40 40 09 42 43 44 45");
}

TEST(SimRepeat, WhatAControllerDoesNotAcknowledgeComesAgain) {
  Sim sim;
  ASSERT_TRUE(sim.Start({}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  const Bytes tally = Hex("10 02 83 01 00 00 02 00 02 07 71 10 03");

  // Never acknowledged: sent, then twice more, then given up. The driver's
  // codec sees the duplicates as tallies of their own.
  EXPECT_EQ(sim.Control("repeat 100 2"), "ok");
  link.SendRaw(Hex("10 02 81 01 00 00 02 05 77 10 03"));
  ASSERT_TRUE(link.WaitEvents(3));
  ASSERT_TRUE(WaitStatus(sim, "unacknowledged=0"));
  link.Idle(100);
  EXPECT_EQ(CountOf(link.raw, tally), 3u) << ToHex(link.raw);
  EXPECT_EQ(link.events, (std::vector<Event>{Tally(2, 2), Tally(2, 2), Tally(2, 2)}));

  // Acknowledged: never again. A NAK brings it again at once.
  EXPECT_EQ(sim.Control("repeat 60000 2"), "ok");
  link.raw.clear();
  link.SendRaw(Hex("10 02 81 01 00 00 02 05 77 10 03"));
  ASSERT_TRUE(link.WaitRaw(2 + tally.size()));
  link.SendRaw(Hex("10 15"));
  ASSERT_TRUE(link.WaitRaw(2 + 2 * tally.size()));
  EXPECT_EQ(CountOf(link.raw, tally), 2u);
  EXPECT_NE(sim.Control("status").find("unacknowledged=1"), std::string::npos);
  link.SendRaw(Hex("10 06"));
  ASSERT_TRUE(WaitStatus(sim, "unacknowledged=0"));
  EXPECT_EQ(CountOf(link.raw, tally), 2u);

  EXPECT_EQ(sim.Control("repeat off"), "ok");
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
  EXPECT_EQ(sim.Control("silent off"), "ok");
  link.codec.GetExtDestination(1);
  ASSERT_TRUE(link.WaitEvents(1));
}

TEST(SimStartUp, ChangesRoutesByItselfInTurn) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--auto-change", "20", "--dests", "4", "--sources", "4"}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  // Unasked connected reports: the destinations in turn, each moving on to
  // the next source every time its turn comes. A controller that has sent
  // nothing hears them in the normal form.
  ASSERT_TRUE(link.WaitEvents(7));
  EXPECT_EQ(link.events[0], Mode(0));
  const std::vector<Event> e(link.events.begin() + 1, link.events.end());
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

// A number from the status words ("key=N"), -1 when absent.
long long StatusNumber(const std::string& status, const std::string& key) {
  size_t at = status.find(" " + key + "=");
  return at == std::string::npos ? -1 : atoll(status.c_str() + at + key.size() + 2);
}

TEST(SimFlood, TalliesTheDestinationsInTurnWithTheirRoutesForItsTime) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--dests", "5", "--sources", "8", "--route", "2:7"}));
  RouterLink link(sim.routerPort);
  ASSERT_TRUE(link.Connected());
  ASSERT_TRUE(WaitControllers(sim, 1));
  EXPECT_EQ(sim.Control("flood 1000 300"), "ok");
  ASSERT_TRUE(WaitStatus(sim, " flood=off"));
  // As many tallies as the flood made, none held back for a reader that
  // keeps up; on a busy machine a late batch may leave some out.
  std::string status = sim.Control("status");
  long long made = StatusNumber(status, "flooded");
  EXPECT_GT(made, 0) << status;
  EXPECT_LE(made, 300) << status;
  EXPECT_EQ(StatusNumber(status, "held-back"), 0) << status;
  ASSERT_TRUE(link.WaitEvents(1 + (size_t)made));
  link.Idle(200);  // and nothing after its end
  ASSERT_EQ(link.events.size(), 1 + (size_t)made);
  EXPECT_EQ(link.events[0], Mode(0));  // unasked: the normal form
  for (size_t i = 1; i < link.events.size(); i++) {
    const Event& e = link.events[i];
    ASSERT_EQ(e.iMsg, CRTRPROTOCOL_TALLY) << i;
    EXPECT_EQ(e.w1, (int)(i - 1) % 5) << i;
    EXPECT_EQ(e.w2, e.w1 == 2 ? 7 : e.w1) << i;
  }
  EXPECT_EQ(link.Acks(), 0u);
}

TEST(SimFlood, AControllerThatDoesNotReadIsSkippedNotDropped) {
  Sim sim;
  ASSERT_TRUE(sim.Start({"--dests", "72"}));
  RouterLink deaf(sim.routerPort);  // never read from
  ASSERT_TRUE(deaf.Connected());
  ASSERT_TRUE(WaitControllers(sim, 1));
  EXPECT_EQ(sim.Control("flood 1000000 1500"), "ok");
  ASSERT_TRUE(WaitStatus(sim, " flood=off"));
  std::string status = sim.Control("status");
  EXPECT_GT(StatusNumber(status, "held-back"), 0) << status;
  EXPECT_LT(StatusNumber(status, "held"), (long long)4 * 1024 * 1024) << status;
  EXPECT_NE(status.find("connections=1 "), std::string::npos) << status;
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
      {"--sources", "4", "--route", "1:4"},       {"--matrices", "1"},   {"--drop-after", "0"},
      {"--matrices", "256", "--levels", "256", "--dests", "300"},     {"-e", "frobnicate"},
      {"--flood", "0"},     {"--flood", "1000001"},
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
