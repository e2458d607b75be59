/*
** ciac: inter-application messages as UDP broadcasts.
**
** One datagram socket per object, bound to the scope's port on every
** address and selected for reading on an event; a receive thread waits on
** the event, reads every waiting datagram and decodes each into the owner's
** Callback. Closedown raises the event so that the thread wakes, sees that
** it should end, and is joined before the socket goes away.
**
** Datagrams come from anywhere on the network, so decoding treats them as
** untrusted text: at most 511 bytes are looked at, every field is cut to
** its buffer, and numbers are read without overflow (a parameter sent as an
** unsigned value above 2147483647 comes back as the int of the same bits).
*/
#include "libiac.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "libconfig.h"
#include "libdatabase.h"
#include "libstrtok.h"

namespace {

// One message as decoded, in the order of its space-separated fields: first, msg, three
// parameters, the quoted data, sender and recipient, then workstation and mode.
struct Decoded {
  int first = 0;
  int msg = 0;
  int p1 = 0;
  int p2 = 0;
  int p3 = 0;
  char data[CIAC_FIELD_SIZE] = "";
  char sender[CIAC_FIELD_SIZE] = "";
  char recipient[CIAC_FIELD_SIZE] = "";
  int workstation = 0;
  int mode = 0;
};

// The decimal value of a field: signed or unsigned 32-bit text, taken as the
// int of the same bits; 0 when there is no number.
int FieldInt(const char* text) {
  // Decimal text is read as 64-bit and only its low 32 bits are kept. For example, "4294967295"
  // becomes -1 and "-5" stays -5. Text with no leading number gives 0.
  long long v = strtoll(text, nullptr, 10);
  return (int)(unsigned int)(unsigned long long)v;
}

// Strips at most one quote from each end. For example, "'abc'" (n=5) is shifted down with its NUL
// to "abc'" (n=4), and then its last quote is cut to give "abc". A lone "'" becomes "".
void RemoveBookEndQuotes(char* text, char quote) {
  size_t n = strlen(text);
  if (n && text[0] == quote) {
    memmove(text, text + 1, n);  // with its NUL
    n--;
  }
  if (n && text[n - 1] == quote) text[n - 1] = 0;
}

void DecodeText(const unsigned char* message, int len, Decoded* d) {
  char text[CIAC_RX_SIZE];
  // A null message or a length of zero or less decodes as empty text. Longer input is cut to
  // CIAC_RX_SIZE - 1 bytes so the terminator always fits.
  size_t n = message && len > 0 ? (size_t)len : 0;
  if (n > sizeof text - 1) n = sizeof text - 1;
  if (n) memcpy(text, message, n);
  text[n] = 0;

  // Large (128 fields of 300 bytes): kept off the receive thread's stack.
  std::unique_ptr<cstrtok> tok(new cstrtok);
  tok->StringProtect('\'', CIAC_SPACE);
  // Fields are split on plain spaces. This is why Tx turns the spaces inside data into CIAC_SPACE,
  // so that the data stays a single field.
  tok->Tokenise(text, ' ');
  d->first = FieldInt(tok->acLines[0]);
  d->msg = FieldInt(tok->acLines[1]);
  d->p1 = FieldInt(tok->acLines[2]);
  d->p2 = FieldInt(tok->acLines[3]);
  d->p3 = FieldInt(tok->acLines[4]);
  tok->Read(d->data, 5);
  RemoveBookEndQuotes(d->data, '\'');
  tok->Read(d->sender, 6);
  RemoveBookEndQuotes(d->sender, '\'');
  tok->Read(d->recipient, 7);
  RemoveBookEndQuotes(d->recipient, '\'');
  d->workstation = FieldInt(tok->acLines[8]);
  d->mode = FieldInt(tok->acLines[9]);
}

// Copies text cut to size - 1 characters, always terminated.
void CopyCut(char* dst, size_t size, const char* text) {
  // size must be at least 1. strnlen never reads past size - 1 bytes, so the text need not be
  // terminated within the buffer.
  size_t n = strnlen(text, size - 1);
  memcpy(dst, text, n);
  dst[n] = 0;
}

void CopyName(char* dst, const char* text) { CopyCut(dst, CIAC_NAME_SIZE, text ? text : ""); }

}  // namespace

