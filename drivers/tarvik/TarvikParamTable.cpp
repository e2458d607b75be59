/*
** The console's parameters and the window's grid columns (see
** TarvikParamTable.h).
*/
#include "TarvikParamTable.h"

#include <stdio.h>

#include "TarvikSettings.h"

namespace tarvik {

namespace {

const Colour kNone = {0, 0, 0, 0};
const Colour kYellow = {255, 255, 0, 128};  // user functions 1 and 2
const Colour kRed = {255, 0, 0, 255};       // user functions 3 and 4, user parameters
const Colour kOrange = {255, 128, 0, 255};  // the equaliser on

// A row being written: the parameter's name, kind and path (its number in
// the third place), then only what it has.
struct Def : ParamRow {
  Def(const char* name, ParamKind kind, int p0, int p1, int p3, int p4)
      : ParamRow{name, kind, {p0, p1, kNumber, p3, p4}, 0, false, 0, 0, 0, 0, Publish::Now, 0, -1, -1,
                 nullptr, nullptr, kNone, 0, nullptr, nullptr, Bound::None} {}
  Def& Member(int m) {
    member = m;
    return *this;
  }
  Def& Offset(int o) {
    pathOffset = o;
    return *this;
  }
  // Reports of any last number belong to the row.
  Def& AnyLast() {
    anyLast = true;
    return *this;
  }
  Def& Command(int slot, int which) {
    commandSlot = slot;
    selector = which;
    return *this;
  }
  Def& State(int base) {
    stateSlot = base;
    return *this;
  }
  Def& WithLast() {
    publish = Publish::WithLast;
    return *this;
  }
  Def& Cell(int g, int col, const char* lab, int textCol = -1, const char* textLab = nullptr) {
    grid = g;
    column = col;
    label = lab;
    textColumn = textCol;
    textLabel = textLab;
    return *this;
  }
  Def& Coloured(Colour c) {
    on = c;
    return *this;
  }
  Def& Poll(int pass, const char* value, const char* line, Bound b) {
    pollPass = pass;
    pollValue = value;
    pollLine = line;
    bound = b;
    return *this;
  }
};

using K = ParamKind;

// Within each start-up poll pass, the rows are asked for in this order. A
// row with member -1 takes the reports of the node's other members: the
// console reports them, and they show and publish the group as it stands
// (published text compares equal unless the group changed), as the driver
// always has.
const ParamRow kRows[] = {
    Def("user function 1", K::UserFunction, 4, 1, 15, 2).State(300).Member(0).Command(300, 1).WithLast()
        .Cell(2, 0, "Button Func1").Coloured(kYellow)
        .Poll(1, "-1", "Polling Ember Buttons Func1!", Bound::Inputs),
    Def("user function 2", K::UserFunction, 4, 1, 15, 3).State(300).Member(1).Command(300, 2).WithLast()
        .Cell(2, 1, "LED Func1").Coloured(kYellow),
    Def("user function 3", K::UserFunction, 4, 1, 16, 2).State(300).Member(2).Command(300, 3).WithLast()
        .Cell(2, 2, "Button Func2").Coloured(kRed)
        .Poll(1, "-1", "Polling Ember Buttons Func2!", Bound::Inputs),
    // The last of the group: published at once even during the poll.
    Def("user function 4", K::UserFunction, 4, 1, 16, 3).State(300).Member(3).Command(300, 4)
        .Cell(2, 3, "LED Func2").Coloured(kRed),
    Def("user functions 1 and 2, another member", K::UserFunction, 4, 1, 15, 0).State(300).Member(-1).AnyLast().WithLast(),
    Def("user functions 3 and 4, another member", K::UserFunction, 4, 1, 16, 0).State(300).Member(-1).AnyLast().WithLast(),

    // The three switches share the channel's slot and its one cell.
    Def("channel open", K::ChannelSwitch, 4, 1, 19, 8).State(0).Member(0).WithLast().Cell(1, 0, "OMA")
        .Poll(1, "-1", "Polling Ember On Air/Fader Open!", Bound::Inputs),
    Def("channel on master", K::ChannelSwitch, 4, 1, 19, 2).State(0).Member(1).WithLast().Cell(1, 0, nullptr),
    // On air is published at once, during the poll too.
    Def("channel on air", K::ChannelSwitch, 4, 1, 19, 3).State(0).Member(2).Cell(1, 0, nullptr),
    Def("channel switch, another member", K::ChannelSwitch, 4, 1, 19, 0).State(0).Member(-1).AnyLast().WithLast()
        .Cell(1, 0, nullptr),

    // The equaliser: parameter 1 is on or off, 2 to 13 the four bands' gain,
    // Q and frequency; its cells come from EqualiserColumn. Only the last
    // parameter publishes at once during the poll.
    Def("equaliser parameter", K::Equaliser, 4, 1, 9, kMember).State(3000).Command(3000, 0).WithLast().Cell(1, -1, nullptr)
        .Coloured(kOrange).Poll(2, "-1", "Polling Ember EQs!", Bound::Inputs),

    Def("dynamics", K::Dynamics, 4, 1, 10, 1).State(3300).Command(3300, 1).Cell(7, 0, "DYN on/off")
        .Poll(3, "-1", "Polling Ember Dynamics!", Bound::Inputs),

    Def("pan value", K::Pan, 4, 1, 8, 1).State(3600).Member(1).Command(3600, 2).Cell(4, 2, "Pan Value")
        .Poll(4, "-1", "Polling Ember PANs!", Bound::Inputs),
    Def("pan state", K::Pan, 4, 1, 8, 2).State(3600).Member(0).Command(3600, 1).Cell(4, 1, "PAN on/off"),

    Def("output gain", K::Gain, 4, 7, 98, 1).State(2300).Command(2300, 0).Cell(3, 0, "O/P Gain", 1, "O/P Gain dB")
        .Poll(5, "-1", "Polling Ember Output Gain!", Bound::Outputs),
    Def("patch output gain", K::Gain, 4, 512, 98, 1).State(2600).Command(2600, 0).Cell(3, 6, "Patch Gain", 7, "Patch Gain dB")
        .Poll(5, "-1", "Polling PatchOut Gain!", Bound::PatchOutputs),

    Def("user parameter 1", K::UserParameter, 4, 12, 15, 2).State(600).Member(0).Command(600, 1).WithLast()
        .Cell(2, 5, "User Button").Coloured(kRed)
        .Poll(6, "-1", "Polling User Parameter!", Bound::UserParameters),
    Def("user parameter 2", K::UserParameter, 4, 12, 15, 3).State(600).Member(1).Command(600, 2)
        .Cell(2, 6, "User LED").Coloured(kRed),
    Def("user parameter, another member", K::UserParameter, 4, 12, 15, 0).State(600).Member(-1).AnyLast().WithLast(),

    // An input label is taken from a report of any member of its node.
    Def("input label", K::InputLabel, 4, 1, 1, 1).State(1300).AnyLast().Command(1300, 0).Cell(4, 0, "Logc In Temp Label")
        .Poll(7, "-1", "Polling Logical Input Label!", Bound::Inputs),

    Def("strip label", K::StripLabel, 4, 6, 0, 0).State(900).Command(900, 0).Cell(5, 0, "STRIP Source")
        .Poll(8, "???", "Polling Strip Channel!", Bound::Strips),
    // Cue selection k (1 or 2) shows in Grid5's first row, column k; the
    // poll asks for both after the last strip.
    Def("cue selection", K::CueSelection, 4, 33, 0, 0).State(1260).Cell(5, -1, nullptr)
        .Poll(0, "???", "Polling Cue Selection!", Bound::None),

    // Clean-feed buses: the number is the bus, the path carries bus + 300.
    // Each shows in its bus's row of Grid6 (column) and in the rows of the
    // inputs on the bus in Grid4 (textColumn); the members number the state
    // slot's fields. The selector is the mode of slots 999 and 1000.
    Def("silence", K::BusState, 4, 2, 6, 2).State(1000).Offset(300).Member(kSilence).Command(999, 4)
        .Cell(6, 4, "Silence", 6, "Silence").Poll(9, "-1", nullptr, Bound::Buses),
    Def("talkback inhibit", K::BusState, 6, 253, 4, 0).State(1000).Offset(300).Member(kTalkback).Command(999, 5)
        .Cell(6, 5, "TB", 7, "TB inh").Poll(9, "-1", "Polling CF Bus and TB!", Bound::Buses),
    Def("cue 1", K::BusState, 4, 2, 25, 11).State(1000).Offset(300).Member(kCue1).Command(999, 1)
        .Cell(6, 1, "CUE1", 3, "CUE1").Poll(10, "-1", nullptr, Bound::Buses),
    Def("cue 2", K::BusState, 4, 2, 25, 12).State(1000).Offset(300).Member(kCue2).Command(999, 2)
        .Cell(6, 2, "CUE2", 4, "CUE2").Poll(10, "-1", nullptr, Bound::Buses),
    Def("cue lock", K::BusState, 4, 2, 25, 20).State(1000).Offset(300).Member(kCueLock).Command(1000, 6)
        .Cell(6, 6, "CUE Lock", 9, "Cue Lock").Poll(10, "-1", "Polling Cue on/off and lock!", Bound::Buses),
};
const size_t kRowCount = sizeof kRows / sizeof kRows[0];

// The equaliser's band parameters 2 to 13: the raw value's label and the
// text's (gain in dB, Q, frequency in Hz).
const char* const kEqualiserLabels[12][2] = {
    {"LF G", "dB"},  {"LF Q", "Q"},  {"LF F", "Hz"},  {"LMF G", "dB"}, {"LMF Q", "Q"}, {"LMF F", "Hz"},
    {"HMF G", "dB"}, {"HMF Q", "Q"}, {"HMF F", "Hz"}, {"HF G", "dB"},  {"HF Q", "Q"},  {"HF F", "Hz"},
};

struct Fixed {
  FixedColumn which;
  int grid, column;
  const char* label;
};
// Cells no parameter row fills, and labels of columns nothing fills.
const Fixed kFixed[] = {
    {kColRouterDest, 3, 2, "Probel Dest"},
    {kColRouterConsoleSource, 3, 3, "Probel Sce"},
    {kColRouterSource, 3, 4, "TOLVAN Sce"},
    {kColInputCleanFeed, 4, 5, "CFeed"},
    {kColInputBus, 4, 8, "BUS MAP"},
};
const ColumnLabel kOtherLabels[] = {
    // grid * 100 + column, label
    {3 * 100 + 5, ""},
    {2 * 100 + 4, ""},
    {5 * 100 + 1, "CUE1 Sce"}, {5 * 100 + 2, "CUE2 Sce"}, {5 * 100 + 3, ""}, {5 * 100 + 4, ""},
    {5 * 100 + 5, ""}, {5 * 100 + 6, ""}, {5 * 100 + 7, ""},
    {6 * 100 + 0, "N-X Bus"}, {6 * 100 + 3, "CF"}, {6 * 100 + 7, "-"},
    {7 * 100 + 1, "Limiter N/A"}, {7 * 100 + 2, "Threshold N/A"}, {7 * 100 + 3, "Release N/A"},
    {7 * 100 + 4, "Attack N/A"},
    {8 * 100 + 0, "Grid 8"},
};

bool Matches(const ParamRow& r, const int p[5], const TarvikSettings& s) {
  if (p[0] != r.path[0] || p[1] != r.path[1] || p[3] != r.path[3]) return false;
  if (r.path[4] == kMember) {
    if (p[4] < 1 || p[4] > 13) return false;
  } else if (!r.anyLast && p[4] != r.path[4]) {
    return false;
  }
  long long number = (long long)p[2] - r.pathOffset;
  switch (r.kind) {
    case ParamKind::StripLabel:
      return number > 0 && number <= s.iMaxChannels;
    case ParamKind::CueSelection:
      return number == 1 || number == 2;
    case ParamKind::BusState:
      return number >= 1 && number <= kMaxStripsOrBuses;
    default:
      return number > 0 && number <= 255;
  }
}

int BoundValue(Bound b, const TarvikSettings& s) {
  switch (b) {
    case Bound::Inputs: return s.iMaxLinputs;
    case Bound::Outputs: return s.iMaxLoutputs;
    case Bound::PatchOutputs: return s.iMaxPoutputs;
    case Bound::UserParameters: return s.iMaxUserParameter;
    case Bound::Strips: return s.iMaxChannels;
    case Bound::Buses: return s.iMaxCleanFeedBus;
    default: return 0;
  }
}

}  // namespace

const ParamRow* ParamRows(size_t* count) {
  *count = kRowCount;
  return kRows;
}

const ParamRow* FindReportRow(const int p[5], const TarvikSettings& s) {
  for (const ParamRow& r : kRows)
    if (Matches(r, p, s)) return &r;
  return nullptr;
}

const ParamRow* FindCommandRow(int commandSlot, int selector) {
  for (const ParamRow& r : kRows)
    if (r.commandSlot == commandSlot && r.selector == selector) return &r;
  return nullptr;
}

const ParamRow& Row(ParamKind kind, int member) {
  for (const ParamRow& r : kRows)
    if (r.kind == kind && r.member == member) return r;
  return kRows[0];  // every kind and member asked for exists: the table's test says so
}

char* RequestText(char* text, size_t size, const ParamRow& row, long long number, int member, const char* value) {
  long long p[5];
  for (int i = 0; i < 5; i++) p[i] = row.path[i];
  p[2] = number + row.pathOffset;
  if (row.path[4] == kMember) p[4] = member;
  snprintf(text, size, "%lld,%lld,%lld,%lld,%lld,%s", p[0], p[1], p[2], p[3], p[4], value);
  return text;
}

char* RequestText(char* text, size_t size, const ParamRow& row, long long number, int member, int value) {
  char v[16];
  snprintf(v, sizeof v, "%d", value);
  return RequestText(text, size, row, number, member, v);
}

int PollPassEnd(int pass, const TarvikSettings& s) {
  int end = 0;
  for (const ParamRow& r : kRows)
    if (r.pollPass == pass && BoundValue(r.bound, s) > end) end = BoundValue(r.bound, s);
  return end;
}

bool PollAsks(const ParamRow& row, int n, const TarvikSettings& s) { return n <= BoundValue(row.bound, s); }

int EqualiserColumn(int k) { return k == 1 ? 1 : 2 * k - 2; }
int EqualiserTextColumn(int k) { return k == 1 ? -1 : 2 * k - 1; }

void FixedCell(FixedColumn which, int* grid, int* column) {
  for (const Fixed& f : kFixed) {
    if (f.which == which) {
      *grid = f.grid;
      *column = f.column;
      return;
    }
  }
  *grid = *column = -1;
}

const ColumnLabel* GridLabels(int grid, size_t* count) {
  // Gathered once per grid from the rows, the equaliser's bands, the fixed
  // cells and the other labels, in column order.
  static ColumnLabel labels[9][32];
  static size_t counts[9];
  static bool made = false;
  if (!made) {
    auto put = [](int g, int col, const char* label) {
      if (g < 1 || g > 8 || col < 0 || !label) return;
      ColumnLabel* l = labels[g];
      size_t& n = counts[g];
      for (size_t i = 0; i < n; i++)
        if (l[i].column == col) return;  // the first to name a column gives its label
      if (n == sizeof labels[g] / sizeof labels[g][0]) return;
      size_t i = n++;
      for (; i > 0 && l[i - 1].column > col; i--) l[i] = l[i - 1];
      l[i] = ColumnLabel{col, label};
    };
    for (const ParamRow& r : kRows) {
      if (r.kind == ParamKind::BusState) {
        put(r.grid, r.column, r.label);
        put(4, r.textColumn, r.textLabel);
      } else {
        put(r.grid, r.column, r.label);
        put(r.grid, r.textColumn, r.textLabel);
      }
    }
    put(1, EqualiserColumn(1), "EQ");
    for (int k = 2; k <= 13; k++) {
      put(1, EqualiserColumn(k), kEqualiserLabels[k - 2][0]);
      put(1, EqualiserTextColumn(k), kEqualiserLabels[k - 2][1]);
    }
    for (const Fixed& f : kFixed) put(f.grid, f.column, f.label);
    for (const ColumnLabel& o : kOtherLabels) put(o.column / 100, o.column % 100, o.label);
    made = true;
  }
  if (grid < 1 || grid > 8) {
    *count = 0;
    return nullptr;
  }
  *count = counts[grid];
  return labels[grid];
}

}  // namespace tarvik
