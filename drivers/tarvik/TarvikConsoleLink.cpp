/*
** TCP link 2, the start-up poll, the keep-alive and the link check (see
** TarvikConsoleLink.h).
*/
#include "TarvikConsoleLink.h"

#include <algorithm>
#include <stdio.h>

#include "TarvikCompanions.h"
#include "TarvikParamTable.h"
#include "TarvikSettings.h"
#include "TarvikTap.h"
#include "libtcp.h"

namespace {

// An empty frame of the console's framing: the frame tag, an empty
// sequence, and the end of both.
const unsigned char kKeepAlive[13] = {0x7F, 0x8F, 0xFF, 0xFE, 0xD9, 0x5C, 0x80, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00};

// Past the last item of a pass.
const int kPassDone = 256;
const int kMaxItem = 255;

}  // namespace

TarvikConsoleLink::~TarvikConsoleLink() { Destroy(); }

void TarvikConsoleLink::Create(ccallback* linkOwner) {
  pTCP2 = new ctcp();
  pTCP2->Initialise(linkOwner, TARVIK_LINK_EMBER, CTCP_RAW, 0);
  sSock2 = pTCP2->Open(settings_.szEmber_IP, settings_.iEmber_Port);
}

void TarvikConsoleLink::Destroy() {
  if (pTCP2) pTCP2->Close(sSock2);
  delete pTCP2;
  pTCP2 = nullptr;
}

void TarvikConsoleLink::Write(const unsigned char* data, int size) {
  if (!pTCP2) return;
  if (TarvikTap* tap = out_.Tap()) tap->Written(TARVIK_LINK_EMBER, data, size);
  pTCP2->Write(sSock2, data, size);
}

void TarvikConsoleLink::Reset(const ResetHow& how) {
  state_ = how.connected ? LinkState::Polling : LinkState::Down;
  if (!how.keepCredit) iEmberMsgRxd = 0;
  iUpdateCount2 = 0;
  iPass = 1;
}

void TarvikConsoleLink::LinkDown(int cause, const char* line) {
  // Listed always when the link changes: a connected link goes down, or one
  // that stays down fails for another reason. A close reported while the
  // link is down is the report of our own close at a check.
  bool change = Connected() || (cause != CTCP_DISCONNECTED && listedCause_ != cause);
  if (change) listedCause_ = cause;
  Reset(ResetHow{false, false});
  LinkLine(out_, change, "%s", line);
  out_.Publish(TARVIK_SLOT_EMBER_STATE, "0");
  out_.LinksChanged();
}

void TarvikConsoleLink::CompanionGone() {
  // As a check that found no life: the credit goes too (it was the ended
  // companion's), so 4094 stays "0" until the new one shows life, and the
  // next check starts it and reopens the link.
  Reset(ResetHow{false, false});
  iEmberMsgRxd_Good = 0;
  if (pTCP2) pTCP2->Close(sSock2);
  out_.Publish(TARVIK_SLOT_EMBER_STATE, "0");
  out_.LinksChanged();
}

int TarvikConsoleLink::LinkEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) {
  switch (iMsg) {
    case CTCP_CONNECTED:
      DebugLine(out_, "*** Connected! ***iId=%d", TARVIK_LINK_EMBER);
      Reset(ResetHow{true, false});
      listedCause_ = 0;
      bRetryListed_ = false;
      ListLine(out_, "Ember  Connected!");
      out_.LinksChanged();
      break;

    case CTCP_DISCONNECTED:
      LinkDown(CTCP_DISCONNECTED, "Ember  CTCP_DISCONNECTED!");
      break;

    case CTCP_CONNECTIONREFUSED:
      DebugLine(out_, "*** TCP CONNECTIONREFUSED! ***iId=%d sSock2=%d", TARVIK_LINK_EMBER, sSock2);
      LinkDown(CTCP_CONNECTIONREFUSED, "Ember  CTCP_CONNECTIONREFUSED!");
      break;

    case CTCP_CONNECTIONFAILED:
      DebugLine(out_, "*** TCP CONNECTIONFAILED! ***iId=%d sSock2=%d", TARVIK_LINK_EMBER, sSock2);
      LinkDown(CTCP_CONNECTIONFAILED, "Ember  CTCP_CONNECTIONFAILED!");
      break;

    case CTCP_DATARECEIVED:
      if (wParam < 0 || !lParam) break;
      DebugLine(out_, "*** Msg Ret from Studer! length=%d*** iEmberMsgRxd=%d", wParam, iEmberMsgRxd);
      codec_.SendToDecoder(lParam, wParam);
      counters_.uiNetRx2++;
      ullLastRxMs = TarvikWallClockMs();
      break;

    default:
      break;
  }
  return 0;
}

