/*
** Start-up, shutdown, event dispatch, the slot table and its scheduling, the
** diagnostics list, counters, and the diagnostics and logging modes.
**
** Every handler runs on the window thread, one at a time (see the header).
** Dispatch keeps that rule: a tick from a timer thread is posted to the
** driver's own hidden window; an event that comes in while a handler runs
** (a sent message answered inside one of our cross-process sends) waits in
** the queue with its data copied and runs when the handler is done.
*/
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "TarvikDriver.h"
#include "TarvikParamTable.h"
#include "TarvikPolicy.h"
#include "TarvikSettings.h"
#include "libconfig.h"
#include "libcopydata.h"
#include "libinfolink.h"
#include "liblog.h"
#include "libprofile.h"
#include "libqbrtrprotocolswp08.h"
#include "libtcp.h"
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

const char kSection[] = "Tarvik";
const char kDeviceMessage[] =
    "The device Id required as a command line parameter is either missing or invalid. Please correct this "
    "before restarting the application";

// Creates every folder of a Windows path in turn; folders that exist are
// fine, and failures show when the log is opened.
void MakeFolders(const char* path) {
  char part[512];
  size_t n = strnlen(path, sizeof part - 1);
  for (size_t i = 1; i <= n; i++) {
    if (i == n || path[i] == '\\' || path[i] == '/') {
      memcpy(part, path, i);
      part[i] = 0;
      if (i > 0 && part[i - 1] != ':') _mkdir(part);
    }
  }
}

}  // namespace

TarvikDriver::TarvikDriver(TarvikView* pView) : pView(pView) {}

TarvikDriver::~TarvikDriver() {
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
  router_.Destroy();
  console_.Destroy();
  companions_.Destroy();
  delete pID;
  if (pLog) pLog->Close();
  delete pLog;
  delete pProfile;
  pID = nullptr;
  pLog = nullptr;
  pProfile = nullptr;
}

// ---- start-up and shutdown ----

bool TarvikDriver::Initialise(int argc, char** argv) {
  // 1. The device number.
  const char* arg = argc > 1 && argv[1] ? argv[1] : nullptr;
  settings.iDevice = arg ? atoi(arg) : 0;
  if (settings.iDevice < 1 || settings.iDevice > 999) {
    pView->StartFailed(TARVIK_START_BAD_DEVICE);
    pView->ShowMessage(kDeviceMessage, "Message", TARVIK_MSG_PLAIN);
    pView->Exit(0);
    return false;
  }

  // 2. One instance per argument text, exactly as typed.
  char name[320];
  snprintf(name, sizeof name, "%s %s", TARVIK_NAME, arg);
  if (!pView->ClaimInstance(name)) {
    pView->StartFailed(TARVIK_START_RUNNING);
    pView->Exit(0);
    return false;
  }

  // 3 (the console state holds the equaliser's label tables), 4.
  AddListBoxString("DeviceID from command line=%d", settings.iDevice);
  ODS("DeviceID from command line=%d", settings.iDevice);

  // 5 to 14: the profile, the settings in it, and what they show.
  pProfile = new cprofile("VN_ROOT", "VN_SYSTEM");
  settings.Load(*pProfile);
  slots_.SetHoldOff(settings.iRevertiveDelay);
  // Diagnostics first: switching it off also switches logging off, so a
  // profile with logging on and diagnostics off starts with logging on.
  SetDebugMode(settings.iDebugMode);
  iLoggingMode = settings.iLoggingMode;
  pLog = nullptr;
  SetLoggingMode(iLoggingMode);
  AddListBoxString("RevertiveDelay = %d mS", settings.iRevertiveDelay * 50);
  AddListBoxString("ProbelPollDelay = %d mS", settings.iProbelPollDelay * 50);
  AddListBoxString("EmberRegDelay = %d mS", settings.iEmberRegDelay * 50);
  AddListBoxString("iCueCF_Timer = %d mS", settings.iCueCF_Timer);
  ODS("connect to iP=%s at port %d", settings.szProbelIP, settings.iProbelPort);

  // The router's maps and the destinations they show; the clean-feed bus of
  // each logical input, shown with the inputs.
  router_.ShowMap();
  int grid = 0, column = 0;
  tarvik::FixedCell(tarvik::kColInputBus, &grid, &column);
  for (int j = 1; j <= settings.iMaxLinputs; j++) {
    char cell[16];
    snprintf(cell, sizeof cell, "%d", settings.iCF_BusMapping[j]);
    pView->SetGridCell(grid, j - 1, column, cell);
  }

  // 15 (the console link starts with its poll reset).

  // 16. The components: the window the ticks come to, the infodriver link,
  // link 1, link 2 with the companions, and last the timers. Start-up counts
  // as a running handler: whatever the other processes send meanwhile waits
  // until the driver is ready for it.
  iHandlerDepth++;
  auto fail = [this] {
    iHandlerDepth--;
    queEvents.clear();  // events for a driver that did not start
    return false;
  };
  // The ticks window's title names the device: with several drivers on the
  // machine, this device's codec companions find their driver's channel
  // windows (which every driver titles alike) as those on its thread.
  char title[64];
  snprintf(title, sizeof title, "%s_%03d_ticks", TARVIK_NAME, settings.iDevice);
  hWndTicks = CDCreateHiddenWindow(kTickClass, title, TickWndProc, this);
  // Ticks and stops come from this process only.
  if (hWndTicks) PlatKeepMessagesLocal(hWndTicks, kTickMessage, kStopMessage);

  pID = new cinfolink(this, settings.iDevice);
  ODS("create new instance of cinfolink");
  int result = pID->Initialise();
  ODS("infolink %d %d", settings.iDevice, result);
  result = pID->Initialise();
  if (result != 1) {
    pView->StartFailed(TARVIK_START_NO_INFODRIVER);
    pView->ShowMessage("!Error! - Unable to connect to TOLVAN Infodriver", "! Error !", TARVIK_MSG_INFORMATION);
    pView->CloseWindow();
    return fail();
  }

  CreateRouterLink();
  if (!CreateEmberLink()) return fail();

  pTimer = new ctimer(this);
  StartTimer(pTimer, TARVIK_TIMER_POLL, 50);
  pTimer2 = new ctimer(&oSalvoTicks);
  StartTimer(pTimer2, TARVIK_TIMER_SALVO, (unsigned int)settings.iCueCF_Timer);

  // 17.
  AddListBoxString("Ready");
  char text[256];
  tarvik::StartUpTitle(text, sizeof text, settings.acSystemName, settings.iWorkstation, settings.iDevice);
  pView->SetTitle(text);
  iHandlerDepth--;
  RunQueued();
  return true;
}

