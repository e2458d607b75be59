// The driver's core against a real infodriver host on a private desktop:
// start-up (profile defaults, bounds, maps, arguments, a missing
// infodriver), the dispatch (slot request routing, the echo slot, the queue
// of events that arrive while a handler waits, ticks handed to the window
// thread), the scheduler and the slot table's hold-off, the active/standby
// answers and the title, and the diagnostics and logging modes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "driverharness.h"
#include "libcopydata.h"
#include "libinfolink.h"
#include "libtcp.h"
#include "liblog.h"
#include "libprofile.h"
#include "libtimer.h"

namespace {

const int kDevice = 5;

// A driver whose dispatch targets record what reached them, so the tests
// see what the dispatch chose. The links and companions stay closed unless
// a test asks for them. Every target checks that it runs on the window
// thread and that no other target is running.
struct Probe : TarvikDriver {
  explicit Probe(TarvikView* view) : TarvikDriver(view) {}

  struct Call {
    std::string what;
    int number;
    std::string text;
  };
  std::vector<Call> calls;
  std::thread::id windowThread = std::this_thread::get_id();
  int inside = 0;
  int overlaps = 0;
  int offThread = 0;
  // Run inside a target, while it is the running handler.
  std::function<void()> duringRouting, duringPoll, duringSalvo, duringStartUp;

  void Enter() {
    if (std::this_thread::get_id() != windowThread) offThread++;
    if (++inside > 1) overlaps++;
  }
  void Leave() { inside--; }
  void Record(const char* what, int number, const char* text) {
    calls.push_back({what, number, text ? text : "(null)"});
  }
  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& c : calls) n += c.what == what;
    return n;
  }
  int IndexOf(const std::string& what) const {
    for (size_t i = 0; i < calls.size(); i++)
      if (calls[i].what == what) return (int)i;
    return -1;
  }

  // The driver's own handlers, past the probe's recording ones.
  void DriverRouterLinkEvent(int iMsg, unsigned char* data = nullptr, int size = 0) {
    TarvikDriver::RouterLinkEvent(iMsg, size, 0, data);
  }
  void DriverEmberLinkEvent(int iMsg) { TarvikDriver::EmberLinkEvent(iMsg, 0, 0, nullptr); }
  void DriverEmberChannelMessage(int msg) { TarvikDriver::EmberChannelMessage(msg, 0, nullptr); }
  void DriverTimerPollEmber() { TarvikDriver::TimerPollEmber(); }

  void CreateRouterLink() override {
    if (duringStartUp) duringStartUp();
  }
  bool CreateEmberLink() override { return true; }
  void CloseCompanions() override { Record("closeCompanions", 0, nullptr); }
  void RoutingRequest(int d, const char* text) override {
    Enter();
    Record("route", d, text);
    if (duringRouting) duringRouting();
    Leave();
  }
  void ParamRequest(int slot, const char* text) override {
    Enter();
    Record("param", slot, text);
    Leave();
  }
  int RouterLinkEvent(int iMsg, int, int, unsigned char*) override {
    Enter();
    Record("link1", iMsg, nullptr);
    Leave();
    return 0;
  }
  int EmberLinkEvent(int iMsg, int, int, unsigned char*) override {
    Enter();
    Record("link2", iMsg, nullptr);
    Leave();
    return 0;
  }
  int RouterCodecEvent(int iMsg, int, int, unsigned char*) override {
    Record("codec", iMsg, nullptr);
    return 0;
  }
  int EmberChannelMessage(int msg, int, unsigned char* data) override {
    Enter();
    Record("channel", msg, reinterpret_cast<const char*>(data));
    Leave();
    return 0;
  }
  void IngestReport(int length, const unsigned char* text) override {
    Enter();
    Record("ingest", length, reinterpret_cast<const char*>(text));
    Leave();
  }
  void TimerPollProbel() override {
    Enter();
    Record("pollProbel", 0, nullptr);
    if (duringPoll) duringPoll();
    Leave();
  }
  void TimerPollEmber() override {
    Enter();
    Record("pollEmber", 0, nullptr);
    Leave();
  }
  // Stands in for timer 1's rests when set: the test then drives the ticks
  // itself and lets the rested ones go by.
  bool fakeTimer = false;
  unsigned int fakeRest = 0, fakeRested = 0;
  void RestPollTimer(unsigned int n) override {
    if (!fakeTimer) return TarvikDriver::RestPollTimer(n);
    fakeRest = n;
  }
  unsigned int TakeRestedPollTicks() override {
    if (!fakeTimer) return TarvikDriver::TakeRestedPollTicks();
    unsigned int n = fakeRested;
    fakeRested = 0;
    return n;
  }
  void TimerSetCueAll() override {
    Enter();
    Record("salvo", Salvo().NextBus(), nullptr);
    TarvikDriver::TimerSetCueAll();  // no encoder here: nothing is sent
    if (duringSalvo) duringSalvo();
    Leave();
  }
};

std::function<TarvikDriver*(TarvikView*)> MakeProbe() {
  return [](TarvikView* v) { return new Probe(v); };
}

Probe& P(dh::DriverRun& run) { return *static_cast<Probe*>(run.driver.get()); }

std::string Slot(TarvikDriver& d, int slot) {
  char text[CINFOLINK_SLOT_TEXT] = {};
  d.Link()->GetSlot(slot, text);
  return text;
}

// Brings the links up or down as their events do (the probe's own event
// handlers only record, so the driver's are called past them).
// The router counts as up once it has answered on the connection: an ACK.
void SetLinks(Probe& d, int router, int ember) {
  if (router != (d.RouterUp() ? 1 : 0)) {
    d.DriverRouterLinkEvent(router ? CTCP_CONNECTED : CTCP_DISCONNECTED);
    unsigned char ack[] = {0x10, 0x06};
    if (router) d.DriverRouterLinkEvent(CTCP_DATARECEIVED, ack, (int)sizeof ack);
  }
  if (ember != (d.ConsoleConnected() ? 1 : 0)) d.DriverEmberLinkEvent(ember ? CTCP_CONNECTED : CTCP_DISCONNECTED);
}

// The companions' sign of life, as their channel message brings it.
void SignOfLife(Probe& d) { d.DriverEmberChannelMessage(EMBER_MSG_DECODE); }

// Runs the console's start-up poll to its end, as poll steps do (none of
// them counted as the probe's): connected, alive, step after step.
void PollComplete(Probe& d) {
  SetLinks(d, d.RouterUp(), 1);
  SignOfLife(d);
  for (int i = 0; i < 10000 && !d.ConsoleLink().Polled(); i++) d.DriverTimerPollEmber();
  EXPECT_TRUE(d.ConsoleLink().Polled());
}

// The driver's timers are taken by a loop that never serves them: only the
// test's ticks reach it, from its first.
bool NeverServe(int, std::function<void()>) { return true; }
void NoOwnTicks(TarvikDriver& d) { d.SetLoop(nullptr, NeverServe); }

void StopTimers(TarvikDriver& d) {
  d.StopTimers();
  dh::Pump(20);  // ticks already handed over run now
}

void WriteWorkstation(int ws) {
  cprofile profile("VN_ROOT", "VN_SYSTEM");
  profile.WriteProfile("CSI.INI", "Network", "Workstation", std::to_string(ws).c_str());
}

