/*
** The console's state from its reports (see TarvikConsoleState.h).
*/
#include "TarvikConsoleState.h"

#include <stdio.h>
#include <string.h>

#include "TarvikParamTable.h"
#include "TarvikScan.h"
#include "TarvikSettings.h"
#include "TarvikSlotTable.h"
#include "TarvikView.h"

using tarvik::ParamKind;
using tarvik::ParamRow;
using tarvik::TextScanner;

namespace {

// The equaliser's band frequencies: entries 0 to 67 in hertz, 68 to 120 in
// kilohertz; entries 121 to 139 stay empty.
const char* const kFreqLabels[] = {
    "20",   "21",   "22",   "24",   "25",   "27",   "28",   "30",   "32",   "33",   "35",   "38",   "40",   "42",
    "45",   "47",   "50",   "53",   "56",   "60",   "63",   "67",   "71",   "75",   "79",   "84",   "89",   "94",
    "100",  "106",  "112",  "119",  "125",  "133",  "141",  "150",  "158",  "168",  "178",  "188",  "200",  "211",
    "224",  "237",  "250",  "266",  "282",  "292",  "316",  "335",  "355",  "376",  "398",  "422",  "447",  "473",
    "500",  "531",  "562",  "596",  "631",  "668",  "708",  "750",  "794",  "841",  "891",  "944",  "1.00", "1.06",
    "1.12", "1.19", "1.26", "1.33", "1.41", "1.50", "1.58", "1.68", "1.78", "1.88", "2.00", "2.11", "2.24", "2.37",
    "2.51", "2.66", "2.82", "2.99", "3.16", "3.35", "3.55", "3.76", "4.00", "4.22", "4.47", "4.73", "5.01", "5.31",
    "5.62", "5.96", "6.31", "6.68", "7.08", "7.50", "8.00", "8.41", "8.91", "9.44", "10.0", "10.6", "11.2", "11.9",
    "12.6", "13.3", "14.1", "15.0", "16.0", "16.8", "17.8", "18.8", "20.0"};
// The count is checked at compile time so that adding or dropping a label cannot silently shift
// the hertz and kilohertz entries against the indices the console reports.
static_assert(sizeof kFreqLabels / sizeof kFreqLabels[0] == 121, "frequency labels are entries 0 to 120");

// The equaliser's band Q values, entries 0 to 29.
const char* const kQLabels[] = {"0.27", "0.31", "0.35", "0.41", "0.47", "0.56", "0.61", "0.67", "0.72", "0.78",
                                "0.85", "0.92", "1.0",  "1.1",  "1.3",  "1.4",  "1.6",  "1.7",  "1.9",  "2.2",
                                "2.5",  "2.9",  "3.5",  "4.3",  "5.0",  "5.8",  "6.3",  "6.9",  "7.7",  "8.7"};
static_assert(sizeof kQLabels / sizeof kQLabels[0] == 30, "Q labels are entries 0 to 29");

// The colour a switch cell gets when its value is 0; every channel shares it, unlike the "on"
// colour, which each parameter row carries.
const tarvik::Colour kWhite = {255, 255, 255, 255};

// The path of a report and what followed it.
struct Parsed {
  // The five numbers of the report's path: Report uses p[2] (less the row's path offset) as the
  // channel, strip or bus number, and the equaliser uses p[4] as its parameter index k.
  int p[5] = {};
  bool hasValue = false;  // a whole number followed the path
  int v = 0;
  char t[64] = {};        // the value as text, "~" for spaces; "" when none
};

// Reads "\n%d,%d,%d,%d,%d" and then the value, both as a whole number
// ("%d") and as a word ("%s"). False when the path does not read. An empty
// value is read as the empty text: a label that was cleared on the console.
bool ParseReport(const char* text, Parsed* r) {
  // The scanner is copied before the number is read, so a value that is not a whole number still
  // leaves the original positioned to take the whole value as text.
  TextScanner s(text);
  for (int i = 0; i < 5; i++)
    if ((i > 0 && !s.Char(',')) || !s.Int(&r->p[i])) return false;
  if (!s.Char(',')) return false;
  // Reading into a copy means hasValue and v come from the same characters that Rest then stores
  // in t; a value of "12" gives v 12 and t "12", a value of "abc" gives hasValue false and t
  // "abc".
  TextScanner number = s;
  r->hasValue = number.Int(&r->v);
  s.Rest(r->t, sizeof r->t);
  return true;
}

// An equaliser label, or "" for an index outside its table.
const char* Label(const char (*table)[24], int entries, int index) {
  // An index outside the range yields the empty text rather than an error, so a report with an
  // unexpected index still produces a grid cell and a slot text.
  return index >= 0 && index < entries ? table[index] : "";
}

}  // namespace

