/*
** TarvikDriver: the driver's logic and state, apart from its window. It
** makes one console appear to the control system as 4096 text slots: router
** crosspoints over SW-P-08 on TCP link 1, console parameters as Ember on TCP
** link 2 through two codec companion processes, and answers the
** infodriver's active/standby questions. It talks to its window only
** through TarvikView, so it builds and is tested without the GUI toolkit.
**
** Threads. Every handler runs on the window thread, one at a time. Socket,
** infodriver and companion events arrive there through the components'
** hidden windows. In the program the window thread's loop serves the two
** ctimers itself and they tick there; otherwise (the tests of the logic)
** they tick on threads of their own, and their callback only hands the tick
** to the window thread (a message posted to the driver's own hidden window;
** a tick still waiting is not posted twice, so a busy window thread never
** builds a backlog). An event that arrives while a handler waits inside a
** cross-process send (the platform layer answers sent messages during the
** wait) is queued, its data copied, and handled as soon as the running
** handler has finished; what the sender needs back at once (a slot
** request's rewritten text, an active/standby answer) is worked out before
** it is queued. So no handler ever interleaves with another, and nothing
** waits for another of our threads.
**
** The methods are grouped by concern, one source file each:
**   TarvikDriver.cpp    start-up, shutdown, dispatch, slot table, scheduling,
**                       diagnostics list, counters, modes and logging
**   TarvikModes.cpp     active/standby answers and the title
**   TarvikRouting.cpp   the router crosspoint bridge (link 1)
**   TarvikParams.cpp    console parameter requests (command slots)
**   TarvikIngest.cpp    console state ingestion (reports from the decoder)
**   TarvikEmberPoll.cpp the Ember start-up poll, keep-alive and cue salvo
**   TarvikEmberLink.cpp link 2, the companions and the link check
*/
#ifndef TARVIK_TARVIKDRIVER_H
#define TARVIK_TARVIKDRIVER_H

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <vector>

#include "libcallback.h"
#include "libdebug.h"
#include "TarvikParts.h"
#include "TarvikPolicy.h"
#include "TarvikCompanions.h"
#include "TarvikConsoleLink.h"
#include "TarvikConsoleState.h"
#include "TarvikRequests.h"
#include "TarvikRouter.h"
#include "TarvikSalvo.h"
#include "TarvikSettings.h"
#include "TarvikSlotTable.h"
#include "TarvikTap.h"
#include "TarvikView.h"

class cprofile;
class cinfolink;
class crtrprotocolswp08;
class ctcp;
class ccopydata;
class ctimer;
class clog;

// The slot table's size for slot-indexed arrays (entry 0 unused).
#define TARVIK_SLOT_TABLE (TARVIK_SLOTS + 1)

class TarvikDriver : public ccallback, public TarvikOut, public TarvikLinkCheck {
 public:
  explicit TarvikDriver(TarvikView* pView);
  ~TarvikDriver() override;
  TarvikDriver(const TarvikDriver&) = delete;
  TarvikDriver& operator=(const TarvikDriver&) = delete;

  // ---- start-up and shutdown (TarvikDriver.cpp) ----
  // The whole start-up sequence. Returns true when everything was created;
  // false when start-up ended (the view was told to Exit, or to close).
  bool Initialise(int argc, char** argv);
  // Closes the log, asks both companions to close, and ends the process
  // through the view's Exit(0).
  void Closedown();
  // From now on SIGTERM and SIGINT close the program as Quit does (the
  // companions are asked to end, exit code 0). False when they cannot be taken.
  bool CloseOnStopSignals();

  // ---- dispatch, slot table and scheduling (TarvikDriver.cpp) ----
  // Every component reports here. Timer ticks (any thread) are handed to
  // the window thread; everything else is handled at once, or queued when
  // another handler is running (see above). The codec's events (5377 to
  // 5382) are part of the call into the codec that made them and are
  // handled at once. The handlers it calls below are virtual, so that a
  // test can watch what the dispatch chose.
  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;
  // One tick of a timer, on the window thread: timer 1 runs TimerCall and
  // both flushes, timer 2 the salvo step; other ids do nothing.
  void Tick(int iTimerId);
  // The poll scheduler, once per tick of timer 1.
  void TimerCall();
  // The two flushes of deferred slot publications (one tick's worth).
  void FlushSlots();
  // Slot request routing (code 3841): text is rewritten in place (spaces
  // become "~"), as the infodriver receives it back. Returns the request's
  // answer: CINFOLINK_SLOTREQUEST_REFUSED for a routing slot's text that is
  // not a whole number, else 0.
  int SlotRequest(int slot, char* text);
  // Rate-limited writes: value slots 2300 to 2899 and text slots 3001 to
  // 3255. bDefer asks for the flag only (no publication now).
  void RateLimitedWrite(int slot, int value);
  void RateLimitedWrite(int slot, const char* text, bool bDefer);
  // The value slots' text: "%d,%.1f" of value and value / 10 - 90.
  static void FormatGain(int value, char* text, int size) { TarvikSlotTable::FormatGain(value, text, size); }

