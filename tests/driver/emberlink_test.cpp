// The Ember side of the driver: the start-up poll, the keep-alive and the
// cue salvo (what goes to the encoder, step by step), then link 2 with the
// real codec companions and the console simulator: the traffic both ways,
// the link check, reconnects and a companion that dies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include "TarvikCompanions.h"
#include "TarvikConsoleLink.h"
#include "TarvikDriver.h"
#include "TarvikSalvo.h"
#include "TarvikTap.h"
#include "driverharness.h"
#include "embercodec.h"
#include "emberlinktest.h"
#include "libcopydata.h"
#include "libtcp.h"
#include "testsupport.h"

namespace {

using et::ConsoleTrace;
using et::Item;
using et::StartUpQueries;
using et::Texts;
using et::TraceOf;

// Stands in for both companions in this process: keeps every request text
// and every piece of console bytes it is sent.
struct FakeCodec : TarvikCodec {
  Texts texts;
  std::vector<std::vector<uint8_t>> toDecoder;
  void SendRequest(const char* text) override { texts.emplace_back(text); }
  void Windows(int* own, int* encoder) const override { *own = *encoder = 0; }
  void SendToDecoder(const unsigned char* data, int count) override { toDecoder.emplace_back(data, data + count); }
  bool Revive() override { return false; }
  bool IsChannelBlock(const void*, size_t*) const override { return false; }
};

// The console link on its own, its codec the fake, connected and the
// companions alive; no console behind it.
class EmberPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.iMaxLinputs = 8;
    settings.iMaxLoutputs = 4;
    settings.iMaxPoutputs = 6;
    settings.iMaxUserParameter = 4;
    settings.iMaxChannels = 3;
    settings.iMaxCleanFeedBus = 2;
    settings.iEmberRegDelay = 20;
    link.LinkEvent(CTCP_CONNECTED, 0, 0, nullptr);
    SignOfLife();
  }
  void SignOfLife() { link.ChannelMessage(EMBER_MSG_DECODE, 0, nullptr); }
  // The companions fall silent: two link checks take the credit to 0.
  void Silence() {
    link.LinkCheck(6);
    link.LinkCheck(16);
    ASSERT_EQ(link.Credit(), 0);
  }
  // One poll step; the texts it sent.
  Texts Step() {
    size_t from = codec.texts.size();
    link.Poll();
    return Texts(codec.texts.begin() + from, codec.texts.end());
  }

  dh::RecordingView view;
  dh::PartOut out{view};
  TarvikSettings settings;
  TarvikCounters counters;
  FakeCodec codec;
  TarvikConsoleLink link{settings, out, counters, codec, [] { return false; }, [] { return 0; }};
  TarvikSalvo salvo{settings, codec};
};

TEST_F(EmberPoll, AsksEveryPassItemByItemThenSendsAKeepAliveEveryStep) {
  // 8 inputs, 4 outputs, 6 patch outputs, 4 user parameters, 3 strips, 2 buses.
  std::vector<Texts> expected;
  expected.push_back({});  // the first step after a connection only starts the count
  for (int pass : {1, 2, 3, 4})
    for (int n = 1; n <= 8; n++) expected.push_back(Item(pass, n));
  for (int n = 1; n <= 6; n++) {  // outputs 1 to 4 and patch outputs 1 to 6 share pass 5
    Texts t;
    if (n <= 4) t.push_back("4,7," + std::to_string(n) + ",98,1,-1");
    t.push_back("4,512," + std::to_string(n) + ",98,1,-1");
    expected.push_back(t);
  }
  for (int n = 1; n <= 4; n++) expected.push_back(Item(6, n));
  for (int n = 1; n <= 8; n++) expected.push_back(Item(7, n));
  for (int n = 1; n <= 3; n++) expected.push_back(Item(8, n));
  expected.back().push_back("4,33,1,0,0,???");  // the cue selections, in the last strip's step
  expected.back().push_back("4,33,2,0,0,???");
  for (int pass : {9, 10})
    for (int n = 1; n <= 2; n++) expected.push_back(Item(pass, n));

  for (size_t i = 0; i < expected.size(); i++) {
    unsigned int keepAlives = counters.uiNetTx2;
    ASSERT_EQ(Step(), expected[i]) << "step " << i << ", now pass " << link.Pass();
    bool last = i + 1 == expected.size();
    EXPECT_EQ(link.Polled(), last) << "step " << i;
    // The step that completes the poll writes the first keep-alive.
    EXPECT_EQ(counters.uiNetTx2 - keepAlives, last ? 1u : 0u) << "step " << i;
  }
  for (int i = 0; i < 300; i++) {  // the counter wraps at 256 on its own
    unsigned int keepAlives = counters.uiNetTx2;
    ASSERT_EQ(Step(), Texts()) << "step " << i << " after the poll";
    ASSERT_EQ(counters.uiNetTx2 - keepAlives, 1u);
  }
  EXPECT_TRUE(link.Polled());
}

