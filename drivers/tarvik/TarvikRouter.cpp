/*
** The router crosspoint bridge on TCP link 1 (see TarvikRouter.h).
*/
#include "TarvikRouter.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "TarvikParamTable.h"
#include "TarvikSettings.h"
#include "TarvikTap.h"
#include "TarvikView.h"
#include "libqbrtrprotocolswp08.h"
#include "libtcp.h"

namespace {

// Tallies are taken for console numbers 0 to this value.
const int kTallyMax = 65353;
// The reverse maps take console numbers up to this.
const int kMapMax = 65600;

// The number a routing request's text asks for, read as atoi reads it
// (leading white space, an optional sign, then digits up to the first other
// character; no digits give 0). A number that does not fit an int is
// reported as not fitting instead of wrapping round.
bool ParseSource(const char* text, int* value) {
  const char* p = text ? text : "";
  while (isspace((unsigned char)*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > (long long)INT_MAX + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *value = (int)v;
  return true;
}

// Copies up to count bytes of a block for a trace line; the rest reads 0.
void Head(const unsigned char* data, int length, unsigned char* out, int count) {
  memset(out, 0, (size_t)count);
  if (data && length > 0) memcpy(out, data, (size_t)(length < count ? length : count));
}

}  // namespace

TarvikRouter::~TarvikRouter() { Destroy(); }

void TarvikRouter::Destroy() {
  if (pTCP) pTCP->Close(sSock);
  delete pTCP;
  delete pProtocol;
  pTCP = nullptr;
  pProtocol = nullptr;
}

int TarvikRouter::DriverSource(int consoleSource) const {
  return consoleSource >= 0 && consoleSource < kMapMax ? iArr_Sce_Map_Rev[consoleSource] : 0;
}

int TarvikRouter::DriverDestination(int consoleDestination) const {
  return consoleDestination >= 0 && consoleDestination < kMapMax ? iArr_Dest_Map_Rev[consoleDestination] : 0;
}

void TarvikRouter::ShowMap() {
  // Where two driver numbers name one console number, the later one gets
  // its tallies.
  for (int j = 0; j <= settings_.iMaxSce; j++) {
    int v = settings_.iArr_Sce_Map[j];
    if (v >= 0 && v < kMapMax) iArr_Sce_Map_Rev[v] = j;
  }
  int grid = 0, column = 0;
  tarvik::FixedCell(tarvik::kColRouterDest, &grid, &column);
  for (int j = 1; j <= settings_.iMaxDest; j++) {
    int v = settings_.iArr_Dest_Map[j];
    if (v >= 0 && v < kMapMax) iArr_Dest_Map_Rev[v] = j;
    char cell[16];
    snprintf(cell, sizeof cell, "%03d", v);
    out_.View().SetGridCell(grid, j - 1, column, cell);
  }
}

void TarvikRouter::Create(ccallback* codecOwner, ccallback* linkOwner) {
  pProtocol = new crtrprotocolswp08(codecOwner, 0);
  pTCP = new ctcp();
  pTCP->Initialise(linkOwner, TARVIK_LINK_ROUTER, CTCP_RAW, 0);
  Open();
}

void TarvikRouter::Open() {
  // One socket to the router at a time: a connect still pending from the
  // last attempt is given up before the next one starts, so it can neither
  // linger nor connect later beside the new one, unpolled and unchecked.
  if (state_ == LinkState::Connecting) pTCP->Close(sSock);
  sSock = pTCP->Open(settings_.szProbelIP, settings_.iProbelPort);
  if (sSock > 0)
    state_ = LinkState::Connecting;
  else if (state_ == LinkState::Connecting)
    state_ = LinkState::Down;
}

// Every way down. (The socket number of an event is not compared with
// sSock: the number of a socket just closed comes back at once with the
// next one, and the report of our own Close inside a handler runs only after
// that handler, when sSock may already be the new socket. So a close
// reported while a new connect waits leaves that connect waiting.)
void TarvikRouter::LinkDown(Down cause, int sock) {
  // Listed always when the link changes: a link that was up goes down (with
  // its cause), or one that stays down fails for another reason. A close
  // reported while the link is not up is the report of our own close.
  bool change = state_ == LinkState::Up;
  if (cause == Down::Refused || cause == Down::Failed) change = change || listedCause_ != (int)cause;
  if (cause == Down::Silent) change = change || (state_ == LinkState::Connecting && listedCause_ != (int)cause);
  if (change) listedCause_ = (int)cause;
  bHeard = false;
  switch (cause) {
    case Down::Closed:
      if (state_ == LinkState::Up) state_ = LinkState::Down;
      iProbelMsgRxd = 0;
      LinkLine(out_, change, "Probel CTCP_DISCONNECTED!");
      break;
    case Down::Refused:
      DebugLine(out_, "*** TCP CONNECTIONREFUSED! ***iId=%d sSock1=%d", TARVIK_LINK_ROUTER, sock);
      state_ = LinkState::Down;  // ctcp has closed the socket
      iProbelMsgRxd = 0;
      LinkLine(out_, change, "Probel  CTCP_CONNECTIONREFUSED!");
      break;
    case Down::Failed:
      DebugLine(out_, "*** TCP CONNECTIONFAILED! ***iId=%d sSock=%d", TARVIK_LINK_ROUTER, sock);
      state_ = LinkState::Down;
      iProbelMsgRxd = 0;
      LinkLine(out_, change, "Probel  CTCP_CONNECTIONFAILED!");
      break;
    case Down::Silent:
      // The watchdog: its close is reported as Closed too, after this.
      state_ = LinkState::Down;
      iProbelMsgRxd_Good = 0;
      pTCP->Close(sSock);
      break;
  }
  out_.Publish(TARVIK_SLOT_ROUTER_STATE, "0");
  out_.LinksChanged();
  if (cause == Down::Silent)
    LinkLine(out_, change, "No Msg Rx'd from Probel so close TCP iProbelMsgRxd=%d", iProbelMsgRxd);
}

int TarvikRouter::LinkEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) {
  switch (iMsg) {
    case CTCP_CONNECTED:
      DebugLine(out_, "*** Connected! ***iId=%d", TARVIK_LINK_ROUTER);
      // Up only once the router answers on this connection (see the
      // received data below): a router that takes connections and says
      // nothing must not read "1" between the watchdog's rounds.
      state_ = LinkState::Up;
      listedCause_ = -1;
      bRetryListed_ = false;
      bHeard = false;
      ListLine(out_, "Probel Connected!");
      // The router may have changed any route while the link was down (or
      // be a new one): its whole table at once, instead of waiting for the
      // poll to reach every destination. A router that ignores the request
      // is polled as before; nothing waits for the dump.
      if (pProtocol) {
        DebugLine(out_, "Ask Probel for a tally dump");
        pProtocol->GetExtTallyDump();
      }
      break;
    case CTCP_DISCONNECTED:
      LinkDown(Down::Closed, wParam);
      break;
    case CTCP_CONNECTIONREFUSED:
      LinkDown(Down::Refused, wParam);
      break;
    case CTCP_CONNECTIONFAILED:
      LinkDown(Down::Failed, wParam);
      break;
    case CTCP_DATARECEIVED: {
      if (wParam < 0) break;
      if (out_.Diagnostics()) {
        unsigned char b[18];
        Head(lParam, wParam, b, (int)sizeof b);
        DebugLine(out_, "*** Msg Ret from Studer PROBEL! ");
        DebugLine(out_, "ID=%d %d Read-> %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x",
                  TARVIK_LINK_ROUTER, wParam, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                  b[11], b[12], b[13], b[14], b[15], b[16], b[17]);
      }
      iProbelMsgRxd = 1;
      ullLastRxMs = TarvikWallClockMs();
      if (state_ == LinkState::Up && !bHeard) {
        bHeard = true;
        out_.Publish(TARVIK_SLOT_ROUTER_STATE, "1");
        out_.LinksChanged();
      }
      // Each read is decoded on its own: a frame split across two reads is
      // dropped, as the router's peers have always seen (the poll repeats it).
      // A router that floods tallies sends many of one destination in a
      // read: only the last of each is published, so the driver keeps up.
      if (pProtocol && lParam) {
        bInRead = true;
        pProtocol->DecodeDataPW(lParam, wParam);
        bInRead = false;
        FlushReadTallies();
      }
      counters_.uiNetRx++;
      break;
    }
    default:
      break;  // CTCP_ACCEPTED: the driver never listens
  }
  return 0;
}

int TarvikRouter::CodecEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) {
  switch (iMsg) {
    case CRTRPROTOCOL_TALLY:
      Tally(wParam, wParam2);
      break;
    case CRTRPROTOCOL_CONNECT:
    case CRTRPROTOCOL_INTERROGATE:
      counters_.uiComRx++;
      break;
    case CRTRPROTOCOL_SEND:
      if (out_.Diagnostics()) {
        unsigned char b[12];
        Head(lParam, wParam, b, (int)sizeof b);
        DebugLine(out_, "To PROBEL->> %x %x %x %x %x %x %x %x %x %x %x %x", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                  b[7], b[8], b[9], b[10], b[11]);
      }
      if (lParam && wParam > 0 && pTCP) {
        if (TarvikTap* tap = out_.Tap()) tap->Written(TARVIK_LINK_ROUTER, lParam, wParam);
        pTCP->Write(sSock, lParam, wParam);
      }
      counters_.uiNetTx++;
      break;
    default:
      break;  // checksum errors and protocol mode changes are not acted on
  }
  return 0;
}

