/*
** Window-message notification of socket events (WSAAsyncSelect) and the
** socket calls it depends on (PlatRecv, PlatSend, PlatAccept, ...).
**
** One monitor thread per process watches the selected sockets with epoll
** and posts the notifications to the windows (PostMessageA only: it never
** calls a window procedure). Each socket is registered one-shot, and only
** for the conditions it is waiting for that do not hold yet; whatever
** happens, the monitor looks at the socket's real state (TCP state, bytes
** waiting, poll flags) and decides from that and from what it has already
** reported. A socket whose next notification depends on the application
** (FD_READ waits for a read, FD_ACCEPT for an accept, an unconnected socket
** for its connect) is not watched at all; the application's call takes the
** next look itself, on its own thread, under the same lock (so posts keep
** their order) and without waking the monitor. So nothing is polled in a
** loop: a socket costs nothing while it waits for the application, and a
** read that leaves data waiting posts the next FD_READ at once. Sockets
** selected for FD_CONNECT or FD_ACCEPT that neither connect nor listen are
** the exception: they are looked at a few times a second, for connects and
** listens made around the layer.
**
** Errors. The error of a reset or a refused connection lives in the socket
** and the first call that looks at it takes it. When the monitor takes it
** to report it, the socket keeps it for the application's next recv or
** send, so those calls fail as they would have; when the application's own
** call takes it first, that call's error is the one reported.
*/
#define PLAT_NO_SOCKET_MAPPING
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "forksafe.h"
#include "msgcore.h"
#include "sockhooks.h"
#include "winsock2.h"

namespace {

constexpr long kKnownEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
// How often sockets selected for FD_CONNECT or FD_ACCEPT that are neither
// connecting nor listening are looked at again, in case the application
// started them without the layer's connect (or listens only after the
// selection). Sockets that started through PlatConnect never need it.
constexpr int kIdleLookMs = 250;
constexpr uint64_t kWakeTag = 0;

struct Target {
  HWND hwnd;
  UINT msg;
};

struct Entry {
  uint32_t gen = 0;  // tells a registration apart from an older one of the same descriptor
  ino_t ino = 0;     // the socket itself: a descriptor closed without closesocket and reused is new
  HWND hwnd = nullptr;
  UINT msg = 0;
  long events = 0;
  std::vector<Target> targets;  // every window and message used, for the clean-up at closesocket
  bool tcp = false;
  bool stream = false;

  bool readEnabled = true;
  bool acceptEnabled = true;
  bool writeOwed = false;      // FD_WRITE to report once the socket can send
  bool connecting = false;     // a connect has started and is not reported yet
  bool connectSeen = false;    // a connect was started at some time
  bool established = false;    // the connection has existed
  bool closeReported = false;  // FD_CLOSE (or a failed FD_CONNECT) is behind us
  bool closeHeld = false;      // the peer has closed; FD_CLOSE waits for the data to be read
  bool sawUnconnected = false; // seen neither connected nor connecting under the selection
  int connectCalls = 0;        // PlatConnect calls under way: their outcome is theirs to record
  bool idle = false;           // looked at every kIdleLookMs
  bool dirty = false;          // queued for a look

  int connectError = 0;  // errno of a connect refused at once, for FD_CONNECT
  int takenError = 0;    // errno the monitor took from the socket; the next recv/send reports it
  int appError = 0;      // connection errno that the application's recv/send took

