// The driver's parts that are pure functions or plain tables, tested without
// any process: the active/standby policy and the titles, the console's
// parameter table, the cue salvo, and the slot table's memory of what was
// published.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TarvikParamTable.h"
#include "TarvikPolicy.h"
#include "TarvikSalvo.h"
#include "TarvikSettings.h"
#include "TarvikSlotTable.h"
#include "libinfolink.h"

namespace {

using tarvik::DecideModeAnswer;
using tarvik::ModeAnswer;

// Each row gives a request code, the policy number and whether both links are up, then the answer,
// mode and log line that DecideModeAnswer must give. As the rows require, an RxOnly request under
// policy 0 always goes RxOnly with answer 1, policy 1 refuses it only while both links are up, and
// policies 2 and -1 answer 0 with the mode kept.
TEST(Policy, AnswersFollowThePolicyAndWhetherBothLinksAreUp) {
  // Short names for the three request codes, so that each row fits on one line.
  const int kRxOnly = CINFOLINK_REQDEVGORXONLY, kTxRx = CINFOLINK_REQDEVGOTXRX, kInquiry = CINFOLINK_INQGOTXRX;
  struct Row {
    int code, policy;
    bool both;
    int answer, mode;  // mode 0: kept (no title refresh)
    const char* line;  // null: none
  } const rows[] = {
      {kRxOnly, 1, true, 0, 2, "CINFOLINK_REQDEVGORXONLY  return 0"},
      {kRxOnly, 1, false, 1, 1, nullptr},
      {kRxOnly, 0, true, 1, 1, "CINFOLINK_REQDEVGORXONLY  go RxOnly return 1"},
      {kRxOnly, 0, false, 1, 1, "CINFOLINK_REQDEVGORXONLY  go RxOnly return 1"},
      {kRxOnly, 2, true, 0, 0, nullptr},
      {kRxOnly, -1, false, 0, 0, nullptr},
      {kTxRx, 1, true, 1, 2, nullptr},
      {kTxRx, 0, true, 1, 2, nullptr},
      {kTxRx, 1, false, 0, 1, nullptr},
      {kTxRx, 0, false, 1, 2, nullptr},
      {kTxRx, 2, false, 1, 2, nullptr},
      {kInquiry, 1, true, 1, 0, "CINFOLINK_INQGOTXRX result=1"},
      {kInquiry, 1, false, 0, 0, "CINFOLINK_INQGOTXRX result=0"},
      {kInquiry, 0, false, 1, 0, "CINFOLINK_INQGOTXRX result=1"},
      {kInquiry, 2, false, 1, 0, "CINFOLINK_INQGOTXRX result=1"},
      {CINFOLINK_SLOTREQUEST, 1, true, 0, 0, nullptr},
  };
  // A row that fails names its inputs through the trace, and the loop goes on with the rest.
  for (const Row& r : rows) {
    SCOPED_TRACE("code " + std::to_string(r.code) + " policy " + std::to_string(r.policy) + (r.both ? " up" : " down"));
    // The answer always echoes the request code, even for CINFOLINK_SLOTREQUEST, which the policy
    // does not act on.
    ModeAnswer a = DecideModeAnswer(r.code, r.policy, r.both);
    EXPECT_EQ(a.iCode, r.code);
    EXPECT_EQ(a.iAnswer, r.answer);
    EXPECT_EQ(a.iMode, r.mode);
    char buf[64];
    // ModeAnswerLine either writes its line into buf or returns null when the answer has no line
    // to log.
    const char* line = tarvik::ModeAnswerLine(a, buf, sizeof buf);
    // Null on either side becomes "(none)", so a missing and an unexpected line both show up as
    // readable strings.
    EXPECT_EQ(line ? std::string(line) : "(none)", r.line ? std::string(r.line) : "(none)");
  }
}

// WS and DEV are zero-padded to three digits, router and ember each read "OK" or "FAIL", and mode
// 2 reads TxRx and 1 reads RxOnly. Any other mode, such as 0 or 9, reads "-- --".
TEST(Policy, TitlesShowTheLinksAndTheMode) {
  struct Row {
    int ws, dev;
    bool router, ember;
    int mode;
    const char* title;
  } const rows[] = {
      {1, 12, true, false, 2, "Tarvik : V1.0.39.2 : WS 001 : DEV 012 : Probel OK Ember FAIL: TxRx"},
      {0, 7, false, true, 1, "Tarvik : V1.0.39.2 : WS 000 : DEV 007 : Probel FAIL Ember OK: RxOnly"},
      {123, 999, true, true, 0, "Tarvik : V1.0.39.2 : WS 123 : DEV 999 : Probel OK Ember OK: -- --"},
      {5, 1, false, false, 9, "Tarvik : V1.0.39.2 : WS 005 : DEV 001 : Probel FAIL Ember FAIL: -- --"},
  };
  for (const Row& r : rows) {
    char t[256];
    tarvik::ModeTitle(t, sizeof t, r.ws, r.dev, r.router, r.ember, r.mode);
    EXPECT_STREQ(t, r.title);
  }
  char t[256];
  // The start-up title carries the name and an ID in place of DEV, and "--/--" because no link
  // state is known yet.
  tarvik::StartUpTitle(t, sizeof t, "STUDIO", 2, 33);
  EXPECT_STREQ(t, "Tarvik : V1.0.39.2 : STUDIO : WS 002 : ID 033  --/--");
}

// ---- the parameter table ----

using tarvik::FindCommandRow;
using tarvik::FindReportRow;
using tarvik::ParamKind;
using tarvik::ParamRow;

// Small sizes put each range edge close by: for example, 3 channels makes strip label 4 fall
// outside while 3 is still inside.
TarvikSettings SmallConsole() {
  TarvikSettings s;
  s.iMaxLinputs = 8;
  s.iMaxLoutputs = 4;
  s.iMaxPoutputs = 6;
  s.iMaxChannels = 3;
  s.iMaxCleanFeedBus = 2;
  s.iMaxUserParameter = 5;
  return s;
}

// Every parameter the console reports, by its path, is the row of its kind
// and member, and its state slot is where the slot map says.
TEST(ParamTable, EachReportPathIsItsParameterWithItsStateSlot) {
  TarvikSettings s = SmallConsole();
  struct Row {
    std::vector<int> path;
    ParamKind kind;
    int member;  // -2: any
    int stateSlot;
  } const rows[] = {
      {{4, 1, 12, 19, 8}, ParamKind::ChannelSwitch, 0, 12},
      {{4, 1, 12, 19, 2}, ParamKind::ChannelSwitch, 1, 12},
      {{4, 1, 255, 19, 3}, ParamKind::ChannelSwitch, 2, 255},
      {{4, 1, 12, 19, 5}, ParamKind::ChannelSwitch, -1, 12},  // another switch: shows the group
      {{4, 1, 3, 15, 2}, ParamKind::UserFunction, 0, 303},
      {{4, 1, 3, 15, 3}, ParamKind::UserFunction, 1, 303},
      {{4, 1, 3, 16, 2}, ParamKind::UserFunction, 2, 303},
      {{4, 1, 3, 16, 3}, ParamKind::UserFunction, 3, 303},
      {{4, 1, 3, 16, 9}, ParamKind::UserFunction, -1, 303},
      {{4, 12, 5, 15, 2}, ParamKind::UserParameter, 0, 605},
      {{4, 12, 5, 15, 3}, ParamKind::UserParameter, 1, 605},
      {{4, 6, 3, 0, 0}, ParamKind::StripLabel, -2, 903},
      {{4, 33, 2, 0, 0}, ParamKind::CueSelection, -2, 1262},
      {{4, 1, 7, 1, 1}, ParamKind::InputLabel, -2, 1307},
      {{4, 1, 7, 1, 4}, ParamKind::InputLabel, -2, 1307},  // any member of the label's node
      {{4, 7, 5, 98, 1}, ParamKind::Gain, -2, 2305},
      {{4, 512, 255, 98, 1}, ParamKind::Gain, -2, 2855},
      {{4, 1, 2, 9, 1}, ParamKind::Equaliser, -2, 3002},
      {{4, 1, 2, 9, 13}, ParamKind::Equaliser, -2, 3002},
      {{4, 1, 9, 10, 1}, ParamKind::Dynamics, -2, 3309},
      {{4, 1, 9, 8, 1}, ParamKind::Pan, 1, 3609},
      {{4, 1, 9, 8, 2}, ParamKind::Pan, 0, 3609},
      {{4, 2, 301, 25, 11}, ParamKind::BusState, tarvik::kCue1, 1001},
      {{4, 2, 348, 25, 12}, ParamKind::BusState, tarvik::kCue2, 1048},
      {{4, 2, 302, 6, 2}, ParamKind::BusState, tarvik::kSilence, 1002},
      {{6, 253, 302, 4, 0}, ParamKind::BusState, tarvik::kTalkback, 1002},
      {{4, 2, 302, 25, 20}, ParamKind::BusState, tarvik::kCueLock, 1002},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.path[0]) + "," + std::to_string(r.path[1]) + "," + std::to_string(r.path[2]) +
                 "," + std::to_string(r.path[3]) + "," + std::to_string(r.path[4]));
    // FindReportRow reads the five numbers of the path and returns null for a path that names no
    // parameter.
    const ParamRow* row = FindReportRow(r.path.data(), s);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ((int)row->kind, (int)r.kind);
    // A member of -2 skips the member check, for kinds whose member is not fixed.
    if (r.member != -2) {
      EXPECT_EQ(row->member, r.member);
    }
    // The state slot is the row's base plus the path's index (path[2]) less the row's pathOffset.
    // For example, {4,1,3,15,2} expects 303, so that row's base minus offset is 300, while
    // {4,7,5,98,1} expects 2305, a difference of 2300.
    EXPECT_EQ(row->stateSlot + r.path[2] - row->pathOffset, r.stateSlot);
  }
}

