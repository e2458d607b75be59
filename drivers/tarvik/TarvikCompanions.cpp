/*
** The two codec companions and the channels to them (see
** TarvikCompanions.h).
*/
#include "TarvikCompanions.h"

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "TarvikSettings.h"
#include "TarvikTap.h"
#include "libcopydata.h"
#include "libgeneral.h"

namespace {

// The companion program as the driver starts it, and its window titles.
const char kCompanionProgram[] = "DIVeviv.exe";
const char kCompanionName[] = "DIVeviv";

// Console bytes go to the decoder with one byte more than their count, and
// the decoder takes at most 6512 bytes a message.
const int kMaxDecoderChunk = 6511;

// At start-up a companion just started gets this long to show its window:
// on a busy machine (many devices starting at once) it takes far longer than
// the moment Execute waits for, and a driver that gave up then would end for
// a companion that was merely slow.
const int kStartWaitMs = 10000;
const int kStartPollMs = 50;

int HandleNumber(HWND hWnd) { return (int)(intptr_t)hWnd; }

}  // namespace

TarvikCompanions::~TarvikCompanions() { Destroy(); }

void TarvikCompanions::Destroy() {
  delete pCopydataEncode;
  delete pCopydataDecode;
  pCopydataEncode = pCopydataDecode = nullptr;
}

void TarvikCompanions::Title(bool decoder, char* title, int size) const {
  if (decoder)
    snprintf(title, size, "%s_%04d", kCompanionName, settings_.iDevice + 1000);
  else
    snprintf(title, size, "%s_%03d", kCompanionName, settings_.iDevice);
}

HWND TarvikCompanions::FindOrStart(bool decoder, int waitMs) {
  char title[32];
  Title(decoder, title, sizeof title);
  HWND hWnd = FindWindowA(nullptr, title);
  if (hWnd) return hWnd;
  int number = decoder ? settings_.iDevice + 1000 : settings_.iDevice;
  char command[64];
  snprintf(command, sizeof command, "%s %03d", kCompanionProgram, number);
  int started = Execute(command, 1);
  ListLine(out_, "Execute(%s %d,1);", kCompanionProgram, number);
  hWnd = FindWindowA(nullptr, title);
  // A program that could not be started shows no window however long we
  // wait; one that started is given its time.
  for (int waited = 0; !hWnd && started == 0 && waited < waitMs; waited += kStartPollMs) {
    Sleep(kStartPollMs);
    hWnd = FindWindowA(nullptr, title);
  }
  return hWnd;
}

void TarvikCompanions::CreateChannels(ccallback* owner) {
  if (!pCopydataEncode) pCopydataEncode = new ccopydata(owner, "QBCopydata_1", 0);
  if (!pCopydataDecode) pCopydataDecode = new ccopydata(owner, "QBCopydata_2", 0);
  pCopydataEncode->SetSendTimeout(kSendLimitMs);
  pCopydataDecode->SetSendTimeout(kSendLimitMs);
}

void TarvikCompanions::CheckAnswered(ccopydata* channel, HWND* phWnd) {
  if (!channel || !channel->LastSendTimedOut() || !*phWnd) return;
  char title[32];
  Title(phWnd == &hWndEmberDecode, title, sizeof title);
  // The window's process, as the desktop's directory knows it (a stopped
  // process cannot be asked). It is ended outright: a stopped process takes
  // no other signal, and a stuck one would not act on one.
  DWORD pid = 0;
  GetWindowThreadProcessId(*phWnd, &pid);
  if (pid > 1 && (pid_t)pid != getpid() && IsWindow(*phWnd)) {
    kill((pid_t)pid, SIGKILL);
    // Its window counts as gone once the process has ended (a moment after
    // the signal); the next check must not find the old one again.
    for (int i = 0; i < 50 && IsWindow(*phWnd); i++) Sleep(10);
  }
  ListLine(out_, "%s did not answer within %u ms: ended, it starts again at the next link check", title,
           kSendLimitMs);
  *phWnd = nullptr;
  iEnded++;
  if (onGone_) onGone_();
}

int TarvikCompanions::Create(ccallback* owner) {
  CreateChannels(owner);
  hWndEmberEncode = FindOrStart(false, kStartWaitMs);
  if (!hWndEmberEncode) return kNoEncoder;
  hWndEmberDecode = FindOrStart(true, kStartWaitMs);
  if (!hWndEmberDecode) return kNoDecoder;
  hWndLocal = FindWindowA(nullptr, "QBCopydata_1");
  ListLine(out_, "hWndEmberEncode = %d", HandleNumber(hWndEmberEncode));
  ListLine(out_, "hWndEmberDecode = %d", HandleNumber(hWndEmberDecode));
  return kFound;
}