// The constructor copies the constant labels into the member tables, whose rows Label reads by
// index.
TarvikConsoleState::TarvikConsoleState(const TarvikSettings& settings, TarvikOut& out, TarvikSlotTable& slots)
    : settings_(settings), out_(out), slots_(slots) {
  for (size_t i = 0; i < sizeof kFreqLabels / sizeof kFreqLabels[0]; i++)
    snprintf(szArrFreqTable[i], sizeof szArrFreqTable[i], "%s", kFreqLabels[i]);
  for (size_t i = 0; i < sizeof kQLabels / sizeof kQLabels[0]; i++)
    snprintf(szArrQTable[i], sizeof szArrQTable[i], "%s", kQLabels[i]);
}

const char* TarvikConsoleState::FrequencyLabel(int index) const { return Label(szArrFreqTable, 140, index); }
const char* TarvikConsoleState::QLabel(int index) const { return Label(szArrQTable, 30, index); }

void TarvikConsoleState::SetCellNumber(int grid, int row, int col, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  out_.View().SetGridCell(grid, row, col, text);
}

// A switch cell's colour: the row's when 1, white when 0, unchanged else.
void TarvikConsoleState::SetCellColour(int grid, int row, int col, int v, const ParamRow& param) {
  const tarvik::Colour* c = v == 1 ? &param.on : v == 0 ? &kWhite : nullptr;
  if (c) out_.View().SetGridCellColour(grid, row, col, c->r, c->g, c->b, c->a);
}

void TarvikConsoleState::Report(int length, const unsigned char* lParam, bool polled) {
  const char* received = reinterpret_cast<const char*>(lParam);
  // The bounds leave room for the terminator in the 64-byte copy below; a negative length or one
  // of 64 or more drops the report.
  if (!received || length < 0 || length > 63) return;
  // The scan stops at 64 bytes, so a block that has no terminator within them is never read
  // further.
  size_t receivedLength = strnlen(received, 64);
  if (receivedLength >= 64) return;  // over-long: ignored (it still counted as life)

  char acCopy[64];
  // The copy takes the shorter of the claimed length and the text's own length, so it never passes
  // the terminator or the count that came with the message.
  size_t n = (size_t)length < receivedLength ? (size_t)length : receivedLength;
  memcpy(acCopy, received, n);
  acCopy[n] = 0;

  Parsed r;
  bool parsed = ParseReport(acCopy, &r);
  DebugLine(out_, "Callback Decoded sscanf acCopy %s len l=%d ac=%d", acCopy, (int)receivedLength, (int)strlen(acCopy));
  if (!parsed) return;
  // A path that matches no row of the parameter table for these settings is dropped without a
  // trace.
  const ParamRow* row = tarvik::FindReportRow(r.p, settings_);
  if (!row) return;
  // Label kinds take any text, an empty one included; every other kind needs a whole number after
  // the path.
  bool label = row->kind == ParamKind::InputLabel || row->kind == ParamKind::StripLabel ||
               row->kind == ParamKind::CueSelection;
  if (!label && !r.hasValue) return;
  // For example, a path whose third number is 12 on a row with a path offset of 0 gives number 12,
  // and with it slot stateSlot + 12.
  const int number = r.p[2] - row->pathOffset;
  const int v = r.v;
  const int slot = row->stateSlot + number;

  switch (row->kind) {
    case ParamKind::ChannelSwitch:
      Switch(*row, number, v, polled);
      return;
    case ParamKind::UserFunction:
      UserFunction(*row, number, v, polled);
      return;
    case ParamKind::UserParameter:
      UserParameter(*row, number, v, polled);
      return;
    case ParamKind::InputLabel: {
      // "~" back to spaces.
      char text[sizeof r.t];
      // The value is copied so that the spaces are restored in a local buffer, while r.t keeps the
      // text as it was received.
      snprintf(text, sizeof text, "%s", r.t);
      for (char* c = text; *c; c++)
        if (*c == '~') *c = ' ';
      ODS("Update slot %d =Offset with %s", slot, text);
      DebugLine(out_, "Update slot %d =Offset with %s", slot, text);
      out_.View().SetGridCell(row->grid, number - 1, row->column, text);
      out_.Publish(slot, text);
      return;
    }
    case ParamKind::StripLabel:  // "~" left as received
      DebugLine(out_, "Update slot %d =Offset with %s", slot, r.t);
      out_.View().SetGridCell(row->grid, number - 1, row->column, r.t);
      out_.Publish(slot, r.t);
      return;
    case ParamKind::CueSelection:  // in the first row, column k
      DebugLine(out_, "Update slot %d =Offset with %s", slot, r.t);
      // Cue selections are numbered 1 and 2, and both sit in row 0 of the grid, with the number
      // used as the column.
      out_.View().SetGridCell(row->grid, 0, number, r.t);
      out_.Publish(slot, r.t);
      return;
    case ParamKind::Equaliser:
      Equaliser(number, r.p[4], v, polled);
      return;
    case ParamKind::Dynamics:  // the value as received
      // The grid shows the whole number, while the slot gets the received text unchanged.
      SetCellNumber(row->grid, number - 1, row->column, v);
      out_.Publish(slot, r.t);
      return;
    case ParamKind::Pan:
      Pan(*row, number, v);
      return;
    case ParamKind::Gain:
      Gain(*row, number, v);
      return;
    case ParamKind::BusState:
      Bus(*row, number, v);
      return;
  }
}

