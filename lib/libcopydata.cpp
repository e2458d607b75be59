/*
** ccopydata: the window-message data channel (see libcopydata.h for the
** wire format).
**
** Replies are matched to requests by order alone: a reply arrives as a
** WM_COPYDATA sent to the requesting window while the request's own
** SendMessageA waits, and is stored in the process-wide reply state, so the
** reply to a send is the last one that arrives before that send returns.
** Requests nested inside the wait are answered normally and finish before
** the outer reply arrives.
*/
#include "libcopydata.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "libdebug.h"

char acCopyDataResult[CD_BLOCK_SIZE];
long lCopyDataResult;

namespace {

// The numeric form carries 32 bits, as the channel always has; the text is
// parsed back to a signed 32-bit value so that -1 survives the trip.
void EncodeNumber(long value, char block[CD_NUMERIC_SIZE]) {
  memset(block, 0, CD_NUMERIC_SIZE);
  snprintf(block, CD_NUMERIC_SIZE, "%08lx", (unsigned long)((unsigned long)value & 0xFFFFFFFFul));
}

long DecodeNumber(const void* data) {
  char digits[CD_NUMERIC_SIZE + 1];
  memcpy(digits, data, CD_NUMERIC_SIZE);
  digits[CD_NUMERIC_SIZE] = 0;
  unsigned long value = strtoul(digits, nullptr, 16);
  return (long)(int32_t)(uint32_t)value;
}

// A request names a message for this side's window with a number or a block
// of its own as lParam: only a message that another process could send that
// window plainly is passed on, never one the window keeps to its process or
// one that carries a pointer (WM_CREATE, WM_SETTEXT, WM_COPYDATA, ...).
bool Refused(HWND hwndLocal, unsigned int uMsg) { return !PlatForeignMessageAllowed(hwndLocal, uMsg); }

}  // namespace

HWND CDCreateHiddenWindow(const char* className, const char* title, WNDPROC proc, void* object) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSEXA wc;
  memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = proc;
  wc.cbWndExtra = sizeof(LONG_PTR);
  wc.hInstance = instance;
  wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  wc.lpszClassName = className;
  RegisterClassExA(&wc);  // a second registration of the class fails harmlessly
  return CreateWindowExA(0, className, title, 0, 0, 0, 483, 162, nullptr, nullptr, instance, object);
}

bool CDKeepCreateObject(HWND hWnd, UINT uMsg, LPARAM lParam) {
  if (uMsg != WM_CREATE) return false;
  const CREATESTRUCTA* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
  SetWindowLongPtrA(hWnd, 0, cs ? reinterpret_cast<LONG_PTR>(cs->lpCreateParams) : 0);
  return true;
}

void* CDWindowObject(HWND hWnd) { return reinterpret_cast<void*>(GetWindowLongPtrA(hWnd, 0)); }

ccopydata::ccopydata(ccallback* pCallback_, const char* name, int iId_) : hWnd(nullptr), pCallback(pCallback_), iId(iId_) {
  hWnd = CDCreateHiddenWindow(name, name, WndProc, this);
}

ccopydata::~ccopydata() {
  if (hWnd) DestroyWindow(hWnd);
  hWnd = nullptr;
}

HWND ccopydata::FindTargetWindow(const char* name) { return FindWindowA(nullptr, name); }

long ccopydata::CDSendMessage(HWND hwndFrom, HWND hwndTo, unsigned int uMsg, unsigned int wParam, long lParam, int iLen,
                              int iPointer) {
  COPYDATASTRUCT cds;
  cds.dwData = ((ULONG_PTR)(uMsg & 0xFFFF) << 16) | (wParam & 0xFFFF);
  char numeric[CD_NUMERIC_SIZE];
  char block[CD_BLOCK_SIZE];
  if (iPointer == 1) {
    memset(block, 0, sizeof block);
    const char* text = reinterpret_cast<const char*>(lParam);
    if (text) memcpy(block, text, strnlen(text, CD_BLOCK_SIZE - 1));
    cds.cbData = CD_BLOCK_SIZE;
    cds.lpData = block;
  } else {
    EncodeNumber(lParam, numeric);
    cds.cbData = CD_NUMERIC_SIZE;
    cds.lpData = numeric;
  }
  LRESULT sent = SendCopyData(hwndTo, hwndFrom, &cds);
  if (uMsg == CD_REPLY) return (long)sent;
  if (iPointer == 1 && iLen > 0 && lParam) {
    if (iLen > CD_BLOCK_SIZE) iLen = CD_BLOCK_SIZE;
    char* dst = reinterpret_cast<char*>(lParam);
    size_t n = strnlen(acCopyDataResult, (size_t)iLen - 1);
    memcpy(dst, acCopyDataResult, n);
    dst[n] = 0;
  }
  return lCopyDataResult;
}

long ccopydata::CDSendMessage(HWND hwndTo, unsigned int uMsg, unsigned int wParam, long lParam, int iLen, int iPointer) {
  return CDSendMessage(hWnd, hwndTo, uMsg, wParam, lParam, iLen, iPointer);
}

long ccopydata::CDSendNumericMessage(HWND hwndTo, unsigned int uMsg, unsigned int wParam, unsigned int lParam) {
  return CDSendMessage(hwndTo, uMsg, wParam, (long)lParam, 0, 0);
}

long ccopydata::CDSendPointerMessage(HWND hwndTo, unsigned int uMsg, unsigned int wParam, unsigned char* data) {
  return CDSendMessage(hwndTo, uMsg, wParam, (long)data, 0, 1);
}

