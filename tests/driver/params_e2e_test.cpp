// The console parameter side end to end: the infodriver, the console
// simulator and both codec companions as processes, the driver on this
// thread as the program runs it. A value changed on the console reaches its
// state slot and grid cell; a command slot written at the infodriver reaches
// the console as its request texts, and the console's answer comes back into
// the state slot; a fader burst is rate limited and its last value arrives.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TarvikDriver.h"
#include "driverharness.h"

namespace {

constexpr int kDevice = 5;
using Texts = std::vector<std::string>;
using Colour = dh::RecordingView::Colour;

// The driver as the program runs it, counting what the tests need to know
// from inside: ticks of the 50 ms timer (the Ember poll step runs on every
// tick with EmberRegDelay at 50 ms) and the reports taken, by path.
struct CountingDriver : TarvikDriver {
  explicit CountingDriver(TarvikView* view) : TarvikDriver(view) {}
  int ticks = 0;
  std::map<std::string, int> reports;
  void TimerPollEmber() override {
    ticks++;
    TarvikDriver::TimerPollEmber();
  }
  void IngestReport(int length, const unsigned char* text) override {
    std::string t(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), 64));
    size_t comma = t.rfind(',');
    if (t.size() > 1 && comma != std::string::npos) reports[t.substr(1, comma - 1)]++;
    TarvikDriver::IngestReport(length, text);
  }
};

// A console of 12 inputs, 8 outputs and patch outputs, 4 strips, buses and
// user parameters; inputs 4 and 9 on clean-feed bus 3, input 7 on bus 2.
class ParamsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(info.Start());
    ASSERT_TRUE(console.Start({"embersim", "-v", "--inputs", "12", "--strips", "4", "--buses", "4", "--outputs", "8",
                               "--patch-outputs", "8", "--user-params", "4"},
                              true));
    dh::PointLinks(kDevice, 0, console.Port());
    const std::pair<const char*, const char*> keys[] = {
        {"Max_Linputs", "12"}, {"Max_Loutputs", "8"},     {"Max_Poutputs", "8"},   {"Max_Channels", "4"},
        {"Max_CF_Bus", "4"},   {"Max_UsrParameter", "4"}, {"EmberRegDelay", "50"}, {"RevertiveDelay", "100"},
    };
    for (const auto& k : keys) dh::WriteDeviceKey(kDevice, "Tarvik", k.first, k.second);
    dh::WriteDeviceKey(kDevice, "CF_Bus_Mapping", "LogicalInp004", "3");
    dh::WriteDeviceKey(kDevice, "CF_Bus_Mapping", "LogicalInp009", "3");
    dh::WriteDeviceKey(kDevice, "CF_Bus_Mapping", "LogicalInp007", "2");
    ASSERT_TRUE(run.Start());
    d = static_cast<CountingDriver*>(run.driver.get());
    // The start-up poll has asked for everything once.
    ASSERT_TRUE(dh::PumpUntil([&] { return d->ConsoleLink().Polled(); }, 90000)) << "pass " << d->ConsoleLink().Pass();
  }

  // One control line to the console; its answer.
  std::string Console(const std::string& line) {
    return dh::PumpWhile<std::string>([&] { return console.Control(line); });
  }
  std::string ConsoleValue(const std::string& path) {
    std::string answer = Console("get " + path);
    std::string prefix = "ok " + path + " ";
    return answer.rfind(prefix, 0) == 0 ? answer.substr(prefix.size()) : "";
  }
  // Waits (handling this thread's messages) until the slot holds text.
  bool SlotBecomes(int slot, const std::string& text, int ms = 30000) {
    return dh::PumpUntil([&] { return info.Get(kDevice, slot) == text; }, ms);
  }
  // The values the console was set to from outside, in order, from its
  // trace ("set 4,1,5,16,2 = 1"), from line `from` of the trace on.
  Texts ConsoleSets(size_t from = 0) {
    Texts sets;
    std::string all = tt::ReadFile(console.OutputPath());
    size_t pos = 0, line = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) break;  // a line still being written
      if (line++ >= from) {
        std::string l = all.substr(pos, end - pos);
        size_t at = l.find(": set ");
        if (at != std::string::npos) sets.push_back(l.substr(at + 2));
      }
      pos = end + 1;
    }
    return sets;
  }
  size_t TraceLines() {
    std::string all = tt::ReadFile(console.OutputPath());
    size_t n = 0;
    for (char c : all) n += c == '\n';
    return n;
  }

  dh::Infodriver info;
  dh::Simulator console;
  dh::DriverRun run{kDevice, [](TarvikView* view) { return new CountingDriver(view); }};
  CountingDriver* d = nullptr;
};

