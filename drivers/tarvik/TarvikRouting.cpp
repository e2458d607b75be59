/*
** The router crosspoint bridge: routing slots 2001 onwards and the router's
** SW-P-08 service on TCP link 1, its polling and supervision, slot 4093.
**
** Slot 2000 + d shows the driver source routed to driver destination d.
** Writing a number there asks for the route: the router gets an extended
** connect and then an extended interrogate, and the slot changes only when
** the router's tally comes back, so it always shows the route really made.
** The poll cycle interrogates one destination per run, checks that the
** router still talks, and reopens the link when it does not.
*/
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "TarvikDriver.h"
#include "libinfolink.h"
#include "libqbrtrprotocolswp08.h"
#include "libtcp.h"

namespace {

// Tallies are taken for console numbers 0 to this value.
const int kTallyMax = 65353;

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

void TarvikDriver::CreateRouterLink() {
  pProtocol = new crtrprotocolswp08(this, 0);
  pTCP = new ctcp();
  pTCP->Initialise(this, TARVIK_LINK_ROUTER, CTCP_RAW, 0);
  OpenRouterLink();
}

void TarvikDriver::OpenRouterLink() {
  // One socket to the router at a time: a connect still pending from the
  // last attempt is given up before the next one starts, so it can neither
  // linger nor connect later beside the new one, unpolled and unchecked.
  if (bRouterConnecting) pTCP->Close(sSock);
  sSock = pTCP->Open(settings.szProbelIP, settings.iProbelPort);
  bRouterConnecting = sSock > 0;
}

// Link-down reset: the router link is not connected. (The socket number is
// not compared with sSock: the number of a socket just closed comes back at
// once with the next one, and the report of our own Close inside a handler
// runs only after that handler, when sSock may already be the new socket.)
void TarvikDriver::RouterLinkDown() {
  iProbelMode = 0;
  iProbelMsgRxd = 0;
}

int TarvikDriver::RouterLinkEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) {
  switch (iMsg) {
    case CTCP_CONNECTED:
      DebugLine("*** Connected! ***iId=%d", TARVIK_LINK_ROUTER);
      bRouterConnecting = false;
      iProbelMode = 1;
      AddListBoxString("Probel Connected!");
      PublishSlot(TARVIK_SLOT_ROUTER_STATE, "1");
      SetTxRxMode(9);
      break;
    case CTCP_DISCONNECTED:
      RouterLinkDown();
      DebugLine("Probel CTCP_DISCONNECTED!");
      PublishSlot(TARVIK_SLOT_ROUTER_STATE, "0");
      SetTxRxMode(9);
      break;
    case CTCP_CONNECTIONREFUSED:
      DebugLine("*** TCP CONNECTIONREFUSED! ***iId=%d sSock1=%d", TARVIK_LINK_ROUTER, wParam);
      bRouterConnecting = false;  // ctcp has closed the socket
      RouterLinkDown();
      DebugLine("Probel  CTCP_CONNECTIONREFUSED!");
      PublishSlot(TARVIK_SLOT_ROUTER_STATE, "0");
      SetTxRxMode(9);
      break;
    case CTCP_CONNECTIONFAILED:
      DebugLine("*** TCP CONNECTIONFAILED! ***iId=%d sSock=%d", TARVIK_LINK_ROUTER, wParam);
      bRouterConnecting = false;
      RouterLinkDown();
      DebugLine("Probel  CTCP_CONNECTIONFAILED!");
      PublishSlot(TARVIK_SLOT_ROUTER_STATE, "0");
      SetTxRxMode(9);
      break;
    case CTCP_DATARECEIVED: {
      if (wParam < 0) break;
      if (iDebugMode) {
        unsigned char b[18];
        Head(lParam, wParam, b, (int)sizeof b);
        DebugLine("*** Msg Ret from Studer PROBEL! ");
        DebugLine("ID=%d %d Read-> %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x %0x",
                  TARVIK_LINK_ROUTER, wParam, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                  b[11], b[12], b[13], b[14], b[15], b[16], b[17]);
      }
      iProbelMsgRxd = 1;
      if (pProtocol && lParam) pProtocol->DecodeDataPW(lParam, wParam);
      uiNetRx++;
      break;
    }
    default:
      break;  // CTCP_ACCEPTED: the driver never listens
  }
  return 0;
}