bool TarvikRouter::TakesText(const char* text) {
  const char* p = text ? text : "";
  if (*p == '+' || *p == '-') p++;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') p++;
  return *p == 0;
}

void TarvikRouter::Request(int d, const char* text) {
  if (d < 1 || d > settings_.iMaxDest || !pProtocol) return;
  if (!TakesText(text)) {
    // Not a number at all ("abc", "", " 7"): read as 0 it would route
    // source 0. Nothing goes to the router; the slot keeps the real route.
    uiRequestsRefused++;
    ListLine(out_, "Routing request for destination %d refused: its text is not a whole number", d);
    return;
  }
  uiRequestsTaken++;
  int s = 0;
  bool fits = ParseSource(text, &s);
  if (!fits || s > settings_.iMaxSce || s < 0) {
    // Not a source we know: ask the router, whose tally puts the slot back
    // to the source really routed.
    pProtocol->GetExtDestination(settings_.iArr_Dest_Map[d] + 1);
    return;
  }
  int cd = settings_.iArr_Dest_Map[d];
  int cs = settings_.iArr_Sce_Map[s];
  DebugLine(out_, "Xpt Dest=TOLVAN_%03d Probel_%03d ... Sce=TOLVAN_%03d Probel_%03d", d, cd, s, cs);
  DebugLine(out_, "Send Xpoint command to Class");
  pProtocol->SetExtDestination(cd + 1, cs + 1);
  pProtocol->GetExtDestination(cd + 1);
}

