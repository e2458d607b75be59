/*
** ctimer: a periodic tick on a worker thread of its own.
**
** The worker sleeps until the next expiry on a condition variable (no
** processor time between ticks) and runs the expiry routine there. The first
** expiry is immediate and swallowed, so the first tick arrives one period
** after Start. Expiries follow a fixed schedule (start + n * period), so
** ticks do not drift; if a tick handler overruns, the missed expiries are
** skipped rather than delivered in a burst.
*/
#include "libtimer.h"

#include <chrono>

ctimer::ctimer(ccallback* pCallback_)
    : pCallback(pCallback_),
      bRunning(false),
      bSkipTick(false),
      uiId(0),
      dwThreadId(0),
      uiPeriod(1000),
      hThread(nullptr) {}

ctimer::~ctimer() { Stop(); }

bool ctimer::Start(unsigned int id, unsigned int period) {
  if (hThread) Stop();
  uiId = id;
  uiPeriod = period;
  bSkipTick = true;
  bRunning = true;
  uiGeneration++;
  hThread = new (std::nothrow) std::thread(TimerThreadAdapter, this);
  if (!hThread) {
    bRunning = false;
    return false;
  }
  return true;
}

bool ctimer::Stop() {
  if (!hThread) return true;
  {
    std::lock_guard<std::mutex> lock(mtxWake);
    bRunning = false;
    uiGeneration++;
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
  const auto period = std::chrono::milliseconds(uiPeriod ? uiPeriod : 1);
  const unsigned generation = uiGeneration;
  auto current = [this, generation] { return bRunning && uiGeneration == generation; };
  auto due = clock::now();  // the first expiry is immediate
  std::unique_lock<std::mutex> lock(mtxWake);
  while (current()) {
    if (cvWake.wait_until(lock, due, [&] { return !current(); })) break;
    lock.unlock();
    TimerAPCProcAdapter(this, 0, 0);
    lock.lock();
    due += period;
    auto now = clock::now();
    if (due <= now) due = now + period - (now - due) % period;
  }
  return 0;
}

void ctimer::TimerAPCProc(void*, unsigned long, unsigned long) {
  if (pCallback && bRunning && !bSkipTick) pCallback->Callback(0, CTIMER_TICK, (int)uiId, (int)uiPeriod, 0, nullptr);
  bSkipTick = false;
}