// These defaults hold until the databases below override them. Mode 1 selects the local address
// and local port base.
ciac::ciac()
    : bRunning(false),
      sSocket(INVALID_SOCKET),
      pDebug(nullptr),
      pCallback(nullptr),
      iWorkstation(0),
      iChannel(0),
      iMode(1),
      iLocalPort(CIAC_DEFAULT_LOCAL_PORT),
      iGlobalPort(CIAC_DEFAULT_GLOBAL_PORT),
      iSenderWorkstation(0),
      iLastMessageMode(0),
      hRxEvent(WSA_INVALID_EVENT),
      hRxThreadEnded(WSA_INVALID_EVENT),
      pThread(nullptr),
      bWinsock(false),
      bReleaseOnExit(false) {
  acError[0] = 0;
  acMessage[0] = 0;
  CopyName(acName, "- -");
  CopyName(acSenderName, "- -");
  CopyName(acRecipientName, "- -");
  CopyCut(acGlobalAddress, sizeof acGlobalAddress, CIAC_DEFAULT_GLOBAL_ADDRESS);
  memset(&saTx, 0, sizeof saTx);
  memset(&saRx, 0, sizeof saRx);
  pDebug = new cdebug(nullptr, "CIAC", 1);

  // The workstation comes from local.sql. It then picks the table in global.sql that holds the
  // channel. For example, workstation 7 reads "WSD_007", and a missing local.sql leaves it at 0,
  // giving "WSD_000".
  cconfig config;
  char folder[2 * CCONFIG_PATH_SIZE + 32];
  config.GetQBDatabasePath(folder, sizeof folder);
  {
    cdatabase local;
    if (local.Initialise(this, 1, (std::string(folder) + "local.sql").c_str()) == 1)
      local.GetTableEntry("LOC", "Workstation", "Id", (char*)nullptr, &iWorkstation);
  }
  cdatabase global;
  if (global.Initialise(this, 1, (std::string(folder) + "global.sql").c_str()) == 1) {
    char table[32];
    snprintf(table, sizeof table, "WSD_%03d", iWorkstation);
    global.GetTableEntry(table, "Network", "Channel", (char*)nullptr, &iChannel);
    global.GetTableEntry("SYS", "IAC", "LocalPort", &iLocalPort, CIAC_DEFAULT_LOCAL_PORT);
    global.GetTableEntry("SYS", "IAC", "GlobalPort", &iGlobalPort, CIAC_DEFAULT_GLOBAL_PORT);
    char address[CDATABASE_TEXT_SIZE];
    global.GetTableEntry("SYS", "IAC", "GlobalAddress", address, CIAC_DEFAULT_GLOBAL_ADDRESS);
    CopyCut(acGlobalAddress, sizeof acGlobalAddress, address);
  }
}

ciac::~ciac() {
  Closedown();
  delete pDebug;
}

int ciac::Callback(int, int, int, int, int, unsigned char*) { return 0; }

int ciac::Initialise(ccallback* pCallback_, int mode, const char* name) {
  iMode = mode;
  CopyName(acName, name);
  return Initialise(pCallback_);
}

