/*
** The Winsock subset the components use, on BSD sockets. The socket calls
** themselves (socket, bind, listen, sendto, setsockopt, inet_addr,
** gethostbyname, ...) are the system's own; recv, recvfrom, send, accept and
** connect go through the layer (see the end of this header) so that the
** window-message notifications know when the application reads, accepts,
** fills the send buffer or starts a connection. This adds what Winsock has
** beside them: start-up, Windows error codes, closesocket and ioctlsocket,
** window-message notification (WSAAsyncSelect) and event selection
** (WSAEventSelect).
*/
#ifndef TARVIK_PLATFORM_WINSOCK2_H
#define TARVIK_PLATFORM_WINSOCK2_H

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h> /* TCP_NODELAY, as Winsock declares it */
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
} WSADATA, *LPWSADATA;

/* Windows socket error codes. */
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

/* Network events (window-message and event selection). */
#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_OOB 0x04
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20

#define WSAMAKESELECTREPLY(event, error) ((LONG)MAKELONG(event, error))
#define WSAGETSELECTEVENT(lParam) LOWORD(lParam)
#define WSAGETSELECTERROR(lParam) HIWORD(lParam)

/* Starts Winsock for the caller (counted); wVersion gets the lower of the
** requested version and 2.2. Returns 0 or WSAVERNOTSUPPORTED. */
int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WINAPI WSACleanup(void);
/* The calling thread's last socket error as a Windows code (errno mapped:
** EWOULDBLOCK and EINPROGRESS give 10035, ECONNREFUSED 10061, ...). */
int WINAPI WSAGetLastError(void);
void WINAPI WSASetLastError(int iError);
/* Maps an errno value to its Windows socket error code. */
int PlatErrnoToWsa(int err);
int WINAPI closesocket(SOCKET s);
/* FIONREAD (bytes waiting) and FIONBIO (non-blocking on/off). */
int WINAPI ioctlsocket(SOCKET s, long cmd, unsigned long* argp);

/* Window-message notification: from this call on the layer posts wMsg to
** hWnd (through PostMessageA, so it arrives on the thread that owns the
** window) with wParam = the socket and lParam = WSAMAKESELECTREPLY(event,
** error) for each selected event, with Winsock's re-enabling rules:
**   FD_READ    data waits; no further FD_READ until recv or recvfrom has
**              been called on the socket (then again if data still waits).
**   FD_ACCEPT  a connection waits on a listening socket; again after accept.
**              The accepted socket takes over the listening socket's
**              selection.
**   FD_CONNECT once, when a connect started on the socket completes; on
**              failure the error (WSAECONNREFUSED, WSAETIMEDOUT, ...) is in
**              the high word. A socket that has not started to connect
**              reports nothing.
**   FD_WRITE   once the socket is connected (at the connection, or at the
**              selection of a connected socket), then again only after a
**              send that failed with WSAEWOULDBLOCK, once there is room.
**   FD_CLOSE   once, when the peer closes (error 0) or the connection is
**              reset or aborted (WSAECONNRESET, WSAECONNABORTED), and only
**              after FD_READ has reported the data still waiting.
** The window must belong to this process (WSAEINVAL otherwise). A new call
** replaces the socket's selection; lEvent 0 cancels it; closesocket ends it
** and removes the socket's notifications not yet taken from the queue. The
** socket becomes non-blocking (and stays so after a cancel). Notifications
** for a window that has gone, or whose thread has ended, are dropped and end
** the selection. FD_OOB is accepted and never reported; FD_CONNECT and
** FD_CLOSE concern TCP sockets. Returns 0 or SOCKET_ERROR (WSAENOTSOCK,
** WSAEINVAL). */
int WINAPI WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, long lEvent);