class Core : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.Start()); }
  dh::Infodriver host;
};

// ---- start-up ----

TEST_F(Core, FirstStartWritesACompleteDefaultProfile) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  struct Key {
    const char* section;
    const char* key;
    const char* text;
  } keys[] = {
      {"Tarvik", "DebugMode", "0"},          {"Tarvik", "LoggingMode", "0"},       {"Tarvik", "Max_Sces", "128"},
      {"Tarvik", "Max_Dest", "072"},         {"Tarvik", "Max_Linputs", "48"},      {"Tarvik", "Max_Loutputs", "48"},
      {"Tarvik", "Max_Poutputs", "48"},      {"Tarvik", "Max_Channels", "16"},     {"Tarvik", "Max_CF_Bus", "16"},
      {"Tarvik", "Max_UsrParameter", "16"},  {"Tarvik", "RevertiveDelay", "100"},  {"Tarvik", "ProbelPollDelay", "1000"},
      {"Tarvik", "EmberRegDelay", "1000"},   {"Tarvik", "CueCFSalvoTime", "100"},  {"Tarvik", "GoRxOnlyOnCommsFail", "0"},
      {"Tarvik", "Probel_IP", "127.0.0.1"},  {"Tarvik", "Probel_Port", "7800"},    {"Tarvik", "Ember_IP", "127.0.0.1"},
      {"Tarvik", "Ember_Port", "7600"},      {"Studer_Sce", "Sce_000", "-01"},     {"Studer_Sce", "Sce_001", "000"},
      {"Studer_Sce", "Sce_128", "127"},      {"Studer_Dest", "Dest_001", "000"},   {"Studer_Dest", "Dest_072", "071"},
      {"CF_Bus_Mapping", "LogicalInp001", "0"}, {"CF_Bus_Mapping", "LogicalInp048", "0"},
  };
  for (const Key& k : keys) EXPECT_EQ(dh::ReadDeviceKey(kDevice, k.section, k.key), k.text) << k.key;
  // Nothing beyond the counts.
  EXPECT_EQ(dh::ReadDeviceKey(kDevice, "Studer_Sce", "Sce_129"), "");
  EXPECT_EQ(dh::ReadDeviceKey(kDevice, "Studer_Dest", "Dest_073"), "");
  EXPECT_EQ(dh::ReadDeviceKey(kDevice, "CF_Bus_Mapping", "LogicalInp049"), "");

  TarvikDriver& d = *run.driver;
  EXPECT_EQ(d.Settings().iMaxDest, 72);
  EXPECT_EQ(d.Settings().iArr_Sce_Map[0], -1);
  EXPECT_EQ(d.Settings().iArr_Sce_Map[128], 127);
  EXPECT_EQ(d.Router().DriverSource(0), 1);
  EXPECT_EQ(d.Settings().iArr_Dest_Map[72], 71);
  EXPECT_EQ(d.Router().DriverDestination(71), 72);
  EXPECT_EQ(d.Settings().iRevertiveDelay, 2);
  EXPECT_EQ(d.ConsoleLink().Pass(), 1);
  EXPECT_EQ(run.view.Cell(3, 0, 2), "000");
  EXPECT_EQ(run.view.Cell(3, 71, 2), "071");
  EXPECT_EQ(run.view.Cell(4, 47, 8), "0");
  EXPECT_TRUE(run.view.Listed("DeviceID from command line=5"));
  EXPECT_TRUE(run.view.Listed("RevertiveDelay = 100 mS"));
  EXPECT_TRUE(run.view.Listed("iCueCF_Timer = 100 mS"));
  ASSERT_FALSE(run.view.list.empty());
  EXPECT_EQ(run.view.list.back(), "Ready");
  EXPECT_EQ(run.view.Title(), "Tarvik : V1.0.39.2 :  : WS 000 : ID 005  --/--");
  EXPECT_EQ(run.view.instanceNames, std::vector<std::string>{"Tarvik 5"});
  EXPECT_EQ(run.view.exitCode, -1);
  EXPECT_TRUE(run.view.messages.empty());
}

// A second start reads what the first wrote and writes nothing new.
TEST_F(Core, SecondStartKeepsTheOperatorsSettings) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "Max_Dest", "8");
  dh::WriteDeviceKey(kDevice, "Studer_Dest", "Dest_003", "010");
  dh::WriteDeviceKey(kDevice, "Studer_Dest", "Dest_007", "010");
  dh::WriteDeviceKey(kDevice, "Studer_Sce", "Sce_004", "200");
  dh::WriteDeviceKey(kDevice, "CF_Bus_Mapping", "LogicalInp002", "7");
  WriteWorkstation(3);
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  TarvikDriver& d = *run.driver;
  // Two destinations on one console destination: requests for either go
  // there, tallies from it reach the later one only.
  EXPECT_EQ(d.Settings().iArr_Dest_Map[3], 10);
  EXPECT_EQ(d.Settings().iArr_Dest_Map[7], 10);
  EXPECT_EQ(d.Router().DriverDestination(10), 7);
  EXPECT_EQ(d.Router().DriverDestination(2), 0);  // what Dest_003 would have given
  EXPECT_EQ(run.view.Cell(3, 2, 2), "010");
  EXPECT_EQ(d.Router().DriverSource(200), 4);
  EXPECT_EQ(d.Settings().iCF_BusMapping[2], 7);
  EXPECT_EQ(run.view.Cell(4, 1, 8), "7");
  EXPECT_EQ(dh::ReadDeviceKey(kDevice, "Studer_Dest", "Dest_003"), "010");
  EXPECT_EQ(run.view.Title(), "Tarvik : V1.0.39.2 :  : WS 003 : ID 005  --/--");
}

