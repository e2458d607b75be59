/*
** Winsock event selection on poll and eventfd.
**
** An event is an eventfd whose counter is non-zero while the event is raised
** (manual reset: waiting does not lower it). A socket selected on an event is
** an association with the selected events, the events recorded so far and
** their error codes. Nothing watches sockets in the background: a thread
** that waits on events polls their eventfds together with the sockets tied
** to them, and records and raises what it finds. So the level conditions
** (data waiting, a connection to accept) raise the event for as long as they
** hold, which gives Winsock's re-enabling after a read without seeing the
** read, and a socket nobody waits for costs nothing.
**
** Everything shared lives under one mutex; polls run outside it. A waiting
** thread registers itself with a wake-up eventfd of its own so that a change
** of its events' associations (a new selection, a closed socket, a closed
** event) makes it rebuild its poll set at once.
*/
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "msgcore.h"
#include "sockhooks.h"
#include "timeutil.h"
#include "winsock2.h"

namespace {

struct Event {
  int fd = -1;  // eventfd; readable while raised
  ~Event() {
    if (fd >= 0) close(fd);
  }
};
using EventPtr = std::shared_ptr<Event>;

struct Assoc {
  EventPtr ev;
  long mask = 0;
  long recorded = 0;
  int errors[FD_MAX_EVENTS] = {};
  bool stream = false;
  bool writeDone = false;    // FD_WRITE recorded since the selection
  bool connectDone = false;  // FD_CONNECT recorded
  bool idleSeen = false;     // found neither connected nor connecting
  bool closeDone = false;    // FD_CLOSE recorded: the socket is no longer polled
};

struct Waiter {
  int wakeFd;
  std::vector<Event*> events;
};

std::mutex g_mtx;
// Handles are numbers that are never given out twice, so a closed handle
// cannot name a later event by accident.
uintptr_t g_nextHandle = 0x1000;
std::unordered_map<uintptr_t, EventPtr>& Events() {
  static auto* m = new std::unordered_map<uintptr_t, EventPtr>;
  return *m;
}
std::unordered_map<int, Assoc>& Assocs() {
  static auto* m = new std::unordered_map<int, Assoc>;
  return *m;
}
std::vector<Waiter*>& Waiters() {
  static auto* v = new std::vector<Waiter*>;
  return *v;
}

void RaiseFd(int fd) {
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;  // EAGAIN: the counter is full, so the event is raised anyway
}

void LowerFd(int fd) {
  uint64_t value;
  ssize_t n = read(fd, &value, sizeof value);
  (void)n;  // EAGAIN: already lowered
}

bool IsRaised(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Wakes every waiting thread that waits on ev (with g_mtx held).
void WakeWaitersOf(const Event* ev) {
  for (Waiter* w : Waiters()) {
    if (std::find(w->events.begin(), w->events.end(), ev) != w->events.end()) RaiseFd(w->wakeFd);
  }
}

EventPtr Lookup(WSAEVENT h) {
  auto it = Events().find(reinterpret_cast<uintptr_t>(h));
  return it == Events().end() ? nullptr : it->second;
}

void ForgetSocket(int sock) {
  std::lock_guard<std::mutex> lock(g_mtx);
  auto it = Assocs().find(sock);
  if (it == Assocs().end()) return;
  WakeWaitersOf(it->second.ev.get());
  Assocs().erase(it);
}

void HookCloseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { plat::AddSocketCloseHook(ForgetSocket); });
}

int SocketError(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

bool IsListening(int sock) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
}

bool IsConnected(int sock) {
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  return getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0;
}

// Records a selected event that holds; true when it is selected.
bool Record(Assoc& a, long event, int bit, int error) {
  if (!(a.mask & event)) return false;
  a.recorded |= event;
  a.errors[bit] = error;
  return true;
}

// The poll events to ask for a socket, or 0 when it is not polled now.
short PollMask(int sock, const Assoc& a, bool* dormant) {
  *dormant = false;
  if (a.closeDone) return 0;
  short m = 0;
  if (a.mask & (FD_READ | FD_ACCEPT)) m |= POLLIN;
  if (a.mask & FD_OOB) m |= POLLPRI;
  if (!a.stream) {
    if ((a.mask & FD_WRITE) && !a.writeDone) m |= POLLOUT;
    return m;
  }
  if (IsListening(sock)) return m & POLLIN;
  bool connected = IsConnected(sock);
  if (!connected && (a.idleSeen || a.connectDone)) {
    // A stream socket that was never connected, or whose connection failed:
    // poll would report a hang-up at once, forever. An idle one is looked
    // at again later, in case it starts to connect.
    *dormant = true;
    return 0;
  }
  if (((a.mask & FD_WRITE) && !a.writeDone) || ((a.mask & FD_CONNECT) && !a.connectDone)) m |= POLLOUT;
  if (a.mask & FD_CLOSE) m |= POLLRDHUP;
  return m;
}