  uint32_t armed = 0;
  bool inEpoll = false;
};

struct Monitor {
  uint64_t epoch = 0;
  int epfd = -1;
  int wakeFd = -1;
  std::mutex lock;
  std::unordered_map<int, Entry> entries;
  std::vector<int> dirty;
  uint32_t nextGen = 1;
  int idleCount = 0;
};

std::atomic<Monitor*> g_monitor{nullptr};
std::mutex g_createLock;

void ForgetSocket(int fd);
void Run(Monitor* m);

// The monitor of this process, or null when no selection was ever made. A
// forked child does not use its parent's (its thread does not exist there).
Monitor* Existing() {
  Monitor* m = g_monitor.load(std::memory_order_acquire);
  return m && m->epoch == plat::ForkEpoch() ? m : nullptr;
}

Monitor* Ensure() {
  if (Monitor* m = Existing()) return m;
  std::lock_guard<std::mutex> guard(g_createLock);
  if (Monitor* m = Existing()) return m;
  // Never freed: the thread runs for the life of the process.
  auto* m = new Monitor;
  m->epoch = plat::ForkEpoch();
  m->epfd = epoll_create1(EPOLL_CLOEXEC);
  m->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m->epfd < 0 || m->wakeFd < 0) {
    if (m->epfd >= 0) close(m->epfd);
    if (m->wakeFd >= 0) close(m->wakeFd);
    delete m;
    return nullptr;
  }
  plat::TrackFd(m->epfd);
  plat::TrackFd(m->wakeFd);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  epoll_ctl(m->epfd, EPOLL_CTL_ADD, m->wakeFd, &ev);
  plat::AddSocketCloseHook(ForgetSocket);
  std::thread(Run, m).detach();
  g_monitor.store(m, std::memory_order_release);
  return m;
}

ino_t InodeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

Entry* Find(Monitor& m, int fd) {
  auto it = m.entries.find(fd);
  return it == m.entries.end() ? nullptr : &it->second;
}

// Queues the socket for a look in the monitor's current round (monitor
// thread, under the lock).
void MarkDirty(Monitor& m, int fd, Entry& e) {
  if (e.dirty) return;
  e.dirty = true;
  m.dirty.push_back(fd);
}

void SetIdle(Monitor& m, Entry& e, bool idle) {
  if (e.idle == idle) return;
  e.idle = idle;
  m.idleCount += idle ? 1 : -1;
  if (idle && m.idleCount == 1) {
    // The monitor may be waiting without a time-out: it must start looking.
    uint64_t one = 1;
    (void)!write(m.wakeFd, &one, sizeof one);
  }
}

uint64_t Tag(int fd, const Entry& e) { return ((uint64_t)e.gen << 32) | (uint32_t)fd; }

// Registers the socket for the conditions in want (none: not watched).
void Arm(Monitor& m, int fd, Entry& e, uint32_t want) {
  if (want == 0) {
    if (e.inEpoll) epoll_ctl(m.epfd, EPOLL_CTL_DEL, fd, nullptr);
    e.inEpoll = false;
    e.armed = 0;
    return;
  }
  epoll_event ev{};
  ev.events = want | EPOLLONESHOT;
  ev.data.u64 = Tag(fd, e);
  int op = e.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(m.epfd, op, fd, &ev) != 0) {
    // The descriptor was closed behind the layer's back (epoll forgot it) or
    // is registered from an earlier life: try the other way once.
    op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(m.epfd, op, fd, &ev) != 0) {
      e.inEpoll = false;
      e.armed = 0;
      return;
    }
  }
  e.inEpoll = true;
  e.armed = want;
}

// Posts one notification; a window that has gone (or whose thread has
// ended) ends the selection.
bool Post(int fd, Entry& e, int event, int error) {
  if (PostMessageA(e.hwnd, e.msg, (WPARAM)fd, (LPARAM)WSAMAKESELECTREPLY(event, error))) return true;
  e.events = 0;
  return false;
}

struct Look {
  int state = -1;  // TCP state, -1 for other sockets
  bool wasConnected = false;  // TCP: the connection was established at some time
  int inq = 0;     // bytes waiting
  short revents = 0;
  bool listening = false;
};

Look LookAt(int fd, const Entry& e) {
  Look l;
  pollfd p{fd, (short)(POLLIN | POLLOUT | POLLRDHUP), 0};
  if (poll(&p, 1, 0) > 0) l.revents = p.revents;
  if (e.tcp) {
    tcp_info ti;
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) {
      l.state = ti.tcpi_state;
      // The receive space is set up when a connection is established, and
      // stays when it closes or is reset: it tells a connection that has
      // gone from one that never was (both are in the CLOSE state).
      l.wasConnected = ti.tcpi_rcv_space != 0;
    }
    l.listening = l.state == TCP_LISTEN;
  } else {
    int on = 0;
    socklen_t len = sizeof on;
    l.listening = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
  }
  if (!l.listening && e.stream) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) == 0) l.inq = n;
  }
  return l;
}

