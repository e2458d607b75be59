/*
** The command slots (see TarvikRequests.h). The checks are those the
** control system relies on; where a bound reads "ch < iMaxLinputs" the last
** channel is refused, as it always has been (slots 600, 2300 and 2600 take
** their maximum).
*/
#include "TarvikRequests.h"

#include <stdio.h>
#include <string.h>

#include "TarvikParamTable.h"
#include "TarvikSalvo.h"
#include "TarvikScan.h"
#include "TarvikSettings.h"

using tarvik::FindCommandRow;
using tarvik::ParamKind;
using tarvik::ParamRow;
using tarvik::RequestText;
using tarvik::Row;
using tarvik::ScanInts;
using tarvik::TextScanner;

namespace {

// The block form of the channel carries at most 512 characters; the
// longest request is a 255-character label behind its path, well inside.
const int kRequestText = 513;

// "%d,%s": a number, a comma and a word (a label with its spaces as "~").
bool ScanNumberAndWord(const char* text, int* number, char* word, size_t size) {
  TextScanner s(text);
  return s.Int(number) && s.Char(',') && s.Word(word, size);
}

}  // namespace

bool TarvikRequests::IsCommandSlot(int slot) {
  switch (slot) {
    case 300: case 600: case 900: case 999: case 1000: case 1261: case 1262:
    case 1300: case 2300: case 2600: case 3000: case 3300: case 3600: case 4001:
      return true;
  }
  return false;
}

void TarvikRequests::BusRequest(long long bus, int m, int v) {
  char text[kRequestText];
  const ParamRow& cue1 = Row(ParamKind::BusState, tarvik::kCue1);
  const ParamRow& cue2 = Row(ParamKind::BusState, tarvik::kCue2);
  switch (m) {
    case 1:  // cue 1: on puts cue 2 off
      if (v == 1) {
        Send(RequestText(text, sizeof text, cue1, bus, 0, 1));
        Send(RequestText(text, sizeof text, cue2, bus, 0, 0));
      } else if (v == 0) {
        Send(RequestText(text, sizeof text, cue1, bus, 0, 0));
      }
      break;
    case 2:  // cue 2: on puts cue 1 off
      if (v == 1) {
        Send(RequestText(text, sizeof text, cue2, bus, 0, 1));
        Send(RequestText(text, sizeof text, cue1, bus, 0, 0));
      } else if (v == 0) {
        Send(RequestText(text, sizeof text, cue2, bus, 0, 0));
      }
      break;
    case 3:  // both cues off
      if (v == 1) {
        Send(RequestText(text, sizeof text, cue1, bus, 0, 0));
        Send(RequestText(text, sizeof text, cue2, bus, 0, 0));
      }
      break;
    case 4:
    case 5: {
      const ParamRow* row = FindCommandRow(999, m);
      if (row) Send(RequestText(text, sizeof text, *row, bus, 0, v));
      break;
    }
  }
}

void TarvikRequests::Request(int slot, const char* text) {
  unsigned int acted = uiActed;
  Take(slot, text);
  if (uiActed == acted) ullRefused++;
}