TEST_F(Core, SettingsAreClampedToTheirBounds) {
  struct Row {
    const char* key;
    const char* text;
    int TarvikSettings::*field;
    int expected;
    const char* line;  // the list line, where the setting is listed
  } rows[] = {
      {"Max_Sces", "300", &TarvikSettings::iMaxSce, 256, nullptr},
      {"Max_Sces", "0", &TarvikSettings::iMaxSce, 1, nullptr},
      {"Max_Dest", "999", &TarvikSettings::iMaxDest, 256, nullptr},
      {"Max_Dest", "-4", &TarvikSettings::iMaxDest, 1, nullptr},
      {"Max_Linputs", "256", &TarvikSettings::iMaxLinputs, 255, nullptr},
      {"Max_Linputs", "0", &TarvikSettings::iMaxLinputs, 1, nullptr},
      {"Max_Loutputs", "400", &TarvikSettings::iMaxLoutputs, 255, nullptr},
      {"Max_Loutputs", "-1", &TarvikSettings::iMaxLoutputs, 1, nullptr},
      {"Max_Poutputs", "256", &TarvikSettings::iMaxPoutputs, 255, nullptr},
      {"Max_Poutputs", "-5", &TarvikSettings::iMaxPoutputs, -5, nullptr},
      {"Max_Channels", "49", &TarvikSettings::iMaxChannels, 48, nullptr},
      {"Max_Channels", "0", &TarvikSettings::iMaxChannels, 1, nullptr},
      {"Max_CF_Bus", "49", &TarvikSettings::iMaxCleanFeedBus, 48, nullptr},
      {"Max_CF_Bus", "0", &TarvikSettings::iMaxCleanFeedBus, 0, nullptr},
      {"Max_UsrParameter", "300", &TarvikSettings::iMaxUserParameter, 255, nullptr},
      {"Max_UsrParameter", "-1", &TarvikSettings::iMaxUserParameter, -1, nullptr},
      {"RevertiveDelay", "120", &TarvikSettings::iRevertiveDelay, 2, "RevertiveDelay = 100 mS"},
      {"RevertiveDelay", "20", &TarvikSettings::iRevertiveDelay, 1, "RevertiveDelay = 50 mS"},
      {"ProbelPollDelay", "49", &TarvikSettings::iProbelPollDelay, 1, "ProbelPollDelay = 50 mS"},
      {"ProbelPollDelay", "2500", &TarvikSettings::iProbelPollDelay, 50, "ProbelPollDelay = 2500 mS"},
      {"EmberRegDelay", "149", &TarvikSettings::iEmberRegDelay, 2, "EmberRegDelay = 100 mS"},
      {"CueCFSalvoTime", "10", &TarvikSettings::iCueCF_Timer, 50, "iCueCF_Timer = 50 mS"},
      {"CueCFSalvoTime", "75", &TarvikSettings::iCueCF_Timer, 75, "iCueCF_Timer = 75 mS"},
  };
  int device = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + " " + r.text);
    device++;
    dh::WriteDeviceKey(device, "Tarvik", r.key, r.text);
    dh::DriverRun run(device, MakeProbe());
    ASSERT_TRUE(run.Start());
    EXPECT_EQ(run.driver->Settings().*(r.field), r.expected);
    if (r.line) {
      EXPECT_TRUE(run.view.Listed(r.line));
    }
    // The operator's text stays as written.
    EXPECT_EQ(dh::ReadDeviceKey(device, "Tarvik", r.key), r.text);
  }
}

TEST_F(Core, TheFirstArgumentNamesTheDeviceAndTheInstance) {
  const char* refused =
      "The device Id required as a command line parameter is either missing or invalid. Please correct this before "
      "restarting the application";
  struct Row {
    std::vector<std::string> args;
    int device;  // 0: refused
    const char* instance;
  } rows[] = {
      {{}, 0, nullptr},
      {{"0"}, 0, nullptr},
      {{"1000"}, 0, nullptr},
      {{"abc"}, 0, nullptr},
      {{"-5"}, 0, nullptr},
      {{"005"}, 5, "Tarvik 005"},
      {{"12abc"}, 12, "Tarvik 12abc"},
      {{"999", "7"}, 999, "Tarvik 999"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0]);
    dh::DriverRun run(r.device ? r.device : 1, MakeProbe());
    bool started = run.Start(r.args);
    if (!r.device) {
      EXPECT_FALSE(started);
      ASSERT_EQ(run.view.messages.size(), 1u);
      EXPECT_EQ(run.view.messages[0].text, refused);
      EXPECT_EQ(run.view.messages[0].caption, "Message");
      EXPECT_EQ(run.view.exitCode, 0);
      EXPECT_TRUE(run.view.instanceNames.empty());
      EXPECT_TRUE(run.view.list.empty());
      continue;
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(run.driver->Settings().iDevice, r.device);
    EXPECT_EQ(run.view.instanceNames, std::vector<std::string>{r.instance});
    EXPECT_EQ(run.view.exitCode, -1);
  }
}

TEST_F(Core, ASecondInstanceEndsSilently) {
  dh::DriverRun run(kDevice, MakeProbe());
  run.view.instanceFree = false;
  EXPECT_FALSE(run.Start());
  EXPECT_EQ(run.view.exitCode, 0);
  EXPECT_TRUE(run.view.messages.empty());
  EXPECT_TRUE(run.view.list.empty());
  EXPECT_EQ(run.driver->Link(), nullptr);
}

TEST(CoreAlone, WithoutTheInfodriverStartUpShowsTheErrorAndClosesTheWindow) {
  dh::DriverRun run(kDevice, MakeProbe());
  EXPECT_FALSE(run.Start());
  ASSERT_EQ(run.view.messages.size(), 1u);
  EXPECT_EQ(run.view.messages[0].text, "!Error! - Unable to connect to TOLVAN Infodriver");
  EXPECT_EQ(run.view.messages[0].caption, "! Error !");
  EXPECT_EQ(run.view.messages[0].icon, TARVIK_MSG_INFORMATION);
  EXPECT_EQ(run.view.closeRequests, 1);
  EXPECT_FALSE(run.view.Listed("Ready"));
  EXPECT_EQ(run.driver->Dispatcher().PollTimer(), nullptr);  // nothing after the infodriver link
}

TEST(CoreAlone, TheVarnothSystemNameIsShownInTheStartUpTitle) {
  setenv("VN_ROOT", "c:\\varnoth", 1);
  setenv("VN_SYSTEM", "Studio4", 1);
  dh::Infodriver host;
  ASSERT_TRUE(host.Start());
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  EXPECT_STREQ(run.driver->Settings().acSystemName, "Studio4");
  EXPECT_EQ(run.view.Title(), "Tarvik : V1.0.39.2 : Studio4 : WS 000 : ID 005  --/--");
}

// ---- dispatch ----

TEST_F(Core, SlotRequestsReachTheirHandlersBySlotNumber) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "Max_Dest", "10");
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  struct Row {
    int slot;
    const char* what;  // "" for nothing
    int number;
  } rows[] = {
      {2000, "", 0},     {2001, "route", 1}, {2010, "route", 10}, {2011, "", 0},    {300, "param", 300},
      {600, "param", 600}, {999, "param", 999}, {1261, "param", 1261}, {2300, "param", 2300}, {4001, "param", 4001},
      {301, "", 0},      {4094, "", 0},      {4096, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.slot);
    p.calls.clear();
    unsigned before = p.Counters().uiComRx;
    char text[CD_BLOCK_SIZE] = "1 2";
    // "1 2" is no whole number: a routing slot refuses it (and still
    // hands it to the routing part, which counts it).
    int answer = strcmp(r.what, "route") == 0 ? CINFOLINK_SLOTREQUEST_REFUSED : 0;
    EXPECT_EQ(p.Callback(0, CINFOLINK_SLOTREQUEST, r.slot, 0, 0, reinterpret_cast<unsigned char*>(text)), answer);
    EXPECT_STREQ(text, "1~2");  // the infodriver gets the rewritten text back
    EXPECT_EQ(p.Counters().uiComRx, before + 1);
    if (!*r.what) {
      EXPECT_TRUE(p.calls.empty());
      continue;
    }
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0].what, r.what);
    EXPECT_EQ(p.calls[0].number, r.number);
    EXPECT_EQ(p.calls[0].text, "1~2");
  }
}

TEST_F(Core, TheEchoSlotPublishesTheRewrittenTextThroughTheInfodriver) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  dh::json reply;
  ASSERT_EQ(host.Put(kDevice, 4095, "a b", &reply), 200);
  EXPECT_EQ(reply["text"], "a~b");
  EXPECT_EQ(host.Get(kDevice, 4096), "a~b");
  EXPECT_EQ(run.driver->Counters().uiComRx, 1u);
}