// The error of a failed connection: taken from the socket (and kept for the
// application's next call), or the one the application's call took.
int TakeSocketError(int fd, Entry& e) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = 0;
  if (err) {
    e.takenError = err;
    return err;
  }
  return e.appError;
}

// FD_CLOSE's error word: Winsock reports a reset as WSAECONNRESET and any
// other loss (time-out, keep-alive failure, ...) as WSAECONNABORTED.
int CloseCode(int err) {
  if (err == 0) return 0;
  if (err == ECONNRESET || err == EPIPE) return WSAECONNRESET;
  if (err == ENETDOWN) return WSAENETDOWN;
  return WSAECONNABORTED;
}

bool IsConnectionError(int err) {
  return err == ECONNRESET || err == EPIPE || err == ETIMEDOUT || err == ECONNABORTED || err == EHOSTUNREACH ||
         err == ENETUNREACH || err == ECONNREFUSED;
}

// A listening socket: FD_ACCEPT while a connection waits.
uint32_t LookListening(int fd, Entry& e, const Look& l) {
  if (!(e.events & FD_ACCEPT) || !e.acceptEnabled) return 0;
  if (!(l.revents & POLLIN)) return EPOLLIN;
  if (Post(fd, e, FD_ACCEPT, 0)) e.acceptEnabled = false;
  return 0;
}

uint32_t LookTcp(Monitor& m, int fd, Entry& e, const Look& l) {
  const long sel = e.events;
  if (l.listening) return LookListening(fd, e, l);
  if (l.state == TCP_SYN_SENT || l.state == TCP_SYN_RECV) {
    e.connecting = true;
    e.connectSeen = true;
    return EPOLLOUT;  // writable once connected; error and hang-up when it fails
  }
  if (l.state < 0) return 0;
  // A connect call is under way: what the socket shows now (not connected,
  // or connected already) is told properly once the call has returned.
  if (e.connectCalls > 0 && !e.established) return 0;

  if (!e.established) {
    if (l.state == TCP_CLOSE && !l.wasConnected) {
      // Not connected. A connect that was under way has failed; a socket
      // seen unconnected before may have been connected outside the layer
      // and failed (its error waits in the socket). Otherwise nothing can
      // happen until the application connects (or listens).
      int err = 0;
      if (e.connecting) {
        err = e.connectError ? e.connectError : TakeSocketError(fd, e);
        if (err == 0) err = ECONNABORTED;  // the application took the error itself
      } else if (e.sawUnconnected) {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = 0;
      }
      if (err) {
        e.connecting = false;
        e.connectError = 0;
        e.connectSeen = true;
        e.closeReported = true;  // a connection that never was has no close to report
        SetIdle(m, e, false);
        if (sel & FD_CONNECT) Post(fd, e, FD_CONNECT, PlatErrnoToWsa(err));
        return 0;
      }
      e.sawUnconnected = true;
      SetIdle(m, e, (sel & (FD_CONNECT | FD_ACCEPT)) && !e.connectSeen);
      return 0;
    }
    // Connected (and perhaps closed again since). A connection this socket
    // was seen to start is reported; one made before the selection (an
    // accepted socket, a blocking connect) is not.
    bool started = e.connecting || e.sawUnconnected;
    e.connecting = false;
    e.established = true;
    if (started) {
      e.writeOwed = true;
      if ((sel & FD_CONNECT) && !Post(fd, e, FD_CONNECT, 0)) return 0;
    }
  }
  SetIdle(m, e, false);

  bool peerClosed = l.state == TCP_CLOSE || l.state == TCP_CLOSE_WAIT || l.state == TCP_LAST_ACK ||
                    l.state == TCP_CLOSING || l.state == TCP_TIME_WAIT || (l.revents & (POLLRDHUP | POLLHUP));
  bool writable = (l.revents & POLLOUT) && l.state != TCP_CLOSE;

  if ((sel & FD_WRITE) && e.writeOwed && writable) {
    if (!Post(fd, e, FD_WRITE, 0)) return 0;
    e.writeOwed = false;
  }
  if ((sel & FD_READ) && e.readEnabled && l.inq > 0) {
    if (!Post(fd, e, FD_READ, 0)) return 0;
    e.readEnabled = false;
  }
  e.closeHeld = false;
  if ((sel & FD_CLOSE) && !e.closeReported && peerClosed) {
    if ((sel & FD_READ) && l.inq > 0) {
      e.closeHeld = true;  // FD_READ first; the application's read brings us back
    } else {
      int err = l.state == TCP_CLOSE ? TakeSocketError(fd, e) : 0;
      if (!Post(fd, e, FD_CLOSE, CloseCode(err))) return 0;
      e.closeReported = true;
    }
  }

  uint32_t want = 0;
  if (!peerClosed) {
    if ((sel & FD_READ) && e.readEnabled && l.inq == 0) want |= EPOLLIN;
    if ((sel & FD_CLOSE) && !e.closeReported) want |= EPOLLRDHUP;
  }
  if ((sel & FD_WRITE) && e.writeOwed && !writable && l.state != TCP_CLOSE) want |= EPOLLOUT;
  // Hang-up and error are reported whatever the mask: a socket in that state
  // would wake the monitor at once, again and again.
  if (l.revents & (POLLHUP | POLLERR)) want = 0;
  return want;
}

