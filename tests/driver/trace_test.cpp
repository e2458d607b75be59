// The driver's behaviour, frozen: a fixed script runs the driver's logic
// against the infodriver host, swp08sim and embersim (and the real codec
// companions), and everything the driver does is recorded and compared with
// a stored trace: slot publications, SW-P-08 frames and Ember bytes written,
// request texts sent to the encoder, list lines, titles, grid cells and
// colours, message boxes, and the answers the host got.
//
// The trace must come out the same on every run, however busy the machine.
// So the test owns time: the driver's timers never tick by themselves; the
// script hands it ticks, at most one every 50 ms as the timer would, and
// after each tick or action waits until the step has settled (everything
// each side wrote to a link has been taken by the other, and the driver has
// been idle a moment). Within a step the two links answer independently, so
// the trace keeps, per step, what the driver did in order for each source
// of events apart: the step itself (a tick, a request from the host, start-
// up), link 1's events, and link 2's with the companions' messages.
//
// What cannot repeat is left out: times, window handle and socket numbers,
// the lines that show how the bytes of a link happened to arrive in reads,
// and the companions' signs of life, which come every two seconds by their own
// clock (their only effect, the credit, is kept in step by the script).
//
// When the driver's behaviour changes on purpose, the stored trace is
// written again in the same commit (TARVIK_TRACE_UPDATE=1 when running this
// test writes it), and the commit says what changed and why.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "TarvikDriver.h"
#include "TarvikTap.h"
#include "driverharness.h"
#include "libcopydata.h"
#include "libinfolink.h"
#include "libtcp.h"
#include "libtimer.h"
#include "testsupport.h"

namespace {

const int kDevice = 7;
using Clock = std::chrono::steady_clock;

// The events of a step come from three sources; the trace keeps each one's
// events apart within a step.
enum Source { kStep, kRouter, kConsole, kSignOfLife, kSources };
const char kSourceMark[] = {'S', 'R', 'C', '-'};

std::string Hex(const unsigned char* data, int size) {
  std::string out;
  char b[4];
  for (int i = 0; i < size; i++) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", data[i]);
    out += b;
  }
  return out;
}

// A list line as the trace keeps it, or "" for one it leaves out.
std::string NormaliseLine(const std::string& line) {
  // How the bytes of a link came in reads: not repeatable.
  static const char* const kLeftOut[] = {"*** Msg Ret from Studer PROBEL!", "*** Msg Ret from Studer! length="};
  for (const char* prefix : kLeftOut)
    if (line.compare(0, strlen(prefix), prefix) == 0) return "";
  static const std::regex readLine(R"(^ID=1 \d+ Read->)");
  if (std::regex_search(line, readLine)) return "";
  // Window handles and socket numbers.
  static const std::regex handle(R"((hWndEmber(?:En|De)code (?:= |)|this-)-?\d+)");
  static const std::regex sock(R"((sSock\d?=)-?\d+)");
  std::string out = std::regex_replace(line, handle, "$1#");
  return std::regex_replace(out, sock, "$1#");
}

// Everything the driver does, per step and source.
class Trace : public TarvikTap {
 public:
  struct Step {
    std::string what;
    std::vector<std::string> lines[kSources];
  };

  void Begin(const std::string& what) {
    if (getenv("TARVIK_TRACE_VERBOSE")) fprintf(stderr, "step %zu: %s\n", steps_.size(), what.c_str());
    steps_.push_back(Step{what, {}});
    source_ = kStep;
  }
  void Add(const std::string& line) { AddTo(source_, line); }
  // What the script itself saw (the host's answers), with the step's own.
  void AddOwn(const std::string& line) { AddTo(kStep, line); }
  std::string Current() const { return steps_.empty() ? "" : steps_.back().what; }
  std::string Text() const {
    std::string out;
    for (size_t i = 0; i < steps_.size(); i++) {
      out += "== " + std::to_string(i) + " " + steps_[i].what + "\n";
      for (int s = kStep; s < kSignOfLife; s++)
        for (const auto& l : steps_[i].lines[s]) out += std::string(1, kSourceMark[s]) + " " + l + "\n";
    }
    return out;
  }
  // What the companions' signs of life did, beyond their own debug lines.
  std::vector<std::string> SignOfLifeEffects() const {
    std::vector<std::string> out;
    for (const auto& st : steps_)
      for (const auto& l : st.lines[kSignOfLife])
        if (l.rfind("list Callback wParam=3176 ", 0) != 0 && l != "list Callback from QB_Ember ALIVE loopback")
          out.push_back(l);
    return out;
  }

