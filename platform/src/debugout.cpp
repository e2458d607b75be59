/*
** The debug-string channel. A viewer listens on a sequenced-packet socket in
** the desktop and raises a flag in a small shared page; OutputDebugStringA
** reads that flag (one load) and does nothing more while it is down. With a
** viewer, each process keeps one connection to it and each call is one
** non-blocking packet: a viewer that falls behind gets a short grace period,
** then loses text; it never stalls a component. Pieces carry their process
** and thread so the viewer can join them into whole lines per thread.
*/
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "desktop.h"
#include "directory.h"
#include "windows.h"

namespace {

constexpr uint32_t kMagic = 0x47424454;  // "TDBG"
constexpr size_t kMaxText = 4096;        // as the Windows channel's buffer
constexpr int kCatchUpMs = 20;           // longest wait for a viewer that is behind
constexpr int64_t kQuietMs = 1000;       // no waiting for this long after it failed to catch up

// The state shared by every process of the desktop, in the window
// directory's first page.
using SharedState = plat::DebugShared;

struct Header {
  uint32_t magic;
  uint32_t pid;
  uint32_t tid;
  uint32_t reserved;
};

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool ProcessAlive(uint32_t pid) { return pid != 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM); }

struct Channel {
  SharedState* state = nullptr;
  sockaddr_un addr{};
  socklen_t addrLen = 0;

  // This process's connection to the viewer (slow path under the mutex).
  std::mutex lock;
  std::atomic<int> conn{-1};
  uint32_t connGeneration = 0;
  pid_t connPid = 0;  // a forked child makes its own connection
  std::atomic<int64_t> congestedUntil{0};

  std::string sockPath;

  Channel() {
    plat::Directory* d = plat::Directory::Get();
    if (!d) return;
    sockPath = plat::DesktopDir() + "/dbgview.sock";
    if (sockPath.size() >= sizeof(addr.sun_path)) return;
    state = d->Debug();
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    addrLen = (socklen_t)(offsetof(sockaddr_un, sun_path) + sockPath.size() + 1);
  }

  // The connection to the current viewer, made or remade as needed; -1 when
  // there is none to be had.
  int Connection() {
    uint32_t gen = state->generation.load(std::memory_order_acquire);
    int fd = conn.load(std::memory_order_acquire);
    if (fd >= 0 && connGeneration == gen && connPid == getpid()) return fd;
    std::lock_guard<std::mutex> guard(lock);
    fd = conn.load(std::memory_order_relaxed);
    if (fd >= 0 && connGeneration == gen && connPid == getpid()) return fd;
    if (fd >= 0) close(fd);
    conn.store(-1, std::memory_order_relaxed);
    // Only the viewer's own socket, never whatever a link under its name points to.
    if (!plat::IsOwnSocket(sockPath)) return -1;
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
      int err = errno;
      close(fd);
      if ((err == ECONNREFUSED || err == ENOENT) && !ProcessAlive(state->viewerPid.load()))
        state->listening.store(0, std::memory_order_relaxed);
      return -1;
    }
    connGeneration = gen;
    connPid = getpid();
    conn.store(fd, std::memory_order_release);
    return fd;
  }

  void Drop(int fd) {
    std::lock_guard<std::mutex> guard(lock);
    if (conn.load(std::memory_order_relaxed) == fd) {
      close(fd);
      conn.store(-1, std::memory_order_relaxed);
    }
    if (!ProcessAlive(state->viewerPid.load())) state->listening.store(0, std::memory_order_relaxed);
  }
};

Channel& TheChannel() {
  static Channel channel;
  return channel;
}

}  // namespace

extern "C" BOOL PlatDebugListening(void) {
  SharedState* s = TheChannel().state;
  return s && s->listening.load(std::memory_order_relaxed) != 0;
}