int ciac::Initialise(ccallback* pCallback_) {
  // Closedown on the receive thread cannot join that thread; it only marks it to release on exit.
  // Carrying on would replace pThread while its thread still runs.
  if (pThread && pThread->get_id() == std::this_thread::get_id()) {
    pDebug->Debug("Initialise() refused on the receive thread");
    return 0;
  }
  // Closing down first means each run holds one socket, one pair of events and one WSAStartup. A
  // later failure return leaves what was made so far; Closedown or the destructor releases it.
  Closedown();  // a second Initialise starts afresh
  pCallback = pCallback_;

  WSADATA wsa;
  int rc = WSAStartup(MAKEWORD(2, 2), &wsa);
  if (rc != 0) {
    pDebug->Debug("Unable to initialise WINSOCK.DLL");
    return rc;
  }
  bWinsock = true;
  pDebug->Debug("Hooking into WINSOCK.DLL Version %d.%02d", LOBYTE(wsa.wVersion), HIBYTE(wsa.wVersion));
  pDebug->Debug("Mode %d, Workstation %d, Channel %d, Local Port %d, Global Port %d", iMode, iWorkstation, iChannel,
                iLocalPort, iGlobalPort);

  sSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sSocket == INVALID_SOCKET) {
    pDebug->Debug("Could not create socket - Error %d", WSAGetLastError());
    return 0;
  }

  // The sum is done in 64 bits so that a large base plus channel cannot overflow before the range
  // check. For example, local base 5000 on channel 3 gives port 5003.
  long long port = iMode == 1 ? (long long)iLocalPort + iChannel : (long long)iGlobalPort + iChannel;
  struct in_addr to;
  if (iMode == 1) {
    inet_pton(AF_INET, CIAC_LOCAL_ADDRESS, &to);
  } else if (inet_pton(AF_INET, acGlobalAddress, &to) != 1) {
    pDebug->Debug("GlobalAddress '%s' is not an IPv4 address; using %s", acGlobalAddress, CIAC_DEFAULT_GLOBAL_ADDRESS);
    inet_pton(AF_INET, CIAC_DEFAULT_GLOBAL_ADDRESS, &to);
  }
  if (port < 1 || port > 65535) {
    pDebug->Debug("Port %lld (base port and channel %d) is out of range", port, iChannel);
    return 0;
  }
  saTx.sin_family = AF_INET;
  saTx.sin_port = htons((unsigned short)port);
  saTx.sin_addr = to;
  saRx.sin_family = AF_INET;
  saRx.sin_port = htons((unsigned short)port);
  saRx.sin_addr.s_addr = htonl(INADDR_ANY);

  int on = 1;
  if (setsockopt(sSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    pDebug->Debug("Could not set sock opt SO_BROADCAST\n");
  // SO_REUSEADDR lets other processes on the same host bind the same port. Failing to set either
  // option is only logged.
  if (setsockopt(sSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    pDebug->Debug("Could not set sock opt SO_REUSEADDR\n");

  if (bind(sSocket, reinterpret_cast<struct sockaddr*>(&saRx), sizeof saRx) != 0) {
    ODS("RX address not bound! - Error %d", WSAGetLastError());
    return 0;
  }
  hRxEvent = WSACreateEvent();
  // WSAEventSelect puts the socket into non-blocking mode. That is why the receive loop ends each
  // drain on WSAEWOULDBLOCK.
  if (hRxEvent == WSA_INVALID_EVENT || WSAEventSelect(sSocket, hRxEvent, FD_READ) != 0) {
    snprintf(acError, sizeof acError, "WSAEventSelect failed: error %d", WSAGetLastError());
    pDebug->Debug("%s", acError);
    return 0;
  }
  hRxThreadEnded = WSACreateEvent();
  bReleaseOnExit = false;
  // bRunning must be true before the thread starts, or its loop would exit at once.
  bRunning = true;
  pThread = new std::thread(ciac_RxThread, this);
  return 1;
}

void ciac_RxThread(ciac* self) { self->ReceiveLoop(); }

void ciac::ReceiveLoop() {
  // One byte more than a datagram may have, to tell an oversized one, and
  // room for the terminator.
  unsigned char buffer[CIAC_RX_SIZE + 2];
  while (bRunning) {
    // Wakes either for incoming data or when Closedown sets the event. The check after the wait
    // tells these two cases apart.
    DWORD wait = WSAWaitForMultipleEvents(1, &hRxEvent, FALSE, WSA_INFINITE, FALSE);
    if (wait == WSA_WAIT_FAILED) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) bRunning = false;
      continue;
    }
    if (!bRunning) break;
    // The event is reset before draining, so a datagram that arrives during the drain signals it
    // again and is not missed.
    WSAResetEvent(hRxEvent);
    int n;
    for (;;) {
      // Asking for CIAC_RX_SIZE + 1 bytes means a result of exactly that size shows the datagram
      // was longer than the limit.
      n = (int)recv(sSocket, buffer, CIAC_RX_SIZE + 1, 0);
      if (n > CIAC_RX_SIZE) {
        // Larger than a message may be (a long value announced by the
        // database, or anybody's datagram on the port): it is dropped, and
        // the messages after it are still received.
        pDebug->Debug("Datagram of more than %d bytes dropped", CIAC_RX_SIZE);
        continue;
      }
      // Zero, or -1 with an empty queue, ends the drain. The check of bRunning stops the loop from
      // reading on after a callback called Closedown.
      if (n <= 0 || !bRunning) break;
      buffer[n] = 0;
      Rx(buffer, n);
    }
    // Only an error other than "would block" stops the thread. Closedown then finds the thread
    // already ended when it joins.
    if (n < 0 && bRunning) {
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) {
        snprintf(acError, sizeof acError, "Socket Error %d\n", err);
        OutputDebugStringA(acError);
        bRunning = false;
      }
    }
  }
  if (hRxThreadEnded != WSA_INVALID_EVENT) WSASetEvent(hRxThreadEnded);
  // Set when Closedown ran inside the callback. The thread frees the socket, events and Winsock on
  // its own way out.
  if (bReleaseOnExit) Release();
}