  // Serialisation. iHandlerDepth is 1 while a handler runs; a handler that
  // starts while another runs counts in uiReentries (the threading tests
  // read both; it stays 0). Events that arrive meanwhile wait in
  // queEvents, their data copied, and run as soon as the handler ends.
  // Data of a channel message (6145) is taken only when it is the block
  // one of our channels is handling: a numeric channel message carries a
  // number there, and reaches the handlers as null data.
  struct Event {
    int iId, iMsg, wParam, wParam2, wParam3;
    unsigned char* lParam;             // as given, when it is no data to copy
    std::vector<unsigned char> data;   // the copy, when there is data
    // 3843 to 3845 queued: what was decided and answered on arrival.
    bool bDecided;
    int iAnswer, iAnswerMode, iAnswerLine;
  };
  int Dispatch(Event& ev);
  int Handle(Event& ev);
  void Enqueue(Event ev);
  void RunQueued();
  // The driver's own hidden window, which takes the timers' ticks over to
  // the window thread; one tick per timer waits at most.
  static LRESULT CALLBACK TickWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  void HandOverTick(int iTimerId);
  HWND hWndTicks = nullptr;
  std::atomic<bool> bTickPending[3] = {};
  // Timer 2's ticks reach the window thread only while a salvo may step:
  // otherwise they would wake it ten times a second for nothing. The flag
  // is set after every handled event from the salvo's state.
  std::atomic<bool> bSalvoDue{false};
  // Whether a tick of timer 2 is taken over (any thread).
  bool SalvoTickCounts() const { return bSalvoDue.load(std::memory_order_relaxed); }
  // A cue salvo is set and has a step to make.
  bool SalvoMayStep() const { return salvo_.MayStep(); }
  // The tick's arrival on the window thread (from the ticks window, or from
  // fnRunOnWindowThread).
  void TickArrived(int iTimerId);
  // Set by the program before start-up: queues fn to run on the window
  // thread, from any thread (the toolkit's own queue). Timer ticks then
  // reach the window thread directly instead of through the ticks window
  // and the layer's watcher thread (two wake-ups fewer per tick). Unset, as
  // in the tests of the logic, ticks go through the ticks window.
  std::function<void(std::function<void()>)> fnRunOnWindowThread;
  // Set by the program before start-up: has the window thread's loop call
  // fn whenever fd is readable (a null fn ends the watch; false: the loop
  // could not take it). The timers are then served by that loop and tick on
  // the window thread itself, with no timer threads and no hand-over (one
  // wake-up a tick instead of two). Unset, or where a timer cannot be served
  // so, the timers tick on threads of their own and hand their ticks over as
  // above.
  std::function<bool(int fd, std::function<void()> fn)> fnWatchOnWindowThread;
  void StartTimer(ctimer* pTimer, unsigned int uiId, unsigned int uiPeriod);
  // Ticks of a served timer: already on the window thread.
  class ServedTicks : public ccallback {
   public:
    explicit ServedTicks(TarvikDriver* pOwner) : pOwner(pOwner) {}
    int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