// Datagram and other sockets: FD_READ, FD_WRITE and FD_ACCEPT only.
uint32_t LookOther(int fd, Entry& e, const Look& l) {
  if (l.listening) return LookListening(fd, e, l);
  const long sel = e.events;
  bool readable = e.stream ? l.inq > 0 : (l.revents & POLLIN) != 0;
  bool writable = (l.revents & POLLOUT) != 0;
  if ((sel & FD_WRITE) && e.writeOwed && writable) {
    if (!Post(fd, e, FD_WRITE, 0)) return 0;
    e.writeOwed = false;
  }
  if ((sel & FD_READ) && e.readEnabled && readable) {
    if (!Post(fd, e, FD_READ, 0)) return 0;
    e.readEnabled = false;
  }
  uint32_t want = 0;
  if ((sel & FD_READ) && e.readEnabled && !readable) want |= EPOLLIN;
  if ((sel & FD_WRITE) && e.writeOwed && !writable) want |= EPOLLOUT;
  if (l.revents & (POLLHUP | POLLERR | (e.stream ? POLLRDHUP : 0))) want = 0;
  return want;
}

// Looks at one socket, posts what is due and registers it for what it
// waits for (monitor thread, under the lock).
void Evaluate(Monitor& m, int fd, Entry& e) {
  e.dirty = false;
  uint32_t want = 0;
  if (e.events) {
    Look l = LookAt(fd, e);
    want = e.tcp ? LookTcp(m, fd, e, l) : LookOther(fd, e, l);
  }
  if (!e.events) {
    want = 0;
    SetIdle(m, e, false);
  }
  Arm(m, fd, e, want);
}

std::atomic<unsigned long> g_rounds{0};

void Run(Monitor* m) {
  epoll_event evs[64];
  for (;;) {
    g_rounds.fetch_add(1, std::memory_order_relaxed);
    int timeout;
    {
      std::lock_guard<std::mutex> guard(m->lock);
      timeout = m->idleCount > 0 ? kIdleLookMs : -1;
    }
    int n = epoll_wait(m->epfd, evs, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the epoll set is gone (never in a running process)
    }
    std::lock_guard<std::mutex> guard(m->lock);
    if (n == 0) {
      for (auto& [fd, e] : m->entries)
        if (e.idle) MarkDirty(*m, fd, e);
    }
    for (int i = 0; i < n; i++) {
      uint64_t tag = evs[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t count;
        while (read(m->wakeFd, &count, sizeof count) > 0) {
        }
        continue;
      }
      int fd = (int)(uint32_t)tag;
      Entry* e = Find(*m, fd);
      if (!e || e->gen != (uint32_t)(tag >> 32)) continue;  // an older registration
      e->armed = 0;                                          // one-shot: no longer registered
      MarkDirty(*m, fd, *e);
    }
    std::vector<int> work;
    work.swap(m->dirty);
    for (int fd : work) {
      if (Entry* e = Find(*m, fd)) {
        if (e->dirty) Evaluate(*m, fd, *e);
      }
    }
  }
}

