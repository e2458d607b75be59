/*
** TCP link 2 (Ember), the two channels to the codec companions, finding or
** starting the companions, the link check, slot 4094.
**
** The driver never codes Ember itself: console bytes from link 2 go to the
** decoder instance as they arrive (3176), the decoder's report texts come
** back as 3178, request texts go to the encoder (3175), and the encoder's
** frames come back as 3177 and are written to link 2 unchanged. Both
** companions send a small 3176 about once a second; each sets the credit
** iEmberMsgRxd to 2, and every link check lowers it by one, so a path that
** has gone quiet is closed and reopened at the third check.
*/
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "TarvikDriver.h"
#include "libcopydata.h"
#include "libgeneral.h"
#include "libinfolink.h"
#include "libtcp.h"

namespace {

// The companion program as the driver starts it, and its window titles.
const char kCompanionProgram[] = "DIVeviv.exe";
const char kCompanionName[] = "DIVeviv";

const char kEncoderMissing[] =
    "The DIVeviv library interface to ENCODE cannot be found \n DIVeviv.exe \n Please correct this before restarting "
    "the application";
const char kDecoderMissing[] =
    "The DIVeviv library interface to DECODE cannot be found \n DIVeviv.exe \n Please correct this before restarting "
    "the application";

// Console bytes go to the decoder with one byte more than their count, and
// the decoder takes at most 6512 bytes a message.
const int kMaxDecoderChunk = 6511;

int HandleNumber(HWND hWnd) { return (int)(intptr_t)hWnd; }

}  // namespace

void TarvikDriver::CompanionTitle(bool decoder, char* title, int size) const {
  if (decoder)
    snprintf(title, size, "%s_%04d", kCompanionName, settings.iDevice + 1000);
  else
    snprintf(title, size, "%s_%03d", kCompanionName, settings.iDevice);
}

HWND TarvikDriver::FindOrStartCompanion(bool decoder) {
  char title[32];
  CompanionTitle(decoder, title, sizeof title);
  HWND hWnd = FindWindowA(nullptr, title);
  if (hWnd) return hWnd;
  int number = decoder ? settings.iDevice + 1000 : settings.iDevice;
  char command[64];
  snprintf(command, sizeof command, "%s %03d", kCompanionProgram, number);
  Execute(command, 1);
  AddListBoxString("Execute(%s %d,1);", kCompanionProgram, number);
  return FindWindowA(nullptr, title);
}

bool TarvikDriver::CreateEmberLink() {
  pTCP2 = new ctcp();
  pTCP2->Initialise(this, TARVIK_LINK_EMBER, CTCP_RAW, 0);
  sSock2 = pTCP2->Open(settings.szEmber_IP, settings.iEmber_Port);

  pCopydataEncode = new ccopydata(this, "QBCopydata_1", 0);
  pCopydataDecode = new ccopydata(this, "QBCopydata_2", 0);

  hWndEmberEncode = FindOrStartCompanion(false);
  if (!hWndEmberEncode) {
    pView->StartFailed(TARVIK_START_NO_COMPANION);
    pView->ShowMessage(kEncoderMissing, "Message", TARVIK_MSG_PLAIN);
    pView->Exit(0);
    return false;
  }
  hWndEmberDecode = FindOrStartCompanion(true);
  if (!hWndEmberDecode) {
    pView->StartFailed(TARVIK_START_NO_COMPANION);
    pView->ShowMessage(kDecoderMissing, "Message", TARVIK_MSG_PLAIN);
    pView->Exit(0);
    return false;
  }

  hWndLocal = FindWindowA(nullptr, "QBCopydata_1");
  AddListBoxString("hWndEmberEncode = %d", HandleNumber(hWndEmberEncode));
  AddListBoxString("hWndEmberDecode = %d", HandleNumber(hWndEmberDecode));
  return true;
}

void TarvikDriver::SendEncoderRequest(const char* text) {
  if (!pCopydataEncode) return;  // before link 2 exists: nowhere to send
  if (pTap) pTap->EncoderRequest(text);
  pCopydataEncode->CDSendPointerMessage(hWndEmberEncode, EMBER_MSG_ENCODE, 69, (unsigned char*)text);
}