bool TarvikDriver::CloseOnStopSignals() {
  return hWndTicks && PlatPostOnStopSignal(hWndTicks, kStopMessage, kStopGraceMs);
}

void TarvikDriver::Closedown() {
  if (iLoggingMode && pLog) pLog->Close();
  CloseCompanions();
  pView->Exit(0);
}

// ---- dispatch ----

int TarvikDriver::Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) {
  if (iMsg == CTIMER_TICK) {
    // A timer's thread: only hand the tick over (the destructor stops the
    // timers before the window goes).
    HandOverTick(wParam);
    return 0;
  }
  if (bDestroying) return 0;
  // The codec reports inside our own call into it (decoding a block, building
  // a frame): that is still the running handler's work.
  if (iMsg >= CRTRPROTOCOL_TALLY && iMsg <= CRTRPROTOCOL_PROTOCOLMODE)
    return RouterCodecEvent(iMsg, wParam, wParam2, lParam);
  if (iMsg == CCOPYDATA_MESSAGE) {
    bool block = companions_.IsChannelBlock(lParam, nullptr);
    if (!block) lParam = nullptr;  // a numeric message: lParam was a number
  }
  Event ev{iId, iMsg, wParam, wParam2, wParam3, lParam, {}, false, 0, 0, 0};
  if (iHandlerDepth == 0) {
    int r = Dispatch(ev);
    RunQueued();
    return r;
  }

  // Another handler is running (we are inside one of its sends). What the
  // sender needs back is settled now; the rest waits.
  switch (iMsg) {
    case CINFOLINK_SLOTREQUEST:
      if (lParam) {
        char* text = reinterpret_cast<char*>(lParam);
        for (char* p = text; *p; p++)
          if (*p == ' ') *p = '~';
        ev.data.assign(lParam, lParam + strnlen(text, CD_BLOCK_SIZE - 1));
        ev.data.push_back(0);
        if (wParam > TARVIK_SLOT_ROUTING_BASE && wParam <= TARVIK_SLOT_ROUTING_BASE + settings.iMaxDest &&
            !TarvikRouter::TakesText(text)) {
          Enqueue(std::move(ev));  // still handled later: it is counted there
          return CINFOLINK_SLOTREQUEST_REFUSED;
        }
      }
      break;
    case CINFOLINK_REQDEVGORXONLY:
    case CINFOLINK_REQDEVGOTXRX:
    case CINFOLINK_INQGOTXRX: {
      ModeAnswer a = DecideAnswer(iMsg);
      ev.bDecided = true;
      ev.iAnswer = a.iAnswer;
      ev.iAnswerMode = a.iMode;
      ev.iAnswerLine = a.iLine;
      Enqueue(std::move(ev));
      return a.iAnswer;
    }
    case CTCP_DATARECEIVED:
      if (lParam && wParam > 0 && wParam <= CTCP_BUFFER_SIZE) {
        ev.data.assign(lParam, lParam + wParam);
        ev.data.push_back(0);
      }
      break;
    case CTCP_ACCEPTED:
    case CTCP_CONNECTIONREFUSED:
    case CTCP_CONNECTIONFAILED:
      if (lParam) {
        const char* text = reinterpret_cast<const char*>(lParam);
        ev.data.assign(lParam, lParam + strnlen(text, 255));
        ev.data.push_back(0);
      }
      break;
    case CCOPYDATA_MESSAGE:
      if (lParam) {
        // The channel hands over at least a block and one zero byte; raw
        // encoded bytes may be longer, as their count says.
        size_t size = CD_BLOCK_SIZE + 1;
        if (wParam == EMBER_MSG_ENCODED && (size_t)(unsigned)wParam2 + 1 > size) size = (size_t)(unsigned)wParam2 + 1;
        ev.data.assign(lParam, lParam + size);
      }
      break;
    default:
      break;
  }
  if (!ev.data.empty()) ev.lParam = nullptr;
  Enqueue(std::move(ev));
  return 0;
}