// Makes or replaces the selection of fd (under the lock).
void Select(Monitor& m, int fd, int type, HWND hwnd, UINT msg, long events) {
  ino_t ino = InodeOf(fd);
  Entry* e = Find(m, fd);
  if (e && e->ino != ino) {
    // The descriptor was closed without closesocket and now names another socket.
    if (e->inEpoll) epoll_ctl(m.epfd, EPOLL_CTL_DEL, fd, nullptr);
    SetIdle(m, *e, false);
    m.entries.erase(fd);
    e = nullptr;
  }
  if (!e) {
    e = &m.entries[fd];
    e->gen = m.nextGen++;
    if (m.nextGen == 0) m.nextGen = 1;
    e->ino = ino;
    e->stream = type == SOCK_STREAM;
    tcp_info ti;
    socklen_t len = sizeof ti;
    e->tcp = e->stream && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0;
  }
  e->hwnd = hwnd;
  e->msg = msg;
  e->events = events;
  if (events) {
    bool known = std::any_of(e->targets.begin(), e->targets.end(),
                             [&](const Target& t) { return t.hwnd == hwnd && t.msg == msg; });
    if (!known) e->targets.push_back({hwnd, msg});
  }
  e->readEnabled = true;
  e->acceptEnabled = true;
  e->writeOwed = true;
  Evaluate(m, fd, *e);
}

bool MakeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK ? true : fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

// Notifications still queued for a closed socket would name a descriptor
// that the next socket() may get at once; they go with it.
void PurgeQueued(const Target& t, int fd) {
  auto w = plat::FindLocal(plat::HandleValue(t.hwnd));
  if (!w) return;
  auto owner = w->owner.lock();
  if (!owner) return;
  std::lock_guard<std::mutex> guard(owner->qlock);
  auto& q = owner->posted;
  q.erase(std::remove_if(q.begin(), q.end(),
                         [&](const MSG& m) { return m.hwnd == t.hwnd && m.message == t.msg && m.wParam == (WPARAM)fd; }),
          q.end());
}

void ForgetSocket(int fd) {
  Monitor* m = Existing();
  if (!m) return;
  std::vector<Target> targets;
  {
    std::lock_guard<std::mutex> guard(m->lock);
    auto it = m->entries.find(fd);
    if (it == m->entries.end()) return;
    if (it->second.inEpoll) epoll_ctl(m->epfd, EPOLL_CTL_DEL, fd, nullptr);
    SetIdle(*m, it->second, false);
    targets.swap(it->second.targets);
    m->entries.erase(it);
  }
  for (const Target& t : targets) PurgeQueued(t, fd);
}

void AfterRead(int fd, ssize_t* n, int* err, size_t len) {
  Monitor* m = Existing();
  if (!m) return;
  std::lock_guard<std::mutex> guard(m->lock);
  Entry* e = Find(*m, fd);
  if (!e) return;
  if (*n == 0 && len > 0 && e->takenError && InodeOf(fd) == e->ino) {
    // The reset's error was taken to report it; this read still fails with it.
    *n = -1;
    *err = e->takenError;
    e->takenError = 0;
  } else if (*n < 0 && IsConnectionError(*err)) {
    e->appError = *err;
    e->takenError = 0;
  }
  if (!e->readEnabled || e->closeHeld) {
    e->readEnabled = true;
    Evaluate(*m, fd, *e);
  }
}

}  // namespace

