/*
** cinfolink: the driver's link to the infodriver, the local process that
** holds the device's 4096 text slots and carries them to and from the
** control system's network. Registration travels as plain window messages;
** everything that carries a slot, a text or a result travels through the
** window-message data channel (ccopydata).
*/
#ifndef TARVIK_LIBINFOLINK_H
#define TARVIK_LIBINFOLINK_H

#include <windows.h>

#include <string>
#include <unordered_map>

#include "libcallback.h"
#include "libcopydata.h"

// Window messages between the link and the infodriver.
#define WM_INFO_SENDSLOTRANGE 2723
#define WM_INFO_REGISTER 2724
#define WM_INFO_UNREGISTER 2725
#define WM_INFO_GETSLOT 2727
#define WM_INFO_SLOTREQUEST 2728
#define WM_INFO_HOSTWINDOW 2729
#define WM_INFO_SETSLOT 2731
#define WM_INFO_GETTXRXMODE 2732
#define WM_INFO_SETTXRXMODE 2733
#define WM_INFO_CLOSE 2175
#define WM_INFO_GORXONLY 2179
#define WM_INFO_GOTXRX 2180
#define WM_INFO_INQGOTXRX 2181
#define WM_INFO_ALIVE 2189
#define WM_INFO_DEVICEIDINUSE 2190

// Messages of the driver's own, beyond what the control system's infodriver
// knows: they go only to a host that announced it takes them, so that
// infodriver never sees one. The host announces (plain, after it took a
// registration) with the capability bits in wParam; the link then sends,
// through the channel with the device number in wParam, its status as
// "key=value" lines and its list lines, one a message.
#define WM_INFO_HOSTCAPS 2740
#define WM_INFO_DRIVERSTATUS 2741
#define WM_INFO_DRIVERLINE 2742
#define INFO_CAP_STATUS 1  // the host takes WM_INFO_DRIVERSTATUS
#define INFO_CAP_LINES 2   // the host takes WM_INFO_DRIVERLINE
#define INFO_CAP_REFUSALS 4  // the host reads a refused WM_INFO_SLOTREQUEST's answer
// The host keeps its slots: a slot's text changes only by a WM_INFO_SETSLOT
// it answers 1 (taken), and only the device's active link's are. A link may
// then take a text it wrote and saw taken as what the slot holds, until the
// host answers a registration again or goes.
#define INFO_CAP_SLOTSKEPT 8
// The answer of WM_INFO_SLOTREQUEST: 1 taken, as every infodriver expects;
// INFO_SLOTREQUEST_REFUSED when the driver refused the text, sent only to a
// host that announced INFO_CAP_REFUSALS.
#define INFO_SLOTREQUEST_TAKEN 1
#define INFO_SLOTREQUEST_REFUSED 2
#define CINFOLINK_STATUS_TEXT 4096  // a status text is cut to this many bytes
#define CINFOLINK_LINE_TEXT 1023    // a list line is cut to this many bytes

// Callback codes to the owner.
#define CINFOLINK_SLOTREQUEST 3841  // result: CINFOLINK_SLOTREQUEST_REFUSED or anything else (taken)
#define CINFOLINK_REQDEVCLOSE 3842
#define CINFOLINK_REQDEVGORXONLY 3843
#define CINFOLINK_REQDEVGOTXRX 3844
#define CINFOLINK_INQGOTXRX 3845
#define CINFOLINK_DEVICEIDINUSE 3846
// The owner's result for CINFOLINK_SLOTREQUEST when it refused the text.
#define CINFOLINK_SLOTREQUEST_REFUSED 2

// What CheckHost found.
#define CINFOLINK_HOST_NONE 0   // no infodriver answered
#define CINFOLINK_HOST_FOUND 1  // registered with an infodriver now
#define CINFOLINK_HOST_SAME 2   // the infodriver known before still serves
// How long a registration waits for each window it goes to, in CheckHost.
#define CINFOLINK_REGISTER_WAIT_MS 250
// The title of our own infodriver host's window: a registration goes to it
// alone when it is there (the control system's own infodriver, whose title
// is not known, is reached by the broadcast as before).
#define CINFOLINK_HOST_TITLE "TOLVAN Infodriver"

#define CINFOLINK_SLOTS 4096
#define CINFOLINK_SLOT_TEXT 256  // 255 characters and a NUL

class cinfolink : public ccallback {
 public:
  cinfolink(ccallback* pCallback, int iDevice);
  virtual ~cinfolink();

  // Absorbs the internal channel window's messages.
  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

  // Registers with the infodriver: 1 when it answered, 0 when none did.
  int Initialise();
  // Keeps the link registered when the infodriver goes and another one
  // starts; the owner calls it now and then (about once a second).
  //   CINFOLINK_HOST_SAME: the infodriver known before still lives. Nothing
  //     is sent: the check only looks its window up on the desktop.
  //   CINFOLINK_HOST_FOUND: the known one was gone (or none was known, or a
  //     new one announced its window) and the link has registered now, as
  //     Initialise does, with the one that answered. That infodriver holds
  //     none of the owner's texts: the owner publishes its whole slot table
  //     there. The capability bits start from 0 (HostCaps), and the new
  //     infodriver announces its own right after the registration.
  //   CINFOLINK_HOST_NONE: none answered. The link then knows no infodriver,
  //     so the slot operations send nothing (SendSlotRange returns 3) until a
  //     later check finds one.
  // The registration goes to every window of the desktop; each may take at
  // most CINFOLINK_REGISTER_WAIT_MS (a stopped process costs no more than
  // that). Called on the thread of the link's window, or on another while
  // that thread handles messages (the answer arrives at the window).
  int CheckHost();
  // Deregisters and destroys the window.
  int Close();
  // Reads the slot's text (text: at least 256 bytes). 1 for a bad slot.
  int GetSlot(int slot, char* text);
  // Stores the text without publishing it. 1 for a bad slot, else 0.
  int SetSlot(int slot, const char* text);
  // Publishes one slot / a range. 1 for a bad slot, 3 with no infodriver.
  int SendSlot(int slot, int unused);
  int SendSlotRange(int first, int last, int unused1, int unused2);
  // Stores and publishes the text only when the slot holds another one;
  // 1 when it sent (or for a bad slot), 0 when the slot already held it.
  // With a host that keeps its slots (INFO_CAP_SLOTSKEPT), a text this link
  // wrote there and saw taken is not read back first.
  int UpdateSlot(int slot, const char* text);
  int UpdateSlot(int slot, int value);
  int GetTxRxMode();
  int SetTxRxMode(int mode);
  // The capability bits the host announced (INFO_CAP_...), 0 when it never
  // did; a host window other than the known one clears them.
  int HostCaps();
  // The driver's status ("key=value" lines) and one of its list lines to the
  // host; each is sent only to a host that announced it takes it: 0 sent,
  // 1 not sent.
  int SendDriverStatus(const char* text);
  int SendDriverLine(const char* text);

  static LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

  HWND hWnd;
  HWND hWndInfodriver;
  HWND hWndReported;  // the infodriver the owner was last told of (Initialise, CheckHost)
  int iHostCaps;
  int iDevice;
  // What this link wrote in each slot of a host that keeps its slots and
  // answered that it took it; forgotten whenever a host answers a
  // registration, is found gone, or does not take a write.
  std::unordered_map<int, std::string> mapKept;
  unsigned int uiKeptEpoch;
  ccopydata* pCopydata;
  ccallback* pCallback;
};

#endif