  // ---- TarvikTap ----
  void Event(int iId, int iMsg, int wParam, int, const unsigned char*) override {
    lastEvent_ = Clock::now();
    if (iMsg >= CTCP_DISCONNECTED && iMsg <= CTCP_CONNECTIONFAILED && (iId == TARVIK_LINK_ROUTER || iId == TARVIK_LINK_EMBER)) {
      source_ = iId == TARVIK_LINK_ROUTER ? kRouter : kConsole;
      Link& l = links_[iId];
      if (iMsg == CTCP_CONNECTED) {
        l.connected = true;
        l.written = l.received = 0;
        l.connects++;
      } else if (iMsg == CTCP_DATARECEIVED) {
        if (wParam > 0) l.received += (unsigned long long)wParam;
      } else if (iMsg != CTCP_ACCEPTED) {
        l.connected = false;
        l.downs++;
      }
      // Link 2's connection and its loss set the credit to 0.
      if (iId == TARVIK_LINK_EMBER && iMsg != CTCP_DATARECEIVED) creditReset_ = true;
    } else if (iMsg == CCOPYDATA_MESSAGE) {
      source_ = wParam == EMBER_MSG_DECODE ? kSignOfLife : kConsole;
      if (wParam == EMBER_MSG_DECODE) {
        lives_++;
        creditReset_ = false;
        ticksSinceLife_ = 0;
      }
    } else {
      source_ = kStep;
    }
  }
  void Published(int slot, const char* text) override { Add("pub " + std::to_string(slot) + " " + text); }
  void Written(int link, const unsigned char* data, int size) override {
    Link& l = links_[link];
    if (l.connected) l.written += (unsigned long long)size;
    Add(std::string(link == TARVIK_LINK_ROUTER ? "router< " : "console< ") + Hex(data, size));
  }
  void EncoderRequest(const char* text) override { Add(std::string("enc ") + text); }

  struct Link {
    bool connected = false;
    unsigned long long written = 0, received = 0;  // since the connection was made
    int connects = 0, downs = 0;
  };
  Link links_[3];
  int lives_ = 0;
  // The companions' signs of life come by their own clock and give the
  // credit that the Ember poll, the link check and the title read. The
  // script keeps it in step: after link 2 connected or went down (the
  // credit is then 0) it waits for the next sign of life, and it never lets
  // 20 ticks go by without one (the link check, every 40 ticks and at least
  // 28 apart while the router is down, then always finds a credit of 2).
  bool creditReset_ = false;
  int ticksSinceLife_ = 0;
  Clock::time_point lastEvent_ = Clock::now();

 private:
  void AddTo(Source source, const std::string& line) {
    if (steps_.empty()) Begin("(before the script)");
    // One trace line per entry: a line end inside a text is written "\n".
    std::string one;
    for (char c : line) one += c == '\n' ? std::string("\\n") : std::string(1, c);
    steps_.back().lines[source].push_back(one);
  }
  std::vector<Step> steps_;
  Source source_ = kStep;
};

