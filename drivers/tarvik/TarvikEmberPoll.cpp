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
#include "TarvikParamTable.h"
#include "libcopydata.h"
#include "libtcp.h"

namespace {

// An empty frame of the console's framing: the frame tag, an empty
// sequence, and the end of both.
const unsigned char kKeepAlive[13] = {0x7F, 0x8F, 0xFF, 0xFE, 0xD9, 0x5C, 0x80, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00};

// Past the last item of a pass.
const int kPassDone = 256;
const int kMaxItem = 255;

}  // namespace

int TarvikDriver::PollPassEnd(int pass) const { return tarvik::PollPassEnd(pass, settings); }

void TarvikDriver::PollItem(int n) {
  int end = PollPassEnd(iPass);
  bool inRange = n >= 1 && n <= kMaxItem && n <= end;
  // Strips and clean-feed buses: the console has 48 at most.
  if (iPass >= 8 && n > tarvik::kMaxStripsOrBuses) inRange = false;
  if (inRange) {
    // The pass's parameters in the table's order; each line is listed
    // whether or not its own size let the parameter be asked for.
    size_t count = 0;
    const tarvik::ParamRow* rows = tarvik::ParamRows(&count);
    for (size_t i = 0; i < count; i++) {
      const tarvik::ParamRow& row = rows[i];
      if (row.pollPass != iPass) continue;
      if (tarvik::PollAsks(row, n, settings)) {
        char text[64];
        // The equaliser is asked for by its first parameter.
        SendEncoderRequest(tarvik::RequestText(text, sizeof text, row, n, 1, row.pollValue));
      }
      if (row.pollLine) DebugLine("%s start=%d input=%d", row.pollLine, iEmber_Start, n);
    }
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
      const tarvik::ParamRow& row = tarvik::Row(tarvik::ParamKind::CueSelection, 0);
      char text[64];
      for (int k = 1; k <= 2; k++) SendEncoderRequest(tarvik::RequestText(text, sizeof text, row, k, 0, row.pollValue));
      DebugLine("%s start=%d input=%d", row.pollLine, iEmber_Start, iUpdateCount2);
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