TEST_F(EmberPoll, HoldsWhileTheCompanionIsSilentOrTheLinkIsDownAndGoesOnWhereItStopped) {
  for (int i = 0; i < 4; i++) Step();  // step 0, then items 1 to 3 of pass 1
  ASSERT_EQ(codec.texts.size(), 9u);

  Silence();
  int count = link.Item();
  for (int i = 0; i < 20; i++) EXPECT_EQ(Step(), Texts());
  EXPECT_EQ(link.Item(), count);  // held, not lost
  EXPECT_EQ(counters.uiNetTx2, 0u);

  SignOfLife();
  EXPECT_EQ(Step(), Item(1, 4));

  link.LinkEvent(CTCP_DISCONNECTED, 0, 0, nullptr);  // the link went down
  for (int i = 0; i < 5; i++) EXPECT_EQ(Step(), Texts());
}

TEST_F(EmberPoll, APassWithNothingToAskRunsOnToItsEndWithoutSending) {
  settings.iMaxCleanFeedBus = 0;  // no clean-feed buses: passes 9 and 10 ask nothing
  int steps = 0;
  while (!link.Polled() && steps < 2000) {
    Texts t = Step();
    steps++;
    for (const auto& text : t) {
      EXPECT_NE(text.rfind("4,2,", 0), 0u) << text;
      EXPECT_NE(text.rfind("6,253,", 0), 0u) << text;
    }
  }
  EXPECT_TRUE(link.Polled());
  // 1 + 32 + 6 + 4 + 8 + 3 steps for passes 1 to 8, then 256 counts each
  // for passes 9 and 10.
  EXPECT_EQ(steps, 54 + 256 + 256);
}

struct SalvoCase {
  int mode;
  int cue1, cue2;
};

TEST_F(EmberPoll, CueSalvoSetsOneBusPerStepInItsModeThenStops) {
  const SalvoCase kCases[] = {{1, 1, 0}, {2, 0, 1}, {3, 0, 0}};
  settings.iMaxCleanFeedBus = 16;
  for (const SalvoCase& c : kCases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    salvo.Start(c.mode);
    for (int b = 1; b <= 16; b++) {
      size_t from = codec.texts.size();
      salvo.TimerSetCueAll();
      Texts expected = {"4,2," + std::to_string(300 + b) + ",25,11," + std::to_string(c.cue1),
                        "4,2," + std::to_string(300 + b) + ",25,12," + std::to_string(c.cue2)};
      ASSERT_EQ(Texts(codec.texts.begin() + from, codec.texts.end()), expected) << "bus " << b;
      EXPECT_EQ(salvo.NextBus(), b + 1);
    }
    size_t from = codec.texts.size();
    salvo.TimerSetCueAll();  // past the last bus: the salvo ends
    EXPECT_EQ(codec.texts.size(), from);
    EXPECT_EQ(salvo.NextBus(), 0);
    salvo.TimerSetCueAll();  // and stays ended
    EXPECT_EQ(codec.texts.size(), from);
    EXPECT_EQ(salvo.Mode(), c.mode);  // the mode is kept
  }
}

// ---------------------------------------------------------------------------
// Link 2 with the real companions, the console simulator and the infodriver.

const int kDevice = 5;

// Records the report texts the decoder sends the driver, as the driver
// takes them in (its tap sees every event it handles).
struct ReportSpy : TarvikTap {
  explicit ReportSpy(TarvikDriver& d) : driver(d) { driver.SetTap(this); }
  ~ReportSpy() override { driver.SetTap(nullptr); }
  TarvikDriver& driver;
  Texts reports;
  void Event(int, int iMsg, int wParam, int, const unsigned char* data) override {
    if (iMsg == CCOPYDATA_MESSAGE && wParam == EMBER_MSG_DECODED && data)
      reports.emplace_back(reinterpret_cast<const char*>(data));
  }
};

