/*
** ctcp: the TCP component (see libtcp.h).
**
** All socket work is non-blocking. The notifications that WSAAsyncSelect
** posts to the hidden window are handled by SockMsgRx on the window's
** thread; Open, Write and Close may also be called from other threads, and
** Close reports its CTCP_DISCONNECTED on the caller's thread before it
** returns. Framed reception reads one byte per notification (the socket
** layer posts another FD_READ while bytes remain) and copies a record once,
** when it is complete.
*/
#include "libtcp.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "libdebug.h"

char ctcp::acBuff[CTCP_BUFFER_SIZE];

namespace {

// Winsock never hands out socket 0, and the component's callers use 0 for
// "no socket". A process started with standard input closed would get 0
// here; the socket moves to another number.
int OffZero(int s) {
  if (s != 0) return s;
  int moved = fcntl(s, F_DUPFD_CLOEXEC, 1);
  closesocket(s);
  return moved;
}

bool ValidPort(int port) { return port >= 0 && port <= 65535; }

// Every write goes out at once. The links write small frames back to back
// (a connect, then its interrogate); with Nagle's algorithm the second one
// would wait for the peer's delayed acknowledgement of the first, about 40 ms.
void NoDelay(int s) {
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

ctcp::ctcp()
    : sListen(0),
      pCallback(nullptr),
      hWnd(nullptr),
      hInstance(nullptr),
      uiId(0),
      iListenPort(0),
      iRole(0),
      uiRxCount(0),
      uiRxLength(0),
      iRxTerminator(CTCP_RAW),
      iMultiClient(1),
      iReceiveMode(1),
      iClientPort(0) {
  memset(&wsaData, 0, sizeof wsaData);
  memset(&saLocal, 0, sizeof saLocal);
  memset(&saAddress, 0, sizeof saAddress);
  acHost[0] = 0;
  acRxBuffer[0] = 0;
  acClientIP[0] = 0;
}

ctcp::~ctcp() {
  if (hWnd) {
    // A notification still queued finds no object behind the window.
    SetWindowLongPtrA(hWnd, 0, 0);
    DestroyWindow(hWnd);
    hWnd = nullptr;
  }
}

int ctcp::Initialise(ccallback* pCallback_, unsigned int uiId_, int iRxTerminator_, unsigned int uiRxLength_) {
  pCallback = pCallback_;
  uiId = uiId_;
  iRxTerminator = iRxTerminator_;
  uiRxLength = uiRxLength_;
  hInstance = GetModuleHandleA(nullptr);

  int result = WSAStartup(MAKEWORD(1, 1), &wsaData);
  if (result != 0) {
    ODS("Unable to initialise WINSOCK.DLL");
    return result;
  }
  ODS("Hooking into WINSOCK.DLL Version %d.%02d", LOBYTE(wsaData.wVersion), HIBYTE(wsaData.wVersion));

  WNDCLASSA wc;
  memset(&wc, 0, sizeof wc);
  wc.lpfnWndProc = CTCP_MainMsgWndProc;
  wc.cbWndExtra = sizeof(LONG_PTR);
  wc.hInstance = hInstance;
  wc.lpszClassName = CTCP_WINDOW_CLASS;
  RegisterClassA(&wc);  // a second ctcp finds the class registered already

  hWnd = CreateWindowExA(0, CTCP_WINDOW_CLASS, "", 0, 0, 0, 0, 0, nullptr, nullptr, hInstance, this);
  if (!hWnd) {
    ODS("ctcp->Could not create window");
    return -1;
  }
  ShowWindow(hWnd, SW_HIDE);
  return 0;
}

void ctcp::SetReceiveMode(int iMode) { iReceiveMode = iMode; }

int ctcp::Open(const char* host, int port) {
  if (!host) host = "";
  iRole = 1;
  snprintf(acHost, sizeof acHost, "%s", host);
  if (!ValidPort(port)) {
    ODS("ctcp->Invalid port %d for %s", port, acHost);
    return -1;
  }

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0) s = OffZero(s);
  if (s < 0) {
    ODS("Could not create socket");
    return -1;
  }

  NoDelay(s);
  memset(&saLocal, 0, sizeof saLocal);
  saLocal.sin_family = AF_INET;
  saLocal.sin_port = 0;
  saLocal.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&saLocal), sizeof saLocal) != 0) {
    ODS("Could not bind socket.");
    closesocket(s);
    return -1;
  }

  memset(&saAddress, 0, sizeof saAddress);
  saAddress.sin_family = AF_INET;
  saAddress.sin_port = htons((unsigned short)port);
  saAddress.sin_addr.s_addr = inet_addr(host);
  if (saAddress.sin_addr.s_addr == INADDR_NONE) {
    // A name. The reentrant form: Open may run on a timer thread while
    // another thread resolves.
    hostent he;
    hostent* found = nullptr;
    char work[2048];
    int herr = 0;
    if (gethostbyname_r(host, &he, work, sizeof work, &found, &herr) == 0 && found && found->h_addrtype == AF_INET &&
        found->h_addr_list && found->h_addr_list[0]) {
      size_t n = std::min((size_t)found->h_length, sizeof saAddress.sin_addr);
      memcpy(&saAddress.sin_addr, found->h_addr_list[0], n);
    }
    // Not found: the address stays INADDR_NONE and the attempt goes on (and
    // fails through the usual reports).
  }

  Track(s);
  if (WSAAsyncSelect(s, hWnd, CTCP_SOCKET_MESSAGE, FD_CONNECT) != 0) {
    int err = WSAGetLastError();
    ODS("Could not set async for FD_CONNECT - Error %08x", err);
    Untrack(s);
    closesocket(s);
    return -1;
  }

  ODS("Attempting connection to %s on port %d", host, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&saAddress), sizeof saAddress) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) ODS("Couldn't issue connect = %d for %s", err, acHost);
  }
  return s;
}