TEST_F(ParamsEndToEnd, EachConsoleValueReachesItsStateSlotAndGridCell) {
  const Colour yellow{255, 255, 0, 128}, red{255, 0, 0, 255}, white{255, 255, 255, 255}, orange{255, 128, 0, 255};
  struct Cell {
    int grid, row, col;
    const char* text;
  };
  struct Tint {
    int grid, row, col;
    Colour colour;
  };
  struct Case {
    const char* what;
    Texts changes;  // console control lines
    int slot;
    const char* text;
    std::vector<Cell> cells;
    std::vector<Tint> tints;
  };
  const Case cases[] = {
      {"channel switches",
       {"set 4,1,3,19,8 1", "set 4,1,3,19,2 0", "set 4,1,3,19,3 1"},
       3, "1,0,1", {{1, 2, 0, "1,0,1"}}, {}},
      {"user functions, yellow for 1 and 2, red for 3 and 4",
       {"set 4,1,5,15,2 1", "set 4,1,5,15,3 0", "set 4,1,5,16,2 1", "set 4,1,5,16,3 0"},
       305, "1,0,1,0", {{2, 4, 0, "1"}, {2, 4, 2, "1"}},
       {{2, 4, 0, yellow}, {2, 4, 1, white}, {2, 4, 2, red}, {2, 4, 3, white}}},
      {"user parameters",
       {"set 4,12,2,15,2 1", "set 4,12,2,15,3 0"},
       602, "1,0", {{2, 1, 5, "1"}, {2, 1, 6, "0"}}, {{2, 1, 5, red}, {2, 1, 6, white}}},
      {"strip label, kept with its tildes",
       {"set 4,6,2,0,0 Main~Vocal"}, 902, "Main~Vocal", {{5, 1, 0, "Main~Vocal"}}, {}},
      {"input label, its tildes turned back into spaces",
       {"set 4,1,6,1,1 Desk~Two"}, 1306, "Desk Two", {{4, 5, 0, "Desk Two"}}, {}},
      {"cue selection",
       {"set 4,33,1,0,0 Studio~A"}, 1261, "Studio~A", {{5, 0, 1, "Studio~A"}}, {}},
      {"bus state, mirrored to every channel on the bus",
       {"set 4,2,303,25,11 1"}, 1009, "1,0,0,0,0,0", {{6, 2, 1, "1"}, {4, 3, 3, "1"}, {4, 8, 3, "1"}, {4, 8, 5, "0"}},
       {}},
      {"output gain", {"set 4,7,5,98,1 912"}, 2305, "912,1.2", {{3, 4, 0, "912"}, {3, 4, 1, "1.2"}}, {}},
      {"patch output gain", {"set 4,512,6,98,1 1020"}, 2606, "1020,12.0", {{3, 5, 6, "1020"}, {3, 5, 7, "12.0"}}, {}},
      {"equaliser, labels and the orange on colour",
       {"set 4,1,3,9,1 1", "set 4,1,3,9,2 40", "set 4,1,3,9,3 12", "set 4,1,3,9,4 68", "set 4,1,3,9,5 36",
        "set 4,1,3,9,6 0", "set 4,1,3,9,7 47", "set 4,1,3,9,8 20", "set 4,1,3,9,9 29", "set 4,1,3,9,10 120",
        "set 4,1,3,9,11 0", "set 4,1,3,9,12 29", "set 4,1,3,9,13 98"},
       3003, "1,40,2.0,12,1.0,68,1.00,36,0.0,0,0.27,47,292,20,-8.0,29,8.7,120,20.0,0,-18.0,29,8.7,98,5.62",
       {{1, 2, 1, "1"}, {1, 2, 7, "1.00"}, {1, 2, 25, "5.62"}}, {{1, 2, 1, orange}}},
      {"dynamics", {"set 4,1,7,10,1 25"}, 3307, "25", {{7, 6, 0, "25"}}, {}},
      {"pan", {"set 4,1,7,8,2 1", "set 4,1,7,8,1 -30"}, 3607, "1,-30", {{4, 6, 1, "1"}, {4, 6, 2, "-30"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& line : c.changes) ASSERT_EQ(Console(line).rfind("ok", 0), 0u) << line;
    EXPECT_TRUE(SlotBecomes(c.slot, c.text)) << "slot " << c.slot << " holds " << info.Get(kDevice, c.slot);
    for (const Cell& cell : c.cells)
      EXPECT_EQ(run.view.Cell(cell.grid, cell.row, cell.col), cell.text)
          << "grid " << cell.grid << " (" << cell.row << ", " << cell.col << ")";
    for (const Tint& t : c.tints) {
      auto it = run.view.colours.find({t.grid, t.row, t.col});
      ASSERT_NE(it, run.view.colours.end()) << "grid " << t.grid << " (" << t.row << ", " << t.col << ")";
      EXPECT_EQ(it->second, t.colour) << "grid " << t.grid << " (" << t.row << ", " << t.col << ")";
    }
  }
  // Input 4 shares bus 3 with input 9; input 7 (bus 2) is untouched.
  EXPECT_EQ(info.Get(kDevice, 1004), "1,0,0,0,0,0");
  EXPECT_EQ(info.Get(kDevice, 1007), "0,0,1,0,0,0");
}

TEST_F(ParamsEndToEnd, EachCommandSlotReachesTheConsoleAsItsRequestTexts) {
  struct Case {
    int slot;
    const char* text;    // as the control system writes it
    Texts sets;          // what the console was set to, in order
    int stateSlot;       // 0: none to check
    const char* state;
  };
  const Case cases[] = {
      {300, "5,3,1", {"set 4,1,5,16,2 = 1"}, 305, "0,0,1,0"},
      {300, "12,3,1", {}, 0, ""},  // input 12 of 12: refused
      {600, "2,2,1", {"set 4,12,2,15,3 = 1"}, 602, "0,1"},
      {900, "2,Main Vocal", {"set 4,6,2,0,0 = Main Vocal"}, 902, "Main~Vocal"},
      {900, "4,Last", {}, 0, ""},  // strip 4 of 4: refused
      {999, "3,1,1", {"set 4,2,303,25,11 = 1", "set 4,2,303,25,12 = 0"}, 1009, "1,0,0,0,0,0"},
      {999, "3,2,1", {"set 4,2,303,25,12 = 1", "set 4,2,303,25,11 = 0"}, 1004, "0,1,0,0,0,0"},
      {999, "3,3,1", {"set 4,2,303,25,11 = 0", "set 4,2,303,25,12 = 0"}, 1004, "0,0,1,0,0,0"},
      {999, "3,4,1", {"set 4,2,303,6,2 = 1"}, 1009, "0,0,1,1,0,0"},
      {999, "3,5,1", {"set 6,253,303,4,0 = 1"}, 1009, "0,0,1,1,1,0"},
      {999, "48,1,1", {}, 0, ""},
      {1000, "7,6,1", {"set 4,2,302,25,20 = 1"}, 1007, "0,0,1,0,0,1"},
      {1000, "9,1,0", {"set 4,2,303,25,11 = 0"}, 0, ""},
      {1000, "5,1,1", {}, 0, ""},  // input 5 is on no bus
      {1261, "Studio A", {"set 4,33,1,0,0 = Studio A"}, 1261, "Studio~A"},
      {1262, "AFL", {"set 4,33,2,0,0 = AFL"}, 1262, "AFL"},
      {1300, "6,Desk Two", {"set 4,1,6,1,1 = Desk Two"}, 1306, "Desk Two"},
      {2300, "3,2000", {"set 4,7,3,98,1 = 1020"}, 2303, "1020,12.0"},
      {2300, "3,-5", {"set 4,7,3,98,1 = 0"}, 2303, "0,-90.0"},
      {2300, "9,900", {}, 0, ""},  // output 9 of 8
      {2600, "8,500", {"set 4,512,8,98,1 = 500"}, 2608, "500,-40.0"},
      {3000, "3,4,68", {"set 4,1,3,9,4 = 68"}, 0, ""},
      {3300, "7,1,25", {"set 4,1,7,10,1 = 25"}, 3307, "25"},
      {3300, "7,2,26", {}, 0, ""},
      {3600, "7,1,0", {"set 4,1,7,8,2 = 0"}, 0, ""},
      {3600, "7,2,-30", {"set 4,1,7,8,1 = -30"}, 3607, "0,-30"},
      {4001, "4,1,2,10,1,77", {}, 0, ""},  // outside diagnostics mode
  };
  int marker = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + " " + c.text);
    size_t from = TraceLines();
    ASSERT_EQ(info.Put(kDevice, c.slot, c.text), 200);
    // A request that follows this one shows when this one has been
    // handled: the path from slot to console keeps the order.
    std::string mark = "set 4,1,1,10,1 = " + std::to_string(++marker);
    ASSERT_EQ(info.Put(kDevice, 3300, "1,1," + std::to_string(marker)), 200);
    Texts sets;
    ASSERT_TRUE(dh::PumpUntil(
        [&] {
          sets = ConsoleSets(from);
          return !sets.empty() && sets.back() == mark;
        },
        30000))
        << "the following request never reached the console";
    sets.pop_back();
    EXPECT_EQ(sets, c.sets);
    if (c.stateSlot) {
      EXPECT_TRUE(SlotBecomes(c.stateSlot, c.state))
          << "slot " << c.stateSlot << " holds " << info.Get(kDevice, c.stateSlot);
    }
  }
  EXPECT_EQ(run.view.Cell(1, 2, 7), "1.00");  // the equaliser request's answer
}