TEST_F(Core, OutsideTextIsListedAsPlainText) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "DebugMode", "1");
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  ASSERT_EQ(host.Put(kDevice, 4095, "%s%n%x %d"), 200);
  EXPECT_TRUE(run.view.Listed("%s%n%x~%d"));
  EXPECT_EQ(host.Get(kDevice, 4096), "%s%n%x~%d");
  // Without diagnostics the request is not listed.
  run.driver->SetDebugMode(0);
  size_t mark = run.view.list.size();
  ASSERT_EQ(host.Put(kDevice, 4095, "quiet"), 200);
  EXPECT_EQ(run.view.CountListed("quiet", mark), 0);
}

TEST_F(Core, TheInfodriversRequestsAreAnswered) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  dh::json r = host.Request(kDevice, "gorxonly");
  EXPECT_EQ(r["result"], 1) << r.dump();
  EXPECT_EQ(run.view.Title(), "Tarvik : V1.0.39.2 : WS 000 : DEV 005 : Probel FAIL Ember FAIL: RxOnly");
  EXPECT_EQ(run.view.closeRequests, 0);
  host.Request(kDevice, "close");
  EXPECT_TRUE(dh::PumpUntil([&] { return run.view.closeRequests == 1; }, 10000));
  EXPECT_EQ(run.view.exitCode, -1);  // the window's close handler ends the process
}

// Start-up is not interrupted: a request that comes in while it waits on
// another process is handled once the driver is ready.
TEST_F(Core, RequestsDuringStartUpWaitUntilReady) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "DebugMode", "1");
  dh::DriverRun run(kDevice, MakeProbe());
  Probe& p = P(run);
  char early[CD_BLOCK_SIZE] = "s u";
  p.duringStartUp = [&] {
    p.Callback(0, CINFOLINK_SLOTREQUEST, 4095, 0, 0, reinterpret_cast<unsigned char*>(early));
    EXPECT_EQ(p.Counters().uiComRx, 0u);
  };
  ASSERT_TRUE(run.Start());
  EXPECT_STREQ(early, "s~u");
  EXPECT_EQ(Slot(p, 4096), "s~u");
  auto& list = run.view.list;
  auto ready = std::find(list.begin(), list.end(), "Ready");
  ASSERT_NE(ready, list.end());
  EXPECT_NE(std::find(ready, list.end(), "s~u"), list.end());
  EXPECT_EQ(p.Dispatcher().Reentries(), 0u);
}

// An event that arrives while a handler runs (as sent messages do while the
// handler waits in a send) is handled after it, in order, with its own copy
// of the data; what its sender needs is answered at once.
TEST_F(Core, EventsArrivingDuringAHandlerWaitForIt) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "DebugMode", "1");
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  StopTimers(p);
  std::string nestedText;
  int answer = -1;
  size_t listedInside = 0;
  bool once = false;
  p.duringRouting = [&] {
    if (once) return;
    once = true;
    char text[CD_BLOCK_SIZE] = "x y";
    p.Callback(0, CINFOLINK_SLOTREQUEST, 4095, 0, 0, reinterpret_cast<unsigned char*>(text));
    nestedText = text;
    strcpy(text, "overwritten");  // the sender's block goes away
    char route[CD_BLOCK_SIZE] = "4";
    p.Callback(0, CINFOLINK_SLOTREQUEST, 2002, 0, 0, reinterpret_cast<unsigned char*>(route));
    answer = p.Callback(0, CINFOLINK_INQGOTXRX, kDevice, 0, 0, nullptr);
    p.Callback(0, CINFOLINK_REQDEVGORXONLY, kDevice, 0, 0, nullptr);
    listedInside = run.view.list.size();
    // Still nothing of them has run.
    EXPECT_EQ(p.Count("route"), 1);
    EXPECT_EQ(Slot(p, 4096), "");
    EXPECT_EQ(p.TxRxMode(), 0);
  };
  char text[CD_BLOCK_SIZE] = "7";
  p.Callback(0, CINFOLINK_SLOTREQUEST, 2001, 0, 0, reinterpret_cast<unsigned char*>(text));
  p.duringRouting = nullptr;

  EXPECT_EQ(nestedText, "x~y");
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(Slot(p, 4096), "x~y");
  ASSERT_EQ(p.Count("route"), 2);
  EXPECT_EQ(p.calls[1].number, 2);
  EXPECT_EQ(p.TxRxMode(), 1);
  EXPECT_EQ(p.overlaps, 0);
  EXPECT_EQ(p.Dispatcher().Reentries(), 0u);
  EXPECT_EQ(p.Counters().uiComRx, 3u);
  // The inquiry's line is listed when it runs, after the handler.
  EXPECT_EQ(run.view.CountListed("CINFOLINK_INQGOTXRX result=1", 0), 1);
  EXPECT_EQ(run.view.CountListed("CINFOLINK_INQGOTXRX result=1", listedInside), 1);
}

// The answer given while a handler ran is the one acted on afterwards, even
// when the links changed in between.
TEST_F(Core, AQueuedAnswerIsActedOnAsGiven) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  StopTimers(p);
  p.Settings().iGoRxOnlyOnCommsFail = 1;
  int answer = -1;
  p.duringRouting = [&] {
    answer = p.Callback(0, CINFOLINK_REQDEVGOTXRX, kDevice, 0, 0, nullptr);  // links down: refused, RxOnly
    SetLinks(p, 1, 1);
  };
  char text[CD_BLOCK_SIZE] = "1";
  p.Callback(0, CINFOLINK_SLOTREQUEST, 2001, 0, 0, reinterpret_cast<unsigned char*>(text));
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(p.TxRxMode(), 1);
}

// Channel messages: data is taken only from a block that one of the
// driver's channels is handling; the numeric form carries a number where
// the data would be, which must never be read.
TEST_F(Core, ChannelMessagesCarryDataOnlyInTheBlockForm) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  StopTimers(p);
  p.CreateCompanionChannels();
  ccopydata peer(nullptr, "DIVeviv_test", 0);
  HWND to = p.Companions().DecoderChannel();

  peer.CDSendNumericMessage(to, EMBER_MSG_DECODED, 5, 0x4321);
  peer.CDSendNumericMessage(to, EMBER_MSG_ENCODED, 5, 0x4321);
  EXPECT_TRUE(p.calls.empty());
  peer.CDSendNumericMessage(to, EMBER_MSG_DECODE, 0, 0);  // a sign of life
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0].what, "channel");
  EXPECT_EQ(p.calls[0].text, "(null)");

  p.calls.clear();
  char report[] = "\n4,1,12,19,3,1";
  peer.CDSendPointerMessage(to, EMBER_MSG_DECODED, (unsigned)strlen(report), reinterpret_cast<unsigned char*>(report));
  ASSERT_EQ(p.calls.size(), 2u);
  EXPECT_EQ(p.calls[0].what, "channel");
  EXPECT_EQ(p.calls[1].what, "ingest");
  EXPECT_EQ(p.calls[1].number, (int)strlen(report));
  EXPECT_EQ(p.calls[1].text, report);

  // The same report arriving while a handler runs is handled after it,
  // from a copy (the channel's block is gone by then).
  p.calls.clear();
  p.duringRouting = [&] {
    peer.CDSendPointerMessage(to, EMBER_MSG_DECODED, (unsigned)strlen(report), reinterpret_cast<unsigned char*>(report));
    EXPECT_EQ(p.Count("ingest"), 0);
  };
  char text[CD_BLOCK_SIZE] = "1";
  p.Callback(0, CINFOLINK_SLOTREQUEST, 2001, 0, 0, reinterpret_cast<unsigned char*>(text));
  ASSERT_EQ(p.Count("ingest"), 1);
  EXPECT_EQ(p.calls[p.IndexOf("ingest")].text, report);
  EXPECT_GT(p.IndexOf("ingest"), p.IndexOf("route"));
}

