/*
** TarvikDispatcher: the driver's one-at-a-time rule and its clock. It owns
** the queue of events that arrive while a handler runs, the driver's two
** timers (timer 1, 50 ms: polls and hold-offs; timer 2: the cue salvo's
** steps), the hidden ticks window that takes ticks and stop signals over to
** the window thread, and the rests: after every handled event timer 1
** sleeps through the ticks on which no part has anything due (the minimum
** of what the parts say), and timer 2 sleeps while no salvo may step.
**
** Every handler runs on the window thread, one at a time. Socket,
** infodriver and companion events arrive there through the components'
** hidden windows. In the program the window thread's loop serves the two
** timers itself and they tick there; otherwise (the tests of the logic)
** they tick on threads of their own, and their callback only hands the tick
** to the window thread (a message posted to the ticks window; a tick still
** waiting is not posted twice, so a busy window thread never builds a
** backlog). An event that arrives while a handler waits inside a
** cross-process send (the platform layer answers sent messages during the
** wait) is queued, its data copied, and handled as soon as the running
** handler has finished; what the sender needs back at once is worked out by
** the owner before it is queued (Owner::Settle). So no handler ever
** interleaves with another, and nothing waits for another of our threads.
*/
#ifndef TARVIK_TARVIKDISPATCHER_H
#define TARVIK_TARVIKDISPATCHER_H

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <vector>

#include "libcallback.h"

class ctimer;

class TarvikDispatcher {
 public:
  // One event as a component reported it. Data of a channel or socket
  // message that had to wait is copied into data (lParam is then null).
  struct Event {
    int iId = 0, iMsg = 0, wParam = 0, wParam2 = 0, wParam3 = 0;
    unsigned char* lParam = nullptr;  // as given, when it is no data to copy
    std::vector<unsigned char> data;  // the copy, when there is data
    // Active/standby questions queued: what was decided and answered on
    // arrival.
    bool bDecided = false;
    int iAnswer = 0, iAnswerMode = 0, iAnswerLine = 0;
    // The bytes the handlers see.
    unsigned char* Bytes() { return data.empty() ? lParam : data.data(); }
  };

  // What the dispatcher needs from the driver.
  class Owner {
   public:
    virtual ~Owner() {}
    // Handles one event (on the window thread, the only handler running).
    virtual int Handle(Event& ev) = 0;
    // An event that must wait: copy what it points to into ev.data and
    // settle what its sender needs back now; the result goes to the sender.
    virtual int Settle(Event& ev) = 0;
    // How many coming ticks of timer 1 have nothing due (0: the next tick),
    // and N such ticks went by.
    virtual int TicksUntilDue() const = 0;
    virtual void PassTicks(int n) = 0;
    // A cue salvo has a step to make.
    virtual bool SalvoMayStep() const = 0;
    // Timer 1's rest (the driver's, so that a test can stand in for it).
    virtual void RestPollTimer(unsigned int n) = 0;
    virtual unsigned int TakeRestedPollTicks() = 0;
    // A stop signal came (SIGTERM, SIGINT): close as the window would.
    virtual void StopSignal(int signal) = 0;
  };

  explicit TarvikDispatcher(Owner& owner);
  ~TarvikDispatcher();
  TarvikDispatcher(const TarvikDispatcher&) = delete;
  TarvikDispatcher& operator=(const TarvikDispatcher&) = delete;

  // The program's loop, set before start-up. fnRun queues fn to run on the
  // window thread from any thread: ticks then reach the window thread
  // directly instead of through the ticks window. fnWatch has the loop call
  // fn whenever fd is readable (null fn: the watch ends; false: it could
  // not): the timers are then served by that loop, with no timer threads.
  // Unset (the tests of the logic), the timers tick on threads of their own
  // and hand their ticks over through the ticks window.
  void SetLoop(std::function<void(std::function<void()>)> fnRun,
               std::function<bool(int fd, std::function<void()> fn)> fnWatch);

