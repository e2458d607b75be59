/*
** TarvikDispatcher: the queue, the ticks and the rests (see the header).
*/
#include "TarvikDispatcher.h"

#include <utility>

#include "TarvikParts.h"
#include "libcopydata.h"
#include "libtimer.h"

namespace {

// The tick handed over from a timer thread: wParam is the timer id.
const UINT kTickMessage = WM_USER + 1;
// Posted by the layer on SIGTERM or SIGINT: the program closes as on Quit.
const UINT kStopMessage = WM_USER + 2;
// How long a stop signal's close may take (the companions are asked to end
// and waited for) before the layer ends the process itself.
const DWORD kStopGraceMs = 15000;
const char kTickClass[] = "TARVIKTICKS";

}  // namespace

TarvikDispatcher::TarvikDispatcher(Owner& owner) : owner_(owner) {}

TarvikDispatcher::~TarvikDispatcher() { Destroy(); }

void TarvikDispatcher::SetLoop(std::function<void(std::function<void()>)> fnRun,
                               std::function<bool(int fd, std::function<void()> fn)> fnWatch) {
  fnRunOnWindowThread = std::move(fnRun);
  fnWatchOnWindowThread = std::move(fnWatch);
}

void TarvikDispatcher::Destroy() {
  // Nothing reaches the handlers any more: components report while they go.
  bDestroying = true;
  queEvents.clear();
  if (pTimer) pTimer->Stop();
  if (pTimer2) pTimer2->Stop();
  // The loop stops watching a served timer before its descriptor closes.
  if (fnWatchOnWindowThread) {
    for (ctimer* t : {pTimer, pTimer2})
      if (t && t->pCallback == &oServedTicks) fnWatchOnWindowThread(t->Fd(), nullptr);
  }
  delete pTimer;
  delete pTimer2;
  pTimer = pTimer2 = nullptr;
  if (hWndTicks) {
    SetWindowLongPtrA(hWndTicks, 0, 0);
    DestroyWindow(hWndTicks);
    hWndTicks = nullptr;
  }
}

void TarvikDispatcher::CreateTicksWindow(const char* title) {
  hWndTicks = CDCreateHiddenWindow(kTickClass, title, TickWndProc, this);
  // Ticks and stops come from this process only.
  if (hWndTicks) PlatKeepMessagesLocal(hWndTicks, kTickMessage, kStopMessage);
}

void TarvikDispatcher::StartTimers(ccallback* poll, unsigned int salvoPeriod) {
  pTimer = new ctimer(poll);
  StartTimer(pTimer, TARVIK_TIMER_POLL, 50);
  pTimer2 = new ctimer(&oSalvoTicks);
  StartTimer(pTimer2, TARVIK_TIMER_SALVO, salvoPeriod);
}

void TarvikDispatcher::StartTimer(ctimer* t, unsigned int uiId, unsigned int uiPeriod) {
  if (fnWatchOnWindowThread && t->StartServed(uiId, uiPeriod)) {
    if (fnWatchOnWindowThread(t->Fd(), [t] { t->Serve(); })) {
      t->pCallback = &oServedTicks;
      return;
    }
    t->Stop();
  }
  t->Start(uiId, uiPeriod);
}

void TarvikDispatcher::StopTimers() {
  if (pTimer) pTimer->Stop();
  if (pTimer2) pTimer2->Stop();
}

bool TarvikDispatcher::TimersServed() const {
  return pTimer && pTimer2 && pTimer->pCallback == &oServedTicks && pTimer2->pCallback == &oServedTicks;
}

bool TarvikDispatcher::CloseOnStopSignals() {
  return hWndTicks && PlatPostOnStopSignal(hWndTicks, kStopMessage, kStopGraceMs);
}

void TarvikDispatcher::EndStartUp(bool started) {
  iHandlerDepth--;
  if (!started) {
    queEvents.clear();  // events for a driver that did not start
    return;
  }
  RunQueued();
}

// ---- the queue ----

int TarvikDispatcher::Arrive(Event ev) {
  if (bDestroying) return 0;
  if (iHandlerDepth == 0) {
    int r = Dispatch(ev);
    RunQueued();
    return r;
  }
  // Another handler is running (we are inside one of its sends). What the
  // sender needs back is settled now; the rest waits.
  int r = owner_.Settle(ev);
  if (!ev.data.empty()) ev.lParam = nullptr;
  Enqueue(std::move(ev));
  return r;
}

void TarvikDispatcher::Enqueue(Event ev) {
  if (ev.iMsg == CTIMER_TICK) {
    for (const Event& e : queEvents)
      if (e.iMsg == CTIMER_TICK && e.wParam == ev.wParam) return;  // ticks coalesce
  }
  uiQueuedEvents++;
  queEvents.push_back(std::move(ev));
}