TEST_F(ParamsEndToEnd, Channel999StartsACueSalvoOverEveryBus) {
  size_t from = TraceLines();
  ASSERT_EQ(info.Put(kDevice, 1000, "999,2,1"), 200);
  Texts expected;
  for (int bus = 301; bus <= 304; bus++) {
    expected.push_back("set 4,2," + std::to_string(bus) + ",25,11 = 0");
    expected.push_back("set 4,2," + std::to_string(bus) + ",25,12 = 1");
  }
  EXPECT_TRUE(dh::PumpUntil([&] { return ConsoleSets(from).size() >= expected.size(); }, 30000));
  EXPECT_EQ(ConsoleSets(from), expected);
  EXPECT_TRUE(SlotBecomes(1004, "0,1,0,0,0,0"));
  EXPECT_TRUE(SlotBecomes(1007, "0,1,0,0,0,0"));
}

TEST_F(ParamsEndToEnd, AFaderBurstIsPublishedAtMostTwicePerHoldOffAndTheLastValueArrives) {
  // Four faders at 250 reports a second each: 1000 reports a second for 10 s.
  const char* const paths[] = {"4,7,5,98,1", "4,7,6,98,1", "4,512,5,98,1", "4,512,6,98,1"};
  const int slots[] = {2305, 2306, 2605, 2606};
  dh::EventReader events(info.Port(), kDevice);
  std::map<std::string, int> reportsBefore = d->reports;
  int ticksBefore = d->ticks;
  for (const char* p : paths) ASSERT_EQ(Console(std::string("burst ") + p + " 2500 250"), "ok");

  // The burst ends, and every fader's last value reaches its slot.
  ASSERT_TRUE(dh::PumpUntil([&] { return Console("status").find("motions=0") != std::string::npos; }, 120000));
  for (int i = 0; i < 4; i++) {
    char text[32];
    TarvikDriver::FormatGain(std::stoi(ConsoleValue(paths[i])), text, sizeof text);
    EXPECT_TRUE(SlotBecomes(slots[i], text)) << slots[i] << " holds " << info.Get(kDevice, slots[i]);
    EXPECT_TRUE(dh::PumpUntil([&] { return events.Last(slots[i]) == text; }, 10000));
  }
  int ticks = d->ticks - ticksBefore;
  ASSERT_GT(ticks, 0);

  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(paths[i]);
    // Nothing was lost on the way: the driver took every report.
    EXPECT_EQ(d->reports[paths[i]] - reportsBefore[paths[i]], 2500);
    // One publication at once and one when the hold-off runs out, at most,
    // per hold-off of the driver's own ticks.
    int published = (int)events.TextsOf(slots[i]).size();
    int holdOffs = (ticks + d->Settings().iRevertiveDelay - 1) / d->Settings().iRevertiveDelay;
    EXPECT_LE(published, 2 * holdOffs + 2) << ticks << " ticks";
    EXPECT_GE(published, 2);
  }
}

}  // namespace
