/*
** TarvikDriver: the driver's logic apart from its window, as a thin facade
** over its parts. It makes one console appear to the control system as 4096
** text slots: router crosspoints over SW-P-08 on TCP link 1, console
** parameters as Ember on TCP link 2 through two codec companion processes,
** and it answers the infodriver's active/standby questions. It talks to its
** window only through TarvikView, so it builds and is tested without the GUI
** toolkit.
**
** The facade keeps every name, message number and text that the control
** system, the window and stored files rely on, and forwards each to the part
** that owns it. It does start-up and shutdown, the routing of slot requests
** and events to the parts, the list, counters and the diagnostics and
** logging modes (TarvikDriver.cpp), and the active/standby answers and the
** title (TarvikModes.cpp).
**
** The parts, each with its own private state:
**   TarvikDispatcher  one handler at a time: the queue, the two timers, the
**                     ticks window, stop signals, the timers' rests
**   TarvikSettings    the profile's settings, read and clamped once
**   TarvikSlotTable   slots waiting to be published, their hold-off
**   TarvikRouter      link 1: socket, SW-P-08 codec, maps, poll, watchdog,
**                     tallies, slot 4093
**   TarvikCompanions  the two codec companions and their channels
**   TarvikConsoleLink link 2: start-up poll, keep-alive, credit, link check,
**                     slot 4094
**   TarvikConsoleState what the console reports, into slots and grids
**   TarvikRequests    the command slots, into Ember requests
**   TarvikSalvo       the cue salvo
**   TarvikParamTable  the console's parameters (paths, slots, grids, poll)
**   TarvikPolicy      the active/standby answers and titles (pure)
**
** Where the names the system fixes now live:
**   iDevice, iWorkstation, acSystemName, iMaxSce, iMaxDest, szProbelIP,
**   szEmber_IP, iProbelPollDelay, iRevertiveDelay, iEmberRegDelay,
**   iCueCF_Timer, iGoRxOnlyOnCommsFail, iArr_Sce_Map, iArr_Dest_Map,
**   iCF_BusMapping and the other profile keys
**                         TarvikSettings (fields of the same names)
**   iProbelMode           TarvikRouter::State() (Down, Connecting, Up)
**   iPollProbelCounter    TarvikRouter's tick clock (TicksUntilDue)
**   iEmberMode, iEmber_Start, iPass, iUpdateCount2, iEmberMsgRxd
**                         TarvikConsoleLink (LinkState Down, Polling, Up;
**                         Pass(), Item(), Credit())
**   iPollEmberCounter     TarvikConsoleLink's tick clock
**   iCountDown            TarvikSlotTable's hold-off (each slot's end tick)
**   szSlotContent, iSlotContent, iSlotUpdateFlag
**                         TarvikSlotTable
**   iCueSet, iCueCounter  TarvikSalvo (Mode(), NextBus())
**   FillLabelTables       TarvikConsoleState's constructor
**   hWndLocal, hWndEmberEncode, hWndEmberDecode
**                         TarvikCompanions
**   uiNetTx .. uiComRx    TarvikCounters (Counters())
**   iDebugMode, iLoggingMode, iTxRxMode
**                         here (DebugMode(), LoggingMode(), TxRxMode())
**   pID, pLog, pProfile   here (the infodriver link, the log, the profile)
*/
#ifndef TARVIK_TARVIKDRIVER_H
#define TARVIK_TARVIKDRIVER_H

#include <windows.h>

#include <functional>

#include "libcallback.h"
#include "libdebug.h"
#include "TarvikParts.h"
#include "TarvikPolicy.h"
#include "TarvikCompanions.h"
#include "TarvikConsoleLink.h"
#include "TarvikConsoleState.h"
#include "TarvikDispatcher.h"
#include "TarvikRequests.h"
#include "TarvikRouter.h"
#include "TarvikSalvo.h"
#include "TarvikSettings.h"
#include "TarvikSlotTable.h"
#include "TarvikStatus.h"
#include "TarvikTap.h"
#include "TarvikView.h"

class cprofile;
class cinfolink;
class clog;

// The slot table's size for slot-indexed arrays (entry 0 unused).
#define TARVIK_SLOT_TABLE (TARVIK_SLOTS + 1)