// The recording view, each call also written to the trace.
struct TraceView : dh::RecordingView {
  Trace* trace = nullptr;
  void AddListLine(const char* text) override {
    dh::RecordingView::AddListLine(text);
    std::string l = NormaliseLine(text);
    if (!l.empty()) trace->Add("list " + l);
  }
  void SetGridCell(int grid, int row, int col, const char* text) override {
    dh::RecordingView::SetGridCell(grid, row, col, text);
    trace->Add("cell " + std::to_string(grid) + " " + std::to_string(row) + " " + std::to_string(col) + " " + text);
  }
  void SetGridCellColour(int grid, int row, int col, unsigned char r, unsigned char g, unsigned char b,
                         unsigned char a) override {
    dh::RecordingView::SetGridCellColour(grid, row, col, r, g, b, a);
    char t[64];
    snprintf(t, sizeof t, "colour %d %d %d %d,%d,%d,%d", grid, row, col, r, g, b, a);
    trace->Add(t);
  }
  void SetTitle(const char* text) override {
    dh::RecordingView::SetTitle(text);
    trace->Add(std::string("title ") + text);
  }
  void SetStatusText(const char* text) override {
    dh::RecordingView::SetStatusText(text);
    trace->Add(std::string("status ") + text);
  }
  void ShowModes(bool d, bool l, bool e) override {
    dh::RecordingView::ShowModes(d, l, e);
    trace->Add(std::string("modes ") + (d ? "1" : "0") + (l ? "1" : "0") + (e ? "1" : "0"));
  }
  void ShowMessage(const char* text, const char* caption, int icon) override {
    dh::RecordingView::ShowMessage(text, caption, icon);
    trace->Add(std::string("message ") + caption + " | " + text);
  }
  void CloseWindow() override {
    dh::RecordingView::CloseWindow();
    trace->Add("close");
  }
  void Exit(int code) override {
    dh::RecordingView::Exit(code);
    trace->Add("exit " + std::to_string(code));
  }
};

// The number after "key=" in a status answer, or -1.
long long StatusNumber(const std::string& status, const std::string& key) {
  std::smatch m;
  std::regex re("(^| )" + key + "=(\\d+)");
  return std::regex_search(status, m, re) ? std::stoll(m[2]) : -1;
}

class DriverTrace : public ::testing::Test {
 protected:
  Trace trace;
  TraceView view;
  std::unique_ptr<TarvikDriver> driver;
  dh::Infodriver info;
  dh::Simulator router, console;
  int routerPort = 0, consolePort = 0;
  int ticks = 0;
  Clock::time_point lastTick = Clock::now();

  void SetUp() override {
    view.trace = &trace;
    ASSERT_TRUE(info.Start());
    // Both simulators' ports, with neither listening when the driver starts:
    // both links are refused alike, and each comes up at its own step.
    ASSERT_TRUE(router.Start(RouterArgs()));
    routerPort = router.Port();
    ASSERT_TRUE(console.Start(ConsoleArgs()));
    consolePort = console.Port();
    router.Process().Kill();
    console.Process().Kill();
    router.Process().Wait(5000);
    console.Process().Wait(5000);

    const std::vector<std::pair<std::string, std::string>> settings = {
        {"Max_Sces", "12"},          {"Max_Dest", "6"},          {"Max_Linputs", "3"},
        {"Max_Loutputs", "2"},       {"Max_Poutputs", "2"},      {"Max_Channels", "2"},
        {"Max_CF_Bus", "2"},         {"Max_UsrParameter", "2"},  {"RevertiveDelay", "200"},
        {"ProbelPollDelay", "200"},  {"EmberRegDelay", "400"},   {"CueCFSalvoTime", "100"},
        {"GoRxOnlyOnCommsFail", "1"}, {"DebugMode", "1"},        {"LoggingMode", "0"},
    };
    for (const auto& s : settings) dh::WriteDeviceKey(kDevice, "Tarvik", s.first, s.second);
    dh::PointLinks(kDevice, routerPort, consolePort);
    // Driver source 3 is console source 10; driver destination 2 is console
    // destination 5; inputs 1 and 3 are on clean-feed bus 1, input 2 on bus 2.
    dh::WriteDeviceKey(kDevice, "Studer_Sce", "Sce_003", "010");
    dh::WriteDeviceKey(kDevice, "Studer_Dest", "Dest_002", "005");
    dh::WriteDeviceKey(kDevice, "CF_Bus_Mapping", "LogicalInp001", "1");
    dh::WriteDeviceKey(kDevice, "CF_Bus_Mapping", "LogicalInp002", "2");
    dh::WriteDeviceKey(kDevice, "CF_Bus_Mapping", "LogicalInp003", "1");
  }

  void TearDown() override {
    driver.reset();
    dh::CloseCompanions(kDevice);
  }

  static std::vector<std::string> RouterArgs(int port = 0) {
    std::vector<std::string> a = {"swp08sim", "--dests", "8", "--sources", "16"};
    if (port) a.insert(a.end(), {"--port", std::to_string(port)});
    return a;
  }
  static std::vector<std::string> ConsoleArgs(int port = 0) {
    std::vector<std::string> a = {"embersim",  "--inputs",  "4", "--strips", "2", "--buses", "2",
                                  "--outputs", "2", "--patch-outputs", "2", "--user-params", "2"};
    if (port) a.insert(a.end(), {"--port", std::to_string(port)});
    return a;
  }

