/*
** Fixtures for the socket tests: loopback listeners and peers made with the
** plain BSD calls, a window on a thread of its own that records the socket
** notifications it receives, and a bounded message pump for the calling
** thread. Every wait here ends after a time-out.
**
** The link puts the layer's recv, send, accept, connect, ... in place of the
** system's for the tests too; the system's own stay reachable as
** __real_<name>, for peers that stand outside the layer and for the plain
** calls that the layer's are compared with.
*/
#ifndef TARVIK_TESTS_SOCKTEST_H
#define TARVIK_TESTS_SOCKTEST_H

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winsock2.h>

#include "testsupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
ssize_t __real_recv(int s, void* buf, size_t len, int flags);
ssize_t __real_recvfrom(int s, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen);
ssize_t __real_send(int s, const void* buf, size_t len, int flags);
int __real_accept(int s, struct sockaddr* addr, socklen_t* addrlen);
int __real_connect(int s, const struct sockaddr* addr, socklen_t addrlen);
}

namespace st {

constexpr int kWaitMs = 10000;  // upper bound of every wait for something that must happen
constexpr int kQuietMs = 300;   // how long a test watches for something that must not happen

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 and a free port.
inline int ListenLoopback(int* port, int backlog = 8) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) return -1;
  *port = PortOf(fd);
  return fd;
}

// A loopback port with nobody listening on it (bound, then released).
inline int RefusingPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int port = PortOf(fd);
  close(fd);
  return port;
}

// A blocking connection made with the system's own connect.
inline int ConnectLoopback(int port) { return tt::ConnectLoopback(port); }

inline int AcceptBlocking(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, kWaitMs) != 1) return -1;
  return __real_accept(listener, nullptr, nullptr);
}

inline void SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = __real_send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kWaitMs) != 1) return;
      continue;
    }
    off += (size_t)n;
  }
}

// Closes with SO_LINGER 0: the peer sees a reset.
inline void Abort(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

inline int BytesWaiting(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// True once fd has seen the peer's close (or reset).
inline bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1;
}

// One socket notification as the window received it.
struct Note {
  UINT msg;
  int sock;
  int event;
  int error;
  DWORD tid;  // the thread that ran the window procedure
};

// A window created on a thread of its own, which runs a GetMessageA loop
// and records every message from WM_APP up. With hold set, the thread
// creates the window but pumps nothing until Release().
class WindowThread {
 public:
  explicit WindowThread(bool hold = false) : held_(hold) {
    thread_ = std::thread([this] { Main(); });
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return ready_; });
  }
  ~WindowThread() {
    Release();
    if (tid_) PostThreadMessageA(tid_, kStop, 0, 0);
    if (thread_.joinable()) thread_.join();
  }
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  HWND hwnd() const { return hwnd_; }
  DWORD tid() const { return tid_; }

  void Release() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  // Destroys the window on its own thread and waits until that is done.
  bool DestroyWindowNow() {
    if (!PostThreadMessageA(tid_, kDestroy, 0, 0)) return false;
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return destroyed_; });
  }

  // Waits until pred holds for the notes so far (or the time-out); returns them.
  std::vector<Note> WaitUntil(const std::function<bool(const std::vector<Note>&)>& pred, int ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(notes_); });
    return notes_;
  }
  std::vector<Note> WaitForCount(size_t n, int ms = kWaitMs) {
    return WaitUntil([n](const std::vector<Note>& v) { return v.size() >= n; }, ms);
  }
  std::vector<Note> Notes() {
    std::lock_guard<std::mutex> lock(m_);
    return notes_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_);
    notes_.clear();
  }

 private:
  static constexpr UINT kStop = WM_APP + 900;
  static constexpr UINT kDestroy = WM_APP + 901;

  void Main() {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.cbWndExtra = sizeof(LONG_PTR);
    wc.lpszClassName = "TvkSocketTestWindow";
    RegisterClassExA(&wc);
    HWND h = CreateWindowExA(0, "TvkSocketTestWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr),
                             this);
    {
      std::unique_lock<std::mutex> lock(m_);
      hwnd_ = h;
      tid_ = GetCurrentThreadId();
      ready_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !held_; });
    }
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      if (!m.hwnd && m.message == kStop) break;
      if (!m.hwnd && m.message == kDestroy) {
        DestroyWindow(hwnd_);
        std::lock_guard<std::mutex> lock(m_);
        destroyed_ = true;
        cv_.notify_all();
        continue;
      }
      DispatchMessageA(&m);
    }
    if (!destroyed_ && hwnd_) DestroyWindow(hwnd_);
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CREATE) {
      SetWindowLongPtrA(hwnd, 0, (LONG_PTR) reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
      return 0;
    }
    auto* self = reinterpret_cast<WindowThread*>(GetWindowLongPtrA(hwnd, 0));
    if (self && msg >= WM_APP && msg < kStop) {
      std::lock_guard<std::mutex> lock(self->m_);
      self->notes_.push_back(
          {msg, (int)wParam, WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam), GetCurrentThreadId()});
      self->cv_.notify_all();
      return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }

  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool held_ = false;
  bool destroyed_ = false;
  HWND hwnd_ = nullptr;
  DWORD tid_ = 0;
  std::vector<Note> notes_;
};

// Runs the calling thread's messages until pred holds (checked after every
// message) or ms pass. A helper thread posts a wake-up at the time-out, so
// the wait blocks in GetMessageA rather than spinning.
inline bool PumpUntil(const std::function<bool()>& pred, int ms = kWaitMs) {
  static std::atomic<LPARAM> cookies{1};
  if (pred()) return true;
  const LPARAM cookie = cookies++;
  const DWORD tid = GetCurrentThreadId();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread waker([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done; }))
      PostThreadMessageA(tid, WM_NULL, 0, cookie);
  });
  bool ok = false;
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (!msg.hwnd && msg.message == WM_NULL) {
      if (msg.lParam == cookie) break;
      continue;  // the wake-up of an earlier pump that ended in time
    }
    DispatchMessageA(&msg);
    if (pred()) {
      ok = true;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  waker.join();
  return ok || pred();
}

// Handles the calling thread's messages for ms.
inline void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

}  // namespace st

#endif