extern "C" void WINAPI OutputDebugStringA(LPCSTR text) {
  Channel& ch = TheChannel();
  if (!ch.state || ch.state->listening.load(std::memory_order_relaxed) == 0 || !text) return;
  size_t len = strnlen(text, kMaxText);
  if (len == 0) return;
  int fd = ch.Connection();
  if (fd < 0) return;
  Header h{kMagic, (uint32_t)GetCurrentProcessId(), (uint32_t)GetCurrentThreadId(), 0};
  iovec iov[2] = {{&h, sizeof h}, {const_cast<char*>(text), len}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  if (sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    ch.Drop(fd);  // the viewer went away
    return;
  }
  // The viewer is behind. Give it a moment to catch up unless it recently
  // failed to; then the piece is dropped, and later pieces are dropped at
  // once for a while.
  int64_t now = NowMs();
  if (now < ch.congestedUntil.load(std::memory_order_relaxed)) return;
  struct pollfd p = {fd, POLLOUT, 0};
  if (poll(&p, 1, kCatchUpMs) > 0 && sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
  ch.congestedUntil.store(now + kQuietMs, std::memory_order_relaxed);
}

namespace {

// The viewer's side: the listening socket and the writers' connections.
struct Viewer {
  int lockFd = -1;  // held while this process is the desktop's viewer
  int listenFd = -1;
  int wakeFd = -1;  // returned to the caller to poll: an epoll set of all of them
  std::vector<int> clients;
};

Viewer g_viewer;

}  // namespace

extern "C" int PlatDebugViewerOpen(void) {
  Channel& ch = TheChannel();
  if (!ch.state || g_viewer.listenFd >= 0) {
    SetLastError(ch.state ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED);
    return -1;
  }
  // One viewer per desktop: the first holds the lock for as long as it
  // listens, and a second is refused rather than taking the channel away.
  int lock = plat::OpenDesktopFile(plat::DesktopDir() + "/dbgview.lock", O_RDWR | O_CREAT, 0600);
  if (lock < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    close(lock);
    SetLastError(ERROR_ALREADY_EXISTS);
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    close(lock);
    return -1;
  }
  unlink(ch.addr.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ch.addr), ch.addrLen) != 0 || listen(fd, 64) != 0) {
    close(fd);
    close(lock);
    return -1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    close(fd);
    close(lock);
    return -1;
  }
  g_viewer.lockFd = lock;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  g_viewer.listenFd = fd;
  g_viewer.wakeFd = ep;
  ch.state->viewerPid.store((uint32_t)getpid(), std::memory_order_relaxed);
  ch.state->generation.fetch_add(1, std::memory_order_acq_rel);
  ch.state->listening.store(1, std::memory_order_release);
  return ep;
}

extern "C" int PlatDebugViewerRead(int fd, DWORD* pid, DWORD* tid, char* text, int size) {
  if (fd < 0 || fd != g_viewer.wakeFd || !text || size <= 0) return -1;
  for (;;) {
    epoll_event ev[16];
    int n = epoll_wait(fd, ev, 16, 0);
    if (n <= 0) return n < 0 && errno != EINTR ? -1 : 0;
    for (int i = 0; i < n; i++) {
      int s = ev[i].data.fd;
      if (s == g_viewer.listenFd) {
        int c;
        while ((c = accept4(s, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(fd, EPOLL_CTL_ADD, c, &cev);
          g_viewer.clients.push_back(c);
        }
        continue;
      }
      char buf[sizeof(Header) + kMaxText];
      ssize_t got = recv(s, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        epoll_ctl(fd, EPOLL_CTL_DEL, s, nullptr);
        close(s);
        for (size_t k = 0; k < g_viewer.clients.size(); k++) {
          if (g_viewer.clients[k] == s) {
            g_viewer.clients.erase(g_viewer.clients.begin() + (long)k);
            break;
          }
        }
        continue;
      }
      Header h;
      if (got < (ssize_t)sizeof h) continue;
      memcpy(&h, buf, sizeof h);
      if (h.magic != kMagic) continue;
      size_t len = (size_t)got - sizeof h;
      if (len == 0) continue;
      if (len > (size_t)size - 1) len = (size_t)size - 1;
      memcpy(text, buf + sizeof h, len);
      text[len] = 0;
      if (pid) *pid = h.pid;
      if (tid) *tid = h.tid;
      return (int)len;  // level-triggered: the rest is seen on the next call
    }
  }
}

extern "C" void PlatDebugViewerClose(int fd) {
  Channel& ch = TheChannel();
  if (fd < 0 || fd != g_viewer.wakeFd) return;
  if (ch.state && ch.state->viewerPid.load() == (uint32_t)getpid()) {
    ch.state->listening.store(0, std::memory_order_relaxed);
    ch.state->viewerPid.store(0, std::memory_order_relaxed);
    unlink(ch.addr.sun_path);
  }
  for (int c : g_viewer.clients) close(c);
  g_viewer.clients.clear();
  close(g_viewer.listenFd);
  close(g_viewer.wakeFd);
  close(g_viewer.lockFd);
  g_viewer.listenFd = g_viewer.wakeFd = g_viewer.lockFd = -1;
}

extern "C" DWORD PlatDebugViewerProcess(void) {
  SharedState* s = TheChannel().state;
  if (!s || !s->listening.load(std::memory_order_relaxed)) return 0;
  uint32_t pid = s->viewerPid.load(std::memory_order_relaxed);
  return ProcessAlive(pid) ? pid : 0;
}