  // The hidden window the ticks and stop signals come to, titled so that
  // it names the device (see the driver's start-up).
  void CreateTicksWindow(const char* title);
  // Both timers: timer 1 reports to poll (the driver hands its ticks back
  // here), timer 2 every salvoPeriod ms, taken only while a salvo may step.
  void StartTimers(ccallback* poll, unsigned int salvoPeriod);
  // Stops both timers and waits for their threads (before the process
  // ends: nothing may reach the toolkit from them after).
  void StopTimers();
  // From now on SIGTERM and SIGINT reach Owner::StopSignal.
  bool CloseOnStopSignals();
  // Stops everything; after it no event is handled.
  void Destroy();
  bool Destroying() const { return bDestroying; }

  // Start-up counts as a running handler: what other processes send
  // meanwhile waits. EndStartUp(false) drops what waited (the driver did
  // not start); EndStartUp(true) runs it.
  void BeginStartUp() { iHandlerDepth++; }
  void EndStartUp(bool started);

  // An event from a component, on the window thread: handled now, or
  // settled and queued when another handler runs.
  int Arrive(Event ev);
  // A timer's tick, from any thread: handed to the window thread.
  void HandOverTick(int iTimerId);
  // The tick's arrival on the window thread.
  void TickArrived(int iTimerId);
  // Whether a tick of timer 2 is taken over (any thread).
  bool SalvoTickCounts() const { return bSalvoDue.load(std::memory_order_relaxed); }

  // Timer 1's own rest (what Owner::RestPollTimer does by default).
  void RestPollTimer(unsigned int n);
  unsigned int TakeRestedPollTicks();

  // A waiting event that matches.
  bool AnyQueued(const std::function<bool(const Event&)>& match) const;
  // A handler (or start-up) is running.
  bool Busy() const { return iHandlerDepth > 0; }
  // Handlers that started while another ran (stays 0), and events that had
  // to wait for a handler.
  unsigned int Reentries() const { return uiReentries; }
  unsigned int QueuedEvents() const { return uiQueuedEvents; }
  bool QueueEmpty() const { return queEvents.empty(); }
  // The timers (null before start-up), and whether the loop serves them.
  ctimer* PollTimer() const { return pTimer; }
  ctimer* SalvoTimer() const { return pTimer2; }
  bool TimersServed() const;

 private:
  int Dispatch(Event& ev);
  void Enqueue(Event ev);
  void RunQueued();
  void BeginHandling();
  void EndHandling();
  void StartTimer(ctimer* t, unsigned int uiId, unsigned int uiPeriod);
  static LRESULT CALLBACK TickWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

  // Ticks of a timer the loop serves: already on the window thread.
  class ServedTicks : public ccallback {
   public:
    explicit ServedTicks(TarvikDispatcher& d) : d_(d) {}
    int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

   private:
    TarvikDispatcher& d_;
  };
  // Timer 2's ticks on its own thread: handed over only while a salvo may step.
  class SalvoTicks : public ccallback {
   public:
    explicit SalvoTicks(TarvikDispatcher& d) : d_(d) {}
    int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

   private:
    TarvikDispatcher& d_;
  };

  Owner& owner_;
  std::function<void(std::function<void()>)> fnRunOnWindowThread;
  std::function<bool(int fd, std::function<void()> fn)> fnWatchOnWindowThread;
  HWND hWndTicks = nullptr;
  ctimer* pTimer = nullptr;   // timer 1
  ctimer* pTimer2 = nullptr;  // timer 2
  ServedTicks oServedTicks{*this};
  SalvoTicks oSalvoTicks{*this};
  std::atomic<bool> bTickPending[3] = {};
  // Set after every handled event from the salvo's state: timer 2's ticks
  // would otherwise wake the window thread ten times a second for nothing.
  std::atomic<bool> bSalvoDue{false};
  bool bSalvoResting = false;  // timer 2 rests (no salvo runs)
  int iHandlerDepth = 0;
  unsigned int uiReentries = 0;
  unsigned int uiQueuedEvents = 0;
  bool bDestroying = false;
  std::deque<Event> queEvents;
};

#endif