void TarvikRouter::Tally(int cd, int cs) {
  if (cd < 0 || cd > kTallyMax || cs < 0 || cs > kTallyMax) return;
  counters_.uiComTx++;
  if (!bInRead) {
    Show(cd, cs, cs);
    return;
  }
  if (lastInRead_.empty()) lastInRead_.assign(kTallyMax + 1, -1);
  lastInRead_[cd] = (int)readTallies_.size();
  readTallies_.emplace_back(cd, cs);
}

void TarvikRouter::FlushReadTallies() {
  // Each tally shows in the grid as it came; each destination's slot is
  // published once, where its first tally stands, with its last route. So
  // the slots end as after every tally, in the order the destinations came,
  // whether the router's messages came in one read or in several.
  for (size_t i = 0; i < readTallies_.size(); i++) {
    int cd = readTallies_[i].first;
    int last = lastInRead_[cd];
    // -1: this destination's slot was published already in this read.
    Show(cd, readTallies_[i].second, last < 0 ? -1 : readTallies_[(size_t)last].second);
    lastInRead_[cd] = -1;
  }
  readTallies_.clear();
}

void TarvikRouter::Show(int cd, int cs, int publish) {
  int iMap_Dest = iArr_Dest_Map_Rev[cd];
  int iMap_Sce = iArr_Sce_Map_Rev[cs];
  DebugLine(out_, "DEBUG PROBEL DEST_%03d,=sce %03d", cd, cs);
  DebugLine(out_, "CRTRPROTOCOL_TALLY..RXd MAPPED  dest=%d  sce=%d...", iMap_Dest, iMap_Sce);
  if (iMap_Dest < 1 || iMap_Dest > settings_.iMaxDest) return;
  char text[16];
  int published = publish >= 0 ? iArr_Sce_Map_Rev[publish] : -1;
  if (published >= 0 && published <= settings_.iMaxSce) {
    snprintf(text, sizeof text, "%d", published);
    out_.Publish(TARVIK_SLOT_ROUTING_BASE + iMap_Dest, text);
  }
  if (iMap_Sce < 0 || iMap_Sce > settings_.iMaxSce) return;
  int grid = 0, column = 0;
  tarvik::FixedCell(tarvik::kColRouterConsoleSource, &grid, &column);
  snprintf(text, sizeof text, "%03d", cs);
  out_.View().SetGridCell(grid, iMap_Dest - 1, column, text);
  tarvik::FixedCell(tarvik::kColRouterSource, &grid, &column);
  snprintf(text, sizeof text, "%03d", iMap_Sce);
  out_.View().SetGridCell(grid, iMap_Dest - 1, column, text);
}