TEST_F(Core, LinkAndCodecEventsGoToTheirConcern) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  StopTimers(p);
  struct Row {
    int id, msg;
    const char* what;  // "" for nothing
  } rows[] = {
      {1, 1537, "link1"}, {1, 1538, "link1"}, {1, 1540, "link1"}, {1, 1541, "link1"}, {1, 1542, "link1"},
      {2, 1537, "link2"}, {2, 1538, "link2"}, {2, 1540, "link2"}, {2, 1542, "link2"}, {1, 1539, ""},
      {3, 1538, ""},      {0, 5377, "codec"}, {0, 5380, "codec"}, {0, 5382, "codec"}, {0, 4000, ""},
      {0, 6145, ""},  // a channel message number nobody takes
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.id) + "/" + std::to_string(r.msg));
    p.calls.clear();
    unsigned char data[4] = {1, 2, 3, 0};
    EXPECT_EQ(p.Callback(r.id, r.msg, r.msg == 6145 ? 9999 : 3, 0, 0, r.msg == 6145 ? nullptr : data), 0);
    if (!*r.what) {
      EXPECT_TRUE(p.calls.empty());
      continue;
    }
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0].what, r.what);
    EXPECT_EQ(p.calls[0].number, r.msg);
  }
}

// ---- ticks and the scheduler ----

TEST_F(Core, TicksAreHandedToTheWindowThread) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  StopTimers(p);
  p.Salvo().Start(1);
  // A tick from a timer's own thread does nothing until the window thread
  // handles its messages.
  std::thread([&] { p.Callback(0, CTIMER_TICK, TARVIK_TIMER_SALVO, 50, 0, nullptr); }).join();
  EXPECT_EQ(p.Count("salvo"), 0);
  // Ticks that wait are not piled up: three become one.
  std::thread([&] {
    for (int i = 0; i < 3; i++) p.Callback(0, CTIMER_TICK, TARVIK_TIMER_SALVO, 50, 0, nullptr);
  }).join();
  ASSERT_TRUE(dh::PumpUntil([&] { return p.Count("salvo") > 0; }, 10000));
  dh::Pump(50);
  EXPECT_EQ(p.Count("salvo"), 1);
  EXPECT_EQ(p.offThread, 0);
  EXPECT_EQ(run.view.offThreadCalls, 0);
}

TEST_F(Core, TimerTwoRunsTheSalvoOnlyWhileACueIsSet) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  StopTimers(p);
  // Which salvos step, from the mode and the bus reached, is the salvo's own
  // (its table test); here: a tick of timer 2 makes one step of a running
  // salvo, ticks of other timers none, and none while no salvo runs.
  struct Row {
    int timer;
    bool running;
    int salvos;
  } rows[] = {{2, false, 0}, {2, true, 1}, {3, true, 0}, {0, true, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.timer) + (r.running ? " running" : " ended"));
    p.calls.clear();
    p.Salvo().Start(1);
    if (!r.running)
      while (p.Salvo().NextBus() != 0) p.Tick(TARVIK_TIMER_SALVO);
    p.calls.clear();
    int probelPolls = p.Count("pollProbel");
    p.Callback(0, CTIMER_TICK, r.timer, 0, 0, nullptr);
    dh::Pump(30);
    EXPECT_EQ(p.Count("salvo"), r.salvos);
    EXPECT_EQ(p.Count("pollProbel"), probelPolls);  // the poll scheduler is timer 1's
  }
}

TEST_F(Core, TheSchedulerPollsTheRouterAndTheConsoleAtTheirPeriods) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "ProbelPollDelay", "200");  // 4 ticks
  dh::WriteDeviceKey(kDevice, "Tarvik", "EmberRegDelay", "500");    // 10 ticks
  dh::DriverRun run(kDevice, MakeProbe());
  NoOwnTicks(*run.driver);
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  auto ticksOf = [&](const char* what, int n) {
    std::vector<int> at;
    for (int t = 1; t <= n; t++) {
      p.calls.clear();
      p.TimerCall();
      if (p.Count(what)) at.push_back(t);
    }
    return at;
  };
  // Both from the first tick: the router every 4 ticks; the console, while
  // its start-up poll has not run (the link down), every third tick. (The
  // period after the poll is the console link's own: its test.)
  std::vector<int> router = ticksOf("pollProbel", 13);
  EXPECT_EQ(router, (std::vector<int>{5, 9, 13}));
  run.driver.reset(new Probe(&run.view));
  NoOwnTicks(*run.driver);
  ASSERT_TRUE(run.Start());
  Probe& q = P(run);
  std::vector<int> at;
  for (int t = 1; t <= 10; t++) {
    q.calls.clear();
    q.TimerCall();
    if (q.Count("pollEmber")) at.push_back(t);
  }
  EXPECT_EQ(at, (std::vector<int>{4, 7, 10}));
}

TEST_F(Core, TimerOneRunsTheSchedulerAndTheFlushes) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "ProbelPollDelay", "50");  // every tick
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  p.RateLimitedWrite(2400, 900);  // at once
  p.RateLimitedWrite(2400, 905);  // held off: a coming tick publishes it
  ASSERT_TRUE(p.Slots().Waiting(2400));
  ASSERT_TRUE(dh::PumpUntil([&] { return p.Count("pollProbel") >= 3 && !p.Slots().Waiting(2400); }, 10000));
  StopTimers(p);
  EXPECT_EQ(Slot(p, 2400), "905,0.5");
  EXPECT_EQ(p.offThread, 0);
  EXPECT_EQ(run.view.offThreadCalls, 0);
}

// ---- the slot table ----

TEST_F(Core, BusySlotsArePublishedAtMostTwicePerHoldOff) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  StopTimers(p);
  ASSERT_EQ(p.Settings().iRevertiveDelay, 2);
  // Two writes within one tick: the first at once, the second when the
  // hold-off has run out.
  p.RateLimitedWrite(2301, 905);
  EXPECT_EQ(Slot(p, 2301), "905,0.5");
  p.RateLimitedWrite(2301, 0);
  p.RateLimitedWrite(2301, 915);
  EXPECT_EQ(Slot(p, 2301), "905,0.5");
  p.FlushSlots();
  EXPECT_EQ(Slot(p, 2301), "905,0.5");
  p.FlushSlots();
  EXPECT_EQ(Slot(p, 2301), "915,1.5");  // the last value, the intermediate one never
  // The deferred publication starts no new hold-off: the next write goes at once.
  p.RateLimitedWrite(2301, 0);
  EXPECT_EQ(Slot(p, 2301), "0,-90.0");
  // Text slots the same way.
  p.RateLimitedWrite(3001, "first", false);
  p.RateLimitedWrite(3001, "second", false);
  EXPECT_EQ(Slot(p, 3001), "first");
  p.FlushSlots();
  p.FlushSlots();
  EXPECT_EQ(Slot(p, 3001), "second");
}