int TarvikConsoleLink::ChannelMessage(int msg, int wParam2, unsigned char* lParam) {
  switch (msg) {
    case EMBER_MSG_DECODE:
      // A companion's sign of life; its data means nothing.
      iEmberMsgRxd = 2;
      DebugLine(out_, "Callback from QB_Ember ALIVE loopback");
      break;

    case EMBER_MSG_ENCODED: {
      // The encoder's frame, written to link 2 as it came. The dispatch
      // hands over only channel data (a plain window message of this number
      // carries none); a frame handed over while its message is still being
      // handled is written only as far as bytes came with it, whatever count
      // it claims.
      if (!lParam || wParam2 < 0) break;
      size_t size = 0;
      if (codec_.IsChannelBlock(lParam, &size) && (size_t)wParam2 > size) {
        ODS("Tarvik: encoded frame dropped: it claims %d bytes and carries %zu", wParam2, size);
        break;
      }
      DebugLine(out_, "Copydata Encoded %x %x %x %x %x %x %x %x %x %x %x %x %x length=%d", lParam[0], lParam[1],
                lParam[2], lParam[3], lParam[4], lParam[5], lParam[6], lParam[7], lParam[8], lParam[9], lParam[10],
                lParam[11], lParam[12], wParam2);
      Write(lParam, wParam2);
      counters_.uiNetTx2++;
      // A keep-alive that waited for the frames of its poll step.
      if (bKeepAliveDue && !framesWaiting_()) {
        if (state_ == LinkState::Up)
          WriteKeepAlive();
        else
          bKeepAliveDue = false;
      }
      break;
    }

    case EMBER_MSG_DECODED:
      // A report is a sign of life too; the dispatch hands it to the
      // console state next.
      iEmberMsgRxd = 2;
      break;

    default:
      break;
  }
  return 0;
}

void TarvikConsoleLink::LinkCheck(int c) {
  DebugLine(out_, "Check EmbermsgRx iEmberMsgRxd=%d count=%d", iEmberMsgRxd, c);

  // The companions send their signs of life whether or not the console is
  // connected, so credit alone does not make the link alive: a link that is
  // not connected is treated as silent, which shows it down and reopens it.
  bool revived = codec_.Revive();
  if (iEmberMsgRxd > 0 && Connected() && !revived) {
    out_.Publish(TARVIK_SLOT_EMBER_STATE, "1");
    out_.LinksChanged();
    iEmberMsgRxd_Good = 1;
  } else {
    // A connected link found silent is a change; a link still down is not.
    bool change = Connected();
    if (change) listedCause_ = -1;
    Reset(ResetHow{false, true});
    iEmberMsgRxd_Good = 0;
    if (pTCP2) pTCP2->Close(sSock2);
    out_.Publish(TARVIK_SLOT_EMBER_STATE, "0");
    out_.LinksChanged();
    LinkLine(out_, change, "No Msg Rx'd from Ember so close TCP iEmberMsgRxd=%d", iEmberMsgRxd);
  }

  if (iEmberMsgRxd > 0) {
    iEmberMsgRxd--;
    DebugLine(out_, "Reset iEmberMsgRxd=%d", iEmberMsgRxd);
  }

  if (!Connected() && iEmberMsgRxd_Good == 0) {
    if (pTCP2) sSock2 = pTCP2->Open(settings_.szEmber_IP, settings_.iEmber_Port);
    ullReconnects++;
    LinkLine(out_, !bRetryListed_, "Attempt ReConnect Ember!");
    bRetryListed_ = true;
    DebugLine(out_, "Retry count=%d %d", c, c % 10);
  }
}