int ctcp::Write(int sock, const char* data, int length) {
  if (length < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  if (!Owns(sock)) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  return (int)send(sock, data, (size_t)length, 0);
}

int ctcp::Write(int sock, const unsigned char* data, int length) {
  return Write(sock, reinterpret_cast<const char*>(data), length);
}

void ctcp::Close(int sock) {
  if (sock == 0) return;
  // Only a socket of ours that is still open is closed; the report comes in
  // every case, as the owner's state follows it.
  if (Untrack(sock)) closesocket(sock);
  if (sock == sListen) sListen = 0;
  Report(CTCP_DISCONNECTED, sock, 0, nullptr);
}

int ctcp::Listen(int port, int iMultiClient_) {
  iMultiClient = iMultiClient_;
  return Listen(port);
}

int ctcp::Listen(int port) {
  iListenPort = port;
  iRole = 2;
  memset(&saAddress, 0, sizeof saAddress);
  saAddress.sin_family = AF_INET;
  saAddress.sin_port = htons((unsigned short)port);
  saAddress.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!ValidPort(port)) {
    ODS("ctcp->Invalid port %d", port);
    return -1;
  }

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0) s = OffZero(s);
  if (s < 0) {
    ODS("ctcp->Could not create socket");
    return -1;
  }
  // As on Windows, a port whose earlier connections still linger in
  // TIME_WAIT can be listened on again at once.
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  const char* failure = nullptr;
  if (bind(s, reinterpret_cast<sockaddr*>(&saAddress), sizeof saAddress) != 0) {
    failure = "ctcp->Could not bind socket";
  } else if (listen(s, 3) != 0) {
    failure = "ctcp->Could not listen on socket";
  } else {
    Track(s);
    sListen = s;
    if (WSAAsyncSelect(s, hWnd, CTCP_SOCKET_MESSAGE, FD_ACCEPT) != 0) {
      Untrack(s);
      sListen = 0;
      failure = "ctcp->Could not set async for FD_ACCEPT";
    }
  }
  if (failure) {
    ODS("%s", failure);
    closesocket(s);
    return -1;
  }
  return 0;
}

int ctcp::Accept(int sock) {
  sockaddr_in client;
  memset(&client, 0, sizeof client);
  socklen_t len = sizeof client;  // 16 bytes
  int c = accept(sock, reinterpret_cast<sockaddr*>(&client), &len);
  if (c >= 0) c = OffZero(c);
  if (iMultiClient == 0 && sListen) {
    // One client only: the port closes whatever became of this accept.
    if (Untrack(sListen)) closesocket(sListen);
    sListen = 0;
  }
  if (c < 0) {
    ODS("ctcp->Couldn't accept client");
    return -1;
  }
  NoDelay(c);
  Track(c);
  if (WSAAsyncSelect(c, hWnd, CTCP_SOCKET_MESSAGE, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    ODS("ctcp->Could not set async for FD_READ | FD_CLOSE | FD_WRITE on client socket");
    return c;
  }
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &client.sin_addr, ip, sizeof ip);
  snprintf(acClientIP, 16, "%s", ip);  // 15 characters at most
  iClientPort = ntohs(client.sin_port);
  Report(CTCP_ACCEPTED, c, iClientPort, reinterpret_cast<unsigned char*>(acClientIP));
  return c;
}

