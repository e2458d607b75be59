/*
** Sent and posted window messages between threads and processes.
**
** A send to a window of the calling thread is a direct call. Any other send
** goes as a frame over the sending thread's connection to the owning
** thread's endpoint, and the sender waits on its own epoll set, which also
** holds its endpoint and the connections accepted there: a send that
** arrives for one of its own windows while it waits is handled inside the
** wait (how the data channel gets its nested replies), and the reply to the
** wait's own send wakes it directly. Replies are matched by request id, so
** nested sends in any order find their own waits. A connection that breaks
** means the peer thread or process is gone: its waits end with 0.
**
** Writes never block: a frame that does not fit waits for the socket to
** drain while the thread keeps reading (not handling) what arrives for it,
** so two threads that write to each other at once both get through.
**
** A large WM_COPYDATA arrives in pieces, and its bytes are held until the
** last one. Any process of the user can start one and stop, so a message
** that has not grown for a while is dropped with its connection, and when
** the process's unfinished messages together pass a limit the stalest go
** first. A timer descriptor in the thread's wait set wakes the thread for
** the first check, whichever loop waits on the set.
*/
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "desktop.h"
#include "forksafe.h"
#include "msgcore.h"
#include "sockcalls.h"
#include "timeutil.h"

namespace plat {

namespace {

enum FdKind : uint64_t { kKindListen = 1, kKindEvent = 2, kKindAccepted = 3, kKindOutgoing = 4, kKindStall = 5 };
constexpr int kKindShift = 56;
constexpr uint64_t kIdMask = (1ull << kKindShift) - 1;
constexpr int kPostWaitMs = 1000;  // longest a post waits for a peer that does not read
constexpr int kSocketBuffer = 4 * (int)kFrameMax;
// Half-sent messages: dropped after this long without a new piece (the
// environment can set another time, for tests), and the stalest dropped
// while together they hold more than kHeldMax bytes. The limit leaves room
// for several messages of the largest size at once.
constexpr int64_t kStallMsDefault = 10000;
constexpr size_t kHeldMax = 256u << 20;

int64_t StallMs() {
  static const int64_t ms = [] {
    const char* text = getenv(PLAT_MESSAGE_STALL_ENV);
    if (!text || !*text) return kStallMsDefault;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    return v > 0 && *end == 0 ? (int64_t)v : kStallMsDefault;
  }();
  return ms;
}

uint64_t Tag(FdKind kind, uint64_t id) { return ((uint64_t)kind << kKindShift) | id; }

void EpollAdd(ThreadState& ts, int fd, uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  epoll_ctl(ts.epfd, EPOLL_CTL_ADD, fd, &ev);
}

void WakeThread(ThreadState& ts) {
  uint64_t one = 1;
  if (ts.evfd >= 0) (void)!write(ts.evfd, &one, sizeof one);
}

// ---------------------------------------------------------------------------
// Process and thread state

struct Abandoned {
  std::mutex lock;
  std::vector<Process*> processes;
  std::vector<std::shared_ptr<ThreadState>> threads;
};

// State left behind by fork() stays reachable here and is never touched.
Abandoned& Leftovers() {
  static Abandoned* a = new Abandoned();
  return *a;
}

void ThreadExit(const std::shared_ptr<ThreadState>& ts);

struct Holder {
  std::shared_ptr<ThreadState> ts;
  ~Holder() {
    if (!ts) return;
    if (ts->epoch == ForkEpoch()) {
      ThreadExit(ts);
    } else {
      std::lock_guard<std::mutex> guard(Leftovers().lock);
      Leftovers().threads.push_back(ts);
    }
    ts.reset();
  }
};

thread_local Holder t_holder;

ThreadState* MakeThreadState() {
  if (t_holder.ts) {
    std::lock_guard<std::mutex> guard(Leftovers().lock);
    Leftovers().threads.push_back(std::move(t_holder.ts));
  }
  auto ts = std::make_shared<ThreadState>();
  ts->epoch = ForkEpoch();
  ts->pid = (uint32_t)getpid();
  ts->tid = GetCurrentThreadId();
  ts->epfd = epoll_create1(EPOLL_CLOEXEC);
  ts->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ts->epfd < 0 || ts->evfd < 0) {
    fprintf(stderr, "tarvik platform: cannot create the message wait set: %s\n", strerror(errno));
    if (ts->epfd >= 0) close(ts->epfd);
    if (ts->evfd >= 0) close(ts->evfd);
    ts->epfd = ts->evfd = -1;
  } else {
    TrackFd(ts->epfd);
    TrackFd(ts->evfd);
    EpollAdd(*ts, ts->evfd, Tag(kKindEvent, 0));
  }
  ts->rx.resize(kFrameMax + 1);
  {
    Process& p = Proc();
    std::lock_guard<std::mutex> guard(p.lock);
    p.threads[ts->tid] = ts;
  }
  t_holder.ts = ts;
  return ts.get();
}

void StopHook(ThreadState& ts);

void CloseAccepted(ThreadState& ts, uint64_t id) {
  auto it = ts.accepted.find(id);
  if (it == ts.accepted.end()) return;
  Proc().heldBytes -= it->second.held;
  // What it held goes back to the system before the peer can learn of the
  // close: a sender told its message was dropped finds the memory free.
  int fd = it->second.fd;
  ts.accepted.erase(it);
  CloseTrackedFd(fd);
}

// The connection to a peer broke: every send waiting on it ends with 0.
void CloseOutgoing(ThreadState& ts, uint64_t id) {
  auto it = ts.outgoing.find(id);
  if (it == ts.outgoing.end()) return;
  for (uint64_t req : it->second.waiting) {
    auto r = ts.replies.find(req);
    if (r != ts.replies.end() && !r->second.done) {
      r->second.done = true;
      r->second.failed = true;
    }
  }
  auto to = ts.outgoingTo.find(it->second.to);
  if (to != ts.outgoingTo.end() && to->second == id) ts.outgoingTo.erase(to);
  CloseTrackedFd(it->second.fd);
  ts.outgoing.erase(it);
}

// A thread that ends takes its windows, endpoint and connections with it.
void ThreadExit(const std::shared_ptr<ThreadState>& sp) {
  ThreadState& ts = *sp;
  StopHook(ts);
  std::vector<uint32_t> owned = ts.windows;
  for (uint32_t h : owned) {
    if (auto w = FindLocal(h)) ForgetWindow(w);
  }
  while (!ts.accepted.empty()) CloseAccepted(ts, ts.accepted.begin()->first);
  while (!ts.outgoing.empty()) CloseOutgoing(ts, ts.outgoing.begin()->first);
  if (ts.listenFd >= 0) {
    CloseTrackedFd(ts.listenFd);
    unlink(ts.endpoint.c_str());
    ts.listenFd = -1;
  }
  if (ts.evfd >= 0) CloseTrackedFd(ts.evfd);
  if (ts.epfd >= 0) CloseTrackedFd(ts.epfd);
  if (ts.stallTimerFd >= 0) CloseTrackedFd(ts.stallTimerFd);
  ts.evfd = ts.epfd = ts.stallTimerFd = -1;
  Process& p = Proc();
  std::lock_guard<std::mutex> guard(p.lock);
  auto it = p.threads.find(ts.tid);
  if (it != p.threads.end() && it->second.lock() == sp) p.threads.erase(it);
}

// ---------------------------------------------------------------------------
// Reading what arrives

void PushPosted(ThreadState& ts, const MSG& m) {
  {
    std::lock_guard<std::mutex> guard(ts.qlock);
    ts.posted.push_back(m);
  }
  WakeThread(ts);
}

void AcceptAll(ThreadState& ts) {
  for (int k = 0; k < 16; k++) {
    int fd = accept4(ts.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The desktop folder is private already; a peer of another user is dropped all the same.
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(fd);
      continue;
    }
    TrackFd(fd);
    uint64_t id = ts.nextConnId++;
    Accepted& a = ts.accepted[id];
    a.fd = fd;
    a.peerPid = (uint32_t)cred.pid;
    EpollAdd(ts, fd, Tag(kKindAccepted, id));
  }
}

// Drops the message being joined on a connection, and the connection: the
// sender's send ends as one to a window that went away.
void DropHalfSent(ThreadState& ts, uint64_t id, const char* why) {
  auto it = ts.accepted.find(id);
  if (it == ts.accepted.end()) return;
  char line[256];
  snprintf(line, sizeof line, "tarvik platform: a message from process %u dropped after %zu bytes: %s\n",
           it->second.peerPid, it->second.held, why);
  OutputDebugStringA(line);
  CloseAccepted(ts, id);
}

// Sets the thread's stall timer to the first moment a message being joined
// may have stalled, or stops it when none is being joined.
void ArmStallTimer(ThreadState& ts) {
  int64_t next = -1;
  for (const auto& e : ts.accepted) {
    if (!e.second.joiner.Joining()) continue;
    int64_t due = e.second.lastProgress + StallMs();
    if (next < 0 || due < next) next = due;
  }
  if (next < 0 && !ts.stallArmed) return;
  if (ts.stallTimerFd < 0) {
    ts.stallTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (ts.stallTimerFd < 0) return;  // stalled messages then wait for the limit
    TrackFd(ts.stallTimerFd);
    EpollAdd(ts, ts.stallTimerFd, Tag(kKindStall, 0));
  }
  itimerspec when{};  // all zero: stopped
  if (next >= 0) {
    next = std::max<int64_t>(next, 1);
    when.it_value.tv_sec = (time_t)(next / 1000);
    when.it_value.tv_nsec = (long)(next % 1000) * 1000000L;
  }
  // The layer's clock (NowMs) is CLOCK_MONOTONIC in milliseconds.
  timerfd_settime(ts.stallTimerFd, next >= 0 ? TFD_TIMER_ABSTIME : 0, &when, nullptr);
  ts.stallArmed = next >= 0;
}

// The process's half-sent messages hold more than kHeldMax: this thread's
// stalest go until they fit, the one on `current` (which has just grown)
// only when nothing else of this thread's is left. False when it went.
bool MakeRoom(ThreadState& ts, uint64_t current) {
  Process& p = Proc();
  while (p.heldBytes.load() > kHeldMax) {
    auto stalest = ts.accepted.end();
    for (auto it = ts.accepted.begin(); it != ts.accepted.end(); ++it) {
      if (it->first == current || !it->second.joiner.Joining()) continue;
      if (stalest == ts.accepted.end() || it->second.lastProgress < stalest->second.lastProgress) stalest = it;
    }
    if (stalest == ts.accepted.end()) {
      DropHalfSent(ts, current, "the unfinished messages of this process are over their limit");
      return false;
    }
    DropHalfSent(ts, stalest->first, "the unfinished messages of this process are over their limit");
  }
  return true;
}

// One frame from a connection accepted on this thread's endpoint: a send
// (queued for handling), a post (queued as a posted message), a piece, or
// the cancel of a send. False when nothing more is waiting on it.
bool ReadOneAccepted(ThreadState& ts, uint64_t id) {
  auto it = ts.accepted.find(id);
  if (it == ts.accepted.end()) return false;
  ssize_t n = __real_recv(it->second.fd, ts.rx.data(), ts.rx.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0 || (size_t)n > kFrameMax) {
    CloseAccepted(ts, id);
    return false;
  }
  Incoming m;
  Accepted& a = it->second;
  Assembler::Result fed = a.joiner.Feed(ts.rx.data(), (size_t)n, &m);
  size_t held = a.joiner.Held();
  if (held != a.held) {
    Process& p = Proc();
    p.heldBytes += held;
    p.heldBytes -= a.held;
    a.held = held;
  }
  switch (fed) {
    case Assembler::kError:
      CloseAccepted(ts, id);
      return false;
    case Assembler::kPartial:
      a.lastProgress = NowMs();
      if (!ts.stallArmed) ArmStallTimer(ts);
      if (Proc().heldBytes.load() > kHeldMax && !MakeRoom(ts, id)) return false;
      return true;
    case Assembler::kReady:
      break;
  }
  if (m.type == kFrameSend) {
    PendingSend p;
    p.connId = id;
    p.fromOtherProcess = it->second.peerPid != ts.pid;
    p.msg = std::move(m);
    ts.sends.push_back(std::move(p));
    return true;
  }
  if (m.type == kFrameCancel) {
    auto& q = ts.sends;
    q.erase(std::remove_if(q.begin(), q.end(),
                           [&](const PendingSend& p) { return p.connId == id && p.msg.requestId == m.requestId; }),
            q.end());
    return true;
  }
  // A post: for a window of this thread, or for the thread itself. From
  // another process only what ForeignMessageAllowed lets through is queued;
  // thread messages never are.
  std::shared_ptr<Window> w;
  if (m.hwnd) {
    w = FindLocal(m.hwnd);
    if (!w || w->ownerTid != ts.tid) return true;
  }
  if (it->second.peerPid != ts.pid && !ForeignMessageAllowed(w, m.msg, false)) return true;
  MSG msg{};
  msg.hwnd = MakeHwnd(m.hwnd);
  msg.message = m.msg;
  msg.wParam = (WPARAM)m.wParam;
  msg.lParam = (LPARAM)m.lParam;
  msg.time = GetTickCount();
  std::lock_guard<std::mutex> guard(ts.qlock);
  ts.posted.push_back(msg);
  return true;
}

// What is waiting on one accepted connection, a bounded number of frames at
// a time: a send and its cancel written back to back (the receiver was
// stopped) are both read before the send is handled.
void ReadAccepted(ThreadState& ts, uint64_t id) {
  for (int k = 0; k < 64 && ReadOneAccepted(ts, id); k++) {
  }
}

// The stall timer went off: every message that has not grown for the stall
// time is dropped. Pieces that wait in a connection unread (the thread was
// busy) count as growth, so each is read first.
void SweepStalled(ThreadState& ts) {
  int64_t now = NowMs();
  std::vector<uint64_t> late;
  for (const auto& e : ts.accepted) {
    if (e.second.joiner.Joining() && now - e.second.lastProgress >= StallMs()) late.push_back(e.first);
  }
  for (uint64_t id : late) {
    ReadAccepted(ts, id);
    auto it = ts.accepted.find(id);
    if (it == ts.accepted.end() || !it->second.joiner.Joining() || now - it->second.lastProgress < StallMs()) continue;
    char why[64];
    snprintf(why, sizeof why, "no piece came for %lld ms", (long long)(now - it->second.lastProgress));
    DropHalfSent(ts, id, why);
  }
  ArmStallTimer(ts);
}

// One frame from a connection this thread opened: only replies come back there.
void ReadOutgoing(ThreadState& ts, uint64_t id) {
  auto it = ts.outgoing.find(id);
  if (it == ts.outgoing.end()) return;
  ssize_t n = __real_recv(it->second.fd, ts.rx.data(), ts.rx.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  uint64_t req;
  int64_t result;
  if (n <= 0 || (size_t)n > kFrameMax || !DecodeReply(ts.rx.data(), (size_t)n, &req, &result)) {
    CloseOutgoing(ts, id);
    return;
  }
  auto& waiting = it->second.waiting;
  auto w = std::find(waiting.begin(), waiting.end(), req);
  if (w == waiting.end()) return;  // the reply to a send that timed out
  waiting.erase(w);
  auto r = ts.replies.find(req);
  if (r != ts.replies.end() && !r->second.done) {
    r->second.done = true;
    r->second.result = (LRESULT)result;
  }
}

// Waits up to timeoutMs for anything to arrive and takes it in: new
// connections, frames, wake-ups. Handles nothing; returns the events seen.
int PollIO(ThreadState& ts, int timeoutMs) {
  if (ts.epfd < 0) return 0;
  epoll_event ev[32];
  int n = epoll_wait(ts.epfd, ev, 32, timeoutMs);
  bool stallCheck = false;
  for (int i = 0; i < n; i++) {
    uint64_t kind = ev[i].data.u64 >> kKindShift, id = ev[i].data.u64 & kIdMask;
    switch (kind) {
      case kKindListen:
        if (ts.listenFd >= 0) AcceptAll(ts);
        break;
      case kKindEvent: {
        uint64_t v;
        (void)!read(ts.evfd, &v, sizeof v);
        break;
      }
      case kKindAccepted:
        ReadAccepted(ts, id);
        break;
      case kKindOutgoing:
        ReadOutgoing(ts, id);
        break;
      case kKindStall: {
        uint64_t expirations;
        (void)!read(ts.stallTimerFd, &expirations, sizeof expirations);
        stallCheck = true;  // after the other events: what they read is progress
        break;
      }
    }
  }
  if (stallCheck) SweepStalled(ts);
  return n > 0 ? n : 0;
}

// ---------------------------------------------------------------------------
// Writing

int FdOf(ThreadState& ts, FdKind kind, uint64_t id) {
  if (kind == kKindAccepted) {
    auto it = ts.accepted.find(id);
    return it == ts.accepted.end() ? -1 : it->second.fd;
  }
  auto it = ts.outgoing.find(id);
  return it == ts.outgoing.end() ? -1 : it->second.fd;
}

enum WriteResult { kWriteOk, kWriteBroken, kWriteTimeout };

WriteResult WriteFrame(ThreadState& ts, FdKind kind, uint64_t id, iovec* iov, int iovcnt, int64_t deadline) {
  for (;;) {
    int fd = FdOf(ts, kind, id);
    if (fd < 0) return kWriteBroken;
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)iovcnt;
    if (sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return kWriteOk;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kWriteBroken;
    int wait = MsUntil(deadline);
    if (wait == 0) return kWriteTimeout;
    pollfd p[2] = {{fd, POLLOUT, 0}, {ts.epfd, POLLIN, 0}};
    if (poll(p, 2, wait) < 0 && errno != EINTR) return kWriteBroken;
    if (p[1].revents & POLLIN) PollIO(ts, 0);
  }
}

void Reply(ThreadState& ts, uint64_t connId, uint64_t requestId, LRESULT result) {
  FrameHeader h = MakeHeader(kFrameReply, ts.pid, ts.tid, requestId);
  h.lParam = (uint64_t)result;
  iovec iov = {&h, sizeof h};
  if (WriteFrame(ts, kKindAccepted, connId, &iov, 1, -1) == kWriteBroken) CloseAccepted(ts, connId);
}

// The connection to a thread's endpoint, made on first use and kept.
// 0 when the endpoint is gone (its process or thread ended).
uint64_t Connect(ThreadState& ts, const WinAddr& to) {
  auto found = ts.outgoingTo.find(to);
  if (found != ts.outgoingTo.end()) return found->second;
  Directory* d = Directory::Get();
  if (!d) return 0;
  std::string path = d->EndpointPath(to);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 0;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // An endpoint is a socket of this user, never a link to one.
  if (!IsOwnSocket(path)) {
    if (!d->ProcessAlive(to.pid, to.token)) d->CleanDeadProcess(to.pid, to.token);
    return 0;
  }
  int fd = __real_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  for (int tries = 0;; tries++) {
    if (__real_connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EINPROGRESS) {
      // The endpoint's backlog is full: its thread is busy. Keep this
      // thread's own arrivals coming in while waiting for room.
      if (tries % 200 == 199 && !d->ProcessAlive(to.pid, to.token)) {
        close(fd);
        d->CleanDeadProcess(to.pid, to.token);
        return 0;
      }
      pollfd p = {ts.epfd, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) PollIO(ts, 0);
      continue;
    }
    close(fd);
    if (!d->ProcessAlive(to.pid, to.token)) d->CleanDeadProcess(to.pid, to.token);
    return 0;
  }
  TrackFd(fd);
  uint64_t id = ts.nextConnId++;
  Outgoing& o = ts.outgoing[id];
  o.fd = fd;
  o.to = to;
  ts.outgoingTo[to] = id;
  EpollAdd(ts, fd, Tag(kKindOutgoing, id));
  return id;
}

// ---------------------------------------------------------------------------
// Handling

void DispatchOneSend(ThreadState& ts) {
  PendingSend p = std::move(ts.sends.front());
  ts.sends.pop_front();
  LRESULT result = 0;
  auto w = FindLocal(p.msg.hwnd);
  if (w && w->ownerTid == ts.tid &&
      !(p.fromOtherProcess && !ForeignMessageAllowed(w, p.msg.msg, p.msg.hasCopyData))) {
    LPARAM lp = (LPARAM)p.msg.lParam;
    COPYDATASTRUCT cds;
    if (p.msg.msg == WM_COPYDATA) {
      if (p.msg.hasCopyData) {
        cds.dwData = (ULONG_PTR)p.msg.dwData;
        cds.cbData = (DWORD)p.msg.data.size();
        cds.lpData = p.msg.data.empty() ? nullptr : p.msg.data.data();
        lp = (LPARAM)&cds;
      } else {
        lp = 0;
      }
    }
    ts.handlingForeign++;
    result = CallProc(w, p.msg.msg, (WPARAM)p.msg.wParam, lp);
    ts.handlingForeign--;
  }
  Reply(ts, p.connId, p.msg.requestId, result);
}

// While the owner is inside a layer wait it handles arrivals itself, and
// the watcher of a foreign loop stands by.
struct LayerScope {
  ThreadState& ts;
  explicit LayerScope(ThreadState& t) : ts(t) {
    if (ts.layerDepth++ == 0 && ts.hook) {
      std::lock_guard<std::mutex> guard(ts.hook->m);
      ts.hook->inLayer = 1;
      ts.hook->progress++;
      ts.hook->cv.notify_all();
    }
  }
  ~LayerScope() {
    if (--ts.layerDepth != 0 || (!ts.hook && !ts.fdWatched)) return;
    if (ts.hook) {
      std::lock_guard<std::mutex> guard(ts.hook->m);
      ts.hook->inLayer = 0;
      ts.hook->progress++;
      ts.hook->cv.notify_all();
    }
    // Something taken in during the wait and not handled yet: make the wait
    // descriptor readable for it, so the watcher calls the hook, or the
    // thread's own loop sees it.
    bool pending = !ts.sends.empty();
    if (!pending) {
      std::lock_guard<std::mutex> guard(ts.qlock);
      for (const MSG& m : ts.posted) pending = pending || m.message != WM_QUIT;
    }
    if (pending) WakeThread(ts);
  }
};

enum SendStatus { kSendOk, kSendGone, kSendTimeout, kSendFailed };

SendStatus SendRemote(ThreadState& ts, const WinAddr& to, uint32_t hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                      int64_t deadline, LRESULT* result) {
  if (ts.epfd < 0) return kSendFailed;
  FrameHeader h = MakeHeader(kFrameSend, ts.pid, ts.tid, 0);
  h.hwnd = hwnd;
  h.msg = msg;
  h.wParam = (uint64_t)wParam;
  h.lParam = (uint64_t)lParam;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (msg == WM_COPYDATA) {
    h.lParam = 0;  // a pointer of this process; the copy travels instead
    if (lParam) {
      const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (cds->cbData > kCopyDataMax || (cds->cbData && !cds->lpData)) return kSendFailed;
      data = static_cast<const uint8_t*>(cds->lpData);
      size = cds->cbData;
      h.flags = kFlagCopyData;
      h.dwData = (uint64_t)cds->dwData;
      h.cbData = size;
    }
  }
  uint64_t req = 0, sentOn = 0;
  for (int attempt = 0;; attempt++) {
    uint64_t conn = Connect(ts, to);
    if (!conn) return kSendGone;
    sentOn = conn;
    req = ts.nextRequest++;
    h.requestId = req;
    ts.replies[req] = ReplySlot();
    ts.outgoing[conn].waiting.push_back(req);
    // The message goes as one frame, or a first frame and pieces.
    uint32_t first = std::min<uint32_t>(size, (uint32_t)kPieceMax);
    h.pieceLen = first;
    if (first < size) h.flags |= kFlagMore;
    iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(data), first}};
    WriteResult wr = WriteFrame(ts, kKindOutgoing, conn, iov, first ? 2 : 1, deadline);
    bool started = wr == kWriteOk;
    uint32_t sent = first;
    while (wr == kWriteOk && sent < size) {
      uint32_t len = std::min<uint32_t>(size - sent, (uint32_t)kPieceMax);
      FrameHeader piece = MakeHeader(kFramePiece, h.originPid, h.originTid, req);
      piece.pieceLen = len;
      if (sent + len < size) piece.flags = kFlagMore;
      iovec piov[2] = {{&piece, sizeof piece}, {const_cast<uint8_t*>(data + sent), len}};
      wr = WriteFrame(ts, kKindOutgoing, conn, piov, 2, deadline);
      sent += len;
    }
    if (wr == kWriteOk) break;
    ts.replies.erase(req);
    if (wr == kWriteTimeout && !started) {
      // Nothing went out: the connection stays good for the sends around this one.
      auto o = ts.outgoing.find(conn);
      if (o != ts.outgoing.end()) {
        auto& waiting = o->second.waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), req), waiting.end());
      }
      return kSendTimeout;
    }
    // A broken connection, or a half-written message that cannot be
    // finished on it.
    CloseOutgoing(ts, conn);
    if (wr == kWriteTimeout) return kSendTimeout;
    // A cached connection that went stale before anything went out: once
    // more on a new one.
    if (started || attempt > 0) return kSendGone;
  }
  for (;;) {
    auto it = ts.replies.find(req);
    if (it->second.done) {
      ReplySlot slot = it->second;
      ts.replies.erase(it);
      *result = slot.result;
      return slot.failed ? kSendGone : kSendOk;
    }
    if (!ts.sends.empty()) {
      DispatchOneSend(ts);
      continue;
    }
    int wait = MsUntil(deadline);
    if (wait == 0) {
      ts.replies.erase(it);
      // Withdraw the send: a receiver that has not started on it drops it.
      auto o = ts.outgoing.find(sentOn);
      if (o != ts.outgoing.end()) {
        FrameHeader cancel = MakeHeader(kFrameCancel, ts.pid, ts.tid, req);
        __real_send(o->second.fd, &cancel, sizeof cancel, MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      for (auto& o : ts.outgoing) {
        auto w = std::find(o.second.waiting.begin(), o.second.waiting.end(), req);
        if (w != o.second.waiting.end()) o.second.waiting.erase(w);
      }
      return kSendTimeout;
    }
    PollIO(ts, wait);
  }
}

// Sends to one window (not the broadcast handle); timeoutMs < 0 waits for ever.
BOOL SendOne(uint32_t hwnd, UINT msg, WPARAM wParam, LPARAM lParam, int timeoutMs, LRESULT* result) {
  *result = 0;
  ThreadState& ts = Current();
  WinAddr to;
  if (auto w = FindLocal(hwnd)) {
    if (w->ownerTid == ts.tid) {
      *result = CallProc(w, msg, wParam, lParam);
      return TRUE;
    }
    Directory* d = Directory::Get();
    if (!d) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    to.pid = d->Self().pid;
    to.token = d->Self().token;
    to.tid = w->ownerTid;
  } else {
    Directory* d = Directory::Get();
    if (!d || !d->ReadAddr(hwnd, &to) || (to.pid == d->Self().pid && to.token == d->Self().token)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
  }
  int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  LayerScope scope(ts);
  switch (SendRemote(ts, to, hwnd, msg, wParam, lParam, deadline, result)) {
    case kSendOk:
      return TRUE;
    case kSendTimeout:
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    case kSendFailed:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    case kSendGone:
      break;
  }
  *result = 0;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

BOOL PostRemote(const WinAddr& to, uint32_t hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  ThreadState& ts = Current();
  if (ts.epfd < 0) return FALSE;
  LayerScope scope(ts);
  for (int attempt = 0; attempt < 2; attempt++) {
    uint64_t conn = Connect(ts, to);
    if (!conn) break;
    FrameHeader h = MakeHeader(kFramePost, ts.pid, ts.tid, 0);
    h.hwnd = hwnd;
    h.msg = msg;
    h.wParam = (uint64_t)wParam;
    h.lParam = (uint64_t)lParam;
    iovec iov = {&h, sizeof h};
    WriteResult wr = WriteFrame(ts, kKindOutgoing, conn, &iov, 1, NowMs() + kPostWaitMs);
    if (wr == kWriteOk) return TRUE;
    if (wr == kWriteTimeout) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
    CloseOutgoing(ts, conn);
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

BOOL PostOne(uint32_t hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto w = FindLocal(hwnd)) {
    auto owner = w->owner.lock();
    if (!owner) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    MSG m{};
    m.hwnd = MakeHwnd(hwnd);
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = GetTickCount();
    PushPosted(*owner, m);
    return TRUE;
  }
  Directory* d = Directory::Get();
  WinAddr to;
  if (!d || !d->ReadAddr(hwnd, &to) || (to.pid == d->Self().pid && to.token == d->Self().token)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return PostRemote(to, hwnd, msg, wParam, lParam);
}

bool FilterMatches(const MSG& m, HWND hwnd, UINT lo, UINT hi) {
  if (m.message == WM_QUIT) return true;
  if (hwnd == reinterpret_cast<HWND>((intptr_t)-1)) {
    if (m.hwnd) return false;
  } else if (hwnd && m.hwnd != hwnd) {
    return false;
  }
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

bool TakePosted(ThreadState& ts, HWND hwnd, UINT lo, UINT hi, bool remove, MSG* out) {
  std::lock_guard<std::mutex> guard(ts.qlock);
  for (auto it = ts.posted.begin(); it != ts.posted.end(); ++it) {
    if (!FilterMatches(*it, hwnd, lo, hi)) continue;
    *out = *it;
    if (remove) ts.posted.erase(it);
    return true;
  }
  if (ts.quit) {
    MSG q{};
    q.message = WM_QUIT;
    q.wParam = (WPARAM)ts.quitCode;
    q.time = GetTickCount();
    *out = q;
    if (remove) ts.quit = false;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Wake-ups for a foreign event loop

// Watches the owner's wait set (readiness only; it never reads) and calls
// the hook when something arrives while the owner is outside the layer;
// then stands by until the owner has handled it, so it never spins.
void WatcherMain(WakeHook* h, int epfd) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(h->m);
      h->cv.wait(lock, [h] { return h->stop || h->inLayer == 0; });
      if (h->stop) return;
    }
    pollfd p[2] = {{epfd, POLLIN, 0}, {h->stopFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    PLATWAKEPROC fn;
    void* ctx;
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(h->m);
      if (h->stop) return;
      if (h->inLayer || !(p[0].revents & POLLIN)) continue;
      fn = h->fn;
      ctx = h->ctx;
      seen = h->progress;
    }
    fn(ctx);
    std::unique_lock<std::mutex> lock(h->m);
    h->cv.wait(lock, [h, seen] { return h->stop || h->progress != seen; });
    if (h->stop) return;
  }
}

void StopHook(ThreadState& ts) {
  if (!ts.hook) return;
  {
    std::lock_guard<std::mutex> guard(ts.hook->m);
    ts.hook->stop = true;
    ts.hook->cv.notify_all();
  }
  uint64_t one = 1;
  (void)!write(ts.hook->stopFd, &one, sizeof one);
  if (ts.hook->thread.joinable()) ts.hook->thread.join();
  CloseTrackedFd(ts.hook->stopFd);
  ts.hook.reset();
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal interface

Process& Proc() {
  static std::atomic<Process*> current{nullptr};
  static std::mutex making;
  uint64_t epoch = ForkEpoch();
  Process* p = current.load(std::memory_order_acquire);
  if (p && p->epoch == epoch) return *p;
  std::lock_guard<std::mutex> guard(making);
  p = current.load(std::memory_order_acquire);
  if (p && p->epoch == epoch) return *p;
  if (p) {
    std::lock_guard<std::mutex> g(Leftovers().lock);
    Leftovers().processes.push_back(p);
  }
  Process* fresh = new Process();
  fresh->epoch = epoch;
  current.store(fresh, std::memory_order_release);
  return *fresh;
}

ThreadState& Current() {
  ThreadState* ts = t_holder.ts.get();
  if (ts && ts->epoch == ForkEpoch()) return *ts;
  return *MakeThreadState();
}

std::shared_ptr<ThreadState> CurrentShared() {
  Current();
  return t_holder.ts;
}

bool EnsureEndpoint(ThreadState& ts) {
  if (ts.listenFd >= 0) return true;
  if (ts.epfd < 0) return false;
  Directory* d = Directory::Get();
  if (!d) return false;
  WinAddr self;
  self.pid = d->Self().pid;
  self.token = d->Self().token;
  self.tid = ts.tid;
  std::string path = d->EndpointPath(self);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "tarvik platform: the desktop path is too long for an endpoint: %s\n", path.c_str());
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = __real_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    fprintf(stderr, "tarvik platform: cannot open the endpoint %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return false;
  }
  TrackFd(fd);
  ts.listenFd = fd;
  ts.endpoint = path;
  EpollAdd(ts, fd, Tag(kKindListen, 0));
  return true;
}

bool ThreadHasInput(ThreadState& ts) {
  if (!ts.sends.empty()) return true;
  std::lock_guard<std::mutex> guard(ts.qlock);
  return ts.quit || !ts.posted.empty();
}

void TakeInput(ThreadState& ts) {
  for (int round = 0; round < 64 && PollIO(ts, 0) > 0; round++) {
  }
}

std::shared_ptr<Window> FindLocal(uint32_t hwnd) {
  Process& p = Proc();
  std::lock_guard<std::mutex> guard(p.lock);
  auto it = p.windows.find(hwnd);
  return it == p.windows.end() ? nullptr : it->second;
}

LRESULT CallProc(const std::shared_ptr<Window>& w, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = w->proc.load(std::memory_order_acquire);
  return proc ? proc(MakeHwnd(w->hwnd), msg, wParam, lParam) : 0;
}

}  // namespace plat

using namespace plat;

extern "C" {

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (hWnd == HWND_BROADCAST) {
    if (Directory* d = Directory::Get()) {
      for (uint32_t h : d->TopLevel()) SendOne(h, Msg, wParam, lParam, -1, &result);
    }
    return 1;
  }
  SendOne(HandleValue(hWnd), Msg, wParam, lParam, -1, &result);
  return result;
}

LRESULT WINAPI SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                                   DWORD_PTR* lpdwResult) {
  int timeout = uTimeout > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)uTimeout;
  LRESULT result = 0;
  if (hWnd == HWND_BROADCAST) {
    if (Directory* d = Directory::Get()) {
      for (uint32_t h : d->TopLevel()) SendOne(h, Msg, wParam, lParam, timeout, &result);
    }
    if (lpdwResult) *lpdwResult = 1;
    return 1;
  }
  BOOL ok = SendOne(HandleValue(hWnd), Msg, wParam, lParam, timeout, &result);
  if (lpdwResult) *lpdwResult = ok ? (DWORD_PTR)result : 0;
  return ok ? 1 : 0;
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (Msg == WM_COPYDATA) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  if (!hWnd) return PostThreadMessageA(GetCurrentThreadId(), Msg, wParam, lParam);
  if (hWnd == HWND_BROADCAST) {
    if (Directory* d = Directory::Get()) {
      for (uint32_t h : d->TopLevel()) PostOne(h, Msg, wParam, lParam);
    }
    return TRUE;
  }
  return PostOne(HandleValue(hWnd), Msg, wParam, lParam);
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (Msg == WM_COPYDATA) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  std::shared_ptr<ThreadState> ts;
  if (idThread == GetCurrentThreadId()) {
    ts = CurrentShared();
  } else {
    Process& p = Proc();
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.threads.find(idThread);
    if (it != p.threads.end()) ts = it->second.lock();
  }
  if (!ts) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  MSG m{};
  m.message = Msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  PushPosted(*ts, m);
  return TRUE;
}

BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  ThreadState& ts = Current();
  if (!lpMsg || ts.epfd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  LayerScope scope(ts);
  for (;;) {
    while (!ts.sends.empty()) DispatchOneSend(ts);
    if (TakePosted(ts, hWnd, wMsgFilterMin, wMsgFilterMax, true, lpMsg)) return lpMsg->message == WM_QUIT ? 0 : 1;
    SignalInputIdle();
    PollIO(ts, -1);
  }
}

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  ThreadState& ts = Current();
  if (!lpMsg) return FALSE;
  LayerScope scope(ts);
  PollIO(ts, 0);
  while (!ts.sends.empty()) DispatchOneSend(ts);
  if (TakePosted(ts, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, lpMsg)) return TRUE;
  SignalInputIdle();
  return FALSE;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) { return FALSE; }

LRESULT WINAPI DispatchMessageA(const MSG* lpMsg) {
  if (!lpMsg || !lpMsg->hwnd) return 0;
  auto w = FindLocal(HandleValue(lpMsg->hwnd));
  if (!w || w->ownerTid != GetCurrentThreadId()) return 0;
  return CallProc(w, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

void WINAPI PostQuitMessage(int nExitCode) {
  ThreadState& ts = Current();
  std::lock_guard<std::mutex> guard(ts.qlock);
  ts.quit = true;
  ts.quitCode = nExitCode;
}

BOOL WINAPI InSendMessage(void) { return Current().handlingForeign > 0; }

BOOL PlatSetWakeHook(PLATWAKEPROC pfnWake, void* pContext) {
  ThreadState& ts = Current();
  if (!pfnWake) {
    StopHook(ts);
    return TRUE;
  }
  if (ts.epfd < 0) return FALSE;
  if (ts.hook) {
    std::lock_guard<std::mutex> guard(ts.hook->m);
    ts.hook->fn = pfnWake;
    ts.hook->ctx = pContext;
    return TRUE;
  }
  auto hook = std::make_unique<WakeHook>();
  hook->fn = pfnWake;
  hook->ctx = pContext;
  hook->inLayer = ts.layerDepth > 0 ? 1 : 0;
  hook->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (hook->stopFd < 0) return FALSE;
  TrackFd(hook->stopFd);
  hook->thread = std::thread(WatcherMain, hook.get(), ts.epfd);
  ts.hook = std::move(hook);
  return TRUE;
}

int PlatMessageFd(void) {
  ThreadState& ts = Current();
  if (ts.epfd >= 0) ts.fdWatched = true;
  return ts.epfd;
}

int PlatHandlePending(void) {
  ThreadState& ts = Current();
  if (ts.epfd < 0) return 0;
  int handled = 0;
  LayerScope scope(ts);
  for (int round = 0; round < 64 && PollIO(ts, 0) > 0; round++) {
  }
  while (!ts.sends.empty()) {
    DispatchOneSend(ts);
    handled++;
  }
  // Posted messages that are here now; later ones wake the hook again.
  size_t count;
  {
    std::lock_guard<std::mutex> guard(ts.qlock);
    count = ts.posted.size();
  }
  for (size_t i = 0; i < count; i++) {
    MSG m;
    {
      std::lock_guard<std::mutex> guard(ts.qlock);
      auto it = std::find_if(ts.posted.begin(), ts.posted.end(), [](const MSG& x) { return x.message != WM_QUIT; });
      if (it == ts.posted.end()) break;
      m = *it;
      ts.posted.erase(it);
    }
    handled++;
    DispatchMessageA(&m);  // a thread message (no window) has nowhere to go
    while (!ts.sends.empty()) {
      DispatchOneSend(ts);
      handled++;
    }
  }
  return handled;
}

}  // extern "C"
