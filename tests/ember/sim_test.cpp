// The console simulator over loopback TCP, spoken to with the codec: every
// kind of parameter in the driver's vocabulary set and queried, reports to
// every connection, the keep-alive tolerated, moves and bursts, silence and
// dropped connections as told, and its command line refused when wrong.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "embercodec.h"
#include "embertest.h"
#include "testsupport.h"

namespace {

// Waits for something expected end as soon as it happens, so this bound only costs time on
// failure; waits for silence always run out, so each such check adds kQuietMs to the test.
constexpr int kWaitMs = 5000;    // for something that must happen
constexpr int kQuietMs = 500;    // for something that must not

using tt::ConnectLoopback;

// A connection to the simulator's Ember port: requests out, reports in.
class Link {
 public:
  // A failed connect leaves fd_ negative, which Ok() reports and the destructor skips.
  explicit Link(int port) : fd_(ConnectLoopback(port)) {}
  ~Link() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
  // the test process; the ASSERT only returns from Send, so callers carry on after the failure is
  // recorded.
  void Send(const et::Bytes& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  void Request(const std::string& text) {
    std::vector<uint8_t> frame;
    // The request text goes through the codec's own encoder; a text it refuses fails the test with
    // the codec's reason, and nothing is sent.
    ember::Status s = ember::EncodeRequest(text, &frame);
    ASSERT_TRUE(s.ok) << s.reason;
    Send(et::FromVector(frame));
  }

  // Reads until `count` reports have arrived in all, or the time is up.
  bool WaitReports(size_t count, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // count is a total over the link's whole life, not a number of new reports; Next passes taken_
    // + 1 to wait for the first report not yet handed out.
    while (got_.reports.size() < count) {
      // The time left is recomputed on each pass, so several partial reads share one deadline
      // instead of each getting the full ms.
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ReadSome(left)) return false;
    }
    return true;
  }
  // The next report, or "" when none comes in time.
  std::string Next(int ms = kWaitMs) {
    // A timeout leaves taken_ as it was, so a report that comes late is still returned by the
    // following call rather than lost.
    if (!WaitReports(taken_ + 1, ms)) return "";
    return got_.reports[taken_++];
  }
  // True when the peer closes the connection in time.
  bool WaitClosed(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!closed_) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      // Reports arriving before the close are still decoded into got_, so a later Next can return
      // them; the result is ignored because only closed_ or the deadline ends the loop.
      ReadSome(left);
    }
    return true;
  }
  const std::vector<std::string>& Traces() const { return got_.traces; }

 private:
  bool ReadSome(int ms) {
    if (closed_) return false;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    uint8_t buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative count an error; both end the link for good, and
    // every later ReadSome fails at once.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    // Chunks are whatever recv returned, so a frame may span several calls; the decoder is fed the
    // stream piece by piece and delivers reports and traces into got_.
    decoder_.Feed(buf, (size_t)n, got_);
    return true;
  }

  int fd_;
  bool closed_ = false;
  ember::Decoder decoder_;
  et::Reports got_;
  size_t taken_ = 0;
};

