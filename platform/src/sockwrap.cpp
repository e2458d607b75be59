/*
** The socket calls under their usual names.
**
** Programs are linked with --wrap for recv, recvfrom, send, accept,
** connect, socket and gethostbyname (see platform/CMakeLists.txt): every
** call of them in the program's own code, and in the static libraries and
** header-only libraries it is built from, arrives here instead of at the
** system, without any macro that could rewrite a name in a header. So the
** code above the layer calls them as Winsock code does, and gets what
** Winsock gives:
**   socket       close-on-exec, and never number 0;
**   accept       the same, through PlatAccept (notifications);
**   recv, recvfrom, send, connect
**                through PlatRecv, PlatRecvFrom, PlatSend, PlatConnect;
**   gethostbyname
**                thread-safe, each thread with its own answer (resolved
**                with getaddrinfo), IPv4 addresses only.
*/
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sockcalls.h"
#include "winsock2.h"

namespace plat {

int OffZero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  int err = errno;
  close(fd);
  errno = err;
  return moved;
}

}  // namespace plat

namespace {

// One thread's answer of gethostbyname, as Winsock keeps one per thread.
struct HostAnswer {
  static constexpr int kMaxAddresses = 8;
  struct hostent entry;
  char name[256];
  char* aliases[1];
  struct in_addr addresses[kMaxAddresses];
  char* addressList[kMaxAddresses + 1];
};

thread_local HostAnswer t_host;

}  // namespace

extern "C" {

ssize_t __wrap_recv(int s, void* buf, size_t len, int flags) { return PlatRecv(s, buf, len, flags); }

ssize_t __wrap_recvfrom(int s, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen) {
  return PlatRecvFrom(s, buf, len, flags, from, fromlen);
}

ssize_t __wrap_send(int s, const void* buf, size_t len, int flags) { return PlatSend(s, buf, len, flags); }

int __wrap_accept(int s, struct sockaddr* addr, socklen_t* addrlen) { return PlatAccept(s, addr, addrlen); }

int __wrap_connect(int s, const struct sockaddr* addr, socklen_t addrlen) { return PlatConnect(s, addr, addrlen); }

int __wrap_socket(int domain, int type, int protocol) {
  return plat::OffZero(__real_socket(domain, type | SOCK_CLOEXEC, protocol));
}

struct hostent* __wrap_gethostbyname(const char* name) {
  if (!name) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &found);
  if (rc != 0 || !found) {
    WSASetLastError(rc == EAI_AGAIN ? WSATRY_AGAIN : rc == EAI_FAIL ? WSANO_RECOVERY : WSAHOST_NOT_FOUND);
    return nullptr;
  }
  HostAnswer& h = t_host;
  memset(&h.entry, 0, sizeof h.entry);
  int n = 0;
  for (struct addrinfo* a = found; a && n < HostAnswer::kMaxAddresses; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(struct sockaddr_in)) continue;
    struct in_addr addr = reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr;
    bool seen = false;  // one entry per address, not per socket type
    for (int k = 0; k < n; k++) seen = seen || h.addresses[k].s_addr == addr.s_addr;
    if (seen) continue;
    h.addresses[n] = addr;
    h.addressList[n] = reinterpret_cast<char*>(&h.addresses[n]);
    n++;
  }
  freeaddrinfo(found);
  if (n == 0) {
    WSASetLastError(WSANO_DATA);
    return nullptr;
  }
  h.addressList[n] = nullptr;
  snprintf(h.name, sizeof h.name, "%s", name);
  h.aliases[0] = nullptr;
  h.entry.h_name = h.name;
  h.entry.h_aliases = h.aliases;
  h.entry.h_addrtype = AF_INET;
  h.entry.h_length = (int)sizeof(struct in_addr);
  h.entry.h_addr_list = h.addressList;
  return &h.entry;
}

}  // extern "C"
