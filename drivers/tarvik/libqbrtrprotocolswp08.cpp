/*
** crtrprotocolswp08: construction, protocol mode, the receive buffer, the
** events to the owner and the codec's trace output. Receiving is in
** libqbrtrprotocolswp08_in.cpp, sending in libqbrtrprotocolswp08_out.cpp.
*/
#include "libqbrtrprotocolswp08.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <windows.h>

#include "libdebug.h"

// Starts in extended mode (1), so the first normal-form frame decoded emits
// CRTRPROTOCOL_PROTOCOLMODE with 0 through the owner's Callback.
crtrprotocolswp08::crtrprotocolswp08(ccallback* pCallback_, int iId_)
    : pCallback(pCallback_), iId(iId_), iProtocolMode(1), iRevDataPtr(0), iExpMsgLen(0) {
  memset(acDumpData, 0, sizeof acDumpData);
  // Leaves no frame half collected: iRevDataPtr and iExpMsgLen at 0 and acRevData zeroed.
  ResetBuffer();
  ODS("set destination Callback here????");
}

crtrprotocolswp08::~crtrprotocolswp08() {}

int crtrprotocolswp08::SetProtocolMode(int mode) {
  // An unchanged mode emits nothing, so a run of normal tallies reports mode 0 once and not once
  // per frame.
  if (mode == iProtocolMode) return iProtocolMode;
  iProtocolMode = mode;
  Emit(CRTRPROTOCOL_PROTOCOLMODE, mode, 0);
  return iProtocolMode;
}

int crtrprotocolswp08::GetProtocolMode() { return iProtocolMode; }

void crtrprotocolswp08::ResetBuffer() {
  iRevDataPtr = 0;
  iExpMsgLen = 0;
  memset(acRevData, 0, sizeof acRevData);
  ODS("RESET BUFFER iRevDataPtr=0;iExpMsgLen=0;memset(acRevData, 0, )");
}

void crtrprotocolswp08::Emit(int iMsg, int wParam, int wParam2) {
  // A null owner drops the event; lParam is always null here, only the send path hands over a
  // frame.
  if (pCallback) pCallback->Callback(iId, iMsg, wParam, wParam2, 0, nullptr);
}

void crtrprotocolswp08::ODS(const char* format, ...) {
  // Checked before vsnprintf, so nothing is formatted while no one listens; longer lines are cut
  // to 4095 characters.
  if (!PlatDebugListening()) return;
  char line[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  OutputDebugStringA(line);
  OutputDebugStringA("\n");
}

namespace {

// The dump line goes through "%s" so any percent sign in it is printed, not read as a format.
void DumpLineToCodec(const char* line, void* ctx) { static_cast<crtrprotocolswp08*>(ctx)->ODS("%s", line); }

}  // namespace

void crtrprotocolswp08::ODH(const unsigned char* data, unsigned int length) {
  if (!PlatDebugListening()) return;
  // The codec's dumps stop at 8096 bytes.
  if (length > 8096) length = 8096;
  ODHLines(data, length, DumpLineToCodec, this);
}