// The simulator as a child process, with its control port.
class Sim {
 public:
  explicit Sim(std::vector<std::string> extra = {}) {
    // started_ numbers the output files, so each simulator a test process starts writes to its own
    // file, and the ready line read below is its own.
    out_ = tt::TestDir() + "/embersim." + std::to_string(++started_) + ".out";
    // Port 0 on both listeners lets the system pick free ports, so tests need no fixed ones; the
    // sizes given here bound what the tests may address, for example channel 9 lying outside the
    // eight inputs.
    std::vector<std::string> argv = {"embersim", "--port",    "0",        "--control-port", "0", "--no-stdin",
                                     "--inputs", "8",         "--strips", "8",              "--buses", "4",
                                     "--outputs", "4",        "--patch-outputs", "4",       "--user-params", "4"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = tt::Child::Start(argv, {}, out_);
    static const std::regex ready(R"(embersim: ready, listening on 127\.0\.0\.1:(\d+), control on 127\.0\.0\.1:(\d+))");
    // The ready line is the only way the test learns the chosen ports; if it never appears within
    // kWaitMs, port and controlPort stay 0, which tests catch with ASSERT_NE or a failed
    // connection.
    tt::WaitFor(
        [&] {
          std::string text = tt::ReadFile(out_);
          std::smatch m;
          if (!std::regex_search(text, m, ready)) return false;
          port = std::stoi(m[1]);
          controlPort = std::stoi(m[2]);
          return true;
        },
        kWaitMs);
  }
  ~Sim() {
    if (control_ >= 0) close(control_);
  }

  // Sends one control line and returns the answer line.
  std::string Control(const std::string& line) {
    // The connection is opened on first use and kept, so all commands of one test share it; a test
    // that never calls Control never connects.
    if (control_ < 0) control_ = ConnectLoopback(controlPort);
    if (control_ < 0) return "(no control connection)";
    std::string l = line + "\n";
    if (send(control_, l.data(), l.size(), MSG_NOSIGNAL) != (ssize_t)l.size()) return "(send failed)";
    std::string answer;
    char c;
    pollfd p = {control_, POLLIN, 0};
    // One byte per recv, so nothing after the newline is consumed and the next answer stays whole
    // for the next call; each poll allows kWaitMs, and a timeout or a close before the newline
    // gives "(no answer)".
    while (poll(&p, 1, kWaitMs) > 0 && recv(control_, &c, 1, 0) == 1) {
      if (c == '\n') return answer;
      answer += c;
    }
    return "(no answer)";
  }

  int port = 0;
  int controlPort = 0;

 private:
  static inline int started_ = 0;
  std::string out_;
  tt::Child child_;
  int control_ = -1;
};

// ---------------------------------------------------------------------------

TEST(EmberSim, EveryKindOfParameterIsSetReportedAndQueried) {
  Sim sim;
  ASSERT_NE(sim.port, 0);
  Link link(sim.port);
  ASSERT_TRUE(link.Ok());
  struct Row {
    const char* kind;
    const char* set;
    const char* report;  // after the set, and the first answer to the query after it
    size_t node;         // parameters in its node: the query's answers
  };
  const Row rows[] = {
      {"channel open", "4,1,3,19,8,0", "\n4,1,3,19,8,0", 3},
      {"channel on master", "4,1,3,19,2,0", "\n4,1,3,19,2,0", 3},
      {"channel on air", "4,1,3,19,3,1", "\n4,1,3,19,3,1", 3},
      {"user function 1", "4,1,3,15,2,1", "\n4,1,3,15,2,1", 2},
      {"user function 2", "4,1,3,15,3,1", "\n4,1,3,15,3,1", 2},
      {"user function 3", "4,1,3,16,2,1", "\n4,1,3,16,2,1", 2},
      {"user function 4", "4,1,3,16,3,1", "\n4,1,3,16,3,1", 2},
      {"user parameter 1", "4,12,2,15,2,1", "\n4,12,2,15,2,1", 2},
      {"user parameter 2", "4,12,2,15,3,1", "\n4,12,2,15,3,1", 2},
      {"strip label", "4,6,2,0,0,Drums~Left", "\n4,6,2,0,0,Drums~Left", 1},
      {"cue 1", "4,2,302,25,11,1", "\n4,2,302,25,11,1", 3},
      {"cue 2", "4,2,302,25,12,1", "\n4,2,302,25,12,1", 3},
      {"cue lock", "4,2,304,25,20,1", "\n4,2,304,25,20,1", 3},
      {"silence", "4,2,302,6,2,1", "\n4,2,302,6,2,1", 1},
      {"talkback inhibit", "6,253,302,4,0,1", "\n6,253,302,4,0,1", 1},
      {"cue selection 1", "4,33,1,0,0,PFL~2", "\n4,33,1,0,0,PFL~2", 1},
      {"cue selection 2", "4,33,2,0,0,AFL~Aux", "\n4,33,2,0,0,AFL~Aux", 1},
      {"input label", "4,1,3,1,1,Guest~Mic~2", "\n4,1,3,1,1,Guest~Mic~2", 1},
      {"output gain", "4,7,2,98,1,612", "\n4,7,2,98,1,612", 1},
      {"output gain clamped", "4,7,4,98,1,5000", "\n4,7,4,98,1,1020", 1},
      {"patch output gain", "4,512,3,98,1,1020", "\n4,512,3,98,1,1020", 1},
      {"patch output gain clamped", "4,512,1,98,1,-5", "\n4,512,1,98,1,0", 1},
      {"equaliser on", "4,1,3,9,1,1", "\n4,1,3,9,1,1", 13},
      {"equaliser band gain", "4,1,3,9,2,50", "\n4,1,3,9,2,50", 13},
      {"equaliser band Q clamped", "4,1,3,9,6,99", "\n4,1,3,9,6,29", 13},
      {"equaliser band frequency", "4,1,3,9,13,120", "\n4,1,3,9,13,120", 13},
      {"dynamics", "4,1,3,10,1,-7", "\n4,1,3,10,1,-7", 1},
      {"pan value", "4,1,8,8,1,64", "\n4,1,8,8,1,64", 2},
      {"pan state", "4,1,8,8,2,2", "\n4,1,8,8,2,2", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    link.Request(r.set);
    EXPECT_EQ(link.Next(), r.report);
    // The path is the set text up to its last comma; for "4,1,3,19,8,0" that is "4,1,3,19,8", and
    // the query sent is "4,1,3,19,8,-1".
    std::string path = std::string(r.set).substr(0, std::string(r.set).rfind(','));
    link.Request(path + ",-1");
    // The first answer to the query is the parameter asked for, so it must equal the report of the
    // set just made.
    EXPECT_EQ(link.Next(), r.report);
    // The rest of its node, each a parameter of the same node.
    std::string node = "\n" + path.substr(0, path.rfind(',') + 1);
    for (size_t i = 1; i < r.node; i++) EXPECT_EQ(link.Next().rfind(node, 0), 0u) << i;
  }
  EXPECT_EQ(link.Next(kQuietMs), "");
}

// A query is of its parameter's node, as the console answers it: the one
// asked for, then the node's others in ascending order, in one frame; the
// driver's start-up poll asks for the first of each group and publishes the
// group when its last one is reported.
TEST(EmberSim, AQueryIsAnsweredWithEveryParameterOfItsNodeTheOneAskedFirst) {
  Sim sim;
  Link link(sim.port);
  ASSERT_TRUE(link.Ok());
  struct Case {
    const char* query;
    std::vector<std::string> answers;
  };
  std::vector<std::string> equaliser = {"\n4,1,4,9,1,0"};  // even channels start with it off
  for (int k = 2; k <= 13; k++) {
    static const char* const kBand[3] = {"36", "12", ""};
    static const char* const kFreq[4] = {"28", "56", "80", "104"};
    // Entries 2 to 13 come in threes, one group per band: for k = 2, 3, 4 field is 0, 1, 2 with
    // band 0, giving 36, 12 and the frequency 28; k = 13 gives field 2, band 3, frequency 104.
    int field = (k - 2) % 3, band = (k - 2) / 3;
    equaliser.push_back("\n4,1,4,9," + std::to_string(k) + "," + (field == 2 ? kFreq[band] : kBand[field]));
  }
  const Case cases[] = {
      {"4,1,3,19,8,-1", {"\n4,1,3,19,8,0", "\n4,1,3,19,2,1", "\n4,1,3,19,3,0"}},
      {"4,1,1,19,3,-1", {"\n4,1,1,19,3,1", "\n4,1,1,19,2,1", "\n4,1,1,19,8,1"}},
      {"4,1,2,16,2,-1", {"\n4,1,2,16,2,0", "\n4,1,2,16,3,0"}},
      {"4,12,3,15,2,-1", {"\n4,12,3,15,2,0", "\n4,12,3,15,3,0"}},
      {"4,2,301,25,12,-1", {"\n4,2,301,25,12,0", "\n4,2,301,25,11,1", "\n4,2,301,25,20,0"}},
      {"4,1,5,8,1,-1", {"\n4,1,5,8,1,0", "\n4,1,5,8,2,1"}},
      {"4,1,4,9,1,-1", equaliser},
      {"4,6,2,0,0,???", {"\n4,6,2,0,0,Strip~2"}},
      {"4,1,2,19,9,-1", {}},  // not a parameter: not answered, though its node is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    link.Request(c.query);
    // Answers are compared in order, so the asked parameter must come before the rest of its node.
    for (const std::string& a : c.answers) EXPECT_EQ(link.Next(), a);
  }
  // The last case has no answers to wait for; this quiet check is what shows it drew none, and
  // that no case drew extra ones.
  EXPECT_EQ(link.Next(kQuietMs), "");
}

TEST(EmberSim, StartValuesAnswerQueriesAndAFrameOfQueriesIsAnsweredInOrder) {
  Sim sim;
  Link link(sim.port);
  ASSERT_TRUE(link.Ok());
  link.Request("4,1,4,1,1,-1");
  EXPECT_EQ(link.Next(), "\n4,1,4,1,1,Main~Vocal");
  link.Request("4,6,3,0,0,???");
  EXPECT_EQ(link.Next(), "\n4,6,3,0,0,Strip~3");

  // Three queries in one frame: three answers, in the same order.
  std::vector<ember::Param> qs(3);
  // Only the paths are filled in; each of the three default Params is expected to be answered by a
  // report of its own path.
  const uint32_t paths[3][5] = {{4, 33, 2, 0, 0}, {4, 7, 1, 98, 1}, {4, 1, 1, 19, 3}};
  for (int i = 0; i < 3; i++) std::copy(paths[i], paths[i] + 5, qs[i].path);
  std::vector<uint8_t> frame;
  ember::EncodeFrame(qs.data(), qs.size(), &frame);
  link.Send(et::FromVector(frame));
  EXPECT_EQ(link.Next(), "\n4,33,2,0,0,AFL~Main");
  EXPECT_EQ(link.Next(), "\n4,7,1,98,1,900");
  // Only the first answer of each node is read; the third path's node comes last, so any further
  // answers of that node would follow and are left unread.
  EXPECT_EQ(link.Next(), "\n4,1,1,19,3,1");
}

TEST(EmberSim, SetsAreReportedToEveryConnectionAnswersOnlyToTheAsker) {
  Sim sim;
  Link a(sim.port), b(sim.port);
  ASSERT_TRUE(a.Ok() && b.Ok());
  // Both connections are surely taken by the console once each had an answer.
  a.Request("4,1,2,19,3,-1");
  for (const char* answer : {"\n4,1,2,19,3,1", "\n4,1,2,19,2,1", "\n4,1,2,19,8,1"}) EXPECT_EQ(a.Next(), answer);
  b.Request("4,1,2,19,3,-1");
  for (const char* answer : {"\n4,1,2,19,3,1", "\n4,1,2,19,2,1", "\n4,1,2,19,8,1"}) EXPECT_EQ(b.Next(), answer);
  // A set made on a is reported to both links, including the one that made it.
  a.Request("4,1,2,19,3,0");
  EXPECT_EQ(a.Next(), "\n4,1,2,19,3,0");
  EXPECT_EQ(b.Next(), "\n4,1,2,19,3,0");
  a.Request("4,1,2,19,8,-1");
  EXPECT_EQ(a.Next(), "\n4,1,2,19,8,1");
  // Had b heard a's answer, it would come before b's own.
  b.Request("4,7,3,98,1,-1");
  EXPECT_EQ(b.Next(), "\n4,7,3,98,1,900");
}

TEST(EmberSim, UnknownPathsAreIgnoredAndRefusedValuesAnsweredWithTheCurrentOne) {
  Sim sim;
  Link link(sim.port);
  ASSERT_TRUE(link.Ok());
  link.Request("4,99,1,1,1,5");       // not a parameter of this console
  link.Request("4,1,9,19,3,1");       // channel 9 of an eight-input console
  link.Request("4,7,1,98,1,loud");    // text for a gain
  // Neither of the first two requests produces a report: the first one received is the current
  // gain 900, the answer to the text sent for a number parameter.
  EXPECT_EQ(link.Next(), "\n4,7,1,98,1,900");
  link.Request("4,1,1,19,2,-1");
  EXPECT_EQ(link.Next(), "\n4,1,1,19,2,1");
}

TEST(EmberSim, KeepAliveAndJunkAreTolerated) {
  Sim sim;
  Link link(sim.port);
  ASSERT_TRUE(link.Ok());
  for (int i = 0; i < 3; i++) link.Send(et::Bytes(reinterpret_cast<const char*>(ember::kKeepAlive), sizeof ember::kKeepAlive));
  // Junk with an embedded NUL (hence the explicit length 9), followed by only the first five bytes
  // of a keep-alive.
  link.Send(et::Bytes("\r\nnoise\x00\x01", 9) + et::Bytes(reinterpret_cast<const char*>(ember::kKeepAlive), 5));
  link.Request("4,7,2,98,1,-1");
  // The request after all of that must still be answered correctly.
  EXPECT_EQ(link.Next(), "\n4,7,2,98,1,900");
}

TEST(EmberSim, SilentAsToldThenAnswersAgainWithSetsApplied) {
  Sim sim;
  Link link(sim.port);
  ASSERT_TRUE(link.Ok());
  EXPECT_EQ(sim.Control("silent on"), "ok");
  link.Request("4,7,2,98,1,100");
  link.Request("4,7,2,98,1,-1");
  EXPECT_EQ(link.Next(kQuietMs), "");
  EXPECT_EQ(sim.Control("silent off"), "ok");
  link.Request("4,7,2,98,1,-1");
  // The query after silence ends reports 100, so the set made while silent was applied.
  EXPECT_EQ(link.Next(), "\n4,7,2,98,1,100");
}

TEST(EmberSim, StartedSilentSaysNothingUntilToldOtherwise) {
  Sim sim({"--silent"});
  Link link(sim.port);
  ASSERT_TRUE(link.Ok());
  link.Request("4,1,1,19,3,-1");
  EXPECT_EQ(link.Next(kQuietMs), "");
  EXPECT_EQ(sim.Control("silent off"), "ok");
  link.Request("4,1,1,19,3,-1");
  EXPECT_EQ(link.Next(), "\n4,1,1,19,3,1");
}

TEST(EmberSim, DropsConnectionsAsToldAndAcceptsNewOnes) {
  Sim sim;
  Link first(sim.port);
  ASSERT_TRUE(first.Ok());
  first.Request("4,1,1,19,3,-1");
  ASSERT_EQ(first.Next(), "\n4,1,1,19,3,1");
  EXPECT_EQ(sim.Control("drop"), "ok dropped 1");
  EXPECT_TRUE(first.WaitClosed(kWaitMs));
  Link second(sim.port);
  ASSERT_TRUE(second.Ok());
  second.Request("4,1,1,19,3,-1");
  EXPECT_EQ(second.Next(), "\n4,1,1,19,3,1");
}

TEST(EmberSim, DropAfterClosesEveryConnectionInItsTime) {
  Sim sim({"--drop-after", "300"});
  // Each round opens a fresh connection and waits for it to be closed, so the drop time applies to
  // each connection, not once per process.
  for (int round = 0; round < 2; round++) {
    Link link(sim.port);
    ASSERT_TRUE(link.Ok());
    EXPECT_TRUE(link.WaitClosed(kWaitMs));
  }
}

TEST(EmberSim, FaderMoveReportsEveryStepToTheTarget) {
  Sim sim;
  Link link(sim.port);
  ASSERT_TRUE(link.Ok());
  // The command gives path, target and milliseconds; this gain starts at 900, and each whole step
  // up to 904 is reported.
  EXPECT_EQ(sim.Control("move 4,7,1,98,1 904 200"), "ok");
  for (int v = 901; v <= 904; v++) EXPECT_EQ(link.Next(), "\n4,7,1,98,1," + std::to_string(v));
  EXPECT_EQ(sim.Control("move 4,512,2,98,1 880 200 7"), "ok");
  // A fourth argument sets the step: from 900 down by 7 gives 893 and 886, and the last step stops
  // at the target 880 instead of going on to 879.
  for (int v : {893, 886, 880}) EXPECT_EQ(link.Next(), "\n4,512,2,98,1," + std::to_string(v));
  // The moves have ended: the next report is the answer to this query.
  link.Request("4,7,1,98,1,-1");
  EXPECT_EQ(link.Next(), "\n4,7,1,98,1,904");
  EXPECT_EQ(sim.Control("get 4,512,2,98,1"), "ok 4,512,2,98,1 880");
}

TEST(EmberSim, BurstChangesAParameterCountTimes) {
  Sim sim;
  Link link(sim.port);
  ASSERT_TRUE(link.Ok());
  EXPECT_EQ(sim.Control("burst 4,1,2,19,3 4 500"), "ok");  // on air of channel 2 starts at 1
  // Four changes toggle the value from its start of 1 to 0, 1, 0, 1, leaving it at 1, as the query
  // below confirms.
  for (int v : {0, 1, 0, 1}) EXPECT_EQ(link.Next(), "\n4,1,2,19,3," + std::to_string(v));
  EXPECT_EQ(sim.Control("burst 4,1,5,1,1 2 500"), "ok");
  EXPECT_EQ(link.Next(), "\n4,1,5,1,1,Burst~1");
  EXPECT_EQ(link.Next(), "\n4,1,5,1,1,Burst~2");
  link.Request("4,1,2,19,3,-1");
  EXPECT_EQ(link.Next(), "\n4,1,2,19,3,1");
}

TEST(EmberSim, ControlCommandsSetAndRefuseClearly) {
  Sim sim;
  Link link(sim.port);
  ASSERT_TRUE(link.Ok());
  // The value after the path is taken with its spaces, and "~" in the command becomes a space too;
  // the Ember report shows each space as "~".
  EXPECT_EQ(sim.Control("set 4,1,6,1,1 Studio~Two Left"), "ok 4,1,6,1,1 Studio Two Left");
  EXPECT_EQ(link.Next(), "\n4,1,6,1,1,Studio~Two~Left");
  const std::pair<const char*, const char*> bad[] = {
      {"set 4,7,1,98,1 loud", "error: 4,7,1,98,1 takes a whole number"},
      {"get 9,9,9,9,9", "error: the console has no parameter 9,9,9,9,9"},
      {"get 4,7", "error: get needs a path of five numbers"},
      {"move 4,1,1,1,1 3 10", "error: move needs a number parameter"},
      {"move 4,7,1,98,1 900 0", "error: move takes"},
      {"burst 4,7,1,98,1 0 10", "error: burst takes"},
      {"silent maybe", "error: usage: silent on|off"},
      {"after soon drop", "error: usage: after MS COMMAND"},
      {"frobnicate", "error: unknown command \"frobnicate\""},
  };
  for (const auto& b : bad) {
    std::string answer = sim.Control(b.first);
    // Only the start of each answer is compared, so messages may add detail after the part given.
    EXPECT_EQ(answer.substr(0, strlen(b.second)), b.second) << b.first << " -> " << answer;
  }
  // The 27 characters are exactly "ok connections=1 silent=off"; the one connection is link.
  EXPECT_EQ(sim.Control("status").substr(0, 27), "ok connections=1 silent=off");
}

TEST(EmberSim, CommandLineMistakesEndWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--inputs", "300"}, {"--buses", "49"}, {"--port", "70000"}, {"--port"}, {"--bogus"},
      {"-e", "move 4,7,1,98,1"}, {"--drop-after", "-1"},
  };
  // Each case adds one mistake to an otherwise valid command line and must end with exit code 2
  // within kWaitMs.
  for (const auto& extra : cases) {
    std::vector<std::string> argv = {"embersim", "--port", "0", "--no-stdin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    tt::Child c = tt::Child::Start(argv, {}, tt::TestDir() + "/usage.out");
    int code = -1;
    ASSERT_TRUE(c.Wait(kWaitMs, &code)) << extra[0];
    EXPECT_EQ(code, 2) << extra[0];
  }
}

TEST(EmberSim, PortInUseIsAnError) {
  Sim first;
  ASSERT_NE(first.port, 0);
  // The second simulator asks for the port the first one holds; failing to listen exits with 1,
  // distinct from the 2 of a usage error.
  tt::Child c = tt::Child::Start({"embersim", "--port", std::to_string(first.port), "--no-stdin"}, {},
                                 tt::TestDir() + "/second.out");
  int code = -1;
  ASSERT_TRUE(c.Wait(kWaitMs, &code));
  EXPECT_EQ(code, 1);
}

}  // namespace