/* Event selection (for a thread that waits on its own sockets).
**
** An event is a manual-reset flag: WSASetEvent raises it, WSAResetEvent
** lowers it, WSAWaitForMultipleEvents waits until one (or all) are raised.
** WSAEventSelect ties a socket's network events to an event: a waiting
** thread raises the event as soon as a selected condition holds and records
** it for WSAEnumNetworkEvents (which hands the record over, clears it and
** lowers the event). FD_READ, FD_ACCEPT and FD_OOB hold as long as data (or
** a connection) waits, so reading until WSAEWOULDBLOCK re-enables them as in
** Winsock; FD_CONNECT, FD_CLOSE and FD_WRITE are recorded once (FD_WRITE
** when the socket first can send after the selection or the connection).
** Closing the socket ends its selection; a thread waiting on the event
** goes on waiting (raise the event to wake it). */
typedef HANDLE WSAEVENT;
#define WSA_INVALID_EVENT ((WSAEVENT)0)
#define WSA_MAXIMUM_WAIT_EVENTS 64
#define WSA_WAIT_EVENT_0 ((DWORD)0)
#define WSA_WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define WSA_WAIT_TIMEOUT ((DWORD)258)
#define WSA_INFINITE INFINITE

typedef struct _WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[10];
} WSANETWORKEVENTS, *LPWSANETWORKEVENTS;

WSAEVENT WINAPI WSACreateEvent(void);
BOOL WINAPI WSACloseEvent(WSAEVENT hEvent);
BOOL WINAPI WSASetEvent(WSAEVENT hEvent);
BOOL WINAPI WSAResetEvent(WSAEVENT hEvent);
/* Associates the socket's events with hEvent (which becomes signalled when
** one of them is pending) and makes the socket non-blocking. */
int WINAPI WSAEventSelect(SOCKET s, WSAEVENT hEventObject, long lNetworkEvents);
DWORD WINAPI WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout,
                                      BOOL fAlertable);
int WINAPI WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents);

/* Errors of the event calls (the kernel's codes, as Winsock names them). */
#define WSA_INVALID_HANDLE 6
#define WSA_NOT_ENOUGH_MEMORY 8
#define WSA_INVALID_PARAMETER 87

/* Positions of the events' error codes in WSANETWORKEVENTS.iErrorCode. */
#define FD_READ_BIT 0
#define FD_WRITE_BIT 1
#define FD_OOB_BIT 2
#define FD_ACCEPT_BIT 3
#define FD_CONNECT_BIT 4
#define FD_CLOSE_BIT 5
#define FD_MAX_EVENTS 10

#ifdef __cplusplus
}
#endif

/* The socket calls that the notifications depend on. Each calls the
** system's own and returns exactly what it returned, with errno as it left
** it, and besides: PlatRecv and PlatRecvFrom re-enable FD_READ, PlatAccept
** re-enables FD_ACCEPT and passes the selection on to the new socket,
** PlatSend arms FD_WRITE after EWOULDBLOCK and, as Winsock, never raises
** SIGPIPE (a send on a broken connection fails with EPIPE / WSAECONNRESET),
** PlatConnect tells FD_CONNECT that a connection has started. On a
** non-blocking socket selected for FD_CONNECT, a connection refused at once
** is reported as Winsock reports it: the call fails with EINPROGRESS
** (WSAEWOULDBLOCK) and FD_CONNECT brings the error. When the layer has
** already taken a reset's error from the socket to report it in FD_CLOSE,
** the next recv or send still fails with it. Code that includes this
** header calls them under the usual names; define
** PLAT_NO_SOCKET_MAPPING before including it to keep the plain calls. */
#ifdef __cplusplus
extern "C" {
#endif
ssize_t PlatRecv(SOCKET s, void* buf, size_t len, int flags);
ssize_t PlatRecvFrom(SOCKET s, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen);
ssize_t PlatSend(SOCKET s, const void* buf, size_t len, int flags);
SOCKET PlatAccept(SOCKET s, struct sockaddr* addr, socklen_t* addrlen);
int PlatConnect(SOCKET s, const struct sockaddr* addr, socklen_t addrlen);
#ifdef __cplusplus
}
#endif

#ifndef PLAT_NO_SOCKET_MAPPING
#define recv(s, buf, len, flags) PlatRecv(s, buf, len, flags)
#define recvfrom(s, buf, len, flags, from, fromlen) PlatRecvFrom(s, buf, len, flags, from, fromlen)
#define send(s, buf, len, flags) PlatSend(s, buf, len, flags)
#define accept(s, addr, addrlen) PlatAccept(s, addr, addrlen)
#define connect(s, addr, addrlen) PlatConnect(s, addr, addrlen)
#endif

#endif