void TarvikConsoleState::Switch(const ParamRow& row, int ch, int v, bool polled) {
  // Only 0 and 1 change the stored state; any other value still refreshes the cell and the slot
  // with the three flags as they already stood.
  if (v == 0 || v == 1) {
    // The row's member picks one of the three flags, and the slot text is always all three, such
    // as "1,0,1" for open, not on master, on air.
    int* const member[] = {iChannelOpen, iChannelOnMaster, iChannelOnAir};
    if (row.member >= 0) member[row.member][ch] = v;
  }
  char text[TARVIK_SLOT_TEXT];
  snprintf(text, sizeof text, "%d,%d,%d", iChannelOpen[ch], iChannelOnMaster[ch], iChannelOnAir[ch]);
  ODS("Update slot %d with %s", ch, text);
  DebugLine(out_, "Update slot %d with %s", ch, text);
  out_.View().SetGridCell(row.grid, ch - 1, row.column, text);
  // When polled is false and the row is not marked Publish::Now, the grid is updated but the slot
  // is left as it was.
  if (polled || row.publish == tarvik::Publish::Now) out_.Publish(row.stateSlot + ch, text);
}

void TarvikConsoleState::UserFunction(const ParamRow& row, int ch, int v, bool polled) {
  // A row with no member only republishes the channel's current four values, such as "0,1,0,0",
  // without changing any of them.
  if (row.member >= 0) {
    SetCellNumber(row.grid, ch - 1, row.column, v);
    SetCellColour(row.grid, ch - 1, row.column, v, row);
    ArrUsrFunction[ch][row.member] = v;
  }
  if (polled || row.publish == tarvik::Publish::Now) {
    const int* uf = ArrUsrFunction[ch];
    char text[TARVIK_SLOT_TEXT];
    snprintf(text, sizeof text, "%d,%d,%d,%d", uf[0], uf[1], uf[2], uf[3]);
    out_.Publish(row.stateSlot + ch, text);
  }
}

// The parameters are kept two to an item, and the slot always carries both as "a,b".
void TarvikConsoleState::UserParameter(const ParamRow& row, int n, int v, bool polled) {
  if (row.member >= 0) {
    SetCellNumber(row.grid, n - 1, row.column, v);
    SetCellColour(row.grid, n - 1, row.column, v, row);
    ArrUsrParameter[n][row.member] = v;
  }
  if (polled || row.publish == tarvik::Publish::Now) {
    char text[TARVIK_SLOT_TEXT];
    snprintf(text, sizeof text, "%d,%d", ArrUsrParameter[n][0], ArrUsrParameter[n][1]);
    out_.Publish(row.stateSlot + n, text);
  }
}