// Each path sits one step past a range: index 0 or 256, EQ member 0 or 14, strip label 4 with 3
// channels, bus 300 or 349, cue selection 3 with 2 clean feeds, a nonzero member where only 0
// counts, and a first number of 5.
TEST(ParamTable, PathsOutsideTheConsoleAreNoParameter) {
  TarvikSettings s = SmallConsole();
  const std::vector<std::vector<int>> paths = {
      {4, 1, 0, 19, 3},    {4, 1, 256, 19, 3}, {4, 1, 3, 9, 0},    {4, 1, 3, 9, 14},  {4, 1, 3, 10, 2},
      {4, 1, 3, 8, 3},     {4, 1, 3, 20, 1},   {4, 6, 4, 0, 0},    {4, 6, 0, 0, 0},   {4, 6, 2, 0, 1},
      {4, 33, 3, 0, 0},    {4, 7, 5, 98, 2},   {4, 7, 256, 98, 1}, {4, 2, 300, 25, 11}, {4, 2, 349, 25, 11},
      {4, 2, 301, 25, 13}, {6, 253, 301, 4, 1}, {4, 12, 0, 15, 2}, {4, 3, 1, 1, 1},   {5, 1, 1, 19, 3},
  };
  for (const auto& p : paths) {
    const ParamRow* row = FindReportRow(p.data(), s);
    // On a failure the message names the parameter that was matched by mistake.
    EXPECT_EQ(row, nullptr) << p[0] << "," << p[1] << "," << p[2] << "," << p[3] << "," << p[4] << " is "
                            << (row ? row->name : "");
  }
}