  // ---- steps ----

  void StartDriver() {
    trace.Begin("start-up");
    driver.reset(new TarvikDriver(&view));
    driver->SetTap(&trace);
    // The timers are taken by a loop that never serves them: only the
    // script's ticks reach the driver.
    driver->SetLoop(nullptr, [](int, std::function<void()>) { return true; });
    std::string arg = std::to_string(kDevice);
    char* argv[] = {const_cast<char*>("tarvik"), &arg[0], nullptr};
    ASSERT_TRUE(driver->Initialise(2, argv));
    // The companions' first signs of life: the credit the poll waits for.
    int lives = trace.lives_;
    ASSERT_TRUE(dh::PumpUntil([&] { return trace.lives_ > lives; }, 5000)) << "no sign of life from a companion";
    Settle();
  }

  // Waits until the step has settled: each connected link's bytes taken by
  // both sides, the driver idle a moment, and after a new connection of
  // link 2 a sign of life (the start-up poll waits for one).
  void Settle() {
    auto until = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      PumpIdle(15);
      bool settled = !trace.creditReset_;
      std::string why = settled ? "" : "no sign of life since link 2 connected or went down";
      struct {
        int link;
        dh::Simulator* sim;
      } const sides[] = {{TARVIK_LINK_ROUTER, &router}, {TARVIK_LINK_EMBER, &console}};
      for (const auto& s : sides) {
        const Trace::Link& l = trace.links_[s.link];
        if (!settled || !l.connected) continue;
        std::string status = dh::PumpWhile<std::string>([&] { return s.sim->Control("status"); });
        long long received = StatusNumber(status, "received"), sent = StatusNumber(status, "sent");
        if (received != (long long)l.written || sent != (long long)l.received || StatusNumber(status, "unsent") != 0) {
          settled = false;
          why = "link " + std::to_string(s.link) + ": wrote " + std::to_string(l.written) + ", read " +
                std::to_string(l.received) + "; the simulator: " + status;
        }
      }
      if (settled) {
        PumpIdle(15);
        return;
      }
      if (Clock::now() > until) {
        ADD_FAILURE() << "the step \"" << trace.Current() << "\" did not settle: " << why;
        return;
      }
    }
  }

  // Handles messages until the driver has been idle for ms.
  void PumpIdle(int ms) {
    while (Clock::now() - trace.lastEvent_ < std::chrono::milliseconds(ms)) dh::Pump(2);
    dh::Pump(1);
  }

  // n ticks of the poll timer, each at least 50 ms after the last, with the
  // salvo timer's tick on every second one (its 100 ms).
  void Tick(int n = 1) {
    for (int i = 0; i < n; i++) {
      auto due = lastTick + std::chrono::milliseconds(50);
      while (Clock::now() < due) dh::Pump(1);
      if (trace.ticksSinceLife_ >= 20) {
        int lives = trace.lives_;
        ASSERT_TRUE(dh::PumpUntil([&] { return trace.lives_ > lives; }, 10000)) << "no sign of life";
        PumpIdle(15);
      }
      lastTick = Clock::now();
      ticks++;
      trace.ticksSinceLife_++;
      trace.Begin("tick " + std::to_string(ticks));
      driver->TickArrived(TARVIK_TIMER_POLL);
      if (ticks % 2 == 0) driver->TickArrived(TARVIK_TIMER_SALVO);
      Settle();
    }
  }

  // Ticks until pred holds (at most max ticks).
  void TickUntil(const std::string& what, const std::function<bool()>& pred, int max = 400) {
    for (int i = 0; i < max; i++) {
      if (pred()) return;
      Tick();
    }
    FAIL() << "never: " << what;
  }

  // A change request as the control system makes it.
  void Put(int slot, const std::string& text) {
    trace.Begin("request " + std::to_string(slot) + " \"" + text + "\"");
    dh::json reply;
    int status = info.Put(kDevice, slot, text, &reply);
    std::string left = reply.is_object() && reply["text"].is_string() ? reply["text"].get<std::string>() : "-";
    trace.AddOwn("host " + std::to_string(status) + " left \"" + left + "\"");
    Settle();
  }

  void Ask(const std::string& request) {
    trace.Begin("question " + request);
    dh::json reply = info.Request(kDevice, request);
    std::string result = reply.is_object() && reply.contains("result") ? reply["result"].dump() : reply.dump();
    trace.AddOwn("host answer " + result);
    Settle();
  }

  void Control(dh::Simulator& sim, const std::string& line) {
    trace.Begin(std::string(&sim == &router ? "router: " : "console: ") + line);
    std::string answer = dh::PumpWhile<std::string>([&] { return sim.Control(line); });
    trace.AddOwn("simulator " + answer);
    Settle();
  }

  // Waits for a link event the step caused (a drop, a kill).
  void AwaitLinkDown(int link) {
    int downs = trace.links_[link].downs;
    bool wasConnected = trace.links_[link].connected;
    if (!wasConnected) return;
    ASSERT_TRUE(dh::PumpUntil([&] { return trace.links_[link].downs > downs; }, 5000)) << "link " << link;
    Settle();
  }

  bool Connected(int link) const { return trace.links_[link].connected; }
  int Connects(int link) const { return trace.links_[link].connects; }
  // The keep-alive written: the start-up poll is over.
  bool KeepAliveSince(size_t from) const { return view.list.size() > from && view.CountListed("Keep Alive Ember!", from) > 0; }

  void TicksUntilPollDone() {
    size_t from = view.list.size();
    TickUntil("the start-up poll ends", [&] { return KeepAliveSince(from); });
  }

  HWND Companion(bool decoder) const {
    char title[32];
    if (decoder)
      snprintf(title, sizeof title, "DIVeviv_%04d", kDevice + 1000);
    else
      snprintf(title, sizeof title, "DIVeviv_%03d", kDevice);
    return FindWindowA(nullptr, title);
  }
};