// Records what a poll found on a socket (g_mtx held); true when a selected
// event holds, so that the event is raised (again, for the level events).
bool Apply(int sock, Assoc& a, short revents) {
  bool hit = false;
  if (revents & POLLNVAL) return false;
  if (!a.stream) {
    // A pending error (an ICMP report on a connected datagram socket) would
    // end every poll at once; taking it clears it, and the next receive
    // reports its own result.
    if (revents & POLLERR) SocketError(sock);
    if (revents & POLLIN) hit |= Record(a, FD_READ, FD_READ_BIT, 0);
    if (revents & POLLPRI) hit |= Record(a, FD_OOB, FD_OOB_BIT, 0);
    if ((revents & POLLOUT) && !a.writeDone) {
      hit |= Record(a, FD_WRITE, FD_WRITE_BIT, 0);
      a.writeDone = true;
    }
    return hit;
  }
  if (IsListening(sock)) {
    if (revents & POLLIN) hit |= Record(a, FD_ACCEPT, FD_ACCEPT_BIT, 0);
    return hit;
  }
  bool connected = IsConnected(sock);
  if (!a.connectDone && (revents & (POLLOUT | POLLERR | POLLHUP))) {
    int err = SocketError(sock);
    if (err != 0) {
      hit |= Record(a, FD_CONNECT, FD_CONNECT_BIT, PlatErrnoToWsa(err));
      a.connectDone = true;
    } else if (connected) {
      hit |= Record(a, FD_CONNECT, FD_CONNECT_BIT, 0);
      a.connectDone = true;
    } else {
      // Not connected and no error: a socket that has not started to connect.
      a.idleSeen = true;
      return hit;
    }
  }
  if (!connected) return hit;
  if (revents & POLLIN) hit |= Record(a, FD_READ, FD_READ_BIT, 0);
  if (revents & POLLPRI) hit |= Record(a, FD_OOB, FD_OOB_BIT, 0);
  if ((revents & POLLOUT) && !a.writeDone) {
    hit |= Record(a, FD_WRITE, FD_WRITE_BIT, 0);
    a.writeDone = true;
  }
  if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) && !a.closeDone) {
    int err = SocketError(sock);
    hit |= Record(a, FD_CLOSE, FD_CLOSE_BIT, err ? PlatErrnoToWsa(err) : 0);
    a.closeDone = true;
  }
  return hit;
}

// Looks at one socket without waiting and records what holds (g_mtx held).
void Refresh(int sock, Assoc& a) {
  bool dormant;
  short m = PollMask(sock, a, &dormant);
  if (dormant && a.idleSeen) {
    // Perhaps it started to connect since; look again.
    a.idleSeen = false;
    m = PollMask(sock, a, &dormant);
  }
  if (dormant) return;
  if (m == 0) return;
  struct pollfd p = {sock, m, 0};
  if (poll(&p, 1, 0) == 1 && Apply(sock, a, p.revents)) RaiseFd(a.ev->fd);
}

// The calling thread's wake-up eventfd, closed when the thread ends.
struct ThreadWake {
  int fd = -1;
  ~ThreadWake() {
    if (fd >= 0) close(fd);
  }
};
thread_local ThreadWake t_wake;

int WakeFd() {
  if (t_wake.fd < 0) t_wake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return t_wake.fd;
}