TEST_F(Core, ADeferredSlotIsPublishedOnTheNextTick) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  StopTimers(p);
  p.RateLimitedWrite(3255, "Label~1", true);
  EXPECT_EQ(Slot(p, 3255), "");
  EXPECT_TRUE(p.Slots().Waiting(3255));
  p.FlushSlots();
  EXPECT_EQ(Slot(p, 3255), "Label~1");
  EXPECT_FALSE(p.Slots().Waiting(3255));
  // Slots outside the two ranges are never held: written at once.
  p.RateLimitedWrite(2900, 10);
  EXPECT_EQ(Slot(p, 2900), "10,-89.0");
  p.RateLimitedWrite(3256, "now", true);
  EXPECT_EQ(Slot(p, 3256), "now");
}

// Where ticks reach the window thread through the program's own queue, the
// driver lets timer 1 rest through the ticks that have nothing to do. What
// the driver does must not move by a tick: the same scenario (the console's
// start-up poll, then the regular one, held-off and deferred slots written by
// events between ticks, and by events during which a tick goes by) gives the
// same polls and publications on the same ticks as when every tick comes.
TEST_F(Core, RestedTicksMoveNothingTheDriverDoes) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "ProbelPollDelay", "200");  // 4 ticks
  dh::WriteDeviceKey(kDevice, "Tarvik", "EmberRegDelay", "750");    // 15 ticks
  dh::WriteDeviceKey(kDevice, "Tarvik", "RevertiveDelay", "400");   // 8 ticks
  const int kTicks = 160;
  // Events by the tick they come before; each is a routing request whose
  // handler writes a slot (0: none) or changes the console's poll state. In
  // the "during" ones tick t goes by while the event is handled. Each
  // scenario runs a driver of its own, from its first tick.
  Probe* pp = nullptr;
  struct Ev {
    int t;
    bool during;
    int slot;
    std::function<void()> fn;
  };
  std::vector<Ev> events = {
      {9, false, 2301, [&] { pp->RateLimitedWrite(2301, 905); }},  // at once, then held off
      {11, false, 2301, [&] { pp->RateLimitedWrite(2301, 915); }},  // published when the hold-off ends
      {12, false, 3010, [&] { pp->RateLimitedWrite(3010, "A~1", true); }},  // deferred: the next tick
      {20, false, 0, [&] { PollComplete(*pp); }},                             // the start-up poll ends
      {34, true, 3011, [&] { pp->RateLimitedWrite(3011, "D", true); }},
      {47, false, 2899, [&] { pp->RateLimitedWrite(2899, 10); }},
      {50, false, 2899, [&] { pp->RateLimitedWrite(2899, 20); }},
      {51, false, 2899, [&] { pp->RateLimitedWrite(2899, 30); }},
      {90, false, 3255, [&] { pp->RateLimitedWrite(3255, "B", false); }},
      {91, true, 3255, [&] { pp->RateLimitedWrite(3255, "C", false); }},
      {103, true, 0, [&] {}},
      {120, false, 0, [&] { SetLinks(*pp, pp->RouterUp(), 0); }},  // a reconnect: the start-up poll again
  };
  const int kWatched[] = {2301, 2899, 3010, 3011, 3255};
  std::vector<std::function<void()>> queued;
  unsigned int rested = 0;
  int offThread = 0;
  auto scenario = [&](bool resting) {
    std::vector<std::string> trace;
    dh::DriverRun run(kDevice, MakeProbe());
    NoOwnTicks(*run.driver);
    EXPECT_TRUE(run.Start());
    Probe& p = P(run);
    pp = &p;
    if (resting) p.SetLoop([&](std::function<void()> fn) { queued.push_back(std::move(fn)); }, NeverServe);
    p.fakeTimer = resting;
    std::vector<int> pending(TARVIK_SLOT_TABLE);
    size_t next = 0;
    for (int t = 1; t <= kTicks; t++) {
      p.calls.clear();
      bool tickWent = false;  // tick t went by during an event (and ran after it)
      for (; next < events.size() && events[next].t == t; next++) {
        const Ev& e = events[next];
        p.duringRouting = [&] {
          e.fn();
          if (e.slot) pending[e.slot] = p.Slots().Waiting(e.slot);
          if (e.during && resting && p.fakeRest > 0) {
            p.fakeRest--;
            p.fakeRested++;
            rested++;
            tickWent = true;
          }
        };
        char text[] = "1";
        p.Callback(0, CINFOLINK_SLOTREQUEST, TARVIK_SLOT_ROUTING_BASE + 1, 0, 0, reinterpret_cast<unsigned char*>(text));
        p.duringRouting = nullptr;
      }
      if (!resting) {
        p.Tick(TARVIK_TIMER_POLL);
      } else if (!tickWent && p.fakeRest > 0) {
        p.fakeRest--;
        p.fakeRested++;
        rested++;
      } else if (!tickWent) {
        p.Callback(0, CTIMER_TICK, TARVIK_TIMER_POLL, 50, 0, nullptr);  // as the timer's thread does
        std::vector<std::function<void()>> run;
        run.swap(queued);
        for (auto& fn : run) fn();
      }
      for (const auto& c : p.calls)
        if (c.what != "route") trace.push_back(std::to_string(t) + " " + c.what);
      for (int s : kWatched) {
        if (pending[s] && !p.Slots().Waiting(s)) trace.push_back(std::to_string(t) + " published " + std::to_string(s));
        pending[s] = p.Slots().Waiting(s);
      }
    }
    p.SetLoop(nullptr, NeverServe);
    p.fakeTimer = false;
    offThread += p.offThread;
    pp = nullptr;
    return trace;
  };
  std::vector<std::string> everyTick = scenario(false);
  std::vector<std::string> withRests = scenario(true);
  EXPECT_EQ(withRests, everyTick);
  // Most ticks went by in rests: the regular polls are a few ticks apart.
  EXPECT_GT(rested, (unsigned)kTicks / 2);
  // The scenario did what it is for.
  auto has = [&](const std::string& line) { return std::find(everyTick.begin(), everyTick.end(), line) != everyTick.end(); };
  EXPECT_TRUE(has("12 published 3010"));
  EXPECT_TRUE(has("34 published 3011"));
  EXPECT_TRUE(has("4 pollEmber"));
  EXPECT_TRUE(has("5 pollProbel"));
  EXPECT_EQ(offThread, 0);
}

// ---- threads under load ----

