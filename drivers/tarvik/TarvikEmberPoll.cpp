/*
** The Ember start-up poll, the keep-alive frame and the cue salvo.
**
** After every connection of link 2 the console is asked once for every
** configured parameter, in ten passes of up to 255 items, one item per poll
** step; the ingestion publishes what comes back. The item counter moves only
** while the companions show life, so nothing is asked of a codec that is not
** there. Once the poll is complete a fixed, empty frame keeps the link busy,
** one per poll period.
*/
#include <stdarg.h>
#include <stdio.h>

#include "TarvikDriver.h"
#include "libcopydata.h"
#include "libtcp.h"

namespace {

// An empty frame of the console's framing: the frame tag, an empty
// sequence, and the end of both.
const unsigned char kKeepAlive[13] = {0x7F, 0x8F, 0xFF, 0xFE, 0xD9, 0x5C, 0x80, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00};

// Past the last item of a pass.
const int kPassDone = 256;
const int kMaxItem = 255;
// Strips and clean-feed buses the console has at most.
const int kMaxStripsOrBuses = 48;
// Clean-feed bus b is path number b + 300.
const int kBusBase = 300;

}  // namespace

void TarvikDriver::PollSend(const char* format, ...) {
  char text[64];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  SendEncoderRequest(text);
}

int TarvikDriver::PollPassEnd(int pass) const {
  switch (pass) {
    case 1: case 2: case 3: case 4: case 7:
      return settings.iMaxLinputs;
    case 5:
      return settings.iMaxLoutputs > settings.iMaxPoutputs ? settings.iMaxLoutputs : settings.iMaxPoutputs;
    case 6:
      return settings.iMaxUserParameter;
    case 8:
      return settings.iMaxChannels;
    case 9: case 10:
      return settings.iMaxCleanFeedBus;
    default:
      return 0;
  }
}

void TarvikDriver::PollItem(int n) {
  int end = PollPassEnd(iPass);
  bool inRange = n >= 1 && n <= kMaxItem && n <= end;
  switch (iPass) {
    case 1:
      if (!inRange) break;
      PollSend("4,1,%d,15,2,-1", n);
      DebugLine("Polling Ember Buttons Func1! start=%d input=%d", iEmber_Start, n);
      PollSend("4,1,%d,16,2,-1", n);
      DebugLine("Polling Ember Buttons Func2! start=%d input=%d", iEmber_Start, n);
      PollSend("4,1,%d,19,8,-1", n);
      DebugLine("Polling Ember On Air/Fader Open! start=%d input=%d", iEmber_Start, n);
      break;
    case 2:
      if (!inRange) break;
      PollSend("4,1,%d,9,1,-1", n);
      DebugLine("Polling Ember EQs! start=%d input=%d", iEmber_Start, n);
      break;
    case 3:
      if (!inRange) break;
      PollSend("4,1,%d,10,1,-1", n);
      DebugLine("Polling Ember Dynamics! start=%d input=%d", iEmber_Start, n);
      break;
    case 4:
      if (!inRange) break;
      PollSend("4,1,%d,8,1,-1", n);
      DebugLine("Polling Ember PANs! start=%d input=%d", iEmber_Start, n);
      break;
    case 5:
      // Outputs and patch outputs share the pass; each line is listed
      // whether or not its gain exists.
      if (!inRange) break;
      if (n <= settings.iMaxLoutputs) PollSend("4,7,%d,98,1,-1", n);
      DebugLine("Polling Ember Output Gain! start=%d input=%d", iEmber_Start, n);
      if (n <= settings.iMaxPoutputs) PollSend("4,512,%d,98,1,-1", n);
      DebugLine("Polling PatchOut Gain! start=%d input=%d", iEmber_Start, n);
      break;
    case 6:
      if (!inRange) break;
      PollSend("4,12,%d,15,2,-1", n);
      DebugLine("Polling User Parameter! start=%d input=%d", iEmber_Start, n);
      break;
    case 7:
      if (!inRange) break;
      PollSend("4,1,%d,1,1,-1", n);
      DebugLine("Polling Logical Input Label! start=%d input=%d", iEmber_Start, n);
      break;
    case 8:
      if (!inRange || n > kMaxStripsOrBuses) break;
      PollSend("4,6,%d,0,0,???", n);
      DebugLine("Polling Strip Channel! start=%d input=%d", iEmber_Start, n);
      break;
    case 9:
      if (!inRange || n > kMaxStripsOrBuses) break;
      PollSend("4,2,%d,6,2,-1", n + kBusBase);
      PollSend("6,253,%d,4,0,-1", n + kBusBase);
      DebugLine("Polling CF Bus and TB! start=%d input=%d", iEmber_Start, n);
      break;
    case 10:
      if (!inRange || n > kMaxStripsOrBuses) break;
      PollSend("4,2,%d,25,11,-1", n + kBusBase);
      PollSend("4,2,%d,25,12,-1", n + kBusBase);
      PollSend("4,2,%d,25,20,-1", n + kBusBase);
      DebugLine("Polling Cue on/off and lock! start=%d input=%d", iEmber_Start, n);
      break;
    default:
      break;
  }
  if (n == end) iUpdateCount2 = kPassDone;
}

