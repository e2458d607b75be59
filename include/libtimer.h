/*
** ctimer: calls its owner back at a fixed period, in milliseconds, from a
** worker thread of its own. The first tick comes one period after Start;
** ticks of one timer never overlap, also when a tick restarts the timer;
** after Stop returns no tick comes. Start and Stop may be called from inside
** a tick; the destructor may not.
**
** An owner with nothing to do on the coming ticks can let them go by: Rest(n)
** lets the next n expiries pass without a tick (the worker sleeps through
** them, the schedule stays), and TakeRested tells how many went by so. Both
** may be called from any thread.
**
** An owner whose thread runs a loop that watches descriptors can serve the
** timer itself instead of giving it a worker: StartServed starts the same
** schedule with no thread, the loop watches Fd() (readable when an expiry
** is due) and calls Serve(), which delivers the tick on the loop's thread.
** Rest, TakeRested and Stop work as with a worker; Serve, StartServed and
** Stop are then called on that thread only.
*/
#ifndef TARVIK_LIBTIMER_H
#define TARVIK_LIBTIMER_H

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libcallback.h"

#define CTIMER_TICK 2561

class ctimer {
 public:
  explicit ctimer(ccallback* pCallback);
  virtual ~ctimer();

  // (Re)starts the timer with this id and period; true when the worker
  // thread was created.
  bool Start(unsigned int uiId, unsigned int uiPeriod);
  // (Re)starts the timer without a worker, served by the owner's loop; false
  // (and nothing started) when the timer has no descriptor to watch.
  bool StartServed(unsigned int uiId, unsigned int uiPeriod);
  // The descriptor a serving loop watches, and its work when it is readable:
  // the tick, if one is due (a rest may have moved it on).
  int Fd() const { return iTimerFd; }
  void Serve();
  // Stops the worker and waits for it; true. From inside a tick it only
  // asks the worker to end (a thread cannot wait for itself).
  bool Stop();
  // The next n expiries (from the first not yet gone by) go by without a
  // tick; Rest(0) ends a rest, so that ticks come again from the next one.
  // A new Rest replaces the last. Start ends any rest.
  void Rest(unsigned int n);
  // How many expiries went by in rests since the last call.
  unsigned int TakeRested();

  // The worker's body and the per-expiry routine.
  virtual DWORD TimerThreadW();
  virtual void TimerAPCProc(void* pArg, unsigned long dwTimerLow, unsigned long dwTimerHigh);
  static DWORD TimerThreadAdapter(void* pThis);
  static void TimerAPCProcAdapter(void* pThis, unsigned long dwTimerLow, unsigned long dwTimerHigh);

  ccallback* pCallback;
  std::atomic<bool> bRunning;
  bool bSkipTick;
  unsigned int uiId;
  DWORD dwThreadId;
  unsigned int uiPeriod;
  std::thread* hThread;  // the worker; null when none

 private:
  std::mutex mtxWake;
  std::condition_variable cvWake;
  // Held while a tick is delivered: a worker started from inside a tick
  // delivers nothing until that tick has returned.
  std::mutex mtxTick;
  // Each worker runs only while this still holds its own start's number, so
  // a worker left behind by a Stop or Start made from inside a tick ends.
  std::atomic<unsigned> uiGeneration{0};
  int iWorkers = 0;  // workers not yet ended, the one left behind included (under mtxWake)
  // The current worker's schedule (under mtxWake): expiry k falls at
  // tpOrigin + k periods; kNext is the first not yet gone by, and those
  // before kRestEnd go by without a tick. bReplan wakes the worker when a
  // rest ends sooner than the worker was told to wait.
  std::chrono::steady_clock::time_point tpOrigin;
  std::chrono::milliseconds dPeriod{1};
  long long kNext = 0, kRestEnd = 0;
  unsigned int uiRestedGone = 0;  // gone by in rests, not yet taken
  bool bReplan = false;
  // The expiry a rest set the descriptor to during the served tick now
  // running (-1: none), so the tick's end does not set it to the same again.
  long long kArmedInTick = -1;
  int iTimerFd = -1;  // the worker's timer descriptor (-1: it waits on cvWake)
  bool bServed = false;  // started by StartServed: the owner's loop serves it
  // A (re)start's id, period and schedule, with no worker or descriptor yet.
  void BeginSchedule(unsigned int uiId, unsigned int uiPeriod);
  // Moves kNext past the rested expiries at or before NOW, counting them;
  // with bLate also past the others (missed by an overrunning tick).
  void GoBy(std::chrono::steady_clock::time_point now, bool bLate);
};

#endif