// One frame holding one text parameter.
std::vector<uint8_t> TextFrame(std::vector<uint32_t> path, const char* text) {
  ember::Param p;
  for (int i = 0; i < ember::kPathDepth; i++) p.path[i] = path[i];
  p.value.type = ember::Type::Text;
  p.value.text = text;
  std::vector<uint8_t> frame;
  ember::EncodeFrame(&p, 1, &frame);
  return frame;
}

// A console in the test itself on a loopback port, for bytes the simulator
// would never send or to see exactly what the driver writes.
class FakeConsole {
 public:
  FakeConsole() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, (sockaddr*)&a, sizeof a);
    listen(listen_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeConsole() {
    if (peer_ >= 0) close(peer_);
    close(listen_);
  }
  int Port() const { return port_; }
  bool Accepted() {
    if (peer_ < 0) {
      pollfd p = {listen_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) peer_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return peer_ >= 0;
  }
  void Send(const std::vector<uint8_t>& bytes) { send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything received so far (without waiting).
  const std::vector<uint8_t>& Received() {
    uint8_t buf[4096];
    pollfd p = {peer_, POLLIN, 0};
    while (peer_ >= 0 && poll(&p, 1, 0) > 0) {
      ssize_t n = recv(peer_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.insert(got_.end(), buf, buf + n);
    }
    return got_;
  }

 private:
  int listen_ = -1, peer_ = -1, port_ = 0;
  std::vector<uint8_t> got_;
};

size_t Occurrences(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle, size_t* at = nullptr) {
  size_t n = 0;
  for (size_t i = 0; i + needle.size() <= hay.size(); i++)
    if (std::equal(needle.begin(), needle.end(), hay.begin() + i)) {
      if (at) *at = i;
      n++;
    }
  return n;
}

// The process behind a window (a companion the driver started).
pid_t ProcessOf(HWND hWnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hWnd, &pid);
  return (pid_t)pid;
}

class EmberLinkRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.Start()); }
  // The console: 8 inputs, 4 outputs, 6 patch outputs, 4 user parameters,
  // 3 strips, 2 buses (unless buses says otherwise), on port (0: any).
  bool StartConsole(int port = 0, int buses = 2) {
    std::vector<std::string> argv = et::SmallConsole(buses);
    if (port) argv.insert(argv.end(), {"--port", std::to_string(port)});
    console.reset(new dh::Simulator);
    return console->Start(argv, true);
  }

  // The device profile: the console's sizes, link 2 at emberPort, link 1
  // nowhere, and a router cycle so slow that its own link checks never come
  // during a test: the tests make each check themselves.
  void Configure(int emberPort, int buses = 2) {
    dh::PointLinks(kDevice, 0, emberPort);
    const std::pair<const char*, std::string> kKeys[] = {
        {"Max_Linputs", "8"},      {"Max_Loutputs", "4"},   {"Max_Poutputs", "6"},
        {"Max_UsrParameter", "4"}, {"Max_Channels", "3"},   {"Max_CF_Bus", std::to_string(buses)},
        {"ProbelPollDelay", "3600000"}, {"DebugMode", "1"}};
    for (const auto& k : kKeys) dh::WriteDeviceKey(kDevice, "Tarvik", k.first, k.second);
  }

  bool StartDriver() {
    run.reset(new dh::DriverRun(kDevice));
    return run->Start();
  }
  TarvikDriver& D() { return *run->driver; }

  // One link check, as the router cycle makes it.
  void Check() {
    D().LinkCheck(checkCount);
    checkCount += 10;
  }
  std::string EmberState() { return host.Get(kDevice, TARVIK_SLOT_EMBER_STATE); }

  bool WaitPollDone(int ms = 90000) {
    return dh::PumpUntil([&] { return D().ConsoleLink().Polled(); }, ms);
  }
  // Waits until the console has seen the whole start-up poll on connection
  // peer and compares it.
  void ExpectWholePoll(int peer) {
    std::vector<std::string> expected = StartUpQueries();
    ASSERT_TRUE(dh::PumpUntil(
        [&] { return TraceOf(ConsoleTrace(*console), peer, "query").size() >= expected.size(); }, 30000));
    EXPECT_EQ(TraceOf(ConsoleTrace(*console), peer, "query"), expected) << "connection " << peer;
  }
  // The connection the console saw last.
  int LastPeer() { return et::LastPeer(*console); }

  dh::Infodriver host;
  std::unique_ptr<dh::Simulator> console;
  std::unique_ptr<dh::DriverRun> run;
  int checkCount = 6;
};

