/*
** The facade's own work: start-up and shutdown, where each event and slot
** request goes, the list, the counters, and the diagnostics and logging
** modes. Every handler runs on the window thread, one at a time
** (TarvikDispatcher keeps that rule).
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
  dispatcher_.Destroy();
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
  dispatcher_.BeginStartUp();
  auto fail = [this] {
    dispatcher_.EndStartUp(false);
    return false;
  };
  // The ticks window's title names the device: with several drivers on the
  // machine, this device's codec companions find their driver's channel
  // windows (which every driver titles alike) as those on its thread.
  char title[64];
  snprintf(title, sizeof title, "%s_%03d_ticks", TARVIK_NAME, settings.iDevice);
  dispatcher_.CreateTicksWindow(title);

  pID = new cinfolink(this, settings.iDevice);
  ODS("create new instance of cinfolink");
  int result = pID->Initialise();
  ODS("infolink %d %d", settings.iDevice, result);
  // Registered twice, as the driver always has: the infodriver takes the
  // second registration as the same link, and only its answer counts.
  result = pID->Initialise();
  if (result != 1) {
    pView->StartFailed(TARVIK_START_NO_INFODRIVER);
    pView->ShowMessage("!Error! - Unable to connect to TOLVAN Infodriver", "! Error !", TARVIK_MSG_INFORMATION);
    pView->CloseWindow();
    return fail();
  }
  status_.Registered();

  CreateRouterLink();
  if (!CreateEmberLink()) return fail();

  dispatcher_.StartTimers(this, (unsigned int)settings.iCueCF_Timer);

  if (bStopSignalsWanted) bStopSignalsTaken = dispatcher_.CloseOnStopSignals();

  // 17.
  AddListBoxString("Ready");
  char text[256];
  tarvik::StartUpTitle(text, sizeof text, settings.acSystemName, settings.iWorkstation, settings.iDevice);
  pView->SetTitle(text);
  status_.Shown(iTxRxMode, text);
  dispatcher_.EndStartUp(true);
  return true;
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
    dispatcher_.HandOverTick(wParam);
    return 0;
  }
  if (dispatcher_.Destroying()) return 0;
  // The codec reports inside our own call into it (decoding a block, building
  // a frame): that is still the running handler's work.
  if (iMsg >= CRTRPROTOCOL_TALLY && iMsg <= CRTRPROTOCOL_PROTOCOLMODE)
    return RouterCodecEvent(iMsg, wParam, wParam2, lParam);
  if (iMsg == CCOPYDATA_MESSAGE) {
    bool block = companions_.IsChannelBlock(lParam, nullptr);
    if (!block) lParam = nullptr;  // a numeric message: lParam was a number
  }
  Event ev;
  ev.iId = iId;
  ev.iMsg = iMsg;
  ev.wParam = wParam;
  ev.wParam2 = wParam2;
  ev.wParam3 = wParam3;
  ev.lParam = lParam;
  return dispatcher_.Arrive(std::move(ev));
}

int TarvikDriver::Settle(Event& ev) {
  unsigned char* lParam = ev.lParam;
  switch (ev.iMsg) {
    case CINFOLINK_SLOTREQUEST:
      // The infodriver reads the rewritten text back when the send returns.
      if (lParam) {
        char* text = reinterpret_cast<char*>(lParam);
        for (char* p = text; *p; p++)
          if (*p == ' ') *p = '~';
        ev.data.assign(lParam, lParam + strnlen(text, CD_BLOCK_SIZE - 1));
        ev.data.push_back(0);
        // A routing text that is no whole number is refused now; the request
        // still waits and is handled (and counted) later.
        if (ev.wParam > TARVIK_SLOT_ROUTING_BASE && ev.wParam <= TARVIK_SLOT_ROUTING_BASE + settings.iMaxDest &&
            !TarvikRouter::TakesText(text))
          return CINFOLINK_SLOTREQUEST_REFUSED;
      }
      return 0;
    case CINFOLINK_REQDEVGORXONLY:
    case CINFOLINK_REQDEVGOTXRX:
    case CINFOLINK_INQGOTXRX: {
      ModeAnswer a = DecideAnswer(ev.iMsg);
      ev.bDecided = true;
      ev.iAnswer = a.iAnswer;
      ev.iAnswerMode = a.iMode;
      ev.iAnswerLine = a.iLine;
      return a.iAnswer;
    }
    case CTCP_DATARECEIVED:
      if (lParam && ev.wParam > 0 && ev.wParam <= CTCP_BUFFER_SIZE) {
        ev.data.assign(lParam, lParam + ev.wParam);
        ev.data.push_back(0);
      }
      return 0;
    case CTCP_ACCEPTED:
    case CTCP_CONNECTIONREFUSED:
    case CTCP_CONNECTIONFAILED:
      if (lParam) {
        const char* text = reinterpret_cast<const char*>(lParam);
        ev.data.assign(lParam, lParam + strnlen(text, 255));
        ev.data.push_back(0);
      }
      return 0;
    case CCOPYDATA_MESSAGE:
      if (lParam) {
        // The channel hands over at least a block and one zero byte; raw
        // encoded bytes may be longer, as their count says.
        size_t size = CD_BLOCK_SIZE + 1;
        if (ev.wParam == EMBER_MSG_ENCODED && (size_t)(unsigned)ev.wParam2 + 1 > size)
          size = (size_t)(unsigned)ev.wParam2 + 1;
        ev.data.assign(lParam, lParam + size);
      }
      return 0;
    default:
      return 0;
  }
}

int TarvikDriver::TicksUntilDue() const {
  return std::min({router_.TicksUntilDue(), console_.TicksUntilDue(), slots_.TicksUntilDue()});
}

void TarvikDriver::PassTicks(int n) {
  if (n <= 0) return;
  // What those ticks would have done: counted on, and hold-offs run down
  // (none of them reached a slot waiting to be published). A part never
  // takes its clock past the tick its work is due on: should it get there,
  // that work runs on the next tick.
  router_.PassTicks(n);
  console_.PassTicks(n);
  slots_.PassTicks(n);
}

void TarvikDriver::StopSignal(int signal) {
  // A stop signal: the window closes as its own close would, once the
  // handler at work (if any) has returned.
  AddListBoxString("Stop signal %d: closing", signal);
  pView->CloseWindow();
}

int TarvikDriver::Handle(Event& ev) {
  unsigned char* data = ev.Bytes();
  if (pTap) pTap->Event(ev.iId, ev.iMsg, ev.wParam, ev.wParam2, data);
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

void TarvikDriver::Tick(int iTimerId) {
  if (iTimerId == TARVIK_TIMER_POLL) {
    TimerCall();
    FlushSlots();
    if (slots_.HostCheckDue()) CheckHost();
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
  status_.Tick();
}

// ---- slot table ----

void TarvikDriver::FlushSlots() { slots_.Tick(); }

void TarvikDriver::RateLimitedWrite(int slot, int value) { slots_.Write(slot, value); }

void TarvikDriver::RateLimitedWrite(int slot, const char* text, bool bDefer) { slots_.Write(slot, text, bDefer); }

int TarvikDriver::SlotRequest(int slot, char* text) {
  counters_.uiComRx++;
  status_.Request();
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
  } else {
    status_.Ignored();
  }
  return 0;
}

int TarvikDriver::PublishSlot(int slot, const char* text) {
  if (!pID) return 0;
  slots_.Remember(slot, text);
  int sent = pID->UpdateSlot(slot, text);
  if (sent == 1) status_.Published();
  if (sent == 1 && pTap) pTap->Published(slot, text ? text : "");
  return sent;
}

void TarvikDriver::CheckHost() {
  slots_.HostChecked();
  if (!pID || pID->CheckHost() != CINFOLINK_HOST_FOUND) return;
  // A new infodriver holds nothing of this device: the mode and the whole
  // slot table go there again.
  if (iTxRxMode) pID->SetTxRxMode(iTxRxMode);
  int n = slots_.RepublishAll();
  // It has none of the driver's status either: all of it goes afresh.
  status_.Registered();
  AddListBoxString("Registered with a new infodriver: %d slots published again", n);
}

int TarvikDriver::PublishSlot(int slot, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return PublishSlot(slot, text);
}

// ---- diagnostics list, counters, modes ----

void TarvikDriver::AddListBoxString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VListLine(*this, format, args);  // List() is AddListBoxText
  va_end(args);
}

void TarvikDriver::DebugLine(const char* format, ...) {
  if (!iDebugMode) return;
  va_list args;
  va_start(args, format);
  VListLine(*this, format, args);
  va_end(args);
}

void TarvikDriver::AddListBoxText(const char* text) {
  char line[1024];
  snprintf(line, sizeof line, "%s", text ? text : "");
  pView->AddListLine(line);
  if (pLog) pLog->Write("%s", line);
  status_.Line(line);
}

bool TarvikDriver::HostTakes(bool lines) const {
  return pID && (pID->HostCaps() & (lines ? INFO_CAP_LINES : INFO_CAP_STATUS)) != 0;
}

int TarvikDriver::ToHost(bool line, const char* text) {
  if (!pID) return 1;
  return line ? pID->SendDriverLine(text) : pID->SendDriverStatus(text);
}

void TarvikDriver::UpdateDialogCounters() {
  const TarvikCounters& c = counters_;
  pView->ShowCounters(c.uiNetTx, c.uiNetRx, c.uiNetTx2, c.uiNetRx2, c.uiComTx, c.uiComRx);
}

void TarvikDriver::ClearCounts() { counters_ = TarvikCounters(); }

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
  return dispatcher_.AnyQueued(
      [](const Event& ev) { return ev.iMsg == CCOPYDATA_MESSAGE && ev.wParam == EMBER_MSG_ENCODED; });
}