   private:
    TarvikDriver* pOwner;
  };
  ServedTicks oServedTicks{this};
  // Stops both timers and waits for their threads (before the process
  // ends: nothing may reach the toolkit from them after).
  void StopTimers();
  // In the program each tick costs a wake-up and a turn of the toolkit's
  // loop (two, where a timer thread hands it over). So after every
  // handled event the driver lets the timers rest through the ticks that
  // have nothing to do: timer 1 through those before the next poll or
  // held-off slot is due, timer 2 while no salvo runs. Before the next
  // event the ticks timer 1 slept through are added up (counters on,
  // hold-offs down). A tick that goes by while an event is handled runs
  // after it, as one that came would have.
  void BeginHandling();
  void EndHandling();
  // How many coming ticks of timer 1 have nothing to do, and how many
  // until each poll is due (0: the next tick).
  int QuietTicks() const;
  // Counts N ticks that went by with nothing to do.
  void AddUpPassedTicks(int n);
  // Timer 1's rest (virtual: a test stands in for the timer).
  virtual void RestPollTimer(unsigned int n);
  virtual unsigned int TakeRestedPollTicks();
  bool bSalvoResting = false;  // timer 2 rests (no salvo runs)
  class SalvoTicks : public ccallback {
   public:
    explicit SalvoTicks(TarvikDriver* pOwner) : pOwner(pOwner) {}
    int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

   private:
    TarvikDriver* pOwner;
  };
  SalvoTicks oSalvoTicks{this};
  int iHandlerDepth = 0;
  unsigned int uiReentries = 0;
  unsigned int uiQueuedEvents = 0;  // events that had to wait for a handler
  bool bDestroying = false;
  std::deque<Event> queEvents;

  // ---- diagnostics list, counters, modes, logging (TarvikDriver.cpp) ----
  // A list line (always), and while logging, the same line in the log.
  void AddListBoxString(const char* format, ...) TARVIK_PRINTF(2, 3);
  // A list line made only while diagnostics mode is on.
  void DebugLine(const char* format, ...) TARVIK_PRINTF(2, 3);
  // Outside text as a list line, never used as a format.
  void AddListBoxText(const char* text);
  void UpdateDialogCounters();
  void ClearCounts();
  void SetDebugMode(int mode);
  void SetLoggingMode(int mode);
  // The Logging menu item's enabled state (ShowModes needs all three).
  bool bLoggingMenuEnabled = false;

  // ---- active/standby and title (TarvikModes.cpp) ----
  // 1 RxOnly, 2 TxRx, 9 keep the mode; always rebuilds the title.
  void SetTxRxMode(int _iTxRxMode);
  // Answers to the infodriver (codes 3843 to 3846): 1 yes, 0 no.
  int RequestGoRxOnly();
  int RequestGoTxRx();
  int InquireGoTxRx();
  int DeviceIdInUse();
  // An answer to 3843 to 3845 worked out without acting on it, so that it
  // can be given at once and acted on later (TarvikPolicy).
  using ModeAnswer = tarvik::ModeAnswer;
  ModeAnswer DecideAnswer(int code) const;
  int ApplyAnswer(const ModeAnswer& a);