// The request text of each command slot's parameter, from its row.
TEST(ParamTable, CommandRowsMakeTheRequestTexts) {
  // Each row gives a command slot and selector, the index number, the member and the value, then
  // the exact text RequestText must build.
  struct Row {
    int slot, selector;
    long long number;
    int member, value;
    const char* text;
  } const rows[] = {
      {300, 1, 12, 0, 1, "4,1,12,15,2,1"},   {300, 2, 12, 0, 0, "4,1,12,15,3,0"},
      {300, 3, 12, 0, 1, "4,1,12,16,2,1"},   {300, 4, 12, 0, 1, "4,1,12,16,3,1"},
      {600, 1, 5, 0, 1, "4,12,5,15,2,1"},    {600, 2, 5, 0, 1, "4,12,5,15,3,1"},
      {999, 1, 3, 0, 1, "4,2,303,25,11,1"},  {999, 2, 3, 0, 0, "4,2,303,25,12,0"},
      {999, 4, 47, 0, 1, "4,2,347,6,2,1"},   {999, 5, 1, 0, 1, "6,253,301,4,0,1"},
      {1000, 6, 2, 0, 1, "4,2,302,25,20,1"}, {2300, 0, 3, 0, 1020, "4,7,3,98,1,1020"},
      {2600, 0, 3, 0, 0, "4,512,3,98,1,0"},  {3000, 0, 4, 13, -7, "4,1,4,9,13,-7"},
      {3300, 1, 4, 0, 5, "4,1,4,10,1,5"},    {3600, 1, 4, 0, 1, "4,1,4,8,2,1"},
      {3600, 2, 4, 0, 60, "4,1,4,8,1,60"},   {1000, 6, 2147483647LL, 0, 1, "4,2,2147483947,25,20,1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.slot) + " " + std::to_string(r.selector));
    // FindCommandRow looks up a parameter by command slot and selector, and returns null for a
    // pair that names nothing.
    const ParamRow* row = FindCommandRow(r.slot, r.selector);
    ASSERT_NE(row, nullptr);
    char text[128];
    // The row's path is written with the number in third place, shifted as the row requires,
    // followed by member and value. For example, slot 999 selector 4 with 47 gives bus 347. The
    // last row shows that 2147483647 plus 300 is written as 2147483947, so the sum does not wrap.
    EXPECT_STREQ(tarvik::RequestText(text, sizeof text, *row, r.number, r.member, r.value), r.text);
  }
  // Selectors that name nothing.
  for (auto sel : {std::make_pair(300, 5), std::make_pair(600, 3), std::make_pair(3300, 2), std::make_pair(999, 3),
                   std::make_pair(999, 6), std::make_pair(3600, 3)})
    EXPECT_EQ(FindCommandRow(sel.first, sel.second), nullptr) << sel.first << " " << sel.second;
  char text[128];
  // A text value is written exactly as given, and a "~" passes through unchanged.
  EXPECT_STREQ(tarvik::RequestText(text, sizeof text, tarvik::Row(ParamKind::StripLabel, 0), 2, 0, "Main~Vocal"),
               "4,6,2,0,0,Main~Vocal");
  EXPECT_STREQ(tarvik::RequestText(text, sizeof text, tarvik::Row(ParamKind::CueSelection, 0), 1, 0, "???"),
               "4,33,1,0,0,???");
}

TEST(ParamTable, PollPassesEndAtTheirSizes) {
  TarvikSettings s = SmallConsole();
  s.iMaxChannels = 60;  // beyond the 48 strips a console has: the pass still ends there
  // The end of each of passes 0 to 11. Pass 5 ends at 6 and pass 6 at 5, the output and
  // user-parameter counts of SmallConsole, and passes 0 and 11 ask for nothing.
  const int ends[] = {0, 8, 8, 8, 8, 6, 5, 8, 60, 2, 2, 0};
  for (int pass = 0; pass <= 11; pass++) EXPECT_EQ(tarvik::PollPassEnd(pass, s), ends[pass]) << "pass " << pass;
  // In pass 5 each gain is asked for only up to its own size.
  const ParamRow& out = *FindCommandRow(2300, 0);
  // The output gain row (2300) and the patch gain row (2600) share pass 5 but have different
  // sizes.
  const ParamRow& patch = *FindCommandRow(2600, 0);
  EXPECT_TRUE(tarvik::PollAsks(out, 4, s));
  // An output gain is asked for only up to iMaxLoutputs, so 4 is asked and 5 is not, while a patch
  // gain goes up to iMaxPoutputs, 6.
  EXPECT_FALSE(tarvik::PollAsks(out, 5, s));
  EXPECT_TRUE(tarvik::PollAsks(patch, 6, s));
}

// The window's column labels, as the window has always shown them.
TEST(ParamTable, GridLabelsAreTheWindowsColumns) {
  // The expected labels of grids 1 to 8 in column order, where an empty string is a column with no
  // label.
  const std::vector<std::vector<std::string>> grids = {
      {"OMA", "EQ", "LF G", "dB", "LF Q", "Q", "LF F", "Hz", "LMF G", "dB", "LMF Q", "Q", "LMF F", "Hz", "HMF G",
       "dB", "HMF Q", "Q", "HMF F", "Hz", "HF G", "dB", "HF Q", "Q", "HF F", "Hz"},
      {"Button Func1", "LED Func1", "Button Func2", "LED Func2", "", "User Button", "User LED"},
      {"O/P Gain", "O/P Gain dB", "Probel Dest", "Probel Sce", "TOLVAN Sce", "", "Patch Gain", "Patch Gain dB"},
      {"Logc In Temp Label", "PAN on/off", "Pan Value", "CUE1", "CUE2", "CFeed", "Silence", "TB inh", "BUS MAP",
       "Cue Lock"},
      {"STRIP Source", "CUE1 Sce", "CUE2 Sce", "", "", "", "", ""},
      {"N-X Bus", "CUE1", "CUE2", "CF", "Silence", "TB", "CUE Lock", "-"},
      {"DYN on/off", "Limiter N/A", "Threshold N/A", "Release N/A", "Attack N/A"},
      {"Grid 8"},
  };
  for (int g = 1; g <= 8; g++) {
    size_t count = 0;
    // GridLabels returns the grid's array and puts its length in count.
    const tarvik::ColumnLabel* labels = tarvik::GridLabels(g, &count);
    std::vector<std::string> got;
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(labels[i].column, (int)i) << "grid " << g;  // from column 0, none left out
      got.push_back(labels[i].label);
    }
    // The whole sequence is compared, so any extra, missing or reordered label fails.
    EXPECT_EQ(got, grids[g - 1]) << "grid " << g;
  }
}