// Slot requests flood in from the infodriver (several HTTP clients at once)
// while both timers tick every few milliseconds and handlers wait inside
// their own cross-process sends: no handler ever starts while another runs,
// nothing reaches the view from another thread, and no request is lost.
TEST_F(Core, HandlersNeverInterleaveUnderLoad) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "ProbelPollDelay", "50");
  dh::WriteDeviceKey(kDevice, "Tarvik", "DebugMode", "1");
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  int n = 0;
  // Each handler publishes: a send that waits for the infodriver.
  p.duringRouting = [&] { p.Link()->UpdateSlot(4000, ++n); };
  p.duringPoll = [&] { p.Link()->UpdateSlot(4001, ++n); };
  p.duringSalvo = [&] {
    p.Salvo().Start(1);  // the salvo never ends
    p.Link()->UpdateSlot(4002, ++n);
  };
  p.Salvo().Start(1);
  p.Dispatcher().PollTimer()->Start(TARVIK_TIMER_POLL, 2);
  p.Dispatcher().SalvoTimer()->Start(TARVIK_TIMER_SALVO, 3);

  const int kThreads = 4, kEach = 60;
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; t++) {
    clients.emplace_back([&, t] {
      httplib::Client cli("127.0.0.1", host.Port());
      cli.set_read_timeout(30);
      for (int i = 0; i < kEach; i++) {
        int slot = i % 3 == 0 ? 4095 : i % 3 == 1 ? 2001 + t : 300;
        // A routing slot takes whole numbers only.
        dh::json body = {{"text", slot == 2001 + t ? std::to_string(i) : "t" + std::to_string(t) + " " + std::to_string(i)}};
        auto r = cli.Put(("/devices/5/slots/" + std::to_string(slot)).c_str(), body.dump(), "application/json");
        if (!r || r->status != 200) failed++;
      }
      done++;
    });
  }
  bool finished = dh::PumpUntil([&] { return done == kThreads; }, 120000);
  for (auto& c : clients) c.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(dh::PumpUntil([&] { return p.Count("pollProbel") > 0 && p.Count("salvo") > 0; }, 10000));
  StopTimers(p);

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(p.overlaps, 0);
  EXPECT_EQ(p.Dispatcher().Reentries(), 0u);
  EXPECT_EQ(p.offThread, 0);
  EXPECT_EQ(run.view.offThreadCalls, 0);
  EXPECT_EQ(p.Counters().uiComRx, (unsigned)(kThreads * kEach));
  EXPECT_EQ(p.Count("route"), kThreads * kEach / 3);
  EXPECT_EQ(p.Count("param"), kThreads * kEach / 3);
  EXPECT_TRUE(p.Dispatcher().QueueEmpty());
  EXPECT_GT(p.Dispatcher().QueuedEvents(), 0u);  // requests did come in while handlers waited
}

// ---- active/standby ----

TEST_F(Core, ActiveStandbyAnswersFollowThePolicyAndTheLinks) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "DebugMode", "1");
  WriteWorkstation(1);
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  StopTimers(p);
  const char* kBase = "Tarvik : V1.0.39.2 : WS 001 : DEV 005 : Probel ";
  struct Row {
    int policy, router, ember, startMode;
    int code;
    int answer;
    int modeAfter;
    const char* titleEnd;  // nullptr: the title is not rebuilt
    const char* line;      // nullptr: no debug line
  } rows[] = {
      {1, 1, 1, 0, 3843, 0, 2, "OK Ember FAIL: TxRx", "CINFOLINK_REQDEVGORXONLY  return 0"},
      {1, 0, 1, 2, 3843, 1, 1, "FAIL Ember FAIL: RxOnly", nullptr},
      {1, 1, 0, 2, 3843, 1, 1, "OK Ember FAIL: RxOnly", nullptr},
      {0, 1, 1, 2, 3843, 1, 1, "OK Ember FAIL: RxOnly", "CINFOLINK_REQDEVGORXONLY  go RxOnly return 1"},
      {0, 0, 0, 2, 3843, 1, 1, "FAIL Ember FAIL: RxOnly", "CINFOLINK_REQDEVGORXONLY  go RxOnly return 1"},
      {2, 1, 1, 2, 3843, 0, 2, nullptr, nullptr},
      {2, 0, 0, 0, 3843, 0, 0, nullptr, nullptr},
      {1, 1, 1, 1, 3844, 1, 2, "OK Ember FAIL: TxRx", nullptr},
      {1, 0, 1, 2, 3844, 0, 1, "FAIL Ember FAIL: RxOnly", nullptr},
      {0, 0, 1, 1, 3844, 1, 2, "FAIL Ember FAIL: TxRx", nullptr},
      {2, 1, 0, 1, 3844, 1, 2, "OK Ember FAIL: TxRx", nullptr},
      {1, 1, 1, 0, 3845, 1, 0, nullptr, "CINFOLINK_INQGOTXRX result=1"},
      {0, 0, 0, 1, 3845, 1, 1, nullptr, "CINFOLINK_INQGOTXRX result=1"},
      {1, 0, 1, 2, 3845, 0, 2, nullptr, "CINFOLINK_INQGOTXRX result=0"},
      {2, 1, 0, 2, 3845, 1, 2, nullptr, "CINFOLINK_INQGOTXRX result=1"},
      {0, 1, 1, 2, 3846, 0, 1, "OK Ember FAIL: RxOnly", "CINFOLINK_DEVICEIDINUSE  go RxOnly"},
      {1, 1, 1, 2, 3846, 0, 1, "OK Ember FAIL: RxOnly", "CINFOLINK_DEVICEIDINUSE  go RxOnly"},
      {2, 0, 0, 0, 3846, 0, 1, "FAIL Ember FAIL: RxOnly", "CINFOLINK_DEVICEIDINUSE  go RxOnly"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + " policy " + std::to_string(r.policy) + " links " +
                 std::to_string(r.router) + std::to_string(r.ember));
    p.Settings().iGoRxOnlyOnCommsFail = r.policy;
    SetLinks(p, r.router, r.ember);
    p.SetTxRxMode(r.startMode);
    size_t titles = run.view.titles.size(), lines = run.view.list.size();
    EXPECT_EQ(p.Callback(0, r.code, kDevice, 0, 0, nullptr), r.answer);
    EXPECT_EQ(p.TxRxMode(), r.modeAfter);
    if (r.titleEnd) {
      EXPECT_EQ(run.view.Title(), std::string(kBase) + r.titleEnd);
    } else {
      EXPECT_EQ(run.view.titles.size(), titles);
    }
    int answerLines = run.view.CountListed("CINFOLINK_", lines);
    if (r.line) {
      EXPECT_EQ(answerLines, 1);
      EXPECT_EQ(run.view.CountListed(r.line, lines), 1);
    } else {
      EXPECT_EQ(answerLines, 0);
    }
  }
}

TEST_F(Core, TheTitleShowsTheLinksAndTheMode) {
  WriteWorkstation(1);
  dh::DriverRun run(12, MakeProbe());
  ASSERT_TRUE(run.Start());
  Probe& p = P(run);
  StopTimers(p);
  struct Row {
    int router, ember, credit, setMode;
    const char* title;
  } rows[] = {
      {1, 0, 0, 9, "Tarvik : V1.0.39.2 : WS 001 : DEV 012 : Probel OK Ember FAIL: -- --"},
      {1, 1, 0, 2, "Tarvik : V1.0.39.2 : WS 001 : DEV 012 : Probel OK Ember FAIL: TxRx"},
      {1, 1, 2, 9, "Tarvik : V1.0.39.2 : WS 001 : DEV 012 : Probel OK Ember OK: TxRx"},
      {0, 0, 2, 1, "Tarvik : V1.0.39.2 : WS 001 : DEV 012 : Probel FAIL Ember FAIL: RxOnly"},
      {0, 1, 2, 9, "Tarvik : V1.0.39.2 : WS 001 : DEV 012 : Probel FAIL Ember OK: RxOnly"},
  };
  for (const Row& r : rows) {
    // A new connection starts without credit; a sign of life gives it.
    SetLinks(p, r.router, 0);
    SetLinks(p, r.router, r.ember);
    if (r.credit) SignOfLife(p);
    p.SetTxRxMode(r.setMode);
    EXPECT_EQ(run.view.Title(), r.title);
  }
  // Diagnostics on: each rebuild is also listed.
  p.SetDebugMode(1);
  p.SetTxRxMode(9);
  EXPECT_TRUE(run.view.Listed("SetTxRxMode Probel=FAIL Ember=OK"));
}