class TarvikDriver : public ccallback,
                     public TarvikOut,
                     public TarvikLinkCheck,
                     private TarvikDispatcher::Owner {
 public:
  explicit TarvikDriver(TarvikView* pView);
  ~TarvikDriver() override;
  TarvikDriver(const TarvikDriver&) = delete;
  TarvikDriver& operator=(const TarvikDriver&) = delete;

  // ---- start-up and shutdown ----
  // The whole start-up sequence. Returns true when everything was created;
  // false when start-up ended (the view was told to Exit, or to close).
  bool Initialise(int argc, char** argv);
  // Closes the log, asks both companions to close, and ends the process
  // through the view's Exit(0).
  void Closedown();
  // Asked before Initialise by the programs: start-up takes SIGTERM and
  // SIGINT just before it lists "Ready", so whoever saw Ready may stop the
  // program at once and its companions end with it. From then on they close
  // the program as Quit does (exit code 0).
  void CloseOnStopSignalsWhenReady() { bStopSignalsWanted = true; }
  // Whether start-up took them (false when they could not be taken: a stop
  // then ends the process without closing the companions).
  bool StopSignalsTaken() const { return bStopSignalsTaken; }
  // The program's loop, set before start-up (TarvikDispatcher::SetLoop).
  void SetLoop(std::function<void(std::function<void()>)> fnRun,
               std::function<bool(int fd, std::function<void()> fn)> fnWatch) {
    dispatcher_.SetLoop(std::move(fnRun), std::move(fnWatch));
  }
  // Stops both timers and waits for their threads.
  void StopTimers() { dispatcher_.StopTimers(); }
  // A tick's arrival on the window thread (as the loop delivers it).
  void TickArrived(int iTimerId) { dispatcher_.TickArrived(iTimerId); }

  // WM_CLOSE to both companions (shutdown).
  virtual void CloseCompanions() { companions_.Close(); }

  // ---- dispatch ----
  // Every component reports here. Timer ticks (any thread) are handed to
  // the window thread; everything else is handled at once, or queued when
  // another handler is running (TarvikDispatcher). The codec's events (5377
  // to 5382) are part of the call into the codec that made them and are
  // handled at once.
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
  // Publishes a slot's text when the infodriver holds another one (the only
  // way the driver publishes); 1 when it was published.
  int PublishSlot(int slot, const char* text);
  int PublishSlot(int slot, int value);

  // ---- diagnostics list, counters, modes, logging ----
  // A list line (always), and while logging, the same line in the log.
  void AddListBoxString(const char* format, ...) TARVIK_PRINTF(2, 3);
  // A list line made only while diagnostics mode is on.
  void DebugLine(const char* format, ...) TARVIK_PRINTF(2, 3);
  // Outside text as a list line, never used as a format.
  void AddListBoxText(const char* text);
  void UpdateDialogCounters();
  void ClearCounts();
  // The window's menus: Diagnostics and Logging switch these.
  void SetDebugMode(int mode);
  void SetLoggingMode(int mode);
  int DebugMode() const { return iDebugMode; }
  int LoggingMode() const { return iLoggingMode; }
  // The Logging menu item's enabled state (ShowModes needs all three).
  bool LoggingMenuEnabled() const { return bLoggingMenuEnabled; }

  // ---- active/standby and title (TarvikModes.cpp) ----
  // 1 RxOnly, 2 TxRx, 9 keep the mode; always rebuilds the title.
  void SetTxRxMode(int _iTxRxMode);
  int TxRxMode() const { return iTxRxMode; }  // 0 not set, 1 RxOnly, 2 TxRx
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

  // ---- the parts, for the window and the tests ----
  static bool IsCommandSlot(int slot) { return TarvikRequests::IsCommandSlot(slot); }
  // One request text to the encoder (message 3175, block form).
  void SendEncoderRequest(const char* text) { companions_.SendRequest(text); }
  // Only the companions' two channels, without looking for the companions.
  void CreateCompanionChannels() { companions_.CreateChannels(this); }
  // True while frames the encoder sent back are waiting in the queue (they
  // came in during this handler's sends and are written when it ends).
  bool EncodedFramesWaiting() const;
  // A cue salvo is set and has a step to make.
  bool SalvoMayStep() const override { return salvo_.MayStep(); }
  // Link 1 is connected; link 2 is connected, and alive (the companions
  // show life).
  bool RouterUp() const { return router_.Up(); }
  bool ConsoleConnected() const { return console_.Connected(); }
  const TarvikRouter& Router() const { return router_; }
  const TarvikConsoleLink& ConsoleLink() const { return console_; }
  const TarvikCompanions& Companions() const { return companions_; }
  const TarvikConsoleState& ConsoleState() const { return state_; }
  const TarvikDispatcher& Dispatcher() const { return dispatcher_; }
  TarvikSlotTable& Slots() { return slots_; }
  TarvikSalvo& Salvo() { return salvo_; }
  // The settings: read from the profile at start-up; a test or benchmark
  // that starts no profile sets them before it drives the driver.
  TarvikSettings& Settings() { return settings; }
  const TarvikSettings& Settings() const { return settings; }
  // The window's six counters.
  TarvikCounters& Counters() { return counters_; }
  // The infodriver link (null before start-up); AttachLink hands the driver
  // one made outside (a test without start-up), which it then owns.
  cinfolink* Link() const { return pID; }
  void AttachLink(cinfolink* link) { pID = link; }
  // The log while logging (null otherwise).
  clog* Log() const { return pLog; }
  // A tap that watches what the driver does (null: none).
  void SetTap(TarvikTap* tap) { pTap = tap; }

  // ---- TarvikOut: what the parts may do outside themselves ----
  void CountersChanged() override { UpdateDialogCounters(); }
  int Publish(int slot, const char* text) override { return PublishSlot(slot, text); }
  void List(const char* text) override { AddListBoxText(text); }
  bool Diagnostics() const override { return iDebugMode != 0; }
  void LinksChanged() override { SetTxRxMode(9); }
  TarvikView& View() override { return *pView; }
  TarvikTap* Tap() override { return pTap; }
  // TarvikLinkCheck: the router's cycle runs the console link's check.
  void LinkCheck(int cycle) override { console_.LinkCheck(cycle); }

 protected:
  // The handlers the dispatch calls: virtual, so that a test can watch what
  // the dispatch chose or stand in for a link.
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
  // A slot request on one of the command slots 300, 600, 900, 999, 1000,
  // 1261, 1262, 1300, 2300, 2600, 3000, 3300, 3600, 4001.
  virtual void ParamRequest(int slot, const char* text) { requests_.Request(slot, text); }
  // One report text from the decoder (message 3178): wParam2 of the
  // channel message is its length.
  virtual void IngestReport(int length, const unsigned char* text) { state_.Report(length, text, console_.Polled()); }
  // One poll step (start-up poll item, then the keep-alive once complete).
  virtual void TimerPollEmber() { console_.Poll(); }
  // One salvo step: the cue of the salvo's next bus, then the next bus.
  virtual void TimerSetCueAll() { salvo_.TimerSetCueAll(); }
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
  // Timer 1's rest (a test stands in for the timer).
  void RestPollTimer(unsigned int n) override { dispatcher_.RestPollTimer(n); }
  unsigned int TakeRestedPollTicks() override { return dispatcher_.TakeRestedPollTicks(); }

 private:
  using Event = TarvikDispatcher::Event;
  // TarvikDispatcher::Owner.
  int Handle(Event& ev) override;
  int Settle(Event& ev) override;
  int TicksUntilDue() const override;
  void PassTicks(int n) override;
  void StopSignal(int signal) override;

  TarvikView* pView;
  TarvikTap* pTap = nullptr;

  // ---- components (deleted with the driver; the program ends with exit) ----
  cprofile* pProfile = nullptr;
  cinfolink* pID = nullptr;
  clog* pLog = nullptr;

  // ---- settings (read once at start-up) and the modes ----
  TarvikSettings settings;
  int iDebugMode = 0;
  int iLoggingMode = 0;
  int iTxRxMode = 0;  // 0 not set, 1 RxOnly, 2 TxRx
  bool bLoggingMenuEnabled = false;
  bool bStopSignalsWanted = false;
  bool bStopSignalsTaken = false;

  // About once a second: registers again with an infodriver that replaced
  // the known one, and gives it the mode and every published slot.
  void CheckHost();

  // ---- the parts ----
  TarvikCounters counters_;
  TarvikSlotTable slots_{*this};
  TarvikRouter router_{settings, *this, counters_, *this};
  TarvikCompanions companions_{settings, *this};
  TarvikConsoleLink console_{settings, *this, counters_, companions_, [this] { return EncodedFramesWaiting(); },
                             [this] { return router_.CycleCount(); }};
  TarvikConsoleState state_{settings, *this, slots_};
  TarvikSalvo salvo_{settings, companions_};
  TarvikRequests requests_{settings, *this, companions_, salvo_};

  // ---- the status and list lines for a host that takes them ----
  TarvikStatus status_{TarvikStatus::Hooks{
      [this](TarvikStatus::Values& v) { TarvikStatus::ReadParts(v, settings, counters_, router_, console_, requests_); },
      [this] { return HostTakes(false); }, [this](const char* t) { return ToHost(false, t); },
      [this] { return HostTakes(true); }, [this](const char* t) { return ToHost(true, t); }}};
  // Whether the host announced it takes list lines / the status; one sent
  // to it (0: sent).
  bool HostTakes(bool lines) const;
  int ToHost(bool line, const char* text);

  TarvikDispatcher dispatcher_{*this};
};

#endif