void TarvikDriver::Windows(int* own, int* encoder) const {
  *own = HandleNumber(pCopydataEncode ? pCopydataEncode->hWnd : nullptr);
  *encoder = HandleNumber(hWndEmberEncode);
}

void TarvikDriver::PublishEmberState(const char* text) {
  PublishSlot(TARVIK_SLOT_EMBER_STATE, text);
}

void TarvikDriver::EmberLinkDown(const char* line) {
  iEmberMode = 0;
  iEmber_Start = 0;
  iEmberMsgRxd = 0;
  iUpdateCount2 = 0;
  iPass = 1;
  DebugLine("%s", line);
  PublishEmberState("0");
  SetTxRxMode(9);
}

int TarvikDriver::EmberLinkEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) {
  (void)wParam2;
  switch (iMsg) {
    case CTCP_CONNECTED:
      DebugLine("*** Connected! ***iId=%d", TARVIK_LINK_EMBER);
      iEmberMode = 1;
      iEmberMsgRxd = 0;
      iEmber_Start = 0;
      iUpdateCount2 = 0;
      iPass = 1;
      AddListBoxString("Ember  Connected!");
      SetTxRxMode(9);
      break;

    case CTCP_DISCONNECTED:
      EmberLinkDown("Ember  CTCP_DISCONNECTED!");
      break;

    case CTCP_CONNECTIONREFUSED:
      DebugLine("*** TCP CONNECTIONREFUSED! ***iId=%d sSock2=%d", TARVIK_LINK_EMBER, sSock2);
      EmberLinkDown("Ember  CTCP_CONNECTIONREFUSED!");
      break;

    case CTCP_CONNECTIONFAILED:
      DebugLine("*** TCP CONNECTIONFAILED! ***iId=%d sSock2=%d", TARVIK_LINK_EMBER, sSock2);
      EmberLinkDown("Ember  CTCP_CONNECTIONFAILED!");
      break;

    case CTCP_DATARECEIVED:
      if (wParam < 0 || !lParam) break;
      DebugLine("*** Msg Ret from Studer! length=%d*** iEmberMsgRxd=%d", wParam, iEmberMsgRxd);
      SendToDecoder(lParam, wParam);
      uiNetRx2++;
      break;

    default:
      break;
  }
  return 0;
}

void TarvikDriver::SendToDecoder(const unsigned char* data, int count) {
  // The link is a byte stream: one read may hold more than the decoder takes
  // in one message (a busy console, a driver that was busy elsewhere). Such
  // a block goes in pieces, in order; the decoder joins frames across them.
  // Each piece carries one zero byte past its count, as the decoder expects.
  unsigned char chunk[kMaxDecoderChunk + 1];
  int offset = 0;
  do {
    int n = count - offset < kMaxDecoderChunk ? count - offset : kMaxDecoderChunk;
    memcpy(chunk, data + offset, (size_t)n);
    chunk[n] = 0;
    pCopydataDecode->CDSendPointerMessage(hWndEmberDecode, EMBER_MSG_DECODE, (unsigned int)n, chunk, n + 1);
    offset += n;
  } while (offset < count);
}

bool TarvikDriver::IsChannelBlock(const unsigned char* lParam, size_t* size) const {
  for (ccopydata* channel : {pCopydataEncode, pCopydataDecode}) {
    if (channel && channel->IsReceivedBlock(lParam)) {
      if (size) *size = channel->ReceivedBlockSize(lParam);
      return true;
    }
  }
  return false;
}