void TarvikDriver::TimerPollEmber() {
  if (iEmber_Start <= 1 && iEmberMode == 1 && iEmberMsgRxd > 0) {
    DebugLine("Polling Ember! start=%d pass=%d count=%d", iEmber_Start, iPass, iUpdateCount2);
    int n = iUpdateCount2;
    if (n >= 1) PollItem(n);

    // The two cue selections follow the last strip, in the same step.
    if (iPass == 8 && iUpdateCount2 == kPassDone) {
      SendEncoderRequest("4,33,1,0,0,???");
      SendEncoderRequest("4,33,2,0,0,???");
      DebugLine("Polling Cue Selection! start=%d input=%d", iEmber_Start, iUpdateCount2);
    }

    if (iUpdateCount2 > kMaxItem) {
      if (iPass > 9) {
        // All ten passes done on this connection.
        iUpdateCount2 = 0;
        iPass = 1;
        iEmber_Start = 2;
        SetTxRxMode(9);
      }
      if (iUpdateCount2 > kMaxItem) {
        iPass++;
        iUpdateCount2 = 0;
      }
    }
  } else if (iUpdateCount2 > kMaxItem) {
    iUpdateCount2 = 0;
  }

  if (iEmber_Start == 2 && iEmberMode == 1) {
    // The frames this step asked for come back while it sends and wait
    // for it to end; the keep-alive follows them.
    if (EncodedFramesWaiting())
      bKeepAliveDue = true;
    else
      WriteKeepAlive();
  }

  if (iEmberMsgRxd > 0) iUpdateCount2++;
}

void TarvikDriver::WriteKeepAlive() {
  bKeepAliveDue = false;
  WriteLink(TARVIK_LINK_EMBER, kKeepAlive, (int)sizeof kKeepAlive);
  uiNetTx2++;
  DebugLine("Keep Alive Ember! %d..%d", iUpdateCount2, iProbelUpdateCount);
}

bool TarvikDriver::EncodedFramesWaiting() const {
  for (const Event& ev : queEvents)
    if (ev.iMsg == CCOPYDATA_MESSAGE && ev.wParam == EMBER_MSG_ENCODED) return true;
  return false;
}

void TarvikDriver::TimerSetCueAll() {
  int b = iCueCounter;
  if (b > settings.iMaxCleanFeedBus) {
    iCueCounter = 0;
    return;
  }
  if (b <= 0) return;
  int cue1, cue2;
  switch (iCueSet) {
    case 1: cue1 = 1; cue2 = 0; break;
    case 2: cue1 = 0; cue2 = 1; break;
    case 3: cue1 = 0; cue2 = 0; break;
    default: return;  // no salvo in this mode
  }
  char text[64];
  snprintf(text, sizeof text, "4,2,%d,25,11,%d", b + kBusBase, cue1);
  SendEncoderRequest(text);
  snprintf(text, sizeof text, "4,2,%d,25,12,%d", b + kBusBase, cue2);
  SendEncoderRequest(text);
  iCueCounter = b + 1;
}