// Waits until one of the events is raised (or all, with fWaitAll), and with
// msgs also until the thread has input of its own: posted or sent messages
// (WSA_WAIT_EVENT_0 + cEvents). The sockets tied to the events are polled
// meanwhile and what they show is recorded.
DWORD WaitEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout, plat::ThreadState* msgs) {
  int wake = WakeFd();
  if (wake < 0) {
    WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
    return WSA_WAIT_FAILED;
  }
  const int64_t deadline = plat::DeadlineAfter(dwTimeout);
  const int kDormantRecheckMs = 50;

  Waiter me{wake, {}};
  std::vector<EventPtr> evs(cEvents);
  std::vector<struct pollfd> fds;
  std::vector<int> socks;
  for (;;) {
    if (msgs && plat::ThreadHasInput(*msgs)) return WSA_WAIT_EVENT_0 + cEvents;
    LowerFd(wake);
    bool dormant = false;
    fds.clear();
    socks.clear();
    {
      std::lock_guard<std::mutex> lock(g_mtx);
      me.events.clear();
      for (DWORD i = 0; i < cEvents; i++) {
        evs[i] = Lookup(lphEvents[i]);
        if (!evs[i]) {
          WSASetLastError(WSA_INVALID_HANDLE);
          return WSA_WAIT_FAILED;
        }
        me.events.push_back(evs[i].get());
      }
      for (auto& [sock, a] : Assocs()) {
        if (std::find(me.events.begin(), me.events.end(), a.ev.get()) == me.events.end()) continue;
        bool d;
        short m = PollMask(sock, a, &d);
        if (d && a.idleSeen) {
          dormant = true;
          a.idleSeen = false;  // looked at again next round
        }
        if (m == 0) continue;
        fds.push_back({sock, m, 0});
        socks.push_back(sock);
      }
      Waiters().push_back(&me);
    }
    // First the events themselves, then the sockets, then the wake-up.
    size_t nSock = fds.size();
    std::vector<struct pollfd> all;
    all.reserve(cEvents + nSock + 1);
    bool anyRaised = false;
    for (DWORD i = 0; i < cEvents; i++) {
      bool raised = fWaitAll && IsRaised(evs[i]->fd);
      anyRaised |= raised;
      // Waiting for all: a raised event is not polled again (it would end
      // every poll at once); it is looked at when the poll ends.
      all.push_back({raised ? -1 : evs[i]->fd, POLLIN, 0});
    }
    all.insert(all.end(), fds.begin(), fds.end());
    all.push_back({wake, POLLIN, 0});
    // The thread's message wait set is readable while something arrived for it.
    if (msgs) all.push_back({msgs->epfd, POLLIN, 0});

    int timeout = plat::MsUntil(deadline);
    if (dormant || anyRaised) timeout = timeout < 0 ? kDormantRecheckMs : std::min(timeout, kDormantRecheckMs);
    int n = poll(all.data(), all.size(), timeout);
    int pollErr = errno;
    {
      std::lock_guard<std::mutex> lock(g_mtx);
      Waiters().erase(std::find(Waiters().begin(), Waiters().end(), &me));
      if (n > 0) {
        for (size_t k = 0; k < nSock; k++) {
          const struct pollfd& p = all[cEvents + k];
          if (!p.revents) continue;
          auto it = Assocs().find(socks[k]);
          if (it == Assocs().end()) continue;  // closed meanwhile
          if (Apply(socks[k], it->second, p.revents)) RaiseFd(it->second.ev->fd);
        }
      }
    }
    if (n < 0 && pollErr != EINTR) {
      WSASetLastError(PlatErrnoToWsa(pollErr));
      return WSA_WAIT_FAILED;
    }
    if (fWaitAll) {
      bool allRaised = true;
      for (DWORD i = 0; i < cEvents && allRaised; i++) allRaised = IsRaised(evs[i]->fd);
      if (allRaised) return WSA_WAIT_EVENT_0;
    } else {
      for (DWORD i = 0; i < cEvents; i++) {
        if (IsRaised(evs[i]->fd)) return WSA_WAIT_EVENT_0 + i;
      }
    }
    if (msgs && all.back().revents) {
      // Takes in what arrived, so that it counts as the thread's input.
      plat::TakeInput(*msgs);
      if (plat::ThreadHasInput(*msgs)) return WSA_WAIT_EVENT_0 + cEvents;
    }
    if (deadline >= 0 && plat::MsUntil(deadline) == 0) return WSA_WAIT_TIMEOUT;
  }
}

}  // namespace

extern "C" {

WSAEVENT WINAPI WSACreateEvent(void) {
  HookCloseOnce();
  auto ev = std::make_shared<Event>();
  ev->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev->fd < 0) {
    WSASetLastError(errno == ENOMEM ? WSA_NOT_ENOUGH_MEMORY : PlatErrnoToWsa(errno));
    return WSA_INVALID_EVENT;
  }
  std::lock_guard<std::mutex> lock(g_mtx);
  uintptr_t handle = g_nextHandle++;
  Events()[handle] = ev;
  return reinterpret_cast<WSAEVENT>(handle);
}