int TarvikDriver::EmberChannelMessage(int msg, int wParam2, unsigned char* lParam) {
  switch (msg) {
    case EMBER_MSG_DECODE:
      // A companion's sign of life; its data means nothing.
      iEmberMsgRxd = 2;
      DebugLine("Callback from QB_Ember ALIVE loopback");
      break;

    case EMBER_MSG_ENCODED: {
      // The encoder's frame, written to link 2 as it came. The dispatch
      // hands over only channel data (a plain window message of this number
      // carries none); a frame handed over while its message is still being
      // handled is written only as far as bytes came with it, whatever count
      // it claims.
      if (!lParam || wParam2 < 0) break;
      size_t size = 0;
      if (IsChannelBlock(lParam, &size) && (size_t)wParam2 > size) {
        ODS("Tarvik: encoded frame dropped: it claims %d bytes and carries %zu", wParam2, size);
        break;
      }
      DebugLine("Copydata Encoded %x %x %x %x %x %x %x %x %x %x %x %x %x length=%d", lParam[0], lParam[1], lParam[2],
                lParam[3], lParam[4], lParam[5], lParam[6], lParam[7], lParam[8], lParam[9], lParam[10],
                lParam[11], lParam[12], wParam2);
      WriteLink(TARVIK_LINK_EMBER, lParam, wParam2);
      uiNetTx2++;
      // A keep-alive that waited for the frames of its poll step.
      if (bKeepAliveDue && !EncodedFramesWaiting()) {
        if (iEmber_Start == 2 && iEmberMode == 1)
          WriteKeepAlive();
        else
          bKeepAliveDue = false;
      }
      break;
    }

    case EMBER_MSG_DECODED:
      // A report is a sign of life too; the dispatch hands it to the
      // ingestion next.
      iEmberMsgRxd = 2;
      break;

    default:
      break;
  }
  return 0;
}

bool TarvikDriver::ReviveCompanions() {
  // A companion whose window has gone (its process ended) is started again
  // as start-up starts it; the reports it missed are asked for again by the
  // start-up poll of the next connection, so the caller recycles the link.
  bool revived = false;
  for (bool decoder : {false, true}) {
    HWND* phWnd = decoder ? &hWndEmberDecode : &hWndEmberEncode;
    if (*phWnd && IsWindow(*phWnd)) continue;
    char title[32];
    CompanionTitle(decoder, title, sizeof title);
    AddListBoxString("%s has gone: starting it again", title);
    HWND hWnd = FindOrStartCompanion(decoder);
    if (hWnd) {
      *phWnd = hWnd;
      AddListBoxString("%s = %d", decoder ? "hWndEmberDecode" : "hWndEmberEncode", HandleNumber(hWnd));
    } else {
      AddListBoxString("%s cannot be found: trying again at the next check", title);
    }
    revived = true;
  }
  return revived;
}

void TarvikDriver::EmberLinkCheck(int c) {
  DebugLine("Check EmbermsgRx iEmberMsgRxd=%d count=%d", iEmberMsgRxd, c);

  // The companions send their signs of life whether or not the console is
  // connected, so credit alone does not make the link alive: a link that is
  // not connected is treated as silent, which shows it down and reopens it.
  bool revived = ReviveCompanions();
  if (iEmberMsgRxd > 0 && iEmberMode == 1 && !revived) {
    PublishEmberState("1");
    SetTxRxMode(9);
    iEmberMsgRxd_Good = 1;
  } else {
    iEmberMode = 0;
    iEmber_Start = 0;
    iEmberMsgRxd_Good = 0;
    iUpdateCount2 = 0;
    iPass = 1;
    pTCP2->Close(sSock2);
    PublishEmberState("0");
    SetTxRxMode(9);
    DebugLine("No Msg Rx'd from Ember so close TCP iEmberMsgRxd=%d", iEmberMsgRxd);
  }

  if (iEmberMsgRxd > 0) {
    iEmberMsgRxd--;
    DebugLine("Reset iEmberMsgRxd=%d", iEmberMsgRxd);
  }

  if (iEmberMode == 0 && iEmberMsgRxd_Good == 0) {
    sSock2 = pTCP2->Open(settings.szEmber_IP, settings.iEmber_Port);
    DebugLine("Attempt ReConnect Ember!");
    DebugLine("Retry count=%d %d", c, c % 10);
  }
}

void TarvikDriver::CloseCompanions() {
  if (hWndEmberEncode) SendMessageA(hWndEmberEncode, WM_CLOSE, 0, 0);
  if (hWndEmberDecode) SendMessageA(hWndEmberDecode, WM_CLOSE, 0, 0);
}