void ciac::Rx(const unsigned char* data, int len) {
  Decoded d;
  DecodeText(data, len, &d);
  {
    std::lock_guard<std::mutex> lock(mtxNames);
    // A received recipient replaces acRecipientName, which Tx puts into every later message. The
    // lock keeps this from mixing with an encode running on another thread.
    CopyName(acSenderName, d.sender);
    CopyName(acRecipientName, d.recipient);
  }
  iSenderWorkstation = d.workstation;
  iLastMessageMode = d.mode;
  // The callback runs on the receive thread. Its data pointer refers to a local buffer that is
  // valid only during the call.
  if (pCallback) pCallback->Callback(d.first, d.msg, d.p1, d.p2, d.p3, reinterpret_cast<unsigned char*>(d.data));
}

// Each handle is reset after it is freed, so repeated calls do nothing. Release does not stop the
// thread; callers must already have done so or be that thread.
void ciac::Release() {
  if (sSocket != INVALID_SOCKET) {
    closesocket(sSocket);
    sSocket = INVALID_SOCKET;
  }
  if (hRxEvent != WSA_INVALID_EVENT) {
    WSACloseEvent(hRxEvent);
    hRxEvent = WSA_INVALID_EVENT;
  }
  if (hRxThreadEnded != WSA_INVALID_EVENT) {
    WSACloseEvent(hRxThreadEnded);
    hRxThreadEnded = WSA_INVALID_EVENT;
  }
  if (bWinsock) {
    WSACleanup();
    bWinsock = false;
  }
}

// The order matters: clear bRunning, wake the wait, join, then release. This keeps the socket from
// closing under a running recv. Closedown can be called repeatedly.
int ciac::Closedown() {
  bRunning = false;
  if (pThread && pThread->get_id() == std::this_thread::get_id()) {
    // From inside Callback: the thread cannot wait for itself. It leaves its
    // loop when the callback returns and releases everything on its way out.
    bReleaseOnExit = true;
    return 1;
  }
  if (hRxEvent != WSA_INVALID_EVENT) WSASetEvent(hRxEvent);
  if (pThread) {
    pThread->join();
    delete pThread;
    pThread = nullptr;
  }
  Release();
  return 1;
}

// Returns -1 with WSAENOTSOCK set before a successful Initialise; otherwise it returns what sendto
// returns.
int ciac::Send(const char* text, int len) {
  if (sSocket == INVALID_SOCKET) {
    WSASetLastError(WSAENOTSOCK);
    pDebug->Debug("Tx() Send failed - Error %d", WSAGetLastError());
    return -1;
  }
  int rc = (int)sendto(sSocket, text, (size_t)len, 0, reinterpret_cast<const struct sockaddr*>(&saTx), sizeof saTx);
  if (rc == -1) pDebug->Debug("Tx() Send failed - Error %d", WSAGetLastError());
  return rc;
}

char* ciac::EncodeMessage(int first, int msg, int p1, int p2, int p3, const unsigned char* data) {
  std::lock_guard<std::mutex> lock(mtxNames);
  // The result lives in acMessage and is overwritten by the next call. Unlike Tx, spaces in the
  // data are left as they are. Parameters go out unsigned: -1 is written "4294967295", which
  // FieldInt reads back as -1.
  snprintf(acMessage, sizeof acMessage, "%d %d %u %u %u '%s' '%s' '%s' %d %d", first, msg, (unsigned)p1, (unsigned)p2,
           (unsigned)p3, data ? reinterpret_cast<const char*>(data) : "", acName, acRecipientName, iWorkstation, iMode);
  return acMessage;
}

int ciac::Tx(int first, int msg, int p1, int p2, int p3, const unsigned char* data) {
  std::string copy = data ? reinterpret_cast<const char*>(data) : "";
  for (char& c : copy) {
    if (c == ' ') c = CIAC_SPACE;
  }
  // snprintf cuts any message longer than CIAC_MESSAGE_MAX. The datagram is sent without its
  // terminator.
  char text[CIAC_MESSAGE_MAX + 1];
  {
    std::lock_guard<std::mutex> lock(mtxNames);
    snprintf(text, sizeof text, "%d %d %u %u %u '%s' '%s' '%s' %d %d", first, msg, (unsigned)p1, (unsigned)p2,
             (unsigned)p3, copy.c_str(), acName, acRecipientName, iWorkstation, iMode);
  }
  return Send(text, (int)strlen(text));
}

int ciac::Tx(int msg, int p1, int p2, int p3, const unsigned char* data) {
  // The object's own workstation is sent as the first field.
  int rc = Tx(iWorkstation, msg, p1, p2, p3, data);
  if (rc == -1) pDebug->Debug("Tx() Send failed - Error %d", WSAGetLastError());
  return rc;
}