BOOL WINAPI WSACloseEvent(WSAEVENT h) {
  std::lock_guard<std::mutex> lock(g_mtx);
  EventPtr ev = Lookup(h);
  if (!ev) {
    WSASetLastError(WSA_INVALID_HANDLE);
    return FALSE;
  }
  for (auto it = Assocs().begin(); it != Assocs().end();) {
    it = it->second.ev == ev ? Assocs().erase(it) : std::next(it);
  }
  WakeWaitersOf(ev.get());
  Events().erase(reinterpret_cast<uintptr_t>(h));
  return TRUE;  // the eventfd closes when the last waiter lets go of it
}

BOOL WINAPI WSASetEvent(WSAEVENT h) {
  std::lock_guard<std::mutex> lock(g_mtx);
  EventPtr ev = Lookup(h);
  if (!ev) {
    WSASetLastError(WSA_INVALID_HANDLE);
    return FALSE;
  }
  RaiseFd(ev->fd);
  return TRUE;
}

BOOL WINAPI WSAResetEvent(WSAEVENT h) {
  std::lock_guard<std::mutex> lock(g_mtx);
  EventPtr ev = Lookup(h);
  if (!ev) {
    WSASetLastError(WSA_INVALID_HANDLE);
    return FALSE;
  }
  LowerFd(ev->fd);
  return TRUE;
}

int WINAPI WSAEventSelect(SOCKET s, WSAEVENT h, long lNetworkEvents) {
  HookCloseOnce();
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    WSASetLastError(errno == EBADF || errno == ENOTSOCK ? WSAENOTSOCK : PlatErrnoToWsa(errno));
    return SOCKET_ERROR;
  }
  std::lock_guard<std::mutex> lock(g_mtx);
  auto old = Assocs().find(s);
  if (old != Assocs().end()) {
    WakeWaitersOf(old->second.ev.get());
    Assocs().erase(old);
  }
  if (lNetworkEvents == 0) return 0;  // selection cancelled
  EventPtr ev = Lookup(h);
  if (!ev) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
    WSASetLastError(PlatErrnoToWsa(errno));
    return SOCKET_ERROR;
  }
  Assoc a;
  a.ev = ev;
  a.mask = lNetworkEvents;
  a.stream = type == SOCK_STREAM;
  Assocs()[s] = a;
  WakeWaitersOf(ev.get());
  return 0;
}

int WINAPI WSAEnumNetworkEvents(SOCKET s, WSAEVENT h, LPWSANETWORKEVENTS out) {
  if (!out) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::lock_guard<std::mutex> lock(g_mtx);
  EventPtr ev;
  if (h != WSA_INVALID_EVENT) {
    ev = Lookup(h);
    if (!ev) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
  }
  memset(out, 0, sizeof *out);
  auto it = Assocs().find(s);
  if (it != Assocs().end()) {
    Assoc& a = it->second;
    Refresh(s, a);
    out->lNetworkEvents = a.recorded;
    memcpy(out->iErrorCode, a.errors, sizeof out->iErrorCode);
    a.recorded = 0;
    memset(a.errors, 0, sizeof a.errors);
  } else {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
      WSASetLastError(WSAENOTSOCK);
      return SOCKET_ERROR;
    }
  }
  if (ev) LowerFd(ev->fd);
  return 0;
}

DWORD WINAPI WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout,
                                      BOOL fAlertable) {
  (void)fAlertable;  // nothing here queues completion routines
  if (cEvents == 0 || cEvents > WSA_MAXIMUM_WAIT_EVENTS || !lphEvents) {
    WSASetLastError(WSA_INVALID_PARAMETER);
    return WSA_WAIT_FAILED;
  }
  return WaitEvents(cEvents, lphEvents, fWaitAll, dwTimeout, nullptr);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask) {
  (void)dwWakeMask;  // every kind of input ends the wait
  if (nCount > WSA_MAXIMUM_WAIT_EVENTS || (nCount && !pHandles) || fWaitAll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  plat::ThreadState& ts = plat::Current();
  if (ts.epfd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
  DWORD r = WaitEvents(nCount, pHandles, FALSE, dwMilliseconds, &ts);
  if (r == WSA_WAIT_FAILED) SetLastError((DWORD)WSAGetLastError());
  return r;
}

}  // extern "C"
