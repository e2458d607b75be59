/*
** TarvikStatus: what the driver tells the infodriver host of itself, beside
** the slots: its status ("key=value" lines: mode, title, link states, when
** each link last received, reconnects, the window's six counters,
** publications, requests taken and refused, the routing limits) and its list
** lines, each only to a host that announced it takes them.
**
** It owns the last status it sent, so that a message carries only the keys
** that changed: the mode, the title and the link states go at once (Shown),
** the counters and times at most about once a second (Tick), and every ten
** seconds when only the links' own polls and keep-alives moved them (a
** driver at rest then sends nothing in between). A host found by
** a registration starts empty, so after one (Registered) everything is sent
** afresh. List lines made before the first registration wait (a few dozen at
** most) and go to the host once it is known, so its view starts with the
** start-up lines too. It also counts what no other part counts: slot
** publications, and slot requests on slots that take none.
**
** It reads the other parts through the read function the driver hands it
** (ReadParts for the real ones), so it is tested on its own.
*/
#ifndef TARVIK_TARVIKSTATUS_H
#define TARVIK_TARVIKSTATUS_H

#include <deque>
#include <functional>
#include <string>

#include "TarvikParts.h"

struct TarvikSettings;
class TarvikRouter;
class TarvikConsoleLink;
class TarvikRequests;

class TarvikStatus {
 public:
  // What is read from the other parts whenever the status is built.
  struct Values {
    const char* router = "down";  // "up", "down", "connecting" or "silent"
    const char* console = "down";
    unsigned long long routerLastRx = 0;  // wall-clock Unix ms, 0: never
    unsigned long long consoleLastRx = 0;
    unsigned long long routerReconnects = 0;
    unsigned long long consoleReconnects = 0;
    TarvikCounters counters;
    unsigned long long requestsRefused = 0;  // by the parts (those on slots taking none are added here)
    int maxSources = 0;
    int maxDestinations = 0;
  };
  // Where the texts go. wanted: the host takes them now; send: 0 when sent.
  struct Hooks {
    std::function<void(Values&)> read;
    std::function<bool()> statusWanted;
    std::function<int(const char*)> sendStatus;
    std::function<bool()> linesWanted;
    std::function<int(const char*)> sendLine;
  };

  // How long counters wait after the last status that carried them; and
  // how long when only the links' own traffic moved them (router tx and rx,
  // console tx, device tx, the last-received times).
  static constexpr unsigned int kCounterPeriodMs = 1000;
  static constexpr unsigned int kRestCounterPeriodMs = 10000;
  // Lines kept until the first registration.
  static constexpr size_t kEarlyLines = 64;

  explicit TarvikStatus(Hooks hooks) : hooks_(std::move(hooks)) {}

  // The mode (0 not set, 1 RxOnly, 2 TxRx) and the title now shown: sends at
  // once whatever changed, counters included when their period is over.
  void Shown(int mode, const char* title, unsigned long long nowMs);
  void Shown(int mode, const char* title) { Shown(mode, title, SteadyMs()); }
  // A tick: sends what changed once the counters' period is over.
  void Tick(unsigned long long nowMs);
  void Tick() { Tick(SteadyMs()); }
  // The link registered with a host (it starts empty): the whole status is
  // sent at the next Shown or Tick, and the early lines go now.
  void Registered();
  // One list line, as the window shows it.
  void Line(const char* text);
  // Counts one slot publication; one slot request; one on a slot that
  // takes none (refused).
  void Published() { uiPublications++; }
  void Request() { uiRequests++; }
  void Ignored() { uiIgnored++; }

  // A steady clock in milliseconds (the counters' period).
  static unsigned long long SteadyMs();
  // The real parts' values.
  static void ReadParts(Values& v, const TarvikSettings& settings, const TarvikCounters& counters,
                        const TarvikRouter& router, const TarvikConsoleLink& console, const TarvikRequests& requests);

 private:
  enum Key {
    kMode, kTitle, kRouter, kConsole, kMaxSources, kMaxDestinations,  // sent at once
    kRouterLastRx, kConsoleLastRx, kRouterReconnects, kConsoleReconnects, kRouterTx, kRouterRx, kConsoleTx,
    kConsoleRx, kDeviceTx, kDeviceRx, kPublications, kRequestsTaken, kRequestsRefused, kKeys
  };
  static constexpr Key kFirstCounter = kRouterLastRx;
  // Builds the current values and sends those that differ from the last
  // sent; the counters too when their period is over.
  void Send(unsigned long long nowMs);

  Hooks hooks_;
  int iMode = 0;
  std::string szTitle;
  std::string sent_[kKeys];
  bool bSent_[kKeys] = {};
  unsigned long long ullCountersSent = 0;  // when counters were last sent
  bool bCountersEverSent = false;
  bool bRegistered = false;  // a registration happened (early lines are no longer kept)
  std::deque<std::string> early_;
  unsigned long long uiPublications = 0;
  unsigned long long uiRequests = 0;
  unsigned long long uiIgnored = 0;
};

#endif