bool TarvikConsoleLink::Tick() {
  now_++;
  // During the start-up poll a step every third tick (or every tick or
  // second one when the period is that short), the period after it.
  int period = state_ != LinkState::Up ? std::min(settings_.iEmberRegDelay, 3) : settings_.iEmberRegDelay;
  if (now_ - lastPoll_ < period) return false;
  lastPoll_ = now_;
  return true;
}

int TarvikConsoleLink::TicksUntilDue() const {
  int period = state_ != LinkState::Up ? std::min(settings_.iEmberRegDelay, 3) : settings_.iEmberRegDelay;
  long long quiet = lastPoll_ + period - now_ - 1;
  return quiet < 0 ? 0 : (int)quiet;
}

void TarvikConsoleLink::PollItem(int n) {
  int end = tarvik::PollPassEnd(iPass, settings_);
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
      if (tarvik::PollAsks(row, n, settings_)) {
        char text[64];
        // The equaliser is asked for by its first parameter.
        codec_.SendRequest(tarvik::RequestText(text, sizeof text, row, n, 1, row.pollValue));
      }
      if (row.pollLine) DebugLine(out_, "%s start=%d input=%d", row.pollLine, Polled() ? 2 : 0, n);
    }
  }
  if (n == end) iUpdateCount2 = kPassDone;
}

void TarvikConsoleLink::Poll() {
  const int start = Polled() ? 2 : 0;  // as the lines show it
  if (state_ == LinkState::Polling && iEmberMsgRxd > 0) {
    DebugLine(out_, "Polling Ember! start=%d pass=%d count=%d", start, iPass, iUpdateCount2);
    int n = iUpdateCount2;
    if (n >= 1) PollItem(n);

    // The two cue selections follow the last strip, in the same step.
    if (iPass == 8 && iUpdateCount2 == kPassDone) {
      const tarvik::ParamRow& row = tarvik::Row(tarvik::ParamKind::CueSelection, 0);
      char text[64];
      for (int k = 1; k <= 2; k++) codec_.SendRequest(tarvik::RequestText(text, sizeof text, row, k, 0, row.pollValue));
      DebugLine(out_, "%s start=%d input=%d", row.pollLine, start, iUpdateCount2);
    }

    if (iUpdateCount2 > kMaxItem) {
      if (iPass > 9) {
        // All ten passes done on this connection.
        iUpdateCount2 = 0;
        iPass = 1;
        state_ = LinkState::Up;
        out_.LinksChanged();
      }
      if (iUpdateCount2 > kMaxItem) {
        iPass++;
        iUpdateCount2 = 0;
      }
    }
  } else if (iUpdateCount2 > kMaxItem) {
    iUpdateCount2 = 0;
  }

  if (state_ == LinkState::Up) {
    // The frames this step asked for come back while it sends and wait
    // for it to end; the keep-alive follows them.
    if (framesWaiting_())
      bKeepAliveDue = true;
    else
      WriteKeepAlive();
  }

  if (iEmberMsgRxd > 0) iUpdateCount2++;
}

void TarvikConsoleLink::WriteKeepAlive() {
  bKeepAliveDue = false;
  Write(kKeepAlive, (int)sizeof kKeepAlive);
  counters_.uiNetTx2++;
  // The line shows the router's cycle counter beside the poll's, as it
  // always has.
  DebugLine(out_, "Keep Alive Ember! %d..%d", iUpdateCount2, routerCycle_());
}