void TarvikConsoleState::Equaliser(int ch, int k, int v, bool polled) {
  const ParamRow& row = tarvik::Row(ParamKind::Equaliser, 0);
  int* eq = ArrEqualiser[ch];
  // Parameter k is stored at eq[k - 1]: k 1 is the on switch, and k 2 to 13 are four bands of
  // gain, Q and frequency.
  eq[k - 1] = v;
  const int r = ch - 1;
  SetCellNumber(row.grid, r, tarvik::EqualiserColumn(k), v);
  if (k == 1) {
    SetCellColour(row.grid, r, tarvik::EqualiserColumn(k), v, row);
  } else {
    char cell[64];
    // For example, k 5 gives (5 - 2) % 3 = 0, a band gain, and a value of 40 shows as 40 * 0.5 -
    // 18 = 2.0; k 13 gives 2, the last band's frequency.
    switch ((k - 2) % 3) {
      case 0:  // band gain, half decibels above -18 dB
        snprintf(cell, sizeof cell, "%.1f", v * 0.5 - 18);
        break;
      case 1:  // band Q
        snprintf(cell, sizeof cell, "%s", QLabel(v));
        break;
      default:  // band frequency
        snprintf(cell, sizeof cell, "%s", FrequencyLabel(v));
        break;
    }
    out_.View().SetGridCell(row.grid, r, tarvik::EqualiserTextColumn(k), cell);
  }
  // The channel's whole equaliser: on, then per band gain, Q, frequency.
  char text[TARVIK_SLOT_TEXT];
  snprintf(text, sizeof text, "%d,%d,%.1f,%d,%s,%d,%s,%d,%.1f,%d,%s,%d,%s,%d,%.1f,%d,%s,%d,%s,%d,%.1f,%d,%s,%d,%s",
           eq[0],
           eq[1], eq[1] * 0.5 - 18, eq[2], QLabel(eq[2]), eq[3], FrequencyLabel(eq[3]),
           eq[4], eq[4] * 0.5 - 18, eq[5], QLabel(eq[5]), eq[6], FrequencyLabel(eq[6]),
           eq[7], eq[7] * 0.5 - 18, eq[8], QLabel(eq[8]), eq[9], FrequencyLabel(eq[9]),
           eq[10], eq[10] * 0.5 - 18, eq[11], QLabel(eq[11]), eq[12], FrequencyLabel(eq[12]));
  // During the start-up poll the text waits for the last parameter (or the
  // next flush), so the slot never shows a half-polled equaliser.
  slots_.Write(row.stateSlot + ch, text, !(polled || k == 13));
}

void TarvikConsoleState::Pan(const ParamRow& row, int ch, int v) {
  // The row's member chooses which of the two halves changes; the slot always gets the pan state,
  // then the pan value.
  if (row.member == 1)
    iPanValue[ch] = v;
  else
    iPanState[ch] = v;
  SetCellNumber(row.grid, ch - 1, row.column, v);
  char text[TARVIK_SLOT_TEXT];
  snprintf(text, sizeof text, "%d,%d", iPanState[ch], iPanValue[ch]);
  out_.Publish(row.stateSlot + ch, text);
}

void TarvikConsoleState::Gain(const ParamRow& row, int n, int v) {
  char db[64];
  // The value is in tenths of a decibel above -90 dB: 900 shows as 0.0 and 0 as -90.0, while the
  // slot keeps the raw number.
  snprintf(db, sizeof db, "%.1f", v / 10.0 - 90);
  SetCellNumber(row.grid, n - 1, row.column, v);
  out_.View().SetGridCell(row.grid, n - 1, row.textColumn, db);
  slots_.Write(row.stateSlot + n, v);
}

// Clean-feed buses, mirrored to every input channel on the bus.
void TarvikConsoleState::Bus(const ParamRow& row, int bus, int v) {
  SetCellNumber(row.grid, bus - 1, row.column, v);
  int cfGrid = -1, cfColumn = -1;
  // The clean-feed cells are looked up once per report, and each input mapped to this bus is then
  // written in the same grid.
  tarvik::FixedCell(tarvik::kColInputCleanFeed, &cfGrid, &cfColumn);
  // Inputs run from 1 up to the configured count, and are also kept below 256.
  for (int i = 1; i <= settings_.iMaxLinputs && i < 256; i++) {
    if (settings_.iCF_BusMapping[i] != bus) continue;
    const int r = i - 1;
    switch (row.member) {
      case tarvik::kCue1:
      case tarvik::kCue2:
        SetCellNumber(cfGrid, r, row.textColumn, v);
        (row.member == tarvik::kCue1 ? iCue1 : iCue2)[i] = v;
        // Clean feed: on while neither cue is.
        if (v == 1) iCF[i] = 0;
        // For example, cue 1 turning to 1 clears clean feed; once both cues are back at 0 it is
        // set again; any other value leaves the clean-feed flag as it was.
        if (iCue1[i] == 0 && iCue2[i] == 0) iCF[i] = 1;
        SetCellNumber(cfGrid, r, cfColumn, iCF[i]);
        break;
      case tarvik::kSilence:
        SetCellNumber(cfGrid, r, row.textColumn, v);
        iSilence[i] = v;
        break;
      case tarvik::kTalkback:
        SetCellNumber(cfGrid, r, row.textColumn, v);
        iTB_Inhib[i] = v;
        break;
      case tarvik::kCueLock:
        SetCellNumber(cfGrid, r, row.textColumn, v);
        iCueLock[i] = v;
        break;
    }
    // Every mapped input gets its own slot, with all six flags in a fixed order, whichever member
    // the report changed.
    char text[TARVIK_SLOT_TEXT];
    snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", iCue1[i], iCue2[i], iCF[i], iSilence[i], iTB_Inhib[i],
             iCueLock[i]);
    out_.Publish(row.stateSlot + i, text);
  }
}
