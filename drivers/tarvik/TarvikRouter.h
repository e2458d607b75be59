/*
** TarvikRouter: the router crosspoint bridge. It owns TCP link 1 to the
** console's router (SW-P-08), the codec, the number maps between the
** driver's sources and destinations and the console's, the poll and
** supervision cycle, and slot 4093.
**
** Slot 2000 + d shows the driver source routed to driver destination d.
** Writing a number there asks for the route: the router gets an extended
** connect and then an extended interrogate, and the slot changes only when
** the router's tally comes back, so it always shows the route really made.
** The poll cycle interrogates one destination per run, checks that the
** router still talks (every poll is answered, so a check that finds nothing
** received since the last one means the router is gone or silent) and
** reopens the link when it is down. The console link's own check shares the
** cycle (TarvikLinkCheck).
**
** The link is Down, Connecting (an Open waits for its connect) or Up. Every
** way down goes through one place (LinkDown) with its cause: the peer
** closed, the connect was refused or failed, or the router fell silent.
** A connection alone does not make the router "up" (slot 4093, the title):
** it counts as up once the router has sent something on that connection, so
** a router that accepts the connection and then says nothing reads "0"
** steadily while the watchdog closes and reopens its link. Every new
** connection starts with a tally dump request, so the routing slots follow a
** router that returns with other routes without waiting for the poll.
**
** A routing request's text must be a whole decimal number (an optional sign
** and digits, nothing else); any other text is refused: nothing goes to the
** router and the request's answer says so (TakesText).
*/
#ifndef TARVIK_TARVIKROUTER_H
#define TARVIK_TARVIKROUTER_H

#include <utility>
#include <vector>

#include "TarvikParts.h"
#include "libcallback.h"

struct TarvikSettings;
class crtrprotocolswp08;
class ctcp;

class TarvikRouter {
 public:
  enum class LinkState { Down, Connecting, Up };

  TarvikRouter(const TarvikSettings& settings, TarvikOut& out, TarvikCounters& counters, TarvikLinkCheck& check)
      : settings_(settings), out_(out), counters_(counters), check_(check) {}
  ~TarvikRouter();
  TarvikRouter(const TarvikRouter&) = delete;
  TarvikRouter& operator=(const TarvikRouter&) = delete;

  // The maps from the settings, and the destinations shown in the window.
  void ShowMap();
  // Creates the codec and link 1 and opens the link. The codec reports to
  // codecOwner and the link to linkOwner (id TARVIK_LINK_ROUTER): the driver
  // hands both back here, serialised.
  void Create(ccallback* codecOwner, ccallback* linkOwner);

  // Events of link 1 and of the codec.
  int LinkEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam);
  int CodecEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam);
  // A routing request on slot 2000 + d; refused (counted, nothing sent) when
  // its text is not a whole decimal number.
  void Request(int d, const char* text);
  // Whether a routing request's text is a whole decimal number: an optional
  // sign and at least one digit, nothing else (no spaces). A number out of
  // the sources' range is taken: it only asks the router for the route.
  static bool TakesText(const char* text);
  // Routing requests acted on, and refused for their text.
  unsigned int RequestsTaken() const { return uiRequestsTaken; }
  unsigned int RequestsRefused() const { return uiRequestsRefused; }

  // One tick of timer 1: true when the poll cycle is due on it (then Poll).
  bool Tick();
  void PassTicks(int n) { now_ += n; }
  int TicksUntilDue() const;
  // The poll and supervision cycle.
  void Poll();

  // Closes link 1 and ends the codec (the driver's end).
  void Destroy();

  LinkState State() const { return state_; }
  // The last check found the router talking.
  bool Answered() const { return iProbelMsgRxd_Good == 1; }
  // The poll cycle's counter.
  int CycleCount() const { return iProbelUpdateCount; }
  // When link 1 last received (wall-clock Unix ms, 0: never), and the
  // connects tried by the cycle while it was not up.
  unsigned long long LastReceiveMs() const { return ullLastRxMs; }
  unsigned long long Reconnects() const { return ullReconnects; }
  // The router is up: connected, and it has answered on this connection
  // (slot 4093 reads "1", the title says OK).
  bool Up() const { return state_ == LinkState::Up && bHeard; }
  // The TCP connection alone (polls go out while it stands).
  bool Connected() const { return state_ == LinkState::Up; }
  // The driver's number of a console source or destination (0: none).
  int DriverSource(int consoleSource) const;
  int DriverDestination(int consoleDestination) const;

 private:
  enum class Down { Closed, Refused, Failed, Silent };
  void Open();
  void LinkDown(Down cause, int sock);
  // A tally: counted and shown at once, or at the end of the read that
  // brought it, where each destination's slot is published once with its
  // last route (FlushReadTallies).
  void Tally(int cd, int cs);
  void FlushReadTallies();
  // Shows the tally cd, cs (list lines, grid) and publishes the slot of cd
  // with the route of source publish (-1: not).
  void Show(int cd, int cs, int publish);

  const TarvikSettings& settings_;
  TarvikOut& out_;
  TarvikCounters& counters_;
  TarvikLinkCheck& check_;
  crtrprotocolswp08* pProtocol = nullptr;
  // The tallies of the read being decoded, and where each destination's
  // last one stands among them (-1: none in this read).
  bool bInRead = false;
  std::vector<std::pair<int, int>> readTallies_;
  std::vector<int> lastInRead_;
  ctcp* pTCP = nullptr;
  int sSock = 0;
  LinkState state_ = LinkState::Down;  // iProbelMode is 1 while Up
  int iProbelMsgRxd = 0;               // a message came since the last check
  int iProbelMsgRxd_Good = 0;          // the last check found one
  int iProbelUpdateCount = 0;          // the cycle's counter
  unsigned long long ullLastRxMs = 0;
  unsigned long long ullReconnects = 0;
  bool bHeard = false;                 // the router sent something on this connection
  unsigned int uiRequestsTaken = 0;
  unsigned int uiRequestsRefused = 0;
  long long now_ = 0;                  // ticks counted so far
  long long lastPoll_ = 1;             // the tick of the last poll (the first is a period after tick 1)
  // What the list has said since the link was last up: the cause it gave
  // for the link being down (-1: none yet) and whether it told of a
  // reconnect, so a link that stays down is not listed again at every try.
  int listedCause_ = -1;
  bool bRetryListed_ = false;
  int iArr_Sce_Map_Rev[65600] = {};
  int iArr_Dest_Map_Rev[65600] = {};
};

#endif
