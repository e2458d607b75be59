/*
** Console parameter requests: the command slots and the request texts they
** send to the encoder companion.
**
** The control system changes a console parameter by writing a short text
** into a command slot ("12,3,1" into slot 300: user function 3 of channel 12
** on). The dispatch has already replaced every space by "~", so a label
** travels as one word. Each request is checked against the console's sizes
** and becomes one or two request texts ("4,1,12,16,2,1") for the encoder,
** which codes them as Ember frames for the console. Nothing waits for the
** console: it reports the new value, and the ingestion publishes it in the
** matching state slot. A request whose numbers are missing, do not fit in
** an int, or are out of range does nothing.
*/
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "TarvikDriver.h"
#include "TarvikScan.h"
#include "libcopydata.h"

using tarvik::ScanInts;
using tarvik::TextScanner;

namespace {

// One request text, formatted, to the encoder. The block form carries at
// most 512 characters; the longest request is a 255-character label behind
// its path, well inside.
void Request(TarvikDriver* d, const char* format, ...) TARVIK_PRINTF(2, 3);
void Request(TarvikDriver* d, const char* format, ...) {
  char text[CD_BLOCK_SIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  d->SendEncoderRequest(text);
}

// "%d,%s": a number, a comma and a word (a label with its spaces as "~").
bool ScanNumberAndWord(const char* text, int* number, char* word, size_t size) {
  TextScanner s(text);
  return s.Int(number) && s.Char(',') && s.Word(word, size);
}

}  // namespace

bool TarvikDriver::IsCommandSlot(int slot) {
  switch (slot) {
    case 300: case 600: case 900: case 999: case 1000: case 1261: case 1262:
    case 1300: case 2300: case 2600: case 3000: case 3300: case 3600: case 4001:
      return true;
  }
  return false;
}

void TarvikDriver::SendEncoderRequest(const char* text) {
  if (!pCopydataEncode) return;  // before link 2 exists: nowhere to send
  if (pTap) pTap->EncoderRequest(text);
  pCopydataEncode->CDSendPointerMessage(hWndEmberEncode, EMBER_MSG_ENCODE, 69, (unsigned char*)text);
}

// Cue, silence and talkback of clean-feed bus path number N (bus + 300), in
// mode m (1 cue 1, 2 cue 2, 3 both cues off, 4 silence, 5 talkback
// inhibit) with value v: what slots 999 and 1000 send. N is wide: it comes
// from the bus map of the profile, whatever number an operator wrote there.
static void SendBusRequest(TarvikDriver* d, long long N, int m, int v) {
  switch (m) {
    case 1:
      if (v == 1) {
        Request(d, "4,2,%lld,25,11,%d", N, 1);
        Request(d, "4,2,%lld,25,12,%d", N, 0);
      } else if (v == 0) {
        Request(d, "4,2,%lld,25,11,%d", N, 0);
      }
      break;
    case 2:
      if (v == 1) {
        Request(d, "4,2,%lld,25,12,%d", N, 1);
        Request(d, "4,2,%lld,25,11,%d", N, 0);
      } else if (v == 0) {
        Request(d, "4,2,%lld,25,12,%d", N, 0);
      }
      break;
    case 3:
      if (v == 1) {
        Request(d, "4,2,%lld,25,11,%d", N, 0);
        Request(d, "4,2,%lld,25,12,%d", N, 0);
      }
      break;
    case 4:
      Request(d, "4,2,%lld,6,2,%d", N, v);
      break;
    case 5:
      Request(d, "6,253,%lld,4,0,%d", N, v);
      break;
  }
}

void TarvikDriver::ParamRequest(int slot, const char* text) {
  if (!text) return;
  int a[3];
  char word[TARVIK_SLOT_TEXT];

  switch (slot) {
    case 300: {  // user function: ch,f,v
      if (ScanInts(text, a, 3) != 3) return;
      int ch = a[0], f = a[1], v = a[2];
      if (f < 1 || f > 4 || ch <= 0 || ch >= settings.iMaxLinputs) return;
      if (f == 1) Request(this, "4,1,%d,15,2,%d", ch, v);
      if (f == 2) Request(this, "4,1,%d,15,3,%d", ch, v);
      if (f == 3) Request(this, "4,1,%d,16,2,%d", ch, v);
      if (f == 4) Request(this, "4,1,%d,16,3,%d", ch, v);
      return;
    }

    case 600: {  // user parameter: n,p,v
      if (ScanInts(text, a, 3) != 3) return;
      int n = a[0], p = a[1], v = a[2];
      if (n <= 0 || n > settings.iMaxUserParameter) return;
      if (p == 1) Request(this, "4,12,%d,15,2,%d", n, v);
      if (p == 2) Request(this, "4,12,%d,15,3,%d", n, v);
      return;
    }

    case 900: {  // strip label: n,text
      int n = 0;
      if (!ScanNumberAndWord(text, &n, word, sizeof word)) return;
      if (n <= 0 || n >= settings.iMaxChannels) return;
      if (iDebugMode) AddListBoxText(word);
      Request(this, "4,6,%d,0,0,%s", n, word);
      return;
    }

    case 999: {  // clean-feed bus: bus,m,v
      if (ScanInts(text, a, 3) != 3) return;
      int bus = a[0], m = a[1], v = a[2];
      if (bus < 1 || bus > 47 || m < 1 || m > 5) return;
      SendBusRequest(this, bus + 300, m, v);
      return;
    }

    case 1000: {  // clean-feed bus of a channel: ch,m,v; channel 999 starts a salvo
      if (ScanInts(text, a, 3) != 3) return;
      int ch = a[0], m = a[1], v = a[2];
      if (m < 1 || m > 6) return;
      bool mapped = ch > 0 && ch < settings.iMaxLinputs && settings.iCF_BusMapping[ch] != 0;
      if (!mapped && ch != 999) return;
      if (ch <= settings.iMaxLinputs) {
        long long N = (long long)settings.iCF_BusMapping[ch] + 300;
        if (m == 6)
          Request(this, "4,2,%lld,25,20,%d", N, v);
        else
          SendBusRequest(this, N, m, v);
      }
      if (ch == 999 && v == 1 && m >= 1 && m <= 3) {
        iCueSet = m;
        iCueCounter = 1;
      }
      return;
    }

    case 1261:  // cue selections: text
    case 1262: {
      if (!TextScanner(text).Word(word, sizeof word)) return;
      if (slot == 1261)
        Request(this, "4,33,1,0,0,%s", word);
      else
        Request(this, "4,33,2,0,0,%s", word);
      return;
    }

    case 1300: {  // input label: ch,text
      int ch = 0;
      if (!ScanNumberAndWord(text, &ch, word, sizeof word)) return;
      if (ch <= 0 || ch >= settings.iMaxLinputs) return;
      Request(this, "4,1,%d,1,1,%s", ch, word);
      return;
    }

    case 2300:  // output gain, patch output gain: n,v
    case 2600: {
      if (ScanInts(text, a, 2) != 2) return;
      int n = a[0], v = a[1];
      if (v < 0) v = 0;
      if (v > 1020) v = 1020;
      int max = slot == 2300 ? settings.iMaxLoutputs : settings.iMaxPoutputs;
      if (n <= 0 || n > max) return;
      if (slot == 2300)
        Request(this, "4,7,%d,98,1,%d", n, v);
      else
        Request(this, "4,512,%d,98,1,%d", n, v);
      return;
    }

    case 3000: {  // equaliser parameter: ch,k,v
      if (ScanInts(text, a, 3) != 3) return;
      Request(this, "4,1,%d,9,%d,%d", a[0], a[1], a[2]);
      return;
    }

    case 3300: {  // dynamics: ch,b,v
      if (ScanInts(text, a, 3) != 3) return;
      int ch = a[0], b = a[1], v = a[2];
      if (b < 1 || b > 3 || ch <= 0 || ch >= settings.iMaxLinputs) return;
      if (b == 1) Request(this, "4,1,%d,10,1,%d", ch, v);
      return;
    }

    case 3600: {  // pan: ch,b,v
      if (ScanInts(text, a, 3) != 3) return;
      int ch = a[0], b = a[1], v = a[2];
      if (b < 1 || b > 2 || ch <= 0 || ch >= settings.iMaxLinputs) return;
      if (b == 1)
        Request(this, "4,1,%d,8,2,%d", ch, v);
      else
        Request(this, "4,1,%d,8,1,%d", ch, v);
      return;
    }

    case 4001: {  // a raw request text, for diagnostics only
      if (!iDebugMode) return;
      HWND own = pCopydataEncode ? pCopydataEncode->hWnd : nullptr;
      AddListBoxString("Msg sent from this-%d to ->>>> hWndEmberEncode %d is %s", (int)(intptr_t)own,
                       (int)(intptr_t)hWndEmberEncode, text);
      AddListBoxString("strlen of lParam %s is=%d", text, (int)strlen(text));
      SendEncoderRequest(text);
      return;
    }
  }
}