extern "C" {

int WINAPI WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, long lEvent) {
  int type = 0;
  socklen_t len = sizeof type;
  if (s < 0 || getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (lEvent & ~kKnownEvents) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  if (lEvent) {
    DWORD pid = 0;
    if (!hWnd || !GetWindowThreadProcessId(hWnd, &pid) || pid != (DWORD)getpid()) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
  }
  if (!MakeNonBlocking(s)) {
    WSASetLastError(PlatErrnoToWsa(errno));
    return SOCKET_ERROR;
  }
  Monitor* m = lEvent ? Ensure() : Existing();
  if (!m) {
    if (!lEvent) return 0;  // nothing was ever selected: nothing to cancel
    WSASetLastError(WSAENOBUFS);
    return SOCKET_ERROR;
  }
  // The notifications come from this process only: a post of the same
  // number from another process must not pass for one.
  if (lEvent) PlatKeepMessagesLocal(hWnd, wMsg, wMsg);
  std::lock_guard<std::mutex> guard(m->lock);
  Select(*m, s, type, hWnd, wMsg, lEvent);
  return 0;
}

ssize_t PlatRecv(SOCKET s, void* buf, size_t len, int flags) {
  ssize_t n = recv(s, buf, len, flags);
  int err = errno;
  AfterRead(s, &n, &err, len);
  errno = err;
  return n;
}

ssize_t PlatRecvFrom(SOCKET s, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen) {
  ssize_t n = recvfrom(s, buf, len, flags, from, fromlen);
  int err = errno;
  AfterRead(s, &n, &err, len);
  errno = err;
  return n;
}

ssize_t PlatSend(SOCKET s, const void* buf, size_t len, int flags) {
  ssize_t n = send(s, buf, len, flags | MSG_NOSIGNAL);
  int err = errno;
  if (n < 0) {
    if (Monitor* m = Existing()) {
      std::lock_guard<std::mutex> guard(m->lock);
      if (Entry* e = Find(*m, s)) {
        if (err == EAGAIN || err == EWOULDBLOCK) {
          e->writeOwed = true;
          Evaluate(*m, s, *e);
        } else if (err == EPIPE && e->takenError && InodeOf(s) == e->ino) {
          err = e->takenError;  // as the reset would have failed this send
          e->takenError = 0;
        } else if (IsConnectionError(err)) {
          e->appError = err;
        }
      }
    }
  }
  errno = err;
  return n;
}

SOCKET PlatAccept(SOCKET s, struct sockaddr* addr, socklen_t* addrlen) {
  int c = accept(s, addr, addrlen);
  int err = errno;
  if (Monitor* m = Existing()) {
    std::lock_guard<std::mutex> guard(m->lock);
    if (Entry* e = Find(*m, s)) {
      if (!e->acceptEnabled) {
        e->acceptEnabled = true;
        Evaluate(*m, s, *e);
      }
      if (c >= 0 && e->events) {
        // The accepted socket has the listening socket's properties,
        // its selection included.
        HWND hwnd = e->hwnd;
        UINT msg = e->msg;
        long events = e->events;
        if (MakeNonBlocking(c)) Select(*m, c, SOCK_STREAM, hwnd, msg, events);
      }
    }
  }
  errno = err;
  return c;
}

int PlatConnect(SOCKET s, const struct sockaddr* addr, socklen_t addrlen) {
  Monitor* m = Existing();
  bool selected = false;
  if (m) {
    std::lock_guard<std::mutex> guard(m->lock);
    if (Entry* e = Find(*m, s)) {
      e->connectCalls++;
      selected = true;
    }
  }
  int r = connect(s, addr, addrlen);
  int err = errno;
  if (selected) {
    std::lock_guard<std::mutex> guard(m->lock);
    if (Entry* e = Find(*m, s)) {
      if (e->connectCalls > 0) e->connectCalls--;
      bool started = r == 0 || err == EINPROGRESS;
      // Winsock reports every outcome of a non-blocking connect through
      // FD_CONNECT; a loopback refusal can be known before connect returns.
      bool refusedAtOnce = r != 0 && (err == ECONNREFUSED || err == ETIMEDOUT || err == EHOSTUNREACH) &&
                           (e->events & FD_CONNECT) && (fcntl(s, F_GETFL) & O_NONBLOCK);
      e->connectSeen = true;
      if (started || refusedAtOnce) {
        e->connecting = true;
        e->closeReported = false;
        e->connectError = refusedAtOnce ? err : 0;
        e->appError = 0;
        e->takenError = 0;
        if (refusedAtOnce) err = EINPROGRESS;
      }
      Evaluate(*m, s, *e);
    }
  }
  errno = err;
  return r;
}

}  // extern "C"

unsigned long plat::SocketMonitorRounds() { return g_rounds.load(std::memory_order_relaxed); }
