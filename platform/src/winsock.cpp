/*
** Winsock basics on BSD sockets: start-up counting, Windows error codes,
** closesocket and ioctlsocket.
*/
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "sockhooks.h"
#include "winsock2.h"

namespace {

std::atomic<int> g_startups{0};

std::mutex g_hookMtx;
// Function-local static, so the list is built on first use whatever order this file's globals are
// set up in; every access holds g_hookMtx.
std::vector<void (*)(int)>& Hooks() {
  static std::vector<void (*)(int)> hooks;
  return hooks;
}

struct ErrorPair {
  int posix;
  int wsa;
};

// Searched front to back in both directions, so where several errno values share one Winsock code,
// converting back gives the first: WSAEACCES becomes EACCES, never EPERM.
const ErrorPair kErrors[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},  // a non-blocking connect under way
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

// The same function added twice is kept once, so each hook runs once per closesocket.
void plat::AddSocketCloseHook(void (*fn)(int)) {
  std::lock_guard<std::mutex> lock(g_hookMtx);
  for (auto h : Hooks())
    if (h == fn) return;
  Hooks().push_back(fn);
}

extern "C" {

int PlatErrnoToWsa(int err) {
  if (err == 0) return 0;
  for (const ErrorPair& p : kErrors) {
    if (p.posix == err) return p.wsa;
  }
  return err;  // no Windows name: the number as it is
}

// The low byte is the major version and the high byte the minor. MAKEWORD(1,0) is refused,
// MAKEWORD(2,0) is granted as asked, and MAKEWORD(3,0) or MAKEWORD(2,5) is granted as 2.2.
int WINAPI WSAStartup(WORD version, LPWSADATA data) {
  BYTE major = LOBYTE(version), minor = HIBYTE(version);
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  WORD granted = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version;
  if (data) {
    memset(data, 0, sizeof *data);
    data->wVersion = granted;
    data->wHighVersion = MAKEWORD(2, 2);
    snprintf(data->szDescription, sizeof data->szDescription, "%s", "Tarvik platform sockets");
    snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "%s", "Running");
    data->iMaxSockets = 0;
    data->iMaxUdpDg = 0;
  }
  g_startups++;
  return 0;
}

// On failure compare_exchange_weak reloads n, so concurrent calls each take one from the count and
// never take it below zero. A call with nothing left fails with WSANOTINITIALISED.
int WINAPI WSACleanup(void) {
  int n = g_startups.load();
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) {
    errno = 0;
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

int WINAPI WSAGetLastError(void) { return PlatErrnoToWsa(errno); }

// Winsock codes are kept as errno values. A code not in the table is stored as it is, and
// WSAGetLastError hands it back through PlatErrnoToWsa.
void WINAPI WSASetLastError(int code) {
  if (code == 0) {
    errno = 0;
    return;
  }
  for (const ErrorPair& p : kErrors) {
    if (p.wsa == code) {
      errno = p.posix;
      return;
    }
  }
  errno = code;
}

// The hooks are copied under the lock and run without it, so a hook may add hooks or take its own
// locks. They run before close, while the descriptor number cannot yet be reused.
int WINAPI closesocket(SOCKET s) {
  // The window-message and event selections of the socket end with it.
  std::vector<void (*)(int)> hooks;
  {
    std::lock_guard<std::mutex> lock(g_hookMtx);
    hooks = Hooks();
  }
  for (auto h : hooks) h(s);
  return close(s) == 0 ? 0 : SOCKET_ERROR;
}

int WINAPI ioctlsocket(SOCKET s, long cmd, unsigned long* argp) {
  if (!argp) {
    errno = EFAULT;
    return SOCKET_ERROR;
  }
  // The count comes back as an int and is widened into *argp. For FIONBIO, any nonzero *argp turns
  // non-blocking mode on. Any other command fails with EINVAL.
  if ((unsigned long)cmd == (unsigned long)FIONREAD) {
    int n = 0;
    if (ioctl(s, FIONREAD, &n) != 0) return SOCKET_ERROR;
    *argp = (unsigned long)n;
    return 0;
  }
  if ((unsigned long)cmd == (unsigned long)FIONBIO) {
    int on = *argp ? 1 : 0;
    return ioctl(s, FIONBIO, &on) == 0 ? 0 : SOCKET_ERROR;
  }
  errno = EINVAL;
  return SOCKET_ERROR;
}

}  // extern "C"