int TarvikDispatcher::Dispatch(Event& ev) {
  if (iHandlerDepth > 0) uiReentries++;
  bool outermost = iHandlerDepth == 0 && fnRunOnWindowThread;
  if (outermost) BeginHandling();
  iHandlerDepth++;
  int r = owner_.Handle(ev);
  iHandlerDepth--;
  bSalvoDue.store(owner_.SalvoMayStep(), std::memory_order_relaxed);
  if (outermost) EndHandling();
  return r;
}

void TarvikDispatcher::RunQueued() {
  while (iHandlerDepth == 0 && !queEvents.empty() && !bDestroying) {
    Event ev = std::move(queEvents.front());
    queEvents.pop_front();
    Dispatch(ev);
  }
}

bool TarvikDispatcher::AnyQueued(const std::function<bool(const Event&)>& match) const {
  for (const Event& ev : queEvents)
    if (match(ev)) return true;
  return false;
}

// ---- the rests ----
//
// In the program each tick costs a wake-up and a turn of the loop (two,
// where a timer thread hands it over). So after every handled event timer 1
// rests through the ticks that have nothing to do, and timer 2 while no
// salvo runs. Before the next event the ticks timer 1 slept through are
// passed to the parts (counters on, hold-offs down). A tick that goes by
// while an event is handled runs after it, as one that came would have.

void TarvikDispatcher::BeginHandling() { owner_.PassTicks((int)owner_.TakeRestedPollTicks()); }

void TarvikDispatcher::EndHandling() {
  int during = (int)owner_.TakeRestedPollTicks();
  if (during > 0) {
    // Ticks went by while the event was handled, planned as idle before it:
    // they would have waited for it, so one runs now.
    owner_.PassTicks(during - 1);
    Event tick;
    tick.iMsg = CTIMER_TICK;
    tick.wParam = TARVIK_TIMER_POLL;
    Enqueue(std::move(tick));
    owner_.RestPollTimer(0);
  } else {
    owner_.RestPollTimer((unsigned int)owner_.TicksUntilDue());
  }
  bool salvo = bSalvoDue.load(std::memory_order_relaxed);
  if (pTimer2 && salvo == bSalvoResting) {
    bSalvoResting = !salvo;
    pTimer2->Rest(salvo ? 0 : ~0u);
  }
}

void TarvikDispatcher::RestPollTimer(unsigned int n) {
  if (pTimer) pTimer->Rest(n);
}

unsigned int TarvikDispatcher::TakeRestedPollTicks() { return pTimer ? pTimer->TakeRested() : 0; }

// ---- ticks ----

int TarvikDispatcher::SalvoTicks::Callback(int, int iMsg, int wParam, int, int, unsigned char*) {
  if (iMsg != CTIMER_TICK || !d_.SalvoTickCounts()) return 0;
  d_.HandOverTick(wParam);
  return 0;
}

int TarvikDispatcher::ServedTicks::Callback(int, int iMsg, int wParam, int, int, unsigned char*) {
  if (iMsg != CTIMER_TICK || (wParam == TARVIK_TIMER_SALVO && !d_.SalvoTickCounts())) return 0;
  if (d_.hWndTicks) d_.TickArrived(wParam);  // it takes only the driver's timer ids
  return 0;
}

void TarvikDispatcher::HandOverTick(int iTimerId) {
  if (iTimerId < 0 || iTimerId > 2) iTimerId = 0;  // other ids share one place; they do nothing
  if (!hWndTicks) return;
  if (bTickPending[iTimerId].exchange(true)) return;  // one waits already
  if (fnRunOnWindowThread) {
    fnRunOnWindowThread([this, iTimerId] { TickArrived(iTimerId); });
    return;
  }
  if (!PostMessageA(hWndTicks, kTickMessage, (WPARAM)iTimerId, 0)) bTickPending[iTimerId] = false;
}

LRESULT CALLBACK TarvikDispatcher::TickWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_CREATE) {
    CREATESTRUCTA* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(hWnd, 0, (LONG_PTR)cs->lpCreateParams);
    return 0;
  }
  TarvikDispatcher* self = reinterpret_cast<TarvikDispatcher*>(GetWindowLongPtrA(hWnd, 0));
  if (self && uMsg == kStopMessage) {
    self->owner_.StopSignal((int)wParam);
    return 0;
  }
  if (!self || uMsg != kTickMessage) return DefWindowProcA(hWnd, uMsg, wParam, lParam);
  if (wParam <= 2) self->TickArrived((int)wParam);
  return 0;
}

void TarvikDispatcher::TickArrived(int iTimerId) {
  if (bDestroying || iTimerId < 0 || iTimerId > 2) return;
  bTickPending[iTimerId] = false;
  Event ev;
  ev.iMsg = CTIMER_TICK;
  ev.wParam = iTimerId;
  if (iHandlerDepth > 0) {
    Enqueue(std::move(ev));
    return;
  }
  Dispatch(ev);
  RunQueued();
}
