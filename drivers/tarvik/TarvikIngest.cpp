/*
** Console state ingestion: the decoder's report texts into the state arrays,
** the grids and the state slots.
**
** Everything the console says on link 2 reaches the decoder companion,
** which sends one report text per parameter value: a line end, the Ember
** path of five numbers and the value ("\n4,1,12,19,3,1": channel 12 on
** air). Each report is stored, shown in its grid and published in its state
** slot; the busy ones (gains and equalisers) through the rate-limited slot
** table, so a fader burst costs at most two publications per hold-off.
** While the start-up poll runs, a group of values is published when its
** last member arrives, so the slots never show a half-polled group.
*/
#include <stdio.h>
#include <string.h>

#include "TarvikDriver.h"
#include "TarvikScan.h"
#include "libinfolink.h"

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
static_assert(sizeof kFreqLabels / sizeof kFreqLabels[0] == 121, "frequency labels are entries 0 to 120");

// The equaliser's band Q values, entries 0 to 29.
const char* const kQLabels[] = {"0.27", "0.31", "0.35", "0.41", "0.47", "0.56", "0.61", "0.67", "0.72", "0.78",
                                "0.85", "0.92", "1.0",  "1.1",  "1.3",  "1.4",  "1.6",  "1.7",  "1.9",  "2.2",
                                "2.5",  "2.9",  "3.5",  "4.3",  "5.0",  "5.8",  "6.3",  "6.9",  "7.7",  "8.7"};
static_assert(sizeof kQLabels / sizeof kQLabels[0] == 30, "Q labels are entries 0 to 29");

// Grids of the window (TarvikView numbers them from 1).
enum { kGridSwitchesEq = 1, kGridUser = 2, kGridGains = 3, kGridInputs = 4, kGridStrips = 5, kGridBuses = 6,
       kGridDynamics = 7 };

// Cell colours: the equaliser on, user functions 1 and 2, user functions 3
// and 4 and the user parameters, and off.
struct Rgba {
  unsigned char r, g, b, a;
};
const Rgba kOrange = {255, 128, 0, 255};
const Rgba kYellow = {255, 255, 0, 128};
const Rgba kRed = {255, 0, 0, 255};
const Rgba kWhite = {255, 255, 255, 255};

// The path of a report and what followed it.
struct Report {
  int p[5] = {};
  bool hasValue = false;  // a whole number followed the path
  int v = 0;
  char t[64] = {};        // the value as text, "~" for spaces; "" when none
};

// Reads "\n%d,%d,%d,%d,%d" and then the value, both as a whole number
// ("%d") and as a word ("%s"). False when the path does not read. An empty
// value is read as the empty text: a label that was cleared on the console.
bool ParseReport(const char* text, Report* r) {
  TextScanner s(text);
  for (int i = 0; i < 5; i++)
    if ((i > 0 && !s.Char(',')) || !s.Int(&r->p[i])) return false;
  if (!s.Char(',')) return false;
  TextScanner number = s;
  r->hasValue = number.Int(&r->v);
  s.Rest(r->t, sizeof r->t);
  return true;
}

void SetCellNumber(TarvikView* view, int grid, int row, int col, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  view->SetGridCell(grid, row, col, text);
}

void SetCellColour(TarvikView* view, int grid, int row, int col, const Rgba& c) {
  view->SetGridCellColour(grid, row, col, c.r, c.g, c.b, c.a);
}

// An equaliser label, or "" for an index outside its table.
const char* Label(const char (*table)[24], int entries, int index) {
  return index >= 0 && index < entries ? table[index] : "";
}

}  // namespace

void TarvikDriver::FillLabelTables() {
  memset(szArrFreqTable, 0, sizeof szArrFreqTable);
  memset(szArrQTable, 0, sizeof szArrQTable);
  for (size_t i = 0; i < sizeof kFreqLabels / sizeof kFreqLabels[0]; i++)
    snprintf(szArrFreqTable[i], sizeof szArrFreqTable[i], "%s", kFreqLabels[i]);
  for (size_t i = 0; i < sizeof kQLabels / sizeof kQLabels[0]; i++)
    snprintf(szArrQTable[i], sizeof szArrQTable[i], "%s", kQLabels[i]);
}