int ctcp::Read(int sock) {
  unsigned long pending = 0;
  if (ioctlsocket(sock, FIONREAD, &pending) != 0) return 0;

  if (iRxTerminator == CTCP_RAW) {
    // Whatever recv returned goes to the owner, 0 and -1 included.
    int n = (int)recv(sock, acBuff, sizeof acBuff, 0);
    Report(CTCP_DATARECEIVED, n, sock, reinterpret_cast<unsigned char*>(acBuff));
    return n;
  }

  int n = (int)recv(sock, acBuff, 1, 0);
  if (n <= 0) return n;
  unsigned char byte = (unsigned char)acBuff[0];
  if (uiRxCount > CTCP_RECORD_MAX - 1) uiRxCount = 0;  // no record end in sight: the held bytes go

  if (iRxTerminator == CTCP_FIXED_LENGTH) {
    if (iReceiveMode == 0 && (byte == '\r' || byte == '\n')) return n;
    if (uiRxCount < uiRxLength) {
      acRxBuffer[uiRxCount++] = (char)byte;
    } else {
      // The record is complete; the byte after it is its separator.
      Deliver(uiRxCount, sock);
    }
    return n;
  }

  if (iReceiveMode == 0 && byte == '\n') return n;
  acRxBuffer[uiRxCount++] = (char)byte;
  if (byte == (unsigned char)(iRxTerminator & 0xFF)) Deliver(uiRxCount, sock);
  return n;
}

void ctcp::Deliver(unsigned int length, int sock) {
  memcpy(acBuff, acRxBuffer, length);
  acBuff[length] = 0;
  uiRxCount = 0;
  Report(CTCP_DATARECEIVED, (int)length, sock, reinterpret_cast<unsigned char*>(acBuff));
}

void ctcp::SockMsgRx(unsigned int wParam, long lParam) {
  int sock = (int)wParam;
  // A notification that was on its way when the socket was closed.
  if (!Owns(sock)) return;
  int error = WSAGETSELECTERROR(lParam);
  int event = WSAGETSELECTEVENT(lParam);

  if (error != 0) {
    Close(sock);
    if (error == WSAECONNREFUSED) {
      Report(CTCP_CONNECTIONREFUSED, sock, 0, reinterpret_cast<unsigned char*>(acHost));
      ODS("ctcp->Connect refused on %s", acHost);
    } else {
      Report(CTCP_CONNECTIONFAILED, sock, 0, reinterpret_cast<unsigned char*>(acHost));
      ODS("ctcp->Connection failed to %s", acHost);
    }
    return;
  }

  switch (event) {
    case FD_READ:
      Read(sock);
      break;
    case FD_WRITE:
      break;
    case FD_ACCEPT:
      Accept(sock);
      break;
    case FD_CONNECT:
      if (WSAAsyncSelect(sock, hWnd, CTCP_SOCKET_MESSAGE, FD_READ | FD_WRITE | FD_CLOSE) != 0)
        ODS("ctcp->FD_CONNECT : Could not set async for FD_READ, FD_CLOSE and FD_WRITE");
      Report(CTCP_CONNECTED, sock, 0, nullptr);
      break;
    case FD_CLOSE:
      ODS("ctcp->Connection closing to %s", acHost);
      Close(sock);
      break;
    default:
      ODS("ctcp->Unexpected socket event");
      Close(sock);
      break;
  }
}

void ctcp::Report(int iMsg, int wParam, int wParam2, unsigned char* lParam) {
  if (pCallback) pCallback->Callback((int)uiId, iMsg, wParam, wParam2, 0, lParam);
}

void ctcp::Track(int sock) {
  std::lock_guard<std::mutex> guard(mtxSockets);
  if (std::find(vSockets.begin(), vSockets.end(), sock) == vSockets.end()) vSockets.push_back(sock);
}

bool ctcp::Untrack(int sock) {
  std::lock_guard<std::mutex> guard(mtxSockets);
  auto it = std::find(vSockets.begin(), vSockets.end(), sock);
  if (it == vSockets.end()) return false;
  vSockets.erase(it);
  return true;
}

bool ctcp::Owns(int sock) {
  std::lock_guard<std::mutex> guard(mtxSockets);
  return std::find(vSockets.begin(), vSockets.end(), sock) != vSockets.end();
}

LRESULT CALLBACK CTCP_MainMsgWndProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return 0;
  }
  if (uMsg == CTCP_SOCKET_MESSAGE) {
    auto* self = reinterpret_cast<ctcp*>(GetWindowLongPtrA(hwnd, 0));
    if (self) self->SockMsgRx((unsigned int)wParam, (long)lParam);
    return 0;
  }
  return DefWindowProcA(hwnd, uMsg, wParam, lParam);
}