TEST_F(DriverTrace, TheScriptGivesTheStoredTrace) {
  // ---- start-up with neither console service there; the router comes,
  // then the console, and the start-up poll runs.
  StartDriver();
  Tick(3);
  trace.Begin("router starts");
  ASSERT_TRUE(router.Start(RouterArgs(routerPort)));
  Settle();
  TickUntil("link 1 up", [&] { return Connected(TARVIK_LINK_ROUTER); });
  Tick(12);
  trace.Begin("console starts");
  ASSERT_TRUE(console.Start(ConsoleArgs(consolePort)));
  Settle();
  TickUntil("link 2 up", [&] { return Connected(TARVIK_LINK_EMBER); });
  TicksUntilPollDone();
  Tick(10);

  // ---- routing requests: sources in and out of range, texts the number
  // rule reads one way or another.
  for (const auto& r : std::vector<std::pair<int, std::string>>{{2001, "5"},
                                                                {2002, "3"},
                                                                {2003, "0"},
                                                                {2004, "12"},
                                                                {2005, "13"},
                                                                {2006, "-1"},
                                                                {2001, "abc"},
                                                                {2002, ""},
                                                                {2003, " 7"},
                                                                {2004, "2 apples"},
                                                                {2005, "99999999999"},
                                                                {2007, "1"}})
    Put(r.first, r.second);
  Tick(6);

  // ---- the router changes routes by itself, mapped and not.
  Control(router, "route 5 10");  // driver destination 2, driver source 3
  Control(router, "route 0 1");
  Control(router, "route 7 4");  // a destination the driver does not use
  Control(router, "route 2 15");  // a source the driver does not use
  Tick(8);

  // ---- every command slot, good texts and bad.
  for (const auto& r : std::vector<std::pair<int, std::string>>{
           {300, "1,1,1"},        {300, "2,3,1"},        {300, "3,4,1"},       {300, "1,5,1"},
           {300, "9,1,1"},        {300, "1,1"},          {600, "1,1,1"},       {600, "2,2,1"},
           {600, "3,1,1"},        {900, "1,Main Vocal"}, {900, "2,"},          {900, "5,Too far"},
           {999, "1,1,1"},        {999, "2,2,1"},        {999, "1,3,1"},       {999, "2,4,1"},
           {999, "1,5,1"},        {999, "1,6,1"},        {1000, "1,1,1"},      {1000, "2,2,0"},
           {1000, "1,4,1"},       {1000, "3,5,1"},       {1000, "1,6,1"},      {1000, "9,1,1"},
           {1261, "PFL 2"},       {1262, "AFL~Sub"},     {1261, ""},           {1300, "1,Guest Mic"},
           {1300, "2,Host"},      {1300, "3,Far"},       {2300, "1,500"},      {2300, "2,2000"},
           {2300, "3,100"},       {2600, "1,-5"},        {2600, "2,700"},      {3000, "1,1,1"},
           {3000, "2,2,40"},      {3000, "1,4,60"},      {3300, "1,1,7"},      {3300, "2,2,1"},
           {3600, "1,1,55"},      {3600, "2,2,0"},       {3600, "1,3,1"},      {4001, "4,1,1,19,3,0"},
           {4001, "garbage"}})
    Put(r.first, r.second);
  Tick(8);

  // ---- the console reports changes of every group by itself.
  for (const std::string& set : std::vector<std::string>{
           "set 4,1,1,19,8 0",    "set 4,1,1,19,2 0",     "set 4,1,2,19,3 1",    "set 4,1,2,1,1 Drums",
           "set 4,1,1,1,1 ~",     "set 4,6,1,0,0 Lead",   "set 4,33,2,0,0 AFL 3", "set 4,1,3,9,1 1",
           "set 4,1,3,9,2 50",    "set 4,1,3,9,3 20",     "set 4,1,3,9,4 100",   "set 4,1,3,9,13 110",
           "set 4,1,2,10,1 3",    "set 4,1,2,8,1 -20",    "set 4,1,2,8,2 0",     "set 4,1,3,15,2 1",
           "set 4,1,3,15,3 1",    "set 4,1,3,16,2 1",     "set 4,1,3,16,3 0",    "set 4,12,2,15,2 1",
           "set 4,12,2,15,3 1",   "set 4,2,301,25,11 0",  "set 4,2,302,25,12 1", "set 4,2,301,25,20 1",
           "set 4,2,302,6,2 1",   "set 6,253,301,4,0 1",  "set 4,1,4,19,3 1"})
    Control(console, set);
  // Gains: the first change is published at once, the next ones inside the
  // hold-off wait for it to run out and the last of them is published.
  Control(console, "set 4,7,1,98,1 610");
  Control(console, "set 4,7,1,98,1 620");
  Control(console, "set 4,7,1,98,1 630");
  Control(console, "set 4,512,2,98,1 10");
  Tick(2);
  Control(console, "set 4,512,2,98,1 20");
  Tick(6);
  Control(console, "set 4,7,1,98,1 640");
  Tick(6);

  // ---- a cue salvo over the clean-feed buses, then another.
  Put(1000, "999,1,1");
  Tick(8);
  Put(1000, "999,3,1");
  Tick(8);
  Put(1000, "999,6,1");
  Tick(4);

  // ---- the echo slot.
  Put(4095, "hello world");
  Put(4095, "");

  // ---- the mode questions, with both links up.
  for (const char* q : {"inqgotxrx", "gorxonly", "gotxrx", "deviceidinuse", "alive", "gotxrx"}) Ask(q);

  // ---- diagnostics off: what is listed then.
  trace.Begin("diagnostics off");
  driver->SetDebugMode(0);
  Settle();
  Put(2001, "2");
  Control(console, "set 4,1,1,19,3 0");
  Tick(12);
  trace.Begin("diagnostics on");
  driver->SetDebugMode(1);
  Settle();

  // ---- the router goes, is refused, comes back.
  trace.Begin("router killed");
  router.Process().Kill();
  router.Process().Wait(5000);
  AwaitLinkDown(TARVIK_LINK_ROUTER);
  Tick(4);
  for (const char* q : {"inqgotxrx", "gorxonly", "gotxrx"}) Ask(q);
  Put(2001, "4");
  Tick(40);
  trace.Begin("router starts again");
  ASSERT_TRUE(router.Start(RouterArgs(routerPort)));
  Settle();
  {
    int connects = Connects(TARVIK_LINK_ROUTER);
    TickUntil("link 1 up again", [&] { return Connects(TARVIK_LINK_ROUTER) > connects; });
  }
  Tick(30);

  // ---- the console drops the connection and takes the next one.
  Control(console, "drop");
  AwaitLinkDown(TARVIK_LINK_EMBER);
  {
    int connects = Connects(TARVIK_LINK_EMBER);
    TickUntil("link 2 up again", [&] { return Connects(TARVIK_LINK_EMBER) > connects; });
  }
  TicksUntilPollDone();
  Tick(10);

  // ---- the decoder companion is killed: the link check starts it again
  // and the link is recycled.
  trace.Begin("decoder killed");
  {
    HWND decoder = Companion(true);
    ASSERT_NE(decoder, nullptr);
    DWORD pid = 0;
    GetWindowThreadProcessId(decoder, &pid);
    ASSERT_GT(pid, 0u);
    kill((pid_t)pid, SIGKILL);
    ASSERT_TRUE(dh::PumpUntil([&] { return !IsWindow(decoder); }, 5000));
  }
  Settle();
  {
    int connects = Connects(TARVIK_LINK_EMBER);
    TickUntil("link 2 up with the new decoder", [&] { return Connects(TARVIK_LINK_EMBER) > connects; });
  }
  TicksUntilPollDone();
  Tick(10);

  // ---- diagnostics off: each change of a link is still listed with its
  // cause; a link that stays down is listed once, not at every check.
  trace.Begin("link changes, diagnostics off");
  driver->SetDebugMode(0);
  Settle();
  Control(router, "drop");
  AwaitLinkDown(TARVIK_LINK_ROUTER);
  {
    int connects = Connects(TARVIK_LINK_ROUTER);
    TickUntil("link 1 up again, diagnostics off", [&] { return Connects(TARVIK_LINK_ROUTER) > connects; });
  }
  router.Process().Kill();
  router.Process().Wait(5000);
  AwaitLinkDown(TARVIK_LINK_ROUTER);
  Tick(40);
  ASSERT_TRUE(router.Start(RouterArgs(routerPort)));
  Settle();
  {
    int connects = Connects(TARVIK_LINK_ROUTER);
    TickUntil("link 1 back, diagnostics off", [&] { return Connects(TARVIK_LINK_ROUTER) > connects; });
  }
  Control(console, "drop");
  AwaitLinkDown(TARVIK_LINK_EMBER);
  {
    int connects = Connects(TARVIK_LINK_EMBER);
    TickUntil("link 2 up again, diagnostics off", [&] { return Connects(TARVIK_LINK_EMBER) > connects; });
  }
  // The start-up poll's end is seen by its keep-alive line, which only
  // diagnostics list.
  trace.Begin("diagnostics on again");
  driver->SetDebugMode(1);
  Settle();
  TicksUntilPollDone();
  Tick(10);

  // ---- compare.
  EXPECT_EQ(trace.SignOfLifeEffects(), std::vector<std::string>());
  EXPECT_EQ(view.offThreadCalls.load(), 0);
  std::string actual = trace.Text();
  std::string path = TVK_TRACE_FILE;
  if (getenv("TARVIK_TRACE_UPDATE")) {
    std::ofstream(path) << actual;
    printf("wrote %s\n", path.c_str());
    return;
  }
  std::string expected = tt::ReadFile(path);
  std::string actualPath = tt::TestDir() + "/driver.trace";
  std::ofstream(actualPath) << actual;
  if (actual == expected) return;
  // The first line that differs, with what came before it.
  std::istringstream a(actual), e(expected);
  std::string la, le;
  std::vector<std::string> before;
  int n = 0;
  while (true) {
    bool ga = (bool)std::getline(a, la), ge = (bool)std::getline(e, le);
    n++;
    if (!ga && !ge) break;
    if (!ga || !ge || la != le) {
      std::string context;
      for (const auto& b : before) context += "  " + b + "\n";
      ADD_FAILURE() << "the trace differs from " << path << " at line " << n << ":\n"
                    << context << "- " << (ge ? le : "(end)") << "\n+ " << (ga ? la : "(end)")
                    << "\nThe whole trace of this run: " << actualPath
                    << "\n(TARVIK_TRACE_UPDATE=1 writes it as the stored trace, for a change made on purpose.)";
      break;
    }
    before.push_back(la);
    if (before.size() > 8) before.erase(before.begin());
  }
}

}  // namespace