TEST_F(EmberLinkRun, StartsBothCompanionsWhenAbsentAndClosesThemAtShutdown) {
  Configure(1);
  ASSERT_TRUE(StartDriver());
  HWND enc = FindWindowA(nullptr, "DIVeviv_005");
  HWND dec = FindWindowA(nullptr, "DIVeviv_1005");
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(D().Companions().Encoder(), enc);
  EXPECT_EQ(D().Companions().Decoder(), dec);
  EXPECT_EQ(D().Companions().Local(), D().Companions().Own());
  EXPECT_TRUE(run->view.Listed("Execute(DIVeviv.exe 5,1);"));
  EXPECT_TRUE(run->view.Listed("Execute(DIVeviv.exe 1005,1);"));
  EXPECT_TRUE(run->view.Listed("hWndEmberEncode = " + std::to_string((int)(intptr_t)enc)));
  EXPECT_TRUE(run->view.Listed("hWndEmberDecode = " + std::to_string((int)(intptr_t)dec)));

  pid_t encPid = ProcessOf(enc), decPid = ProcessOf(dec);
  D().CloseCompanions();
  EXPECT_TRUE(tt::WaitFor([&] { return kill(encPid, 0) != 0 && kill(decPid, 0) != 0; }, 10000));
  EXPECT_FALSE(IsWindow(enc));
  EXPECT_FALSE(IsWindow(dec));
}

TEST_F(EmberLinkRun, UsesCompanionsThatAreAlreadyRunning) {
  tt::Child enc = tt::Child::Start({"DIVeviv", "005"});
  tt::Child dec = tt::Child::Start({"DIVeviv", "1005"});
  ASSERT_TRUE(tt::WaitFor([] { return FindWindowA(nullptr, "DIVeviv_005") && FindWindowA(nullptr, "DIVeviv_1005"); },
                          10000));
  Configure(1);
  ASSERT_TRUE(StartDriver());
  EXPECT_EQ(ProcessOf(D().Companions().Encoder()), enc.Pid());
  EXPECT_EQ(ProcessOf(D().Companions().Decoder()), dec.Pid());
  EXPECT_EQ(run->view.CountListed("Execute("), 0);
}

TEST_F(EmberLinkRun, StartUpPollAsksForEveryPassInOrderThenKeepsTheLinkAlive) {
  ASSERT_TRUE(StartConsole());
  Configure(console->Port());
  ASSERT_TRUE(StartDriver());
  ASSERT_TRUE(WaitPollDone()) << "pass " << D().ConsoleLink().Pass() << " item " << D().ConsoleLink().Item();
  ExpectWholePoll(1);
  // Then keep-alive frames, and nothing else asked.
  ASSERT_TRUE(dh::PumpUntil([&] { return TraceOf(ConsoleTrace(*console), 1, "keep-alive").size() >= 3; }, 30000));
  auto trace = TraceOf(ConsoleTrace(*console), 1);
  size_t first = std::find(trace.begin(), trace.end(), "keep-alive") - trace.begin();
  EXPECT_EQ(first, StartUpQueries().size());
  for (size_t i = first; i < trace.size(); i++) EXPECT_EQ(trace[i], "keep-alive") << i;

  Check();  // the companions have shown life: the link is alive
  EXPECT_EQ(EmberState(), "1");
  EXPECT_TRUE(D().ConsoleLink().CheckedAlive());
}

// How the console goes away: it drops the connection, or its process dies.
class ConsoleLost : public EmberLinkRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConsoleLost, ShowsTheLinkDownAtOnceReconnectsAtTheNextCheckAndPollsAgain) {
  ASSERT_TRUE(StartConsole());
  int port = console->Port();
  Configure(port);
  ASSERT_TRUE(StartDriver());
  ASSERT_TRUE(WaitPollDone());
  Check();
  ASSERT_EQ(EmberState(), "1");

