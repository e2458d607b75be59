/*
** cinfolink: registration with the infodriver, slot reads, writes and
** publications, and the infodriver's requests passed on to the owner.
*/
#include "libinfolink.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "libdebug.h"

namespace {

bool BadSlot(int slot) { return slot < 1 || slot > CINFOLINK_SLOTS; }

// One text through the channel, from the link's own window (the host knows
// the sender by it) with the device number in wParam: the block form when
// the text fits a block, else the raw form of its bytes and a NUL (longer
// than a block, so never taken for the numeric form).
void SendText(cinfolink& link, unsigned int uMsg, const char* text, size_t maxLen) {
  if (!text) text = "";
  size_t n = strnlen(text, maxLen);
  if (n < CD_BLOCK_SIZE) {
    char block[CD_BLOCK_SIZE] = {0};
    memcpy(block, text, n);
    link.pCopydata->CDSendMessage(link.hWnd, link.hWndInfodriver, uMsg, (unsigned int)link.iDevice, (long)block, 0, 1);
    return;
  }
  std::vector<char> raw(text, text + n);
  raw.push_back(0);
  COPYDATASTRUCT cds;
  cds.dwData = ((ULONG_PTR)(uMsg & 0xFFFF) << 16) | ((unsigned int)link.iDevice & 0xFFFF);
  cds.cbData = (DWORD)raw.size();
  cds.lpData = raw.data();
  SendMessageA(link.hWndInfodriver, WM_COPYDATA, (WPARAM)link.hWnd, (LPARAM)&cds);
}

// What the link wrote is no longer known to be what the host holds.
void ForgetKept(cinfolink& link) {
  link.mapKept.clear();
  link.uiKeptEpoch++;
}

}  // namespace

cinfolink::cinfolink(ccallback* pCallback_, int iDevice_)
    : hWnd(nullptr),
      hWndInfodriver(nullptr),
      hWndReported(nullptr),
      iHostCaps(0),
      iDevice(iDevice_),
      uiKeptEpoch(0),
      pCopydata(nullptr),
      pCallback(nullptr) {
  hWnd = CDCreateHiddenWindow("INFOLINK", "INFOLINK", WndProc, this);
  pCopydata = new ccopydata(this, "cd_infolink", 0);
  pCallback = pCallback_;
}

cinfolink::~cinfolink() {
  delete pCopydata;
  pCopydata = nullptr;
  Close();
}

int cinfolink::Callback(int, int, int, int, int, unsigned char*) { return 0; }

int cinfolink::Initialise() {
  hWndInfodriver = nullptr;
  iHostCaps = 0;
  ForgetKept(*this);
  // An infodriver that serves this device answers during the registration
  // by sending its window back as WM_INFO_HOSTWINDOW. Our own host is asked
  // first, by its title: a broadcast reaches every window of the desktop, so
  // a crowd of drivers starting together would cost in proportion to the
  // square of their number. Any other infodriver hears the broadcast.
  HWND known = FindWindowA(nullptr, CINFOLINK_HOST_TITLE);
  if (known) SendMessageA(known, WM_INFO_REGISTER, (WPARAM)hWnd, (LPARAM)(iDevice | 0x8000));
  if (!hWndInfodriver) SendMessageA(HWND_BROADCAST, WM_INFO_REGISTER, (WPARAM)hWnd, (LPARAM)(iDevice | 0x8000));
  hWndReported = hWndInfodriver;
  if (!hWndInfodriver) return 0;
  SendMessageA(hWndInfodriver, WM_INFO_REGISTER, (WPARAM)hWnd, (LPARAM)(iDevice | 0x8000));
  return 1;
}

