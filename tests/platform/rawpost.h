/*
** What a careless or hostile process of the desktop can do that the layer's
** own calls never do: write a post frame by hand to the endpoint of the
** thread that owns a window, with any window handle in it (0: a thread
** message), and any message number, wParam and lParam.
*/
#ifndef TARVIK_TESTS_RAWPOST_H
#define TARVIK_TESTS_RAWPOST_H

#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <windows.h>

#include "directory.h"
#include "frame.h"

namespace rawpost {

// Connects to the endpoint of the thread that owns `owner`; -1 when it has none.
inline int ConnectToOwner(HWND owner) {
  plat::Directory* d = plat::Directory::Get();
  plat::WinAddr to;
  if (!d || !d->ReadAddr((uint32_t)(uintptr_t)owner, &to)) return -1;
  std::string path = d->EndpointPath(to);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes one post frame on a connection made by ConnectToOwner.
inline bool Post(int fd, uint32_t hwnd, uint32_t msg, uint64_t wParam, uint64_t lParam) {
  plat::FrameHeader h = plat::MakeHeader(plat::kFramePost, (uint32_t)getpid(), (uint32_t)GetCurrentThreadId(), 0);
  h.hwnd = hwnd;
  h.msg = msg;
  h.wParam = wParam;
  h.lParam = lParam;
  return send(fd, &h, sizeof h, MSG_NOSIGNAL) == (ssize_t)sizeof h;
}

// A thread message for the thread that owns `owner`, which PostThreadMessageA
// cannot send across processes.
inline bool PostToThreadOf(HWND owner, uint32_t msg, uint64_t wParam, uint64_t lParam) {
  int fd = ConnectToOwner(owner);
  if (fd < 0) return false;
  bool ok = Post(fd, 0, msg, wParam, lParam);
  close(fd);
  return ok;
}

}  // namespace rawpost

#endif