  if (std::string(GetParam()) == "drop") {
    ASSERT_EQ(console->Control("drop"), "ok dropped 1");
  } else {
    console->Process().Kill();
    console->Process().Wait(10000);
  }
  ASSERT_TRUE(dh::PumpUntil([&] { return !D().ConsoleConnected(); }, 30000));
  EXPECT_EQ(EmberState(), "0");  // at once, before any check
  EXPECT_FALSE(D().ConsoleLink().Polled());

  if (std::string(GetParam()) == "kill") {
    Check();  // the console is not there: the attempt is refused
    dh::Pump(300);
    EXPECT_FALSE(D().ConsoleConnected());
    EXPECT_EQ(EmberState(), "0");
    ASSERT_TRUE(StartConsole(port));
  }
  Check();
  EXPECT_TRUE(run->view.Listed("Attempt ReConnect Ember!"));
  ASSERT_TRUE(WaitPollDone());
  ExpectWholePoll(LastPeer());
  Check();
  EXPECT_EQ(EmberState(), "1");
}

INSTANTIATE_TEST_SUITE_P(Ember, ConsoleLost, ::testing::Values("drop", "kill"));

TEST_F(EmberLinkRun, ConnectsWhenTheConsoleComesUpAfterTheDriver) {
  ASSERT_TRUE(StartConsole());
  int port = console->Port();
  console->Process().Kill();  // the port is known and nothing listens on it
  console->Process().Wait(10000);
  Configure(port);
  ASSERT_TRUE(StartDriver());
  ASSERT_TRUE(dh::PumpUntil([&] { return EmberState() == "0"; }, 30000));  // refused
  for (int i = 0; i < 2; i++) {
    Check();
    dh::Pump(300);
    EXPECT_FALSE(D().ConsoleConnected());
    EXPECT_EQ(EmberState(), "0");
  }
  ASSERT_TRUE(StartConsole(port));
  Check();
  ASSERT_TRUE(WaitPollDone());
  ExpectWholePoll(1);
  Check();
  EXPECT_EQ(EmberState(), "1");
}

TEST_F(EmberLinkRun, SilentCompanionsStopThePollAndRecycleTheLinkAtTheThirdCheck) {
  ASSERT_TRUE(StartConsole());
  Configure(console->Port());
  ASSERT_TRUE(StartDriver());
  ASSERT_TRUE(WaitPollDone());
  Check();
  ASSERT_EQ(EmberState(), "1");

  // A companion sends its signs of life to the window that last asked it
  // something: a decoy window asks both, and the driver hears nothing more
  // (while the companions go on running normally). Just after a sign of
  // life, the credit is full.
  ASSERT_TRUE(dh::PumpUntil([&] { return D().ConsoleLink().Credit() == 2; }, 10000));
  std::unique_ptr<ccopydata> decoy(new ccopydata(nullptr, "decoy", 0));
  char query[CD_BLOCK_SIZE] = "4,1,1,1,1,-1";
  decoy->CDSendPointerMessage(D().Companions().Encoder(), EMBER_MSG_ENCODE, 69, reinterpret_cast<unsigned char*>(query));
  std::vector<uint8_t> keepAlive(ember::kKeepAlive, ember::kKeepAlive + 13);
  keepAlive.push_back(0);
  decoy->CDSendPointerMessage(D().Companions().Decoder(), EMBER_MSG_DECODE, 13, keepAlive.data(), 14);
  dh::Pump(2500);  // a sign of life already on its way arrives
  ASSERT_EQ(D().ConsoleLink().Credit(), 2);

  Check();
  EXPECT_EQ(EmberState(), "1");
  Check();
  EXPECT_EQ(EmberState(), "1");
  EXPECT_TRUE(D().ConsoleConnected());
  Check();  // the third check without life closes and reopens the link
  EXPECT_EQ(EmberState(), "0");
  EXPECT_TRUE(run->view.Listed("No Msg Rx'd from Ember so close TCP iEmberMsgRxd=0"));
  ASSERT_TRUE(dh::PumpUntil([&] { return LastPeer() == 2 && D().ConsoleConnected(); }, 30000));

  // Connected again, but nothing is asked while the companions are silent.
  dh::Pump(2000);
  EXPECT_EQ(TraceOf(ConsoleTrace(*console), 2), std::vector<std::string>());
  EXPECT_FALSE(D().ConsoleLink().Polled());
  Check();  // still no life: recycled again
  EXPECT_EQ(EmberState(), "0");

  decoy.reset();  // the companions greet the driver's windows again
  ASSERT_TRUE(WaitPollDone());
  ExpectWholePoll(LastPeer());
  Check();
  EXPECT_EQ(EmberState(), "1");
}