void TarvikRequests::Take(int slot, const char* text) {
  if (!text) return;
  int a[3];
  char word[TARVIK_SLOT_TEXT];
  char out[kRequestText];
  const TarvikSettings& s = settings_;

  switch (slot) {
    case 300: {  // user function: ch,f,v
      if (ScanInts(text, a, 3) != 3) return;
      int ch = a[0], f = a[1], v = a[2];
      if (f < 1 || f > 4 || ch <= 0 || ch >= s.iMaxLinputs) return;
      const ParamRow* row = FindCommandRow(300, f);
      if (row) Send(RequestText(out, sizeof out, *row, ch, 0, v));
      return;
    }

    case 600: {  // user parameter: n,p,v
      if (ScanInts(text, a, 3) != 3) return;
      int n = a[0], p = a[1], v = a[2];
      if (n <= 0 || n > s.iMaxUserParameter) return;
      const ParamRow* row = FindCommandRow(600, p);  // p 1 or 2; others name nothing
      if (row) Send(RequestText(out, sizeof out, *row, n, 0, v));
      return;
    }

    case 900: {  // strip label: n,text
      int n = 0;
      if (!ScanNumberAndWord(text, &n, word, sizeof word)) return;
      if (n <= 0 || n >= s.iMaxChannels) return;
      if (out_.Diagnostics()) out_.List(word);
      Send(RequestText(out, sizeof out, Row(ParamKind::StripLabel, 0), n, 0, word));
      return;
    }

    case 999: {  // clean-feed bus: bus,m,v
      if (ScanInts(text, a, 3) != 3) return;
      int bus = a[0], m = a[1], v = a[2];
      if (bus < 1 || bus > 47 || m < 1 || m > 5) return;
      BusRequest(bus, m, v);
      return;
    }

    case 1000: {  // clean-feed bus of a channel: ch,m,v; channel 999 starts a salvo
      if (ScanInts(text, a, 3) != 3) return;
      int ch = a[0], m = a[1], v = a[2];
      if (m < 1 || m > 6) return;
      bool mapped = ch > 0 && ch < s.iMaxLinputs && s.iCF_BusMapping[ch] != 0;
      if (!mapped && ch != 999) return;
      if (ch <= s.iMaxLinputs) {
        long long bus = s.iCF_BusMapping[ch];
        if (m == 6)
          Send(RequestText(out, sizeof out, *FindCommandRow(1000, 6), bus, 0, v));
        else
          BusRequest(bus, m, v);
      }
      if (ch == 999 && v == 1 && m >= 1 && m <= 3) {
        salvo_.Start(m);
        uiActed++;
      }
      return;
    }

    case 1261:  // cue selections: text
    case 1262: {
      if (!TextScanner(text).Word(word, sizeof word)) return;
      Send(RequestText(out, sizeof out, Row(ParamKind::CueSelection, 0), slot - 1260, 0, word));
      return;
    }

    case 1300: {  // input label: ch,text
      int ch = 0;
      if (!ScanNumberAndWord(text, &ch, word, sizeof word)) return;
      if (ch <= 0 || ch >= s.iMaxLinputs) return;
      Send(RequestText(out, sizeof out, Row(ParamKind::InputLabel, 0), ch, 0, word));
      return;
    }

    case 2300:  // output gain, patch output gain: n,v
    case 2600: {
      if (ScanInts(text, a, 2) != 2) return;
      int n = a[0], v = a[1];
      if (v < 0) v = 0;
      if (v > 1020) v = 1020;
      int max = slot == 2300 ? s.iMaxLoutputs : s.iMaxPoutputs;
      if (n <= 0 || n > max) return;
      Send(RequestText(out, sizeof out, *FindCommandRow(slot, 0), n, 0, v));
      return;
    }

    case 3000: {  // equaliser parameter: ch,k,v, taken as it comes
      if (ScanInts(text, a, 3) != 3) return;
      Send(RequestText(out, sizeof out, Row(ParamKind::Equaliser, 0), a[0], a[1], a[2]));
      return;
    }

    case 3300: {  // dynamics: ch,b,v; b 2 and 3 are taken and do nothing
      if (ScanInts(text, a, 3) != 3) return;
      int ch = a[0], b = a[1], v = a[2];
      if (b < 1 || b > 3 || ch <= 0 || ch >= s.iMaxLinputs) return;
      const ParamRow* row = FindCommandRow(3300, b);
      if (row) Send(RequestText(out, sizeof out, *row, ch, 0, v));
      return;
    }

    case 3600: {  // pan: ch,b,v (b 1 the state, 2 the value)
      if (ScanInts(text, a, 3) != 3) return;
      int ch = a[0], b = a[1], v = a[2];
      if (b < 1 || b > 2 || ch <= 0 || ch >= s.iMaxLinputs) return;
      Send(RequestText(out, sizeof out, *FindCommandRow(3600, b), ch, 0, v));
      return;
    }

    case 4001: {  // a raw request text, for diagnostics only
      if (!out_.Diagnostics()) return;
      int own = 0, encoder = 0;
      encoder_.Windows(&own, &encoder);
      ListLine(out_, "Msg sent from this-%d to ->>>> hWndEmberEncode %d is %s", own, encoder, text);
      ListLine(out_, "strlen of lParam %s is=%d", text, (int)strlen(text));
      Send(text);
      return;
    }
  }
}
