/*
** The driver's status and list lines for the infodriver host (see
** TarvikStatus.h).
*/
#include "TarvikStatus.h"

#include <stdio.h>

#include <chrono>

#include "TarvikConsoleLink.h"
#include "TarvikRequests.h"
#include "TarvikRouter.h"
#include "TarvikSettings.h"

namespace {

const char* const kNames[] = {"mode",          "title",          "router",           "console",
                              "max_sources",   "max_destinations", "router_last_rx", "console_last_rx",
                              "router_reconnects", "console_reconnects", "router_tx", "router_rx",
                              "console_tx",    "console_rx",     "device_tx",        "device_rx",
                              "publications",  "requests_taken", "requests_refused"};

// The host reads a title of at most 255 bytes on one line.
const size_t kTitleBytes = 255;

std::string Number(unsigned long long v) {
  char text[24];
  snprintf(text, sizeof text, "%llu", v);
  return text;
}

// The title as one line: line breaks become spaces, cut at 255 bytes
// without splitting a UTF-8 character.
std::string OneLine(const std::string& title) {
  std::string t = title;
  for (char& c : t)
    if (c == '\r' || c == '\n') c = ' ';
  if (t.size() > kTitleBytes) {
    size_t n = kTitleBytes;
    while (n > 0 && ((unsigned char)t[n] & 0xC0) == 0x80) n--;
    t.resize(n);
  }
  return t;
}

}  // namespace

unsigned long long TarvikStatus::SteadyMs() {
  using namespace std::chrono;
  return (unsigned long long)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static_assert(sizeof kNames / sizeof kNames[0] == 19, "one name per key");

void TarvikStatus::ReadParts(Values& v, const TarvikSettings& settings, const TarvikCounters& counters,
                             const TarvikRouter& router, const TarvikConsoleLink& console,
                             const TarvikRequests& requests) {
  switch (router.State()) {
    case TarvikRouter::LinkState::Up:
      // Connected, but up only once the router has answered on it.
      v.router = router.Up() ? "up" : "connecting";
      break;
    case TarvikRouter::LinkState::Connecting:
      v.router = "connecting";
      break;
    default:
      v.router = "down";
      break;
  }
  // Connected while the companions show no life: the title shows it failed,
  // and the link check will close it.
  v.console = !console.Connected() ? "down" : console.Alive() ? "up" : "silent";
  v.routerLastRx = router.LastReceiveMs();
  v.consoleLastRx = console.LastReceiveMs();
  v.routerReconnects = router.Reconnects();
  v.consoleReconnects = console.Reconnects();
  v.counters = counters;
  v.requestsRefused = requests.Refused() + router.RequestsRefused();
  v.maxSources = settings.iMaxSce;
  v.maxDestinations = settings.iMaxDest;
}

void TarvikStatus::Shown(int mode, const char* title, unsigned long long nowMs) {
  iMode = mode;
  szTitle = title ? title : "";
  Send(nowMs);
}

void TarvikStatus::Tick(unsigned long long nowMs) {
  // Between the counters' looks nothing is built: what is shown at once
  // comes through Shown.
  if (bCountersEverSent && nowMs - ullCountersSent < kCounterPeriodMs) return;
  Send(nowMs);
}

void TarvikStatus::Registered() {
  for (bool& b : bSent_) b = false;
  bCountersEverSent = false;
  bRegistered = true;
  std::deque<std::string> lines;
  lines.swap(early_);
  if (hooks_.linesWanted && hooks_.linesWanted())
    for (const std::string& l : lines) hooks_.sendLine(l.c_str());
}

void TarvikStatus::Line(const char* text) {
  if (!text) text = "";
  if (hooks_.linesWanted && hooks_.linesWanted()) {
    hooks_.sendLine(text);
  } else if (!bRegistered) {
    if (early_.size() >= kEarlyLines) early_.pop_front();
    early_.emplace_back(text);
  }
}

void TarvikStatus::Send(unsigned long long nowMs) {
  if (!hooks_.statusWanted || !hooks_.statusWanted()) return;
  bool counters = !bCountersEverSent || nowMs - ullCountersSent >= kCounterPeriodMs;

  Values v;
  if (hooks_.read) hooks_.read(v);
  std::string now[kKeys];
  now[kMode] = Number((unsigned long long)(iMode < 0 ? 0 : iMode));
  now[kTitle] = OneLine(szTitle);
  now[kRouter] = v.router;
  now[kConsole] = v.console;
  now[kMaxSources] = Number((unsigned long long)(v.maxSources < 0 ? 0 : v.maxSources));
  now[kMaxDestinations] = Number((unsigned long long)(v.maxDestinations < 0 ? 0 : v.maxDestinations));
  if (counters) {
    unsigned long long refused = v.requestsRefused + uiIgnored;
    now[kRouterLastRx] = Number(v.routerLastRx);
    now[kConsoleLastRx] = Number(v.consoleLastRx);
    now[kRouterReconnects] = Number(v.routerReconnects);
    now[kConsoleReconnects] = Number(v.consoleReconnects);
    now[kRouterTx] = Number(v.counters.uiNetTx);
    now[kRouterRx] = Number(v.counters.uiNetRx);
    now[kConsoleTx] = Number(v.counters.uiNetTx2);
    now[kConsoleRx] = Number(v.counters.uiNetRx2);
    now[kDeviceTx] = Number(v.counters.uiComTx);
    now[kDeviceRx] = Number(v.counters.uiComRx);
    now[kPublications] = Number(uiPublications);
    now[kRequestsTaken] = Number(uiRequests > refused ? uiRequests - refused : 0);
    now[kRequestsRefused] = Number(refused);
  }

  // At rest the links' own traffic (polls, keep-alives, their answers)
  // moves a few counters every second; that alone goes at most every
  // kRestCounterPeriodMs. Anything else that moved takes them along at once.
  if (counters && bCountersEverSent && nowMs - ullCountersSent < kRestCounterPeriodMs) {
    bool moved = false;
    for (Key k : {kRouterReconnects, kConsoleReconnects, kConsoleRx, kDeviceRx, kPublications, kRequestsTaken,
                  kRequestsRefused})
      moved = moved || !bSent_[k] || sent_[k] != now[k];
    counters = moved;
  }

  std::string text;
  bool changed[kKeys] = {};
  int last = counters ? (int)kKeys : (int)kFirstCounter;
  for (int k = 0; k < last; k++) {
    if (bSent_[k] && sent_[k] == now[k]) continue;
    changed[k] = true;
    text += kNames[k];
    text += '=';
    text += now[k];
    text += '\n';
  }
  // Not taken: all of it again next time, counters included.
  if (!text.empty() && hooks_.sendStatus(text.c_str()) != 0) return;
  if (counters) {
    // The period runs from this look, even when nothing had changed.
    ullCountersSent = nowMs;
    bCountersEverSent = true;
  }
  for (int k = 0; k < last; k++) {
    if (!changed[k]) continue;
    sent_[k] = now[k];
    bSent_[k] = true;
  }
}