bool TarvikCompanions::OtherDriverUses() const {
  // Every driver of a device makes a hidden ticks window titled after its
  // device ("Tarvik_001_ticks", TarvikDriver::Initialise), whatever spelling
  // of the number it was started with; the companions' titles are the
  // device's too, so a main driver and its reserve share one pair. A window
  // of that title in another live process is another driver of this
  // device, which still uses them.
  char title[64];
  snprintf(title, sizeof title, "%s_%03d_ticks", TARVIK_NAME, settings_.iDevice);
  for (HWND hWnd = FindWindowExA(nullptr, nullptr, nullptr, title); hWnd;
       hWnd = FindWindowExA(nullptr, hWnd, nullptr, title)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hWnd, &pid);
    if (pid != 0 && (pid_t)pid != getpid() && IsWindow(hWnd)) return true;
  }
  return false;
}

void TarvikCompanions::Close() {
  if (OtherDriverUses()) {
    ListLine(out_, "Another driver of device %d uses the companions: they are left running", settings_.iDevice);
    return;
  }
  // Each close waits for the companion to handle it, within the send limit:
  // a stopped companion must not keep the driver from ending.
  for (HWND hWnd : {hWndEmberEncode, hWndEmberDecode}) {
    DWORD_PTR ignored = 0;
    if (hWnd) SendMessageTimeoutA(hWnd, WM_CLOSE, 0, 0, SMTO_NORMAL, kSendLimitMs, &ignored);
  }
}

HWND TarvikCompanions::Own() const { return pCopydataEncode ? pCopydataEncode->hWnd : nullptr; }
HWND TarvikCompanions::DecoderChannel() const { return pCopydataDecode ? pCopydataDecode->hWnd : nullptr; }

bool TarvikCompanions::IsChannelBlock(const void* data, size_t* size) const {
  for (ccopydata* channel : {pCopydataEncode, pCopydataDecode}) {
    if (channel && channel->IsReceivedBlock(data)) {
      if (size) *size = channel->ReceivedBlockSize(data);
      return true;
    }
  }
  return false;
}

void TarvikCompanions::SendRequest(const char* text) {
  if (!pCopydataEncode) return;  // before the channels exist: nowhere to send
  if (TarvikTap* tap = out_.Tap()) tap->EncoderRequest(text);
  if (!hWndEmberEncode) return;  // ended: nothing takes it until it starts again
  pCopydataEncode->CDSendPointerMessage(hWndEmberEncode, EMBER_MSG_ENCODE, 69, (unsigned char*)text);
  CheckAnswered(pCopydataEncode, &hWndEmberEncode);
}

void TarvikCompanions::Windows(int* own, int* encoder) const {
  *own = HandleNumber(Own());
  *encoder = HandleNumber(hWndEmberEncode);
}

void TarvikCompanions::SendToDecoder(const unsigned char* data, int count) {
  // The link is a byte stream: one read may hold more than the decoder takes
  // in one message (a busy console, a driver that was busy elsewhere). Such
  // a block goes in pieces, in order; the decoder joins frames across them.
  // Each piece carries one zero byte past its count, as the decoder expects.
  if (!pCopydataDecode || !hWndEmberDecode) return;
  unsigned char chunk[kMaxDecoderChunk + 1];
  int offset = 0;
  do {
    int n = count - offset < kMaxDecoderChunk ? count - offset : kMaxDecoderChunk;
    memcpy(chunk, data + offset, (size_t)n);
    chunk[n] = 0;
    pCopydataDecode->CDSendPointerMessage(hWndEmberDecode, EMBER_MSG_DECODE, (unsigned int)n, chunk, n + 1);
    CheckAnswered(pCopydataDecode, &hWndEmberDecode);
    offset += n;
  } while (offset < count && hWndEmberDecode);
}

bool TarvikCompanions::Revive() {
  // A companion whose window has gone (its process ended) is started again
  // as start-up starts it; the reports it missed are asked for again by the
  // start-up poll of the next connection, so the caller recycles the link.
  bool revived = false;
  for (bool decoder : {false, true}) {
    HWND* phWnd = decoder ? &hWndEmberDecode : &hWndEmberEncode;
    if (*phWnd && IsWindow(*phWnd)) continue;
    char title[32];
    Title(decoder, title, sizeof title);
    ListLine(out_, "%s has gone: starting it again", title);
    // No wait here: the check runs in the driver's loop, and a companion
    // still starting is found at the next check.
    HWND hWnd = FindOrStart(decoder, 0);
    if (hWnd) {
      *phWnd = hWnd;
      ListLine(out_, "%s = %d", decoder ? "hWndEmberDecode" : "hWndEmberEncode", HandleNumber(hWnd));
    } else {
      ListLine(out_, "%s cannot be found: trying again at the next check", title);
    }
    revived = true;
  }
  return revived;
}