void TarvikDriver::Enqueue(Event ev) {
  if (ev.iMsg == CTIMER_TICK) {
    for (const Event& e : queEvents)
      if (e.iMsg == CTIMER_TICK && e.wParam == ev.wParam) return;  // ticks coalesce
  }
  uiQueuedEvents++;
  queEvents.push_back(std::move(ev));
}

int TarvikDriver::Dispatch(Event& ev) {
  if (iHandlerDepth > 0) uiReentries++;
  if (pTap) pTap->Event(ev.iId, ev.iMsg, ev.wParam, ev.wParam2, ev.data.empty() ? ev.lParam : ev.data.data());
  bool outermost = iHandlerDepth == 0 && fnRunOnWindowThread;
  if (outermost) BeginHandling();
  iHandlerDepth++;
  int r = Handle(ev);
  iHandlerDepth--;
  bSalvoDue.store(SalvoMayStep(), std::memory_order_relaxed);
  if (outermost) EndHandling();
  return r;
}

void TarvikDriver::BeginHandling() { AddUpPassedTicks((int)TakeRestedPollTicks()); }

void TarvikDriver::EndHandling() {
  int during = (int)TakeRestedPollTicks();
  if (during > 0) {
    // Ticks went by while the event was handled, planned as idle before it:
    // they would have waited for it, so one runs now.
    AddUpPassedTicks(during - 1);
    Enqueue(Event{0, CTIMER_TICK, TARVIK_TIMER_POLL, 0, 0, nullptr, {}, false, 0, 0, 0});
    RestPollTimer(0);
  } else {
    RestPollTimer((unsigned int)QuietTicks());
  }
  bool salvo = bSalvoDue.load(std::memory_order_relaxed);
  if (pTimer2 && salvo == bSalvoResting) {
    bSalvoResting = !salvo;
    pTimer2->Rest(salvo ? 0 : ~0u);
  }
}

void TarvikDriver::RestPollTimer(unsigned int n) {
  if (pTimer) pTimer->Rest(n);
}

unsigned int TarvikDriver::TakeRestedPollTicks() { return pTimer ? pTimer->TakeRested() : 0; }




int TarvikDriver::QuietTicks() const {
  return std::min({router_.TicksUntilDue(), console_.TicksUntilDue(), slots_.TicksUntilDue()});
}