// ---- diagnostics, logging, counters ----

TEST_F(Core, DiagnosticsAndLoggingModesAreRememberedAndTiedTogether) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  TarvikDriver& d = *run.driver;
  dh::RecordingView& v = run.view;
  EXPECT_FALSE(v.debugChecked);
  EXPECT_FALSE(v.loggingEnabled);

  d.SetDebugMode(1);
  EXPECT_EQ(dh::ReadDeviceKey(kDevice, "Tarvik", "DebugMode"), "1");
  EXPECT_TRUE(v.debugChecked);
  EXPECT_TRUE(v.loggingEnabled);
  EXPECT_EQ(v.list.back(), "Diagnostic mode ON");

  d.SetLoggingMode(1);
  EXPECT_EQ(dh::ReadDeviceKey(kDevice, "Tarvik", "LoggingMode"), "1");
  EXPECT_TRUE(v.loggingChecked);
  ASSERT_NE(d.Log(), nullptr);
  EXPECT_TRUE(v.Listed("Logging mode ON - LogPath= c:\\tolvanlogs\\Tarvik.005"));

  // Leaving diagnostics ends logging.
  d.SetDebugMode(0);
  EXPECT_EQ(d.LoggingMode(), 0);
  EXPECT_EQ(d.Log(), nullptr);
  EXPECT_EQ(dh::ReadDeviceKey(kDevice, "Tarvik", "DebugMode"), "0");
  EXPECT_EQ(dh::ReadDeviceKey(kDevice, "Tarvik", "LoggingMode"), "0");
  EXPECT_FALSE(v.debugChecked);
  EXPECT_FALSE(v.loggingChecked);
  EXPECT_FALSE(v.loggingEnabled);
  ASSERT_GE(v.list.size(), 2u);
  EXPECT_EQ(v.list[v.list.size() - 2], "Diagnostic mode OFF");
  EXPECT_EQ(v.list.back(), "Logging mode OFF");
}

TEST_F(Core, LoggingOnAndDiagnosticsOffInTheProfileStartsLogging) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "LoggingMode", "1");
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.driver->DebugMode(), 0);
  EXPECT_EQ(run.driver->LoggingMode(), 1);
  EXPECT_NE(run.driver->Log(), nullptr);
  EXPECT_TRUE(run.view.loggingChecked);
  EXPECT_FALSE(run.view.loggingEnabled);
  EXPECT_EQ(dh::ReadDeviceKey(kDevice, "Tarvik", "LoggingMode"), "1");
}

void FixedClock(clogtime* now) { *now = clogtime{2026, 3, 9, 14, 5, 7, 0}; }

// Every list line goes to an hourly file in the device's own folder, made
// on the way when missing: c:\tolvanlogs\Tarvik.NNN, or under the system
// folder's logs in VARNOTH.
TEST_F(Core, LoggingWritesEveryListLineToHourlyFiles) {
  clog::SetClock(FixedClock);
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  TarvikDriver& d = *run.driver;
  d.SetDebugMode(1);
  d.SetLoggingMode(1);
  d.AddListBoxString("Xpt %s", "50%");
  char outside[] = "%s%n";
  d.SlotRequest(1, outside);
  std::string log = tt::ReadWinFile("c:\\tolvanlogs\\Tarvik.005\\20260309-14.LOG");
  EXPECT_NE(log.find("Log opened."), std::string::npos) << log;
  EXPECT_NE(log.find("Logging mode ON - LogPath= c:\\tolvanlogs\\Tarvik.005"), std::string::npos) << log;
  EXPECT_NE(log.find("Xpt 50%"), std::string::npos) << log;
  EXPECT_NE(log.find("%s%n"), std::string::npos) << log;
  // The last line is listed before the log closes.
  d.SetLoggingMode(0);
  log = tt::ReadWinFile("c:\\tolvanlogs\\Tarvik.005\\20260309-14.LOG");
  EXPECT_NE(log.find("Logging mode OFF"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - strlen("Log closed.")), "Log closed.");
  clog::SetClock(nullptr);
}

TEST(CoreAlone, VarnothLogsGoUnderTheSystemFolder) {
  setenv("VN_ROOT", "c:\\vroot", 1);
  setenv("VN_SYSTEM", "Main", 1);
  clog::SetClock(FixedClock);
  dh::Infodriver host;
  ASSERT_TRUE(host.Start());
  dh::DriverRun run(7, MakeProbe());
  ASSERT_TRUE(run.Start());
  run.driver->SetDebugMode(1);
  run.driver->SetLoggingMode(1);
  EXPECT_TRUE(run.view.Listed("Logging mode ON - LogPath= c:\\vroot\\Main\\logs\\Tarvik.007"));
  run.driver->AddListBoxString("hello");
  std::string log = tt::ReadWinFile("c:\\vroot\\Main\\logs\\Tarvik.007\\20260309-14.LOG");
  EXPECT_NE(log.find("hello"), std::string::npos) << log;
  clog::SetClock(nullptr);
}

TEST_F(Core, CountersAreShownAndCleared) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  TarvikDriver& d = *run.driver;
  d.Counters().uiNetTx = 1;
  d.Counters().uiNetRx = 2;
  d.Counters().uiNetTx2 = 3;
  d.Counters().uiNetRx2 = 4;
  d.Counters().uiComTx = 5;
  d.Counters().uiComRx = 4294967295u;
  d.UpdateDialogCounters();
  unsigned want[6] = {1, 2, 3, 4, 5, 4294967295u};
  for (int i = 0; i < 6; i++) EXPECT_EQ(run.view.counters[i], want[i]) << i;
  d.ClearCounts();
  EXPECT_EQ(run.view.counters[0], 1u);  // the boxes follow at the next update
  d.UpdateDialogCounters();
  for (int i = 0; i < 6; i++) EXPECT_EQ(run.view.counters[i], 0u) << i;
}

TEST_F(Core, ListLinesAreCutAt1023Characters) {
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  std::string longText(2000, 'x');
  run.driver->AddListBoxString("%s", longText.c_str());
  EXPECT_EQ(run.view.list.back(), std::string(1023, 'x'));
  run.driver->AddListBoxText(longText.c_str());
  EXPECT_EQ(run.view.list.back(), std::string(1023, 'x'));
}

// ---- shutdown ----

TEST_F(Core, ClosedownClosesTheLogAndTheCompanionsAndExits) {
  dh::WriteDeviceKey(kDevice, "Tarvik", "DebugMode", "1");
  dh::WriteDeviceKey(kDevice, "Tarvik", "LoggingMode", "1");
  clog::SetClock(FixedClock);
  dh::DriverRun run(kDevice, MakeProbe());
  ASSERT_TRUE(run.Start());
  run.driver->Closedown();
  EXPECT_EQ(P(run).Count("closeCompanions"), 1);
  EXPECT_EQ(run.view.exitCode, 0);
  std::string log = tt::ReadWinFile("c:\\tolvanlogs\\Tarvik.005\\20260309-14.LOG");
  EXPECT_EQ(log.substr(log.size() - strlen("Log closed.")), "Log closed.");
  clog::SetClock(nullptr);
}

}  // namespace
