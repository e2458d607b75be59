/*
** TarvikParamTable: the console's parameters as the driver knows them, one
** row each, and the window's grid columns. A row holds the parameter's
** Ember path, the command slot that sets it and the number in the request
** that names it, the state slot that shows it, its grid and columns, the
** start-up poll pass that asks for it, and when its slot is published. The
** requests (command slots), the start-up poll, the ingestion of the
** console's reports and the window's column labels all read this table: an
** Ember path is written nowhere else.
**
** A path is five numbers; the third is the number of the channel, output,
** strip, user parameter, cue selection or clean-feed bus ("the number"; a
** bus b travels as b + 300). The equaliser's parameters are one row whose
** last number is the parameter (1 to 13).
*/
#ifndef TARVIK_TARVIKPARAMTABLE_H
#define TARVIK_TARVIKPARAMTABLE_H

#include <stddef.h>

struct TarvikSettings;

namespace tarvik {

// How a report of a row is taken in, and what its state slot holds.
enum class ParamKind {
  ChannelSwitch,   // slot ch: "%d,%d,%d" open, on master, on air
  UserFunction,    // slot 300+ch: "%d,%d,%d,%d" functions 1 to 4
  UserParameter,   // slot 600+n: "%d,%d" parameters 1 and 2
  StripLabel,      // slot 900+n: the text, "~" kept
  CueSelection,    // slot 1260+k: the text, "~" kept
  InputLabel,      // slot 1300+ch: the text, "~" made spaces
  Gain,            // slot 2300+n / 2600+n, held off: "%d,%.1f" raw, dB
  Equaliser,       // slot 3000+ch, held off: the whole equaliser
  Dynamics,        // slot 3300+ch: the value as received
  Pan,             // slot 3600+ch: "%d,%d" state, value
  BusState,        // slot 1000+i of each input i on the bus: six fields
};

// Which size bounds the number a row is polled for.
enum class Bound { None, Inputs, Outputs, PatchOutputs, UserParameters, Strips, Buses };

// When a report's group is published during the start-up poll (after it,
// every report publishes its group): at once, or only with the group's
// last member (the poll asks for the first member of each group).
enum class Publish { Now, WithLast };

// Cell colours when on.
struct Colour {
  unsigned char r, g, b, a;
};

// Marks a path element: the number, or (equaliser) the parameter.
const int kNumber = -1;
const int kMember = -2;

struct ParamRow {
  const char* name;  // what it is
  ParamKind kind;
  int path[5];       // kNumber at [2]; kMember where the request or report gives it
  int pathOffset;    // the path carries number + pathOffset (buses: 300)
  bool anyLast;      // a report matches whatever its last number is
  int member;        // which member of its group the row is (-1: a report of
                     // another member of the node, which shows and publishes
                     // the group without changing it)
  int commandSlot;   // the command slot that sets it (0: none)
  int selector;      // the request's second number that names it (0: none)
  int stateSlot;     // its state slot is stateSlot + number (buses: + input)
  Publish publish;
  int grid;          // 0: shown nowhere
  int column;        // the raw value's column (-1: none)
  int textColumn;    // the value as text (-1: none)
  const char* label;      // the column labels (null: not this row's to give)
  const char* textLabel;
  Colour on;         // the cell's colour when 1 (alpha 0: not coloured)
  int pollPass;      // 0: not asked for by the start-up poll
  const char* pollValue;  // "-1" or "???": what asks for the value
  const char* pollLine;   // listed after the row's poll request (null: none)
  Bound bound;       // the size that bounds the polled number
};

// The rows, in the order of the start-up poll within each pass.
const ParamRow* ParamRows(size_t* count);

// The row a report path belongs to, or null. Numbers outside what the
// console has are not the console's: channels and the numbered nodes 1 to
// 255, strips 1 to iMaxChannels, cue selections 1 and 2, buses 301 to 348.
const ParamRow* FindReportRow(const int p[5], const TarvikSettings& s);
// The row that a command slot's request with this selector names, or null.
const ParamRow* FindCommandRow(int commandSlot, int selector);
// The row of a kind and member (BusState members: the BusMember values).
const ParamRow& Row(ParamKind kind, int member);

// Bus state members, as slot 999/1000's modes and the state slots number them.
enum BusMember { kCue1 = 0, kCue2 = 1, kSilence = 3, kTalkback = 4, kCueLock = 5 };

// A request text: the row's path for the number (and for the equaliser the
// parameter in member), then the value. Returns text.
char* RequestText(char* text, size_t size, const ParamRow& row, long long number, int member, const char* value);
char* RequestText(char* text, size_t size, const ParamRow& row, long long number, int member, int value);

// The start-up poll: the last item of a pass (0 for a pass that asks for
// nothing), and whether item n of a row is asked for.
int PollPassEnd(int pass, const TarvikSettings& s);
bool PollAsks(const ParamRow& row, int n, const TarvikSettings& s);
// Strips and clean-feed buses the console has at most.
const int kMaxStripsOrBuses = 48;

// The equaliser parameter k's cells in Grid1: the raw value's column and
// its text's (-1 for parameter 1, whose raw value is its only cell).
int EqualiserColumn(int k);
int EqualiserTextColumn(int k);

// The labels of a grid's columns (1 to 8), as (column, label) pairs in
// column order; *count gets how many. Columns left out keep the toolkit's.
struct ColumnLabel {
  int column;
  const char* label;
};
const ColumnLabel* GridLabels(int grid, size_t* count);

// Columns that no parameter row fills: the router's map and the inputs'
// clean-feed bus and clean feed.
enum FixedColumn {
  kColRouterDest,           // Grid3: the console destination of a driver destination
  kColRouterConsoleSource,  // Grid3: the console source routed there
  kColRouterSource,         // Grid3: the same as the driver's source
  kColInputBus,             // Grid4: the input's clean-feed bus (BUS MAP)
  kColInputCleanFeed,       // Grid4: the input's clean feed
};
void FixedCell(FixedColumn which, int* grid, int* column);

}  // namespace tarvik

#endif