long ccopydata::CDSendPointerMessage(HWND hwndTo, unsigned int uMsg, unsigned int wParam, unsigned char* data, int iSize) {
  COPYDATASTRUCT cds;
  cds.dwData = ((ULONG_PTR)(uMsg & 0xFFFF) << 16) | (wParam & 0xFFFF);
  cds.cbData = iSize > 0 ? (DWORD)iSize : 0;
  cds.lpData = data;
  return (long)SendCopyData(hwndTo, hWnd, &cds);
}

LRESULT ccopydata::SendCopyData(HWND hwndTo, HWND hwndFrom, COPYDATASTRUCT* pcds) {
  if (uiSendTimeout == 0) {
    LRESULT sent = SendMessageA(hwndTo, WM_COPYDATA, (WPARAM)hwndFrom, (LPARAM)pcds);
    bSendTimedOut = false;
    return sent;
  }
  // The reply of a request arrives as a send of its own while this one
  // waits, so the one limit covers the request and its reply. The flag is
  // set after the wait, so that sends nested in it (replies to requests
  // the peer made meanwhile) do not stand for this one.
  DWORD_PTR result = 0;
  SetLastError(0);
  LRESULT ok = SendMessageTimeoutA(hwndTo, WM_COPYDATA, (WPARAM)hwndFrom, (LPARAM)pcds, SMTO_NORMAL, uiSendTimeout,
                                   &result);
  bSendTimedOut = !ok && GetLastError() == ERROR_TIMEOUT;
  if (bSendTimedOut) ODS("ccopydata: message %u to window %lu got no answer within %u ms",
                         (unsigned)((pcds->dwData >> 16) & 0xFFFF), (unsigned long)(uintptr_t)hwndTo, uiSendTimeout);
  return ok ? (LRESULT)result : 0;
}

void ccopydata::SetSendTimeout(unsigned int uiMs) { uiSendTimeout = uiMs; }

unsigned int ccopydata::GetSendTimeout() const { return uiSendTimeout; }

int ccopydata::LastSendTimedOut() const { return bSendTimedOut ? 1 : 0; }

void ccopydata::CDReceiveMessage(HWND hwndLocal, HWND hwndSender, COPYDATASTRUCT* pcds) {
  if (!pcds) return;
  unsigned int uMsg = (unsigned int)((pcds->dwData >> 16) & 0xFFFF);
  unsigned int wParam = (unsigned int)(pcds->dwData & 0xFFFF);
  size_t size = pcds->lpData ? pcds->cbData : 0;

  if (uMsg == CD_REPLY) {
    if (size != CD_NUMERIC_SIZE) {
      // The block's text, never beyond the bytes received, always terminated.
      size_t n = size < CD_BLOCK_SIZE - 1 ? size : CD_BLOCK_SIZE - 1;
      if (n) {
        n = strnlen(static_cast<const char*>(pcds->lpData), n);
        memcpy(acCopyDataResult, pcds->lpData, n);
      }
      acCopyDataResult[n] = 0;
    }
    lCopyDataResult = (long)wParam;
    return;
  }

  if (size == CD_NUMERIC_SIZE) {
    long lParam = DecodeNumber(pcds->lpData);
    LRESULT result = 0;
    if (Refused(hwndLocal, uMsg)) {
      ODS("ccopydata: request for message %u refused", uMsg);
    } else {
      result = SendMessageA(hwndLocal, uMsg, wParam, (LPARAM)lParam);
    }
    CDSendMessage(hwndLocal, hwndSender, CD_REPLY, (unsigned int)result, lParam, 0, 0);
    return;
  }

  // A block: the handler sees at least the full 513 bytes (a shorter block
  // is extended with zero bytes) and may rewrite it in place; a raw message
  // longer than a block is handed over whole. One more zero byte keeps the
  // text terminated whatever the peer sent.
  std::vector<char> block((size > CD_BLOCK_SIZE ? size : CD_BLOCK_SIZE) + 1, 0);
  if (size) memcpy(block.data(), pcds->lpData, size);
  LRESULT result = 0;
  if (Refused(hwndLocal, uMsg)) {
    ODS("ccopydata: request for message %u refused", uMsg);
  } else {
    const void* outer = pReceivedBlock;
    size_t outerSize = uiReceivedSize;
    pReceivedBlock = block.data();
    uiReceivedSize = size;
    result = SendMessageA(hwndLocal, uMsg, wParam, (LPARAM)block.data());
    pReceivedBlock = outer;
    uiReceivedSize = outerSize;
  }
  CDSendMessage(hwndLocal, hwndSender, CD_REPLY, (unsigned int)result, (long)block.data(), 0, 1);
}

bool ccopydata::IsReceivedBlock(const void* data) const { return data && data == pReceivedBlock; }

size_t ccopydata::ReceivedBlockSize(const void* data) const { return IsReceivedBlock(data) ? uiReceivedSize : 0; }

LRESULT CALLBACK ccopydata::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (CDKeepCreateObject(hWnd, uMsg, lParam)) return 0;
  ccopydata* self = static_cast<ccopydata*>(CDWindowObject(hWnd));
  if (!self) return DefWindowProcA(hWnd, uMsg, wParam, lParam);
  if (uMsg == WM_COPYDATA) {
    self->CDReceiveMessage(hWnd, (HWND)wParam, reinterpret_cast<COPYDATASTRUCT*>(lParam));
    return 1;
  }
  if (!self->pCallback) return 0;
  return self->pCallback->Callback(self->iId, CCOPYDATA_MESSAGE, (int)uMsg, (int)wParam, 0,
                                   reinterpret_cast<unsigned char*>(lParam));
}
