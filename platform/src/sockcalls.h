/*
** Internal: the system's own socket calls, for the layer itself.
**
** Every program is linked with the layer's versions of recv, recvfrom,
** send, accept, connect, socket and gethostbyname in place of the system's
** (the linker's --wrap, set on the platform library for whatever links
** it), so that code above the layer is plain Winsock code. Under these
** names the layer reaches the originals.
*/
#ifndef TARVIK_PLATFORM_SOCKCALLS_H
#define TARVIK_PLATFORM_SOCKCALLS_H

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

extern "C" {
ssize_t __real_recv(int s, void* buf, size_t len, int flags);
ssize_t __real_recvfrom(int s, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen);
ssize_t __real_send(int s, const void* buf, size_t len, int flags);
int __real_accept(int s, struct sockaddr* addr, socklen_t* addrlen);
int __real_connect(int s, const struct sockaddr* addr, socklen_t addrlen);
int __real_socket(int domain, int type, int protocol);
}

namespace plat {

// A descriptor made by the layer moved off 0, which Winsock never hands out
// and callers take for "no socket"; -1 stays -1.
int OffZero(int fd);

}  // namespace plat

#endif
