/*
** msgfuzz_host: the support library's windows in a process of their own, for
** the message fuzz target to aim at: a slot link registered with the
** infodriver (device 1), the two data-channel windows a driver owns, and a
** TCP component with one connection over loopback. It answers every request
** with 0 and runs until it is killed; "ready" on standard output once
** everything is in place.
*/
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <windows.h>

#include "libcallback.h"
#include "libcopydata.h"
#include "libinfolink.h"
#include "libtcp.h"

namespace {

struct Quiet : ccallback {
  int Callback(int, int, int, int, int, unsigned char*) override { return 0; }
};

// A listening socket on 127.0.0.1 and its port, made around ctcp so that
// nothing listens beyond loopback.
int LoopbackListener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int main() {
  Quiet quiet;
  cinfolink link(&quiet, 1);
  if (link.Initialise() != 1) fprintf(stderr, "msgfuzz_host: no infodriver answered\n");
  ccopydata encodeSide(&quiet, "QBCopydata_1", 1);
  ccopydata decodeSide(&quiet, "QBCopydata_2", 2);
  ctcp tcp;
  int port = 0;
  int listener = LoopbackListener(&port);
  if (listener < 0 || tcp.Initialise(&quiet, 1, CTCP_RAW, 0) != 0 || tcp.Open("127.0.0.1", port) < 0) {
    fprintf(stderr, "msgfuzz_host: cannot set up the TCP component\n");
    return 1;
  }
  int accepted = accept(listener, nullptr, nullptr);  // kept open: the connection stays up
  (void)accepted;
  printf("ready\n");
  fflush(stdout);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  return 0;
}