int ciac::Tx(const unsigned char* text) {
  const char* t = text ? reinterpret_cast<const char*>(text) : "";
  // This raw form sends the terminating NUL too, one byte more than the text.
  return Send(t, (int)strlen(t) + 1);
}

int ciac::TxAdjustMsg(int msg, const char* sender, const char* receiver, const char* item1, const char* item2,
                      const char* item3, const char* item4) {
  // Missing items are sent as "0". For example, sender "A", no receiver and item1 "x=1" give
  // "A,0,x=1,0,0,0".
  auto item = [](const char* s) { return s ? s : "0"; };
  std::string text = std::string(item(sender)) + "," + item(receiver) + "," + item(item1) + "," + item(item2) + "," +
                     item(item3) + "," + item(item4);
  return Tx(msg, 0, 0, 0, reinterpret_cast<const unsigned char*>(text.c_str()));
}

int ciac::DecodeMessage(const unsigned char* message, int len, int* first, int* msg, int* p1, int* p2, int* p3,
                        unsigned char* data, char* sender, char* recipient, int* workstation, int* mode) {
  Decoded d;
  DecodeText(message, len, &d);
  if (first) *first = d.first;
  if (msg) *msg = d.msg;
  if (p1) *p1 = d.p1;
  if (p2) *p2 = d.p2;
  if (p3) *p3 = d.p3;
  // Each output buffer must hold CIAC_FIELD_SIZE bytes, since the whole decoded field and its NUL
  // are copied. A null pointer skips that output.
  if (data) memcpy(data, d.data, strlen(d.data) + 1);
  if (sender) memcpy(sender, d.sender, strlen(d.sender) + 1);
  if (recipient) memcpy(recipient, d.recipient, strlen(d.recipient) + 1);
  if (workstation) *workstation = d.workstation;
  if (mode) *mode = d.mode;
  return 0;
}

int ciac::DecodeAdjustMessage(const unsigned char* text, IAC_ADJUSTMESSAGE* adjust) {
  if (!text || !adjust) return 0;
  memset(adjust, 0, sizeof *adjust);
  std::unique_ptr<cstrtok> tok(new cstrtok);
  tok->Tokenise(reinterpret_cast<const char*>(text), ',');
  CopyCut(adjust->acSender, sizeof adjust->acSender, tok->Read(0));
  CopyCut(adjust->acReceiver, sizeof adjust->acReceiver, tok->Read(1));
  // Each item splits at its first '='. For example, "gain=12.5" gives the name "gain", value
  // "12.5", iValue 12 and fValue 12.5. An item with no '=' is all value with an empty name.
  for (int i = 0; i < 4; i++) {
    const char* item = tok->Read(i + 2);
    const char* eq = strchr(item, '=');
    if (eq) {
      std::string param(item, (size_t)(eq - item));
      CopyCut(adjust->acParam[i], sizeof adjust->acParam[i], param.c_str());
      CopyCut(adjust->acValue[i], sizeof adjust->acValue[i], eq + 1);
    } else {
      adjust->acParam[i][0] = 0;
      CopyCut(adjust->acValue[i], sizeof adjust->acValue[i], item);
    }
    adjust->iValue[i] = adjust->acValue[i][0] ? FieldInt(adjust->acValue[i]) : 0;
    adjust->fValue[i] = adjust->acValue[i][0] ? (float)atof(adjust->acValue[i]) : 0.0f;
  }
  return 1;
}

void ciac::SetRecipientName(const char* name) {
  std::lock_guard<std::mutex> lock(mtxNames);
  CopyName(acRecipientName, name);
}

char* ciac::GetRecipientName() { return acRecipientName; }
char* ciac::GetSenderName() { return acSenderName; }
int ciac::GetSenderWorkstation() { return iSenderWorkstation; }
// Reading the mode clears it, so a second call returns 0 until another message arrives.
int ciac::GetLastMessageMode() { return iLastMessageMode.exchange(0); }

void ciac::Encode(char* text) {
  if (!text) return;
  bool quoted = false;
  // Spaces outside quotes become CIAC_SPACE, and each quote toggles the state. For example, "a 'b
  // c' d" keeps the space inside the quotes and replaces the other two.
  for (char* p = text; *p; p++) {
    if (*p == '\'') {
      quoted = !quoted;
    } else if (*p == ' ' && !quoted) {
      *p = CIAC_SPACE;
    }
  }
}

void ciac::Decode(char* text) {
  if (!text) return;
  // Every CIAC_SPACE becomes a space whatever the quoting. Text that already held CIAC_SPACE
  // before Encode therefore does not come back unchanged.
  for (char* p = text; *p; p++) {
    if (*p == CIAC_SPACE) *p = ' ';
  }
}