void TarvikDriver::AddUpPassedTicks(int n) {
  if (n <= 0) return;
  // What those ticks would have done: counted on, and hold-offs run down
  // (none of them reached a slot waiting to be published). A counter is
  // never taken past the tick its poll is due on: should it get there, that
  // poll runs on the next tick.
  router_.PassTicks(n);
  console_.PassTicks(n);
  slots_.PassTicks(n);
}

void TarvikDriver::RunQueued() {
  while (iHandlerDepth == 0 && !queEvents.empty() && !bDestroying) {
    Event ev = std::move(queEvents.front());
    queEvents.pop_front();
    Dispatch(ev);
  }
}

int TarvikDriver::Handle(Event& ev) {
  unsigned char* data = ev.data.empty() ? ev.lParam : ev.data.data();
  switch (ev.iMsg) {
    case CTCP_DISCONNECTED:
    case CTCP_CONNECTED:
    case CTCP_DATARECEIVED:
    case CTCP_CONNECTIONREFUSED:
    case CTCP_CONNECTIONFAILED:
      if (ev.iId == TARVIK_LINK_ROUTER) return RouterLinkEvent(ev.iMsg, ev.wParam, ev.wParam2, data);
      if (ev.iId == TARVIK_LINK_EMBER) return EmberLinkEvent(ev.iMsg, ev.wParam, ev.wParam2, data);
      return 0;
    case CTCP_ACCEPTED:
      return 0;  // the driver never listens
    case CTIMER_TICK:
      Tick(ev.wParam);
      return 0;
    case CINFOLINK_SLOTREQUEST:
      return SlotRequest(ev.wParam, reinterpret_cast<char*>(data));
    case CINFOLINK_REQDEVCLOSE:
      pView->CloseWindow();
      return 0;
    case CINFOLINK_REQDEVGORXONLY:
    case CINFOLINK_REQDEVGOTXRX:
    case CINFOLINK_INQGOTXRX: {
      // Decided when it came in, if it had to wait: what was answered then
      // is what is done.
      ModeAnswer a = ev.bDecided ? ModeAnswer{ev.iMsg, ev.iAnswer, ev.iAnswerMode, ev.iAnswerLine} : DecideAnswer(ev.iMsg);
      return ApplyAnswer(a);
    }
    case CINFOLINK_DEVICEIDINUSE:
      return DeviceIdInUse();
    case CCOPYDATA_MESSAGE:
      DebugLine("Callback wParam=%d wParam2=%d ", ev.wParam, ev.wParam2);
      if (ev.wParam == EMBER_MSG_DECODE) {
        EmberChannelMessage(ev.wParam, ev.wParam2, data);
      } else if (ev.wParam == EMBER_MSG_ENCODED || ev.wParam == EMBER_MSG_DECODED) {
        if (!data) return 0;  // numeric: no bytes, no report
        EmberChannelMessage(ev.wParam, ev.wParam2, data);
        if (ev.wParam == EMBER_MSG_DECODED) IngestReport(ev.wParam2, data);
      }
      return 0;
    default:
      return 0;
  }
}

// ---- ticks ----

int TarvikDriver::SalvoTicks::Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3,
                                       unsigned char* lParam) {
  if (iMsg == CTIMER_TICK && !pOwner->SalvoTickCounts()) return 0;
  return pOwner->Callback(iId, iMsg, wParam, wParam2, wParam3, lParam);
}

void TarvikDriver::HandOverTick(int iTimerId) {
  if (iTimerId < 0 || iTimerId > 2) iTimerId = 0;  // other ids share one place; they do nothing
  if (!hWndTicks) return;
  if (bTickPending[iTimerId].exchange(true)) return;  // one waits already
  if (fnRunOnWindowThread) {
    fnRunOnWindowThread([this, iTimerId] { TickArrived(iTimerId); });
    return;
  }
  if (!PostMessageA(hWndTicks, kTickMessage, (WPARAM)iTimerId, 0)) bTickPending[iTimerId] = false;
}

void TarvikDriver::StartTimer(ctimer* t, unsigned int uiId, unsigned int uiPeriod) {
  if (fnWatchOnWindowThread && t->StartServed(uiId, uiPeriod)) {
    if (fnWatchOnWindowThread(t->Fd(), [t] { t->Serve(); })) {
      t->pCallback = &oServedTicks;
      return;
    }
    t->Stop();
  }
  t->Start(uiId, uiPeriod);
}