  // ---- router crosspoint bridge (TarvikRouter) ----
  // Creates the SW-P-08 codec and TCP link 1, and opens the link.
  virtual void CreateRouterLink() { router_.Create(this, this); }
  // Events of link 1 (iId 1) and of the codec (5377 to 5382).
  virtual int RouterLinkEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) {
    return router_.LinkEvent(iMsg, wParam, wParam2, lParam);
  }
  virtual int RouterCodecEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) {
    return router_.CodecEvent(iMsg, wParam, wParam2, lParam);
  }
  // A slot request on 2001 to 2000 + iMaxDest, for destination d.
  virtual void RoutingRequest(int d, const char* text) { router_.Request(d, text); }
  // The poll and supervision cycle (every iProbelPollDelay ticks).
  virtual void TimerPollProbel() { router_.Poll(); }
  // Link 1 is connected.
  bool RouterUp() const { return router_.Up(); }
  const TarvikRouter& Router() const { return router_; }

  // ---- console parameter requests (TarvikRequests) ----
  // A slot request on one of the command slots 300, 600, 900, 999, 1000,
  // 1261, 1262, 1300, 2300, 2600, 3000, 3300, 3600, 4001.
  virtual void ParamRequest(int slot, const char* text) { requests_.Request(slot, text); }
  static bool IsCommandSlot(int slot) { return TarvikRequests::IsCommandSlot(slot); }
  // One request text to the encoder (message 3175, block form).
  void SendEncoderRequest(const char* text) { companions_.SendRequest(text); }

  // ---- console state ingestion (TarvikConsoleState) ----
  // One report text from the decoder (message 3178): wParam2 of the
  // channel message is its length.
  virtual void IngestReport(int length, const unsigned char* text) { state_.Report(length, text, console_.Polled()); }

  // ---- Ember poll, keep-alive, salvo ----
  // One poll step (start-up poll item, then the keep-alive once complete).
  virtual void TimerPollEmber() { console_.Poll(); }
  // One salvo step: the cue of bus iCueCounter, then the next bus.
  virtual void TimerSetCueAll() { salvo_.TimerSetCueAll(); }
  // True while frames the encoder sent back are waiting in the queue (they
  // came in during this handler's sends and are written when it ends).
  bool EncodedFramesWaiting() const;

  // ---- Ember link and companions (TarvikConsoleLink, TarvikCompanions) ----
  // Link 2, the two channels and the two companion instances. False when a
  // companion could not be found (the view was told to Exit).
  virtual bool CreateEmberLink();
  // Events of link 2 (iId 2).
  virtual int EmberLinkEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) {
    return console_.LinkEvent(iMsg, wParam, wParam2, lParam);
  }
  // Channel messages 3176 and 3177 (3178 also sets the credit, then goes to
  // IngestReport).
  virtual int EmberChannelMessage(int msg, int wParam2, unsigned char* lParam) {
    return console_.ChannelMessage(msg, wParam2, lParam);
  }
  // WM_CLOSE to both companions (shutdown).
  virtual void CloseCompanions() { companions_.Close(); }
  // Only the companions' two channels, without looking for the companions.
  void CreateCompanionChannels() { companions_.CreateChannels(this); }
  // Link 2 is connected, and alive (the companions show life).
  bool ConsoleConnected() const { return console_.Connected(); }
  const TarvikConsoleLink& ConsoleLink() const { return console_; }
  const TarvikCompanions& Companions() const { return companions_; }

  // ---- TarvikOut: what the parts may do outside themselves ----
  void CountersChanged() override { UpdateDialogCounters(); }
  // TarvikLinkCheck: the router's cycle runs the console link's check.
  void LinkCheck(int cycle) override { console_.LinkCheck(cycle); }
  int Publish(int slot, const char* text) override { return PublishSlot(slot, text); }
  void List(const char* text) override { AddListBoxText(text); }
  bool Diagnostics() const override { return iDebugMode != 0; }
  void LinksChanged() override { SetTxRxMode(9); }
  TarvikView& View() override { return *pView; }
  TarvikTap* Tap() override { return pTap; }

  // ---- the view, and a tap that watches (null: none) ----
  TarvikView* pView;
  TarvikTap* pTap = nullptr;
  // Publishes a slot's text when the infodriver holds another one (the only
  // way the driver publishes); 1 when it was published.
  int PublishSlot(int slot, const char* text);
  int PublishSlot(int slot, int value);

  // ---- components (never deleted; the process ends with exit) ----
  cprofile* pProfile = nullptr;
  cinfolink* pID = nullptr;
  ctimer* pTimer = nullptr;
  ctimer* pTimer2 = nullptr;
  clog* pLog = nullptr;

  // ---- settings (read once at start-up) and the modes ----
  TarvikSettings settings;
  int iDebugMode = 0;
  int iLoggingMode = 0;
  int iTxRxMode = 0;  // 0 not set, 1 RxOnly, 2 TxRx

  // ---- the busy slots and their hold-off ----
  TarvikSlotTable slots_{*this};
  TarvikSlotTable& Slots() { return slots_; }

  // ---- traffic counters ----
  TarvikCounters counters_;
  unsigned int& uiNetRx = counters_.uiNetRx;
  unsigned int& uiNetTx = counters_.uiNetTx;
  unsigned int& uiNetRx2 = counters_.uiNetRx2;
  unsigned int& uiNetTx2 = counters_.uiNetTx2;
  unsigned int& uiComTx = counters_.uiComTx;
  unsigned int& uiComRx = counters_.uiComRx;

  // ---- the router crosspoint bridge ----
  TarvikRouter router_{settings, *this, counters_, *this};

  // ---- the companions, link 2, the console's state, the command slots and
  // the cue salvo ----
  TarvikCompanions companions_{settings, *this};
  TarvikConsoleLink console_{settings, *this, counters_, companions_, [this] { return EncodedFramesWaiting(); },
                             [this] { return router_.CycleCount(); }};
  TarvikConsoleState state_{settings, *this, slots_};
  TarvikSalvo salvo_{settings, companions_};
  TarvikRequests requests_{settings, *this, companions_, salvo_};
  TarvikSalvo& Salvo() { return salvo_; }
  const TarvikConsoleState& ConsoleState() const { return state_; }
};

#endif