// ---- the cue salvo ----

struct RecordingEncoder : TarvikEncoder {
  // Every request text the salvo sends, in the order it was sent.
  std::vector<std::string> texts;
  void SendRequest(const char* text) override { texts.push_back(text); }
  // Both window numbers are reported as 0.
  void Windows(int* own, int* encoder) const override { *own = *encoder = 0; }
};

TEST(Salvo, StepsOneBusAtATimeInItsModeAndEndsAfterTheLast) {
  TarvikSettings s;
  // Three clean-feed buses give the salvo three steps, two texts each.
  s.iMaxCleanFeedBus = 3;
  struct Case {
    int mode;
    std::vector<std::string> firstBus;  // empty: the mode makes no salvo
  } const cases[] = {
      {1, {"4,2,301,25,11,1", "4,2,301,25,12,0"}},
      {2, {"4,2,301,25,11,0", "4,2,301,25,12,1"}},
      {3, {"4,2,301,25,11,0", "4,2,301,25,12,0"}},
      {4, {}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    RecordingEncoder encoder;
    // A new encoder and salvo for each case, so no texts carry over between modes.
    TarvikSalvo salvo(s, encoder);
    // Before Start the salvo may not step.
    EXPECT_FALSE(salvo.MayStep());
    salvo.Start(c.mode);
    // Only modes 1 to 3 make a salvo, so modes 4 and 0 may not step even after Start.
    EXPECT_EQ(salvo.MayStep(), !c.firstBus.empty());
    // Six ticks is more than three buses need, so this also checks that the salvo stops after the
    // last one.
    for (int tick = 0; tick < 6; tick++) salvo.Tick();
    if (c.firstBus.empty()) {
      EXPECT_TRUE(encoder.texts.empty());
      continue;
    }
    ASSERT_EQ(encoder.texts.size(), 6u);  // three buses, two texts each, then nothing
    EXPECT_EQ(std::vector<std::string>(encoder.texts.begin(), encoder.texts.begin() + 2), c.firstBus);
    // Text 4 is the third bus's first text, and bus 3 is written as 303.
    EXPECT_EQ(encoder.texts[4].substr(0, 9), "4,2,303,2");
    EXPECT_FALSE(salvo.MayStep());
    // After the last bus NextBus reads 0, and a new Start sets it back to 1.
    EXPECT_EQ(salvo.NextBus(), 0);
    EXPECT_EQ(salvo.Mode(), c.mode);  // the mode stays
    // Started again, from the first bus.
    salvo.Start(c.mode);
    EXPECT_EQ(salvo.NextBus(), 1);
  }
}

// Publications, as the driver's publisher passes them on: each is
// remembered by the table, as TarvikDriver::PublishSlot does.
struct Remembering : TarvikPublisher {
  // Set after the table is built, because the table needs this publisher at construction.
  TarvikSlotTable* table = nullptr;
  std::vector<std::pair<int, std::string>> published;
  // Remembers the text in the table first and then records it, reporting success with 1.
  int Publish(int slot, const char* text) override {
    table->Remember(slot, text);
    published.emplace_back(slot, text);
    return 1;
  }
};

TEST(SlotTable, ANewHostGetsWhatWasLastPublishedInSlotOrderAndNothingThatWaits) {
  Remembering out;
  TarvikSlotTable table(out);
  out.table = &table;
  // With a hold-off, a held slot's first write is published at once and a later write waits until
  // the hold-off ends.
  table.SetHoldOff(10);
  table.Write(4094, "1", false);
  table.Write(2003, "5", false);
  table.Write(2003, "7", false);      // the newer text counts
  table.Write(3001, "first", false);  // held slot: published now...
  table.Write(3001, "second", false);  // ...and this waits for its hold-off
  // A value write is stored in its published form, so 1000 is held as "1000,10.0".
  table.Write(2310, 1000);            // a value slot, in its published form
  table.Write(1301, "", false);       // an empty text is nothing to publish again
  // The table keeps the text as a slot holds it, so the 300 characters become 255.
  table.Write(4093, std::string(300, 'x').c_str(), false);  // kept as a slot holds it

  // Cleared so that only what RepublishAll sends is compared.
  out.published.clear();
  // Five of the seven slots are sent again, in ascending slot order. The empty 1301 is skipped,
  // 2003 sends only its newest text, and 3001 sends what was published rather than what waits.
  EXPECT_EQ(5, table.RepublishAll());
  const std::vector<std::pair<int, std::string>> want = {
      {2003, "7"}, {2310, "1000,10.0"}, {3001, "first"}, {4093, std::string(255, 'x')}, {4094, "1"}};
  EXPECT_EQ(want, out.published);
  EXPECT_EQ("first", table.Published(3001));
  // Republishing leaves the waiting "second" in place.
  EXPECT_TRUE(table.Waiting(3001));  // still published when its hold-off ends
}

TEST(SlotTable, TheHostCheckIsDueAboutOnceASecondAndEndsTheTimersRest) {
  Remembering out;
  TarvikSlotTable table(out);
  out.table = &table;
  // A new table is due for a host check on its first tick.
  EXPECT_TRUE(table.HostCheckDue());  // the first tick checks
  table.HostChecked();
  EXPECT_FALSE(table.HostCheckDue());
  // Nothing waits, yet the rest ends on the tick the check is due on.
  EXPECT_EQ(TarvikSlotTable::kHostCheckTicks - 1, table.TicksUntilDue());
  table.PassTicks(TarvikSlotTable::kHostCheckTicks - 1);
  EXPECT_EQ(0, table.TicksUntilDue());
  // Reaching zero is not enough for the check to be due; the next Tick makes it due.
  EXPECT_FALSE(table.HostCheckDue());
  table.Tick();
  EXPECT_TRUE(table.HostCheckDue());
}

}  // namespace