void TarvikDriver::IngestReport(int length, const unsigned char* lParam) {
  const char* received = reinterpret_cast<const char*>(lParam);
  if (!received || length < 0 || length > 63) return;
  size_t receivedLength = strnlen(received, 64);
  if (receivedLength >= 64) return;  // over-long: ignored (it still counted as life)

  char acCopy[64];
  size_t n = (size_t)length < receivedLength ? (size_t)length : receivedLength;
  memcpy(acCopy, received, n);
  acCopy[n] = 0;

  Report r;
  bool parsed = ParseReport(acCopy, &r);
  DebugLine("Callback Decoded sscanf acCopy %s len l=%d ac=%d", acCopy, (int)receivedLength, (int)strlen(acCopy));
  if (!parsed) return;

  const int* p = r.p;
  const int v = r.v;
  char text[TARVIK_SLOT_TEXT];

  // Input channel parameters: 4,1,ch,...
  if (p[0] == 4 && p[1] == 1 && p[2] > 0 && p[2] <= 255) {
    const int ch = p[2], row = ch - 1;

    if (p[3] == 19) {  // channel switches
      if (!r.hasValue) return;
      if (v == 0 || v == 1) {
        if (p[4] == 8) iChannelOpen[ch] = v;
        if (p[4] == 2) iChannelOnMaster[ch] = v;
        if (p[4] == 3) iChannelOnAir[ch] = v;
      }
      snprintf(text, sizeof text, "%d,%d,%d", iChannelOpen[ch], iChannelOnMaster[ch], iChannelOnAir[ch]);
      ODS("Update slot %d with %s", ch, text);
      DebugLine("Update slot %d with %s", ch, text);
      pView->SetGridCell(kGridSwitchesEq, row, 0, text);
      if (iEmber_Start == 2 || p[4] == 3) Publish(ch, text);
      return;
    }

    if (p[3] == 1) {  // input label: "~" back to spaces
      char label[sizeof r.t];
      snprintf(label, sizeof label, "%s", r.t);
      for (char* c = label; *c; c++)
        if (*c == '~') *c = ' ';
      ODS("Update slot %d =Offset with %s", 1300 + ch, label);
      DebugLine("Update slot %d =Offset with %s", 1300 + ch, label);
      pView->SetGridCell(kGridInputs, row, 0, label);
      Publish(1300 + ch, label);
      return;
    }

    if (p[3] == 9 && p[4] >= 1 && p[4] <= 13) {  // equaliser parameter k
      if (!r.hasValue) return;
      const int k = p[4];
      int* eq = ArrEqualiser[ch];
      eq[k - 1] = v;
      char cell[64];
      if (k == 1) {
        SetCellNumber(pView, kGridSwitchesEq, row, 1, v);
        if (v == 1) SetCellColour(pView, kGridSwitchesEq, row, 1, kOrange);
        if (v == 0) SetCellColour(pView, kGridSwitchesEq, row, 1, kWhite);
      } else {
        SetCellNumber(pView, kGridSwitchesEq, row, 2 * k - 2, v);
        switch ((k - 2) % 3) {
          case 0:  // band gain, half decibels above -18 dB
            snprintf(cell, sizeof cell, "%.1f", v * 0.5 - 18);
            break;
          case 1:  // band Q
            snprintf(cell, sizeof cell, "%s", Label(szArrQTable, 30, v));
            break;
          default:  // band frequency
            snprintf(cell, sizeof cell, "%s", Label(szArrFreqTable, 140, v));
            break;
        }
        pView->SetGridCell(kGridSwitchesEq, row, 2 * k - 1, cell);
      }
      // The channel's whole equaliser: on, then per band gain, Q, frequency.
      snprintf(text, sizeof text, "%d,%d,%.1f,%d,%s,%d,%s,%d,%.1f,%d,%s,%d,%s,%d,%.1f,%d,%s,%d,%s,%d,%.1f,%d,%s,%d,%s",
               eq[0],
               eq[1], eq[1] * 0.5 - 18, eq[2], Label(szArrQTable, 30, eq[2]), eq[3], Label(szArrFreqTable, 140, eq[3]),
               eq[4], eq[4] * 0.5 - 18, eq[5], Label(szArrQTable, 30, eq[5]), eq[6], Label(szArrFreqTable, 140, eq[6]),
               eq[7], eq[7] * 0.5 - 18, eq[8], Label(szArrQTable, 30, eq[8]), eq[9], Label(szArrFreqTable, 140, eq[9]),
               eq[10], eq[10] * 0.5 - 18, eq[11], Label(szArrQTable, 30, eq[11]), eq[12],
               Label(szArrFreqTable, 140, eq[12]));
      // During the start-up poll the text waits for the last parameter (or
      // the next flush), so the slot never shows a half-polled equaliser.
      RateLimitedWrite(3000 + ch, text, !(iEmber_Start == 2 || k == 13));
      return;
    }

    if (p[3] == 10 && p[4] == 1) {  // dynamics: the value as received
      if (!r.hasValue) return;
      SetCellNumber(pView, kGridDynamics, row, 0, v);
      Publish(3300 + ch, r.t);
      return;
    }

    if (p[3] == 8 && (p[4] == 1 || p[4] == 2)) {  // pan value, pan state
      if (!r.hasValue) return;
      if (p[4] == 1) {
        iPanValue[ch] = v;
        SetCellNumber(pView, kGridInputs, row, 2, v);
      } else {
        iPanState[ch] = v;
        SetCellNumber(pView, kGridInputs, row, 1, v);
      }
      snprintf(text, sizeof text, "%d,%d", iPanState[ch], iPanValue[ch]);
      Publish(3600 + ch, text);
      return;
    }

    if (p[3] == 15 || p[3] == 16) {  // user functions 1 and 2 (15), 3 and 4 (16)
      if (!r.hasValue) return;
      const int e = p[3], b = p[4];
      if (b == 2 || b == 3) {
        int f = e == 15 ? b - 1 : b + 1;
        int col = e == 15 ? b - 2 : b;
        SetCellNumber(pView, kGridUser, row, col, v);
        if (v == 1) SetCellColour(pView, kGridUser, row, col, e == 15 ? kYellow : kRed);
        if (v == 0) SetCellColour(pView, kGridUser, row, col, kWhite);
        ArrUsrFunction[ch][f - 1] = v;
      }
      if (iEmber_Start == 2 || (e == 16 && b == 3)) {
        const int* uf = ArrUsrFunction[ch];
        snprintf(text, sizeof text, "%d,%d,%d,%d", uf[0], uf[1], uf[2], uf[3]);
        Publish(300 + ch, text);
      }
      return;
    }
    return;
  }

  // Strip label, "~" left as received.
  if (p[0] == 4 && p[1] == 6 && p[3] == 0 && p[4] == 0 && p[2] > 0 && p[2] <= settings.iMaxChannels) {
    const int n = p[2];
    DebugLine("Update slot %d =Offset with %s", 900 + n, r.t);
    pView->SetGridCell(kGridStrips, n - 1, 0, r.t);
    Publish(900 + n, r.t);
    return;
  }

  // Cue selections 1 and 2.
  if (p[0] == 4 && p[1] == 33 && p[3] == 0 && p[4] == 0 && (p[2] == 1 || p[2] == 2)) {
    const int k = p[2];
    DebugLine("Update slot %d =Offset with %s", 1260 + k, r.t);
    pView->SetGridCell(kGridStrips, 0, k, r.t);
    Publish(1260 + k, r.t);
    return;
  }

  // User parameters 1 and 2.
  if (p[0] == 4 && p[1] == 12 && p[3] == 15 && p[2] > 0 && p[2] <= 255) {
    if (!r.hasValue) return;
    const int n = p[2], b = p[4];
    if (b == 2 || b == 3) {
      SetCellNumber(pView, kGridUser, n - 1, b + 3, v);
      if (v == 1) SetCellColour(pView, kGridUser, n - 1, b + 3, kRed);
      if (v == 0) SetCellColour(pView, kGridUser, n - 1, b + 3, kWhite);
      ArrUsrParameter[n][b - 2] = v;
    }
    if (iEmber_Start == 2 || b == 3) {
      snprintf(text, sizeof text, "%d,%d", ArrUsrParameter[n][0], ArrUsrParameter[n][1]);
      Publish(600 + n, text);
    }
    return;
  }

  // Output gains and patch output gains, rate limited.
  if (p[0] == 4 && (p[1] == 7 || p[1] == 512) && p[3] == 98 && p[4] == 1 && p[2] > 0 && p[2] <= 255) {
    if (!r.hasValue) return;
    const int n = p[2];
    const bool patch = p[1] == 512;
    char db[64];
    snprintf(db, sizeof db, "%.1f", v / 10.0 - 90);
    SetCellNumber(pView, kGridGains, n - 1, patch ? 6 : 0, v);
    pView->SetGridCell(kGridGains, n - 1, patch ? 7 : 1, db);
    RateLimitedWrite((patch ? 2600 : 2300) + n, v);
    return;
  }

  // Clean-feed buses (path numbers 301 to 348), mirrored to every input
  // channel on the bus.
  enum { kCue1, kCue2, kSilence, kTalkback, kCueLock, kNotBus };
  int what = kNotBus;
  if (p[0] == 4 && p[1] == 2 && p[3] == 25 && p[4] == 11) what = kCue1;
  if (p[0] == 4 && p[1] == 2 && p[3] == 25 && p[4] == 12) what = kCue2;
  if (p[0] == 4 && p[1] == 2 && p[3] == 6 && p[4] == 2) what = kSilence;
  if (p[0] == 6 && p[1] == 253 && p[3] == 4 && p[4] == 0) what = kTalkback;
  if (p[0] == 4 && p[1] == 2 && p[3] == 25 && p[4] == 20) what = kCueLock;
  if (what == kNotBus || p[2] < 301 || p[2] > 348 || !r.hasValue) return;

  const int bus = p[2] - 300;
  static const int kBusColumn[] = {1, 2, 4, 5, 6};
  SetCellNumber(pView, kGridBuses, bus - 1, kBusColumn[what], v);
  for (int i = 1; i <= settings.iMaxLinputs && i < 256; i++) {
    if (settings.iCF_BusMapping[i] != bus) continue;
    const int row = i - 1;
    switch (what) {
      case kCue1:
      case kCue2:
        if (what == kCue1) {
          SetCellNumber(pView, kGridInputs, row, 3, v);
          iCue1[i] = v;
        } else {
          SetCellNumber(pView, kGridInputs, row, 4, v);
          iCue2[i] = v;
        }
        // Clean feed: on while neither cue is.
        if (v == 1) iCF[i] = 0;
        if (iCue1[i] == 0 && iCue2[i] == 0) iCF[i] = 1;
        SetCellNumber(pView, kGridInputs, row, 5, iCF[i]);
        break;
      case kSilence:
        SetCellNumber(pView, kGridInputs, row, 6, v);
        iSilence[i] = v;
        break;
      case kTalkback:
        SetCellNumber(pView, kGridInputs, row, 7, v);
        iTB_Inhib[i] = v;
        break;
      case kCueLock:
        SetCellNumber(pView, kGridInputs, row, 9, v);
        iCueLock[i] = v;
        break;
    }
    snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", iCue1[i], iCue2[i], iCF[i], iSilence[i], iTB_Inhib[i],
             iCueLock[i]);
    Publish(1000 + i, text);
  }
}