int cinfolink::CheckHost() {
  if (!hWnd) return CINFOLINK_HOST_NONE;
  // Whether a window lives is read from the desktop's directory: no message.
  if (hWndInfodriver && !IsWindow(hWndInfodriver)) {
    ODS("cinfolink: the infodriver of device %d is gone", iDevice);
    hWndInfodriver = nullptr;
    iHostCaps = 0;
    ForgetKept(*this);
  }
  if (hWndInfodriver && hWndInfodriver == hWndReported) return CINFOLINK_HOST_SAME;
  const LPARAM registration = (LPARAM)(iDevice | 0x8000);
  DWORD_PTR ignored = 0;
  if (!hWndInfodriver) {
    // As Initialise: our own host by its title first, then the broadcast;
    // an infodriver that serves this device answers with its window. Each
    // window gets a bounded wait, so that a stopped process cannot hold the
    // caller; an infodriver that answers only after that is taken at the
    // next check.
    HWND known = FindWindowA(nullptr, CINFOLINK_HOST_TITLE);
    if (known)
      SendMessageTimeoutA(known, WM_INFO_REGISTER, (WPARAM)hWnd, registration, SMTO_NORMAL, CINFOLINK_REGISTER_WAIT_MS,
                          &ignored);
    if (!hWndInfodriver)
      SendMessageTimeoutA(HWND_BROADCAST, WM_INFO_REGISTER, (WPARAM)hWnd, registration, SMTO_NORMAL,
                          CINFOLINK_REGISTER_WAIT_MS, &ignored);
  }
  if (!hWndInfodriver) {
    hWndReported = nullptr;
    return CINFOLINK_HOST_NONE;
  }
  SendMessageTimeoutA(hWndInfodriver, WM_INFO_REGISTER, (WPARAM)hWnd, registration, SMTO_NORMAL,
                      CINFOLINK_REGISTER_WAIT_MS, &ignored);
  hWndReported = hWndInfodriver;
  ODS("cinfolink: device %d registered with the infodriver at window %lu", iDevice,
      (unsigned long)(uintptr_t)hWndInfodriver);
  return CINFOLINK_HOST_FOUND;
}

int cinfolink::Close() {
  if (hWndInfodriver) SendMessageA(hWndInfodriver, WM_INFO_UNREGISTER, (WPARAM)hWndInfodriver, (LPARAM)iDevice);
  if (hWnd) DestroyWindow(hWnd);
  hWnd = nullptr;
  return 0;
}

int cinfolink::GetSlot(int slot, char* text) {
  if (BadSlot(slot)) return 1;
  char block[CD_BLOCK_SIZE] = {0};
  pCopydata->CDSendMessage(hWnd, hWndInfodriver, WM_INFO_GETSLOT, (unsigned int)slot, (long)block, CINFOLINK_SLOT_TEXT, 1);
  if (text) {
    size_t n = strnlen(block, CINFOLINK_SLOT_TEXT - 1);
    memcpy(text, block, n);
    text[n] = 0;
  }
  return 0;
}

int cinfolink::SetSlot(int slot, const char* text) {
  if (BadSlot(slot)) return 1;
  if (!hWndInfodriver) return 0;
  if (!text) text = "";
  HWND host = hWndInfodriver;
  unsigned int epoch = uiKeptEpoch;
  lCopyDataResult = 0;  // a write that got no reply is not taken
  long taken = pCopydata->CDSendMessage(hWnd, hWndInfodriver, WM_INFO_SETSLOT, (unsigned int)slot, (long)text, 0, 1);
  // Kept only when the host that keeps its slots took it, is still the one
  // known, and answered no registration meanwhile; a text longer than a
  // slot holds is never taken as what the slot holds.
  if (taken == 1 && (HostCaps() & INFO_CAP_SLOTSKEPT) && host == hWndInfodriver && epoch == uiKeptEpoch &&
      strlen(text) < CINFOLINK_SLOT_TEXT && IsWindow(host))
    mapKept[slot] = text;
  else
    mapKept.erase(slot);
  return 0;
}

int cinfolink::SendSlot(int slot, int) {
  if (BadSlot(slot)) return 1;
  return SendSlotRange(slot, slot, 0, 0);
}

int cinfolink::SendSlotRange(int first, int last, int, int) {
  if (BadSlot(first) || BadSlot(last)) return 1;
  if (!hWndInfodriver) return 3;
  pCopydata->CDSendMessage(hWnd, hWndInfodriver, WM_INFO_SENDSLOTRANGE, (unsigned int)first, (long)last, 0, 0);
  return 0;
}

int cinfolink::UpdateSlot(int slot, const char* text) {
  if (BadSlot(slot)) return 1;
  if (!text) text = "";
  if (HostCaps() & INFO_CAP_SLOTSKEPT) {
    auto kept = mapKept.find(slot);
    if (kept != mapKept.end() && kept->second == text) return 0;
  }
  char current[CINFOLINK_SLOT_TEXT];
  GetSlot(slot, current);
  if (strcmp(text, current) == 0) return 0;
  SetSlot(slot, text);
  SendSlot(slot, 0);
  return 1;
}