// Which companions die.
class CompanionDies : public EmberLinkRun, public ::testing::WithParamInterface<int> {};  // 1 encoder, 2 decoder, 3 both

TEST_P(CompanionDies, ItIsStartedAgainAtTheNextCheckAndTheLinkRecovers) {
  ASSERT_TRUE(StartConsole());
  Configure(console->Port());
  ASSERT_TRUE(StartDriver());
  ASSERT_TRUE(WaitPollDone());
  Check();
  ASSERT_EQ(EmberState(), "1");

  const bool kills[2] = {(GetParam() & 1) != 0, (GetParam() & 2) != 0};
  HWND old[2] = {D().Companions().Encoder(), D().Companions().Decoder()};
  const char* titles[2] = {"DIVeviv_005", "DIVeviv_1005"};
  for (int i = 0; i < 2; i++) {
    if (kills[i]) kill(ProcessOf(old[i]), SIGKILL);
  }
  for (int i = 0; i < 2; i++) {
    if (kills[i]) {
      ASSERT_TRUE(tt::WaitFor([&] { return !IsWindow(old[i]); }, 10000));
    }
  }

  size_t from = run->view.list.size();
  Check();
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(run->view.CountListed(std::string(titles[i]) + " has gone: starting it again", from), kills[i] ? 1 : 0);
    EXPECT_EQ(run->view.CountListed(i ? "Execute(DIVeviv.exe 1005,1);" : "Execute(DIVeviv.exe 5,1);", from),
              kills[i] ? 1 : 0);
  }
  HWND now[2] = {D().Companions().Encoder(), D().Companions().Decoder()};
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(IsWindow(now[i])) << titles[i];
    EXPECT_EQ(now[i], FindWindowA(nullptr, titles[i]));
    EXPECT_EQ(now[i] != old[i], kills[i]) << titles[i];
  }
  // The link is recycled, so everything the dead companion missed is asked
  // for again.
  EXPECT_EQ(EmberState(), "0");
  ASSERT_TRUE(WaitPollDone());
  ExpectWholePoll(LastPeer());
  EXPECT_GE(LastPeer(), 2);
  Check();
  EXPECT_EQ(EmberState(), "1");
}

INSTANTIATE_TEST_SUITE_P(Ember, CompanionDies, ::testing::Values(1, 2, 3));

// Stands in for the decoder: a channel window that keeps every piece of
// console bytes it is sent (the count and the bytes that came).
struct DecoderRecorder : ccallback {
  std::unique_ptr<ccopydata> channel;
  std::vector<std::pair<int, std::vector<uint8_t>>> pieces;
  explicit DecoderRecorder(const char* title) { channel.reset(new ccopydata(this, title, 0)); }
  int Callback(int, int iMsg, int msg, int count, int, unsigned char* lParam) override {
    if (iMsg == CCOPYDATA_MESSAGE && msg == EMBER_MSG_DECODE && channel->IsReceivedBlock(lParam))
      pieces.emplace_back(count, std::vector<uint8_t>(lParam, lParam + channel->ReceivedBlockSize(lParam)));
    return 0;
  }
};