int TarvikDriver::ServedTicks::Callback(int, int iMsg, int wParam, int, int, unsigned char*) {
  if (iMsg != CTIMER_TICK || (wParam == TARVIK_TIMER_SALVO && !pOwner->SalvoTickCounts())) return 0;
  if (pOwner->hWndTicks) pOwner->TickArrived(wParam);  // it takes only the driver's timer ids
  return 0;
}

void TarvikDriver::StopTimers() {
  if (pTimer) pTimer->Stop();
  if (pTimer2) pTimer2->Stop();
}

LRESULT CALLBACK TarvikDriver::TickWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_CREATE) {
    CREATESTRUCTA* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(hWnd, 0, (LONG_PTR)cs->lpCreateParams);
    return 0;
  }
  TarvikDriver* self = reinterpret_cast<TarvikDriver*>(GetWindowLongPtrA(hWnd, 0));
  if (self && uMsg == kStopMessage) {
    // A stop signal: the window closes as its own close would, once the
    // handler at work (if any) has returned.
    self->AddListBoxString("Stop signal %d: closing", (int)wParam);
    self->pView->CloseWindow();
    return 0;
  }
  if (!self || uMsg != kTickMessage) return DefWindowProcA(hWnd, uMsg, wParam, lParam);
  if (wParam <= 2) self->TickArrived((int)wParam);
  return 0;
}

void TarvikDriver::TickArrived(int iTimerId) {
  if (bDestroying || iTimerId < 0 || iTimerId > 2) return;
  bTickPending[iTimerId] = false;
  Event ev{0, CTIMER_TICK, iTimerId, 0, 0, nullptr, {}, false, 0, 0, 0};
  if (iHandlerDepth > 0) {
    Enqueue(std::move(ev));
    return;
  }
  Dispatch(ev);
  RunQueued();
}

void TarvikDriver::Tick(int iTimerId) {
  if (iTimerId == TARVIK_TIMER_POLL) {
    TimerCall();
    FlushSlots();
  } else if (iTimerId == TARVIK_TIMER_SALVO) {
    if (SalvoMayStep()) {
      TimerSetCueAll();
      salvo_.EndAfterLastBus();
    }
  }
}

void TarvikDriver::TimerCall() {
  if (router_.Tick()) TimerPollProbel();
  if (console_.Tick()) TimerPollEmber();
}

// ---- slot table ----

void TarvikDriver::FlushSlots() { slots_.Tick(); }

void TarvikDriver::RateLimitedWrite(int slot, int value) { slots_.Write(slot, value); }

void TarvikDriver::RateLimitedWrite(int slot, const char* text, bool bDefer) { slots_.Write(slot, text, bDefer); }

int TarvikDriver::SlotRequest(int slot, char* text) {
  uiComRx++;
  char empty[1] = {0};
  if (!text) text = empty;
  for (char* p = text; *p; p++)
    if (*p == ' ') *p = '~';
  if (iDebugMode) AddListBoxText(text);
  if (slot == TARVIK_SLOT_ECHO_IN) {
    PublishSlot(TARVIK_SLOT_ECHO_OUT, text);
  } else if (IsCommandSlot(slot)) {
    ParamRequest(slot, text);
  } else if (slot > TARVIK_SLOT_ROUTING_BASE && slot <= TARVIK_SLOT_ROUTING_BASE + settings.iMaxDest) {
    RoutingRequest(slot - TARVIK_SLOT_ROUTING_BASE, text);
    if (!TarvikRouter::TakesText(text)) return CINFOLINK_SLOTREQUEST_REFUSED;
  }
  return 0;
}

int TarvikDriver::PublishSlot(int slot, const char* text) {
  if (!pID) return 0;
  int sent = pID->UpdateSlot(slot, text);
  if (sent == 1 && pTap) pTap->Published(slot, text ? text : "");
  return sent;
}

int TarvikDriver::PublishSlot(int slot, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return PublishSlot(slot, text);
}

// ---- diagnostics list, counters, modes ----

void TarvikDriver::AddListBoxString(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  AddListBoxText(text);
}

void TarvikDriver::DebugLine(const char* format, ...) {
  if (!iDebugMode) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  AddListBoxText(text);
}

void TarvikDriver::AddListBoxText(const char* text) {
  char line[1024];
  snprintf(line, sizeof line, "%s", text ? text : "");
  pView->AddListLine(line);
  if (pLog) pLog->Write("%s", line);
}