int cinfolink::UpdateSlot(int slot, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return UpdateSlot(slot, text);
}

int cinfolink::GetTxRxMode() {
  return (int)pCopydata->CDSendMessage(hWnd, hWndInfodriver, WM_INFO_GETTXRXMODE, 0, (long)iDevice, 0, 0);
}

int cinfolink::SetTxRxMode(int mode) {
  return (int)pCopydata->CDSendMessage(hWnd, hWndInfodriver, WM_INFO_SETTXRXMODE, (unsigned int)mode, (long)iDevice, 0, 0);
}

int cinfolink::HostCaps() { return hWndInfodriver ? iHostCaps : 0; }

int cinfolink::SendDriverStatus(const char* text) {
  if (!(HostCaps() & INFO_CAP_STATUS)) return 1;
  SendText(*this, WM_INFO_DRIVERSTATUS, text, CINFOLINK_STATUS_TEXT);
  return 0;
}

int cinfolink::SendDriverLine(const char* text) {
  if (!(HostCaps() & INFO_CAP_LINES)) return 1;
  SendText(*this, WM_INFO_DRIVERLINE, text, CINFOLINK_LINE_TEXT);
  return 0;
}

LRESULT CALLBACK cinfolink::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (CDKeepCreateObject(hWnd, uMsg, lParam)) return 0;
  cinfolink* self = static_cast<cinfolink*>(CDWindowObject(hWnd));
  if (!self) return DefWindowProcA(hWnd, uMsg, wParam, lParam);
  auto notify = [self](int code, int wp, unsigned char* data) -> int {
    return self->pCallback ? self->pCallback->Callback(0, code, wp, 0, 0, data) : 0;
  };
  switch (uMsg) {
    case WM_COPYDATA:
      // The request is re-sent to this window as a plain message; the reply
      // goes back to the sender.
      if (self->pCopydata) self->pCopydata->CDReceiveMessage(hWnd, (HWND)wParam, reinterpret_cast<COPYDATASTRUCT*>(lParam));
      return 1;
    case WM_INFO_SLOTREQUEST:
      // Only through the channel: the block must be the one it is handling.
      if (!self->pCopydata || !self->pCopydata->IsReceivedBlock(reinterpret_cast<void*>(lParam))) return 0;
      // A refusal is told only to a host that announced it reads one: any
      // other infodriver is answered 1, as it always was.
      if (notify(CINFOLINK_SLOTREQUEST, (int)wParam, reinterpret_cast<unsigned char*>(lParam)) ==
              CINFOLINK_SLOTREQUEST_REFUSED &&
          (self->HostCaps() & INFO_CAP_REFUSALS))
        return INFO_SLOTREQUEST_REFUSED;
      return INFO_SLOTREQUEST_TAKEN;
    case WM_INFO_HOSTWINDOW:
      // Another host knows nothing of what the last one announced.
      if ((HWND)wParam != self->hWndInfodriver) self->iHostCaps = 0;
      self->hWndInfodriver = (HWND)wParam;
      ForgetKept(*self);  // a registration answered: the link's role may be another
      return 0;
    case WM_INFO_HOSTCAPS:
      // Taken only once a host is known: it announces right after it
      // answered a registration.
      if (self->hWndInfodriver) self->iHostCaps = (int)wParam;
      ForgetKept(*self);
      return 0;
    case WM_INFO_CLOSE:
      notify(CINFOLINK_REQDEVCLOSE, self->iDevice, nullptr);
      return 0;
    case WM_INFO_GORXONLY:
      return notify(CINFOLINK_REQDEVGORXONLY, self->iDevice, nullptr);
    case WM_INFO_GOTXRX:
      return notify(CINFOLINK_REQDEVGOTXRX, self->iDevice, nullptr);
    case WM_INFO_INQGOTXRX:
      return notify(CINFOLINK_INQGOTXRX, self->iDevice, nullptr);
    case WM_INFO_DEVICEIDINUSE:
      return notify(CINFOLINK_DEVICEIDINUSE, self->iDevice, nullptr);
    case WM_INFO_ALIVE:
      return 1;
    default:
      return DefWindowProcA(hWnd, uMsg, wParam, lParam);
  }
}