bool TarvikRouter::Tick() {
  now_++;
  if (now_ < lastPoll_ + settings_.iProbelPollDelay) return false;
  lastPoll_ = now_;
  return true;
}

int TarvikRouter::TicksUntilDue() const {
  long long quiet = lastPoll_ + settings_.iProbelPollDelay - now_ - 1;
  return quiet < 0 ? 0 : (int)quiet;
}

void TarvikRouter::Poll() {
  if (!pTCP || !pProtocol) return;
  int& c = iProbelUpdateCount;
  out_.CountersChanged();

  if (c >= settings_.iMaxDest && c > 6) c = 0;

  // Reconnect A.
  if (c % 10 == 4 && state_ != LinkState::Up) {
    Open();
    ullReconnects++;
    LinkLine(out_, !bRetryListed_, "Attempt ReConnect Probel 4!");
    bRetryListed_ = true;
  }

  // The watchdog.
  if (c % 10 == 6) {
    DebugLine(out_, "Check ProbelmsgRx iProbelMsgRxd=%d", iProbelMsgRxd);
    if (iProbelMsgRxd == 0)
      LinkDown(Down::Silent, sSock);
    else
      iProbelMsgRxd_Good = 1;
    iProbelMsgRxd = 0;
  }

  // Reconnect B.
  if (c % 10 == 6 && state_ != LinkState::Up && iProbelMsgRxd_Good == 0) {
    Open();
    ullReconnects++;
    LinkLine(out_, !bRetryListed_, "Attempt ReConnect Probel 6!");
    bRetryListed_ = true;
    DebugLine(out_, "Retry count=%d %d", c, c % 10);
  }

  // The console link's check and reconnect share the router's check cycle.
  if (c % 10 == 6) check_.LinkCheck(c);

  c = c + 1;
  int iMap_Dest_Poll = c <= settings_.iMaxDest ? settings_.iArr_Dest_Map[c] : settings_.iArr_Dest_Map[1];
  if (state_ == LinkState::Up) {
    pProtocol->GetExtDestination(iMap_Dest_Poll + 1);
    DebugLine(out_, "Poll Probel  TOLVAN_dest=%d Probel_dest=%d ", c, iMap_Dest_Poll + 1);
  }
  counters_.uiNetTx++;
}