void TarvikDriver::UpdateDialogCounters() { pView->ShowCounters(uiNetTx, uiNetRx, uiNetTx2, uiNetRx2, uiComTx, uiComRx); }

void TarvikDriver::ClearCounts() { uiNetTx = uiNetRx = uiNetTx2 = uiNetRx2 = uiComTx = uiComRx = 0; }

void TarvikDriver::SetDebugMode(int mode) {
  iDebugMode = mode;
  if (mode) {
    if (pProfile) pProfile->WriteDeviceProfile(settings.iDevice, kSection, "DebugMode", "1");
    bLoggingMenuEnabled = true;
    pView->ShowModes(true, iLoggingMode != 0, bLoggingMenuEnabled);
    AddListBoxString("Diagnostic mode ON");
  } else {
    AddListBoxString("Diagnostic mode OFF");
    if (pProfile) pProfile->WriteDeviceProfile(settings.iDevice, kSection, "DebugMode", "0");
    if (iLoggingMode) SetLoggingMode(0);
    bLoggingMenuEnabled = false;
    pView->ShowModes(false, iLoggingMode != 0, bLoggingMenuEnabled);
  }
}

void TarvikDriver::SetLoggingMode(int mode) {
  iLoggingMode = mode;
  if (!mode) {
    AddListBoxString("Logging mode OFF");
    if (pLog) {
      pLog->Close();
      delete pLog;
      pLog = nullptr;
    }
    if (pProfile) pProfile->WriteDeviceProfile(settings.iDevice, kSection, "LoggingMode", "0");
    pView->ShowModes(iDebugMode != 0, false, bLoggingMenuEnabled);
    return;
  }

  // One folder per device: under the system folder's logs in VARNOTH, under
  // c:\tolvanlogs otherwise. Missing folders on the way are made.
  cconfig config("VN_ROOT", "VN_SYSTEM");
  char folder[512];
  if (config.GetEnvType() == 3) {
    char system[385];
    config.GetSystemPath(system, sizeof system);
    snprintf(folder, sizeof folder, "%slogs\\%s.%03d", system, TARVIK_NAME, settings.iDevice);
    MakeFolders(folder);
    ODS("Varnoth Path for Log %s ####", folder);
  } else {
    snprintf(folder, sizeof folder, "%stolvanlogs\\%s.%03d", "c:\\", TARVIK_NAME, settings.iDevice);
    MakeFolders(folder);
    ODS("TOLVAN Path for Log %s ####", folder);
  }
  if (pLog) {
    // Switched on again while on: the open log makes way for the new one.
    pLog->Close();
    delete pLog;
    pLog = nullptr;
  }
  clog* log = new clog();
  log->SetMode(CLOG_HOURLY);
  log->SetFormat(0);
  int opened = log->Open(folder);
  pLog = log;
  AddListBoxString("Logging mode ON - LogPath= %s", folder);
  ODS("Logging mode ON - LogPath= %s", folder);
  if (!opened) AddListBoxString("The log cannot be opened in %s", folder);
  if (pProfile) pProfile->WriteDeviceProfile(settings.iDevice, kSection, "LoggingMode", "1");
  pView->ShowModes(iDebugMode != 0, true, bLoggingMenuEnabled);
}

// ---- link 2 and the companions ----

namespace {

const char kEncoderMissing[] =
    "The DIVeviv library interface to ENCODE cannot be found \n DIVeviv.exe \n Please correct this before restarting "
    "the application";
const char kDecoderMissing[] =
    "The DIVeviv library interface to DECODE cannot be found \n DIVeviv.exe \n Please correct this before restarting "
    "the application";

}  // namespace

bool TarvikDriver::CreateEmberLink() {
  console_.Create(this);
  int found = companions_.Create(this);
  if (found != TarvikCompanions::kFound) {
    pView->StartFailed(TARVIK_START_NO_COMPANION);
    pView->ShowMessage(found == TarvikCompanions::kNoEncoder ? kEncoderMissing : kDecoderMissing, "Message",
                       TARVIK_MSG_PLAIN);
    pView->Exit(0);
    return false;
  }
  return true;
}

bool TarvikDriver::EncodedFramesWaiting() const {
  for (const Event& ev : queEvents)
    if (ev.iMsg == CCOPYDATA_MESSAGE && ev.wParam == EMBER_MSG_ENCODED) return true;
  return false;
}