TEST_F(EmberPoll, ConsoleBlocksReachTheDecoderInPiecesItCanTakeWithNothingLost) {
  // The companions of device 5 are stand-ins in this process, found by
  // their titles as the real ones would be.
  settings.iDevice = 5;
  DecoderRecorder decoder("DIVeviv_1005");
  ccopydata encoder(nullptr, "DIVeviv_005", 0);
  struct : ccallback {
    int Callback(int, int, int, int, int, unsigned char*) override { return 0; }
  } owner;
  TarvikCompanions companions(settings, out);
  ASSERT_EQ(companions.Create(&owner), TarvikCompanions::kFound);
  TarvikConsoleLink link2(settings, out, counters, companions, [] { return false; }, [] { return 0; });
  struct Case {
    int size;
    std::vector<int> pieces;
  };
  // (15 bytes travel as 16, which only the real decoder takes as bytes: the
  // end-to-end test below has that case.)
  const Case kCases[] = {{1, {1}},
                         {6511, {6511}},
                         {6512, {6511, 1}},
                         {13023, {6511, 6511, 1}},
                         {16384, {6511, 6511, 3362}}};
  // The link's buffer: the block, then bytes that are not the console's.
  std::vector<uint8_t> buffer(16384 + 16, 0xEE);
  for (size_t i = 0; i < 16384; i++) buffer[i] = (uint8_t)(i * 7 + 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    decoder.pieces.clear();
    unsigned int rx = counters.uiNetRx2;
    link2.LinkEvent(CTCP_DATARECEIVED, c.size, 0, buffer.data());
    ASSERT_EQ(decoder.pieces.size(), c.pieces.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < c.pieces.size(); i++) {
      const auto& p = decoder.pieces[i];
      EXPECT_EQ(p.first, c.pieces[i]);
      ASSERT_EQ(p.second.size(), (size_t)c.pieces[i] + 1);  // count + 1 bytes
      EXPECT_EQ(p.second.back(), 0);                        // and the extra one is no console byte
      joined.insert(joined.end(), p.second.begin(), p.second.end() - 1);
    }
    EXPECT_TRUE(joined == std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.size));
    EXPECT_EQ(counters.uiNetRx2 - rx, 1u);  // one block received
  }
  decoder.pieces.clear();
  link2.LinkEvent(CTCP_DATARECEIVED, -1, 0, buffer.data());
  EXPECT_TRUE(decoder.pieces.empty());
}

TEST_F(EmberLinkRun, ConsoleBlocksOfAnySizeReachTheDecoderAndEveryFrameInThemIsReported) {
  Configure(1);
  ASSERT_TRUE(StartDriver());
  ReportSpy spy(D());

  // Filler with frames placed where a piece ends: one at the very end of a
  // block, others across the ends of the decoder's pieces (6511 bytes).
  auto frame = [](const char* label) { return TextFrame({4, 1, 3, 1, 1}, label); };
  auto block = [&](size_t size, const char* label, std::vector<std::pair<size_t, const char*>> across = {}) {
    std::vector<uint8_t> b(size, 0x00);
    for (const auto& a : across) {
      std::vector<uint8_t> f = frame(a.second);
      std::copy(f.begin(), f.end(), b.begin() + (a.first - f.size() / 2));
    }
    std::vector<uint8_t> f = frame(label);
    std::copy(f.begin(), f.end(), b.end() - f.size());
    b.push_back(0);
    return b;
  };
  auto feed = [&](std::vector<uint8_t> bytes, int count) {
    D().Callback(TARVIK_LINK_EMBER, CTCP_DATARECEIVED, count, 0, 0, bytes.data());
  };
  feed(block(6511, "Whole"), 6511);
  feed(block(6512, "Past The End"), 6512);  // its last byte is a piece of its own
  feed(block(16384, "Full Read", {{6511, "Across"}, {13022, "Across Again"}}), 16384);
  feed(block(100, "Negative"), -1);
  // A 15-byte piece travels as 16 bytes, the size of the channel's numeric
  // form; it must still arrive as bytes.
  std::vector<uint8_t> split = frame("Split");
  std::vector<uint8_t> head(split.begin(), split.begin() + 15), tail(split.begin() + 15, split.end());
  head.push_back(0);
  tail.push_back(0);
  feed(head, 15);
  feed(tail, (int)tail.size() - 1);
  ASSERT_TRUE(dh::PumpUntil([&] { return !spy.reports.empty() && spy.reports.back() == "\n4,1,3,1,1,Split"; }, 20000));
  EXPECT_EQ(spy.reports, Texts({"\n4,1,3,1,1,Whole", "\n4,1,3,1,1,Past~The~End", "\n4,1,3,1,1,Across",
                                "\n4,1,3,1,1,Across~Again", "\n4,1,3,1,1,Full~Read", "\n4,1,3,1,1,Split"}));
}