int TarvikDriver::RouterCodecEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) {
  switch (iMsg) {
    case CRTRPROTOCOL_TALLY:
      Tally(wParam, wParam2);
      break;
    case CRTRPROTOCOL_CONNECT:
    case CRTRPROTOCOL_INTERROGATE:
      uiComRx++;
      break;
    case CRTRPROTOCOL_SEND:
      if (iDebugMode) {
        unsigned char b[12];
        Head(lParam, wParam, b, (int)sizeof b);
        DebugLine("To PROBEL->> %x %x %x %x %x %x %x %x %x %x %x %x", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                  b[7], b[8], b[9], b[10], b[11]);
      }
      if (lParam && wParam > 0) WriteLink(TARVIK_LINK_ROUTER, lParam, wParam);
      uiNetTx++;
      break;
    default:
      break;  // checksum errors and protocol mode changes are not acted on
  }
  return 0;
}

void TarvikDriver::RoutingRequest(int d, const char* text) {
  if (d < 1 || d > settings.iMaxDest || !pProtocol) return;
  int s = 0;
  bool fits = ParseSource(text, &s);
  if (!fits || s > settings.iMaxSce || s < 0) {
    // Not a source we know: ask the router, whose tally puts the slot back
    // to the source really routed.
    pProtocol->GetExtDestination(settings.iArr_Dest_Map[d] + 1);
    return;
  }
  int cd = settings.iArr_Dest_Map[d];
  int cs = settings.iArr_Sce_Map[s];
  DebugLine("Xpt Dest=TOLVAN_%03d Probel_%03d ... Sce=TOLVAN_%03d Probel_%03d", d, cd, s, cs);
  DebugLine("Send Xpoint command to Class");
  pProtocol->SetExtDestination(cd + 1, cs + 1);
  pProtocol->GetExtDestination(cd + 1);
}

void TarvikDriver::Tally(int cd, int cs) {
  if (cd < 0 || cd > kTallyMax || cs < 0 || cs > kTallyMax) return;
  iMap_Dest = iArr_Dest_Map_Rev[cd];
  iMap_Sce = iArr_Sce_Map_Rev[cs];
  DebugLine("DEBUG PROBEL DEST_%03d,=sce %03d", cd, cs);
  DebugLine("CRTRPROTOCOL_TALLY..RXd MAPPED  dest=%d  sce=%d...", iMap_Dest, iMap_Sce);
  if (iMap_Dest >= 1 && iMap_Dest <= settings.iMaxDest && iMap_Sce >= 0 && iMap_Sce <= settings.iMaxSce) {
    PublishSlot(TARVIK_SLOT_ROUTING_BASE + iMap_Dest, iMap_Sce);
    char text[16];
    snprintf(text, sizeof text, "%03d", cs);
    pView->SetGridCell(3, iMap_Dest - 1, 3, text);
    snprintf(text, sizeof text, "%03d", iMap_Sce);
    pView->SetGridCell(3, iMap_Dest - 1, 4, text);
  }
  uiComTx++;
}

void TarvikDriver::TimerPollProbel() {
  if (!pTCP || !pProtocol) return;
  int& c = iProbelUpdateCount;
  UpdateDialogCounters();

  if (c >= settings.iMaxDest && c > 6) c = 0;

  // Reconnect A.
  if (c % 10 == 4 && iProbelMode == 0) {
    OpenRouterLink();
    DebugLine("Attempt ReConnect Probel 4!");
  }

  // Watchdog: every poll is answered, so a check that finds nothing
  // received since the last one means the router is gone or silent.
  if (c % 10 == 6) {
    DebugLine("Check ProbelmsgRx iProbelMsgRxd=%d", iProbelMsgRxd);
    if (iProbelMsgRxd == 0) {
      iProbelMode = 0;
      iProbelMsgRxd_Good = 0;
      pTCP->Close(sSock);
      bRouterConnecting = false;
      PublishSlot(TARVIK_SLOT_ROUTER_STATE, "0");
      SetTxRxMode(9);
      DebugLine("No Msg Rx'd from Probel so close TCP iProbelMsgRxd=%d", iProbelMsgRxd);
    } else {
      iProbelMsgRxd_Good = 1;
    }
    iProbelMsgRxd = 0;
  }

  // Reconnect B.
  if (c % 10 == 6 && iProbelMode == 0 && iProbelMsgRxd_Good == 0) {
    OpenRouterLink();
    DebugLine("Attempt ReConnect Probel 6!");
    DebugLine("Retry count=%d %d", c, c % 10);
  }

  // The Ember link's check and reconnect share the router's check cycle.
  if (c % 10 == 6) EmberLinkCheck(c);

  c = c + 1;
  iMap_Dest_Poll = c <= settings.iMaxDest ? settings.iArr_Dest_Map[c] : settings.iArr_Dest_Map[1];
  if (iProbelMode == 1) {
    pProtocol->GetExtDestination(iMap_Dest_Poll + 1);
    DebugLine("Poll Probel  TOLVAN_dest=%d Probel_dest=%d ", c, iMap_Dest_Poll + 1);
  }
  uiNetTx++;
}
