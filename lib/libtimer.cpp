/*
** ctimer: a periodic tick on a worker thread of its own.
**
** The worker sleeps until the next expiry on a condition variable (no
** processor time between ticks) and runs the expiry routine there. The first
** expiry is immediate and swallowed, so the first tick arrives one period
** after Start. Expiries follow a fixed schedule (start + n * period), so
** ticks do not drift; if a tick handler overruns, the missed expiries are
** skipped rather than delivered in a burst.
**
** A Start made from inside a tick leaves the old worker running that tick
** to its end while a new worker begins. The expiry routine runs under one
** lock per timer, so the new worker's ticks wait for the old handler, and
** the skip flag is taken before a tick is delivered, so the new worker's
** first expiry is the one swallowed.
**
** A rest moves the worker's wake-up to the first expiry after it; the
** expiries it sleeps through are counted for TakeRested.
**
** The worker sleeps on a timer descriptor set to its next expiry, so a rest
** moves the wake-up without waking it (an owner that rests the timer after
** every tick it handles would otherwise wake the worker a second time for
** each tick, at the expiry the rest has just passed over). Without the
** descriptor it sleeps on a condition variable, and a rest that ends sooner
** than the worker waits wakes it to wait for the sooner expiry.
**
** A served timer keeps the same schedule on the same descriptor, without a
** worker: the owner's loop wakes when the descriptor is due and Serve does
** what one turn of the worker's loop does, on the loop's thread.
*/
#include "libtimer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

// Sets fd to expire once at the steady clock's time t (already passed: at
// once). The steady clock is the monotonic one.
void ArmAt(int fd, std::chrono::steady_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) ns = 1;  // a zero time would disarm it
  itimerspec when{};
  when.it_value.tv_sec = (time_t)(ns / 1000000000);
  when.it_value.tv_nsec = (long)(ns % 1000000000);
  timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace

ctimer::ctimer(ccallback* pCallback_)
    : pCallback(pCallback_),
      bRunning(false),
      bSkipTick(false),
      uiId(0),
      dwThreadId(0),
      uiPeriod(1000),
      hThread(nullptr) {
  iTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

ctimer::~ctimer() {
  bool inTick = hThread && hThread->get_id() == std::this_thread::get_id();
  Stop();
  if (inTick) return;
  // A worker left behind by a Start from inside a tick may still be in that
  // tick's handler; it goes before the object does.
  {
    std::unique_lock<std::mutex> lock(mtxWake);
    cvWake.wait(lock, [this] { return iWorkers == 0; });
  }
  if (iTimerFd >= 0) close(iTimerFd);
}

void ctimer::BeginSchedule(unsigned int id, unsigned int period) {
  uiId = id;
  uiPeriod = period;
  bSkipTick = true;
  bRunning = true;
  uiGeneration++;
  std::lock_guard<std::mutex> lock(mtxWake);
  // The first expiry is now (and swallowed); no rest.
  tpOrigin = std::chrono::steady_clock::now();
  dPeriod = std::chrono::milliseconds(period ? period : 1);
  kNext = kRestEnd = 0;
  uiRestedGone = 0;
  bReplan = false;
}

bool ctimer::StartServed(unsigned int id, unsigned int period) {
  if (iTimerFd < 0) return false;
  Stop();
  BeginSchedule(id, period);
  std::lock_guard<std::mutex> lock(mtxWake);
  bServed = true;
  ArmAt(iTimerFd, tpOrigin);
  return true;
}

void ctimer::Serve() {
  using clock = std::chrono::steady_clock;
  uint64_t expiries;
  (void)!read(iTimerFd, &expiries, sizeof expiries);
  std::unique_lock<std::mutex> lock(mtxWake);
  if (!bServed || !bRunning) return;
  const long long k = std::max(kNext, kRestEnd);  // the next expiry with a tick
  const clock::time_point due = tpOrigin + k * dPeriod;
  if (clock::now() < due) {
    ArmAt(iTimerFd, due);  // not yet due: a rest moved it on
    return;
  }
  GoBy(clock::now(), false);  // the rested ones slept through
  kNext = k + 1;
  const unsigned generation = uiGeneration;
  kArmedInTick = -1;
  lock.unlock();
  TimerAPCProcAdapter(this, 0, 0);
  lock.lock();
  // Stopped or started afresh inside the tick: that set the descriptor.
  if (!bServed || !bRunning || uiGeneration != generation) return;
  GoBy(clock::now(), true);  // an overrun skips what it missed
  const long long next = std::max(kNext, kRestEnd);
  if (next != kArmedInTick) ArmAt(iTimerFd, tpOrigin + next * dPeriod);
  kArmedInTick = -1;
}

bool ctimer::Start(unsigned int id, unsigned int period) {
  if (hThread || bServed) Stop();
  BeginSchedule(id, period);
  {
    std::lock_guard<std::mutex> lock(mtxWake);
    iWorkers++;
  }
  try {
    hThread = new std::thread(TimerThreadAdapter, this);
  } catch (...) {
    hThread = nullptr;
  }
  if (!hThread) {
    bRunning = false;
    std::lock_guard<std::mutex> lock(mtxWake);
    iWorkers--;
    return false;
  }
  return true;
}

bool ctimer::Stop() {
  if (bServed) {
    std::lock_guard<std::mutex> lock(mtxWake);
    bServed = false;
    bRunning = false;
    uiGeneration++;
    itimerspec never{};
    timerfd_settime(iTimerFd, 0, &never, nullptr);  // disarmed: the loop sees nothing more
    return true;
  }
  if (!hThread) return true;
  {
    std::lock_guard<std::mutex> lock(mtxWake);
    bRunning = false;
    uiGeneration++;
    if (iTimerFd >= 0) ArmAt(iTimerFd, std::chrono::steady_clock::now());  // the worker looks now
  }
  cvWake.notify_all();
  if (hThread->get_id() == std::this_thread::get_id()) {
    // Called from a tick: the worker leaves its loop when the tick returns.
    hThread->detach();
  } else {
    hThread->join();
  }
  delete hThread;
  hThread = nullptr;
  return true;
}

DWORD ctimer::TimerThreadAdapter(void* pThis) { return static_cast<ctimer*>(pThis)->TimerThreadW(); }

void ctimer::TimerAPCProcAdapter(void* pThis, unsigned long low, unsigned long high) {
  static_cast<ctimer*>(pThis)->TimerAPCProc(pThis, low, high);
}

DWORD ctimer::TimerThreadW() {
  using clock = std::chrono::steady_clock;
  dwThreadId = GetCurrentThreadId();
  const unsigned generation = uiGeneration;
  auto current = [this, generation] { return bRunning && uiGeneration == generation; };
  std::unique_lock<std::mutex> lock(mtxWake);
  while (current()) {
    long long k = std::max(kNext, kRestEnd);  // the next expiry with a tick
    bReplan = false;
    if (iTimerFd >= 0) {
      // Rest and Stop set the descriptor anew while the worker sleeps.
      ArmAt(iTimerFd, tpOrigin + k * dPeriod);
      lock.unlock();
      pollfd p{iTimerFd, POLLIN, 0};
      (void)poll(&p, 1, -1);
      uint64_t expiries;
      (void)!read(iTimerFd, &expiries, sizeof expiries);
      lock.lock();
      if (!current()) break;
      k = std::max(kNext, kRestEnd);
      if (clock::now() < tpOrigin + k * dPeriod) continue;  // not yet due: a rest moved it on
    } else {
      if (cvWake.wait_until(lock, tpOrigin + k * dPeriod, [&] { return !current() || bReplan; })) continue;
      if (std::max(kNext, kRestEnd) != k) continue;  // a rest moved it on meanwhile
    }
    GoBy(clock::now(), false);  // the rested ones slept through
    kNext = k + 1;
    lock.unlock();
    {
      std::lock_guard<std::mutex> tick(mtxTick);
      if (current()) TimerAPCProcAdapter(this, 0, 0);
    }
    lock.lock();
    if (!current()) break;
    GoBy(clock::now(), true);  // an overrun skips what it missed
  }
  // Told while the lock is held, so the object outlives the telling.
  iWorkers--;
  cvWake.notify_all();
  return 0;
}

void ctimer::GoBy(std::chrono::steady_clock::time_point now, bool bLate) {
  if (now < tpOrigin) return;
  const long long after = (now - tpOrigin) / dPeriod + 1;  // the first expiry after now
  const long long rested = std::min(after, kRestEnd);
  if (rested > kNext) {
    uiRestedGone += (unsigned int)(rested - kNext);
    kNext = rested;
  }
  if (bLate && after > kNext) kNext = after;
}

void ctimer::Rest(unsigned int n) {
  std::lock_guard<std::mutex> lock(mtxWake);
  GoBy(std::chrono::steady_clock::now(), false);
  const long long before = std::max(kNext, kRestEnd);
  // A rest "for good" is kept within a year, so that times stay in range.
  const long long most = std::max<long long>(1, 365LL * 24 * 3600 * 1000 / dPeriod.count());
  kRestEnd = kNext + std::min<long long>(n, most);
  const long long after = std::max(kNext, kRestEnd);
  if (iTimerFd >= 0) {
    // The sleeping worker wakes at the new expiry, sooner or later.
    if (after != before) {
      ArmAt(iTimerFd, tpOrigin + after * dPeriod);
      kArmedInTick = after;
    }
  } else if (after < before) {
    bReplan = true;  // the worker waits for a later expiry than the next one with a tick
    cvWake.notify_all();
  }
}

unsigned int ctimer::TakeRested() {
  std::lock_guard<std::mutex> lock(mtxWake);
  GoBy(std::chrono::steady_clock::now(), false);
  unsigned int n = uiRestedGone;
  uiRestedGone = 0;
  return n;
}

void ctimer::TimerAPCProc(void*, unsigned long, unsigned long) {
  // The flag is taken before the tick goes out: a Start made from inside the
  // tick sets it again, for its own worker's first expiry.
  if (bSkipTick) {
    bSkipTick = false;
    return;
  }
  if (pCallback && bRunning) pCallback->Callback(0, CTIMER_TICK, (int)uiId, (int)uiPeriod, 0, nullptr);
}