TEST_F(EmberLinkRun, GarbageFromTheConsoleChangesNoSlotAndTheLinkGoesOn) {
  FakeConsole fake;
  Configure(fake.Port());
  dh::EventReader events(host.Port(), kDevice);
  ASSERT_TRUE(StartDriver());
  ReportSpy spy(D());
  ASSERT_TRUE(dh::PumpUntil([&] { return fake.Accepted() && D().ConsoleConnected(); }, 20000));
  size_t before = events.Events().size();

  std::mt19937 rng(20240605);
  std::vector<uint8_t> garbage(20000);
  for (auto& b : garbage) b = (uint8_t)rng();
  // A frame cut short, then noise that breaks it.
  std::vector<uint8_t> cut = TextFrame({4, 1, 2, 1, 1}, "Cut Short");
  garbage.insert(garbage.begin() + 5000, cut.begin(), cut.begin() + cut.size() / 2);
  fake.Send(garbage);
  fake.Send(TextFrame({4, 1, 3, 1, 1}, "After"));
  ASSERT_TRUE(dh::PumpUntil(
      [&] { return std::find(spy.reports.begin(), spy.reports.end(), "\n4,1,3,1,1,After") != spy.reports.end(); },
      20000));
  EXPECT_EQ(spy.reports, Texts({"\n4,1,3,1,1,After"}));
  dh::Pump(200);
  // The only publication of a console state slot is the one real report's
  // (its input label); the link states are the links' business.
  for (size_t i = before; i < events.Events().size(); i++) {
    int slot = events.Events()[i].first;
    if (slot < TARVIK_SLOT_ROUTER_STATE) {
      EXPECT_EQ(slot, 1303);
    }
  }
  EXPECT_TRUE(D().ConsoleConnected());
}

TEST_F(EmberLinkRun, EncodedFramesGoToTheLinkWithExactlyTheirCount) {
  FakeConsole fake;
  Configure(fake.Port());
  ASSERT_TRUE(StartDriver());
  ASSERT_TRUE(dh::PumpUntil([&] { return fake.Accepted() && D().ConsoleConnected(); }, 20000));

  // Sent as the encoder sends them: raw bytes to the driver's window.
  ccopydata encoder(nullptr, "fake_encoder", 0);
  HWND to = D().Companions().Own();
  std::vector<uint8_t> forty(41), claimed(40);
  for (int i = 0; i < 40; i++) forty[i] = (uint8_t)(0xA0 + i);
  forty[40] = 0xEE;  // beyond the count: not for the console
  for (int i = 0; i < 40; i++) claimed[i] = (uint8_t)(0x10 + i);
  encoder.CDSendPointerMessage(to, EMBER_MSG_ENCODED, 40, forty.data(), 41);
  encoder.CDSendPointerMessage(to, EMBER_MSG_ENCODED, 100, claimed.data(), 40);  // claims more than it carries
  PostMessageA(to, EMBER_MSG_ENCODED, 40, 12345);  // no channel data at all
  encoder.CDSendPointerMessage(to, EMBER_MSG_ENCODED, 40, forty.data(), 41);
  dh::Pump(200);
  std::vector<uint8_t> expected(forty.begin(), forty.begin() + 40);
  ASSERT_TRUE(dh::PumpUntil([&] { return Occurrences(fake.Received(), expected) == 2; }, 20000));
  size_t at = 0;
  Occurrences(fake.Received(), expected, &at);
  if (at + 40 < fake.Received().size()) {
    EXPECT_NE(fake.Received()[at + 40], 0xEE);
  }
  EXPECT_EQ(Occurrences(fake.Received(), std::vector<uint8_t>(claimed.begin(), claimed.begin() + 8)), 0u);
}

TEST_F(EmberLinkRun, CueSalvoSetsBothCuesOfEveryBusOneBusPerTickThenStops) {
  ASSERT_TRUE(StartConsole(0, 16));
  Configure(console->Port(), 16);
  ASSERT_TRUE(StartDriver());
  ASSERT_TRUE(WaitPollDone());
  // Channel 999 of slot 1000: both cues off on every bus.
  ASSERT_EQ(host.Put(kDevice, 1000, "999,3,1"), 200);
  ASSERT_EQ(D().Salvo().Mode(), 3);
  ASSERT_TRUE(dh::PumpUntil([&] { return D().Salvo().NextBus() == 0; }, 30000));
  std::vector<std::string> expected;
  for (int b = 1; b <= 16; b++) {
    expected.push_back("set 4,2," + std::to_string(300 + b) + ",25,11");
    expected.push_back("set 4,2," + std::to_string(300 + b) + ",25,12");
  }
  ASSERT_TRUE(dh::PumpUntil([&] { return TraceOf(ConsoleTrace(*console), 1, "set").size() >= 32; }, 20000));
  dh::Pump(1000);  // and nothing more comes
  EXPECT_EQ(TraceOf(ConsoleTrace(*console), 1, "set"), expected);
  EXPECT_EQ(D().Salvo().Mode(), 3);
}

}  // namespace
