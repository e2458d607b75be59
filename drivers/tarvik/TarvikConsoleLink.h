/*
** TarvikConsoleLink: TCP link 2 to the console's parameter service (Ember),
** its start-up poll, the keep-alive and the link check, and slot 4094.
**
** The console's bytes go to the decoder companion as they arrive and the
** encoder's frames are written to the link as they come (TarvikCodec). After
** every connection the console is asked once for every configured parameter
** (the parameter table's poll passes), one item per poll step; the item
** counter moves only while the companions show life (the credit), so
** nothing is asked of a codec that is not there. Once the poll is complete
** a fixed, empty frame keeps the link busy, one per poll period.
**
** The link is Down, Polling (connected, the start-up poll running) or Up
** (the poll complete). Both companions send a sign of life about once a
** second; each sets the credit iEmberMsgRxd to 2, a report does too, and
** every link check (at the router's supervision points) lowers it by one,
** so a path that has gone quiet is closed and reopened at the third check.
** Every reset of the link goes through one place (Reset) with what differs.
**
** A companion that did not answer a send in time is ended by TarvikCompanions;
** the link goes down at once then (slot 4094 "0"), and the next check starts
** the companion again and reopens the link; 4094 reads "1" again only once
** the new companion has shown life.
*/
#ifndef TARVIK_TARVIKCONSOLELINK_H
#define TARVIK_TARVIKCONSOLELINK_H

#include <functional>

#include "TarvikCompanions.h"
#include "TarvikParts.h"
#include "libcallback.h"

struct TarvikSettings;
class ctcp;

class TarvikConsoleLink : public TarvikLinkCheck {
 public:
  enum class LinkState { Down, Polling, Up };

  // framesWaiting: frames the encoder sent back wait to be handled (they
  // came in during the running handler's sends); routerCycle: the router's
  // cycle counter, which the keep-alive's line shows.
  TarvikConsoleLink(const TarvikSettings& settings, TarvikOut& out, TarvikCounters& counters, TarvikCodec& codec,
                    std::function<bool()> framesWaiting, std::function<int()> routerCycle)
      : settings_(settings), out_(out), counters_(counters), codec_(codec), framesWaiting_(std::move(framesWaiting)),
        routerCycle_(std::move(routerCycle)) {
    codec_.OnGone([this] { CompanionGone(); });
  }
  ~TarvikConsoleLink();
  TarvikConsoleLink(const TarvikConsoleLink&) = delete;
  TarvikConsoleLink& operator=(const TarvikConsoleLink&) = delete;

  // Creates link 2 (reporting to linkOwner, id TARVIK_LINK_EMBER) and opens it.
  void Create(ccallback* linkOwner);
  // Closes the link (the driver's end).
  void Destroy();

  // Events of link 2, and the channel messages 3176 (a sign of life), 3177
  // (an encoded frame) and 3178 (a report, which also goes to the state).
  int LinkEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam);
  int ChannelMessage(int msg, int wParam2, unsigned char* lParam);
  // The link check (TarvikLinkCheck), at the router's supervision points.
  void LinkCheck(int c) override;

  // One tick of timer 1: true when the poll step is due on it (then Poll).
  bool Tick();
  void PassTicks(int n) { now_ += n; }
  int TicksUntilDue() const;
  // One poll step (the start-up poll's item, then the keep-alive).
  void Poll();

  LinkState State() const { return state_; }
  bool Connected() const { return state_ != LinkState::Down; }
  // Connected and the companions alive: what the title shows as OK.
  bool Alive() const { return Connected() && iEmberMsgRxd > 0; }
  // The start-up poll of this connection is complete.
  bool Polled() const { return state_ == LinkState::Up; }
  int Credit() const { return iEmberMsgRxd; }
  // The last link check found the link alive.
  bool CheckedAlive() const { return iEmberMsgRxd_Good == 1; }
  // When link 2 last received (wall-clock Unix ms, 0: never), and the
  // connects tried by the link check while it was down.
  unsigned long long LastReceiveMs() const { return ullLastRxMs; }
  unsigned long long Reconnects() const { return ullReconnects; }
  int Pass() const { return iPass; }
  int Item() const { return iUpdateCount2; }

 private:
  // How a reset differs: the link check keeps the credit (it counts the
  // companions' life, which does not depend on the connection, so a silent
  // companion is still caught at its third check) and closes the socket
  // itself; a connection starts the poll, every other reset ends it.
  struct ResetHow {
    bool connected;   // the link is now connected (the start-up poll runs)
    bool keepCredit;  // the credit is kept
  };
  void Reset(const ResetHow& how);
  void LinkDown(int cause, const char* line);
  // A companion was ended for not answering: the link is recycled.
  void CompanionGone();
  void PollItem(int n);
  void WriteKeepAlive();
  void Write(const unsigned char* data, int size);

  const TarvikSettings& settings_;
  TarvikOut& out_;
  TarvikCounters& counters_;
  TarvikCodec& codec_;
  std::function<bool()> framesWaiting_;
  std::function<int()> routerCycle_;
  ctcp* pTCP2 = nullptr;
  int sSock2 = 0;
  LinkState state_ = LinkState::Down;  // iEmberMode 1 while not Down; iEmber_Start 2 when Up
  int iEmberMsgRxd = 0;        // the credit
  int iEmberMsgRxd_Good = 0;   // the last check found the link alive
  int iPass = 1;               // the start-up poll's pass, 1 to 10
  int iUpdateCount2 = 0;       // its item, 256 when the pass is done
  // The keep-alive of a poll step waits for that step's encoded frames, so
  // the console gets them in the order they were asked for.
  bool bKeepAliveDue = false;
  unsigned long long ullLastRxMs = 0;
  unsigned long long ullReconnects = 0;
  long long now_ = 0;       // ticks counted so far
  long long lastPoll_ = 1;  // the tick of the last poll step
  // What the list has said since the link was last connected: the link
  // event it gave as the cause of the link being down (0: none yet) and
  // whether it told of a reconnect, so a link that stays down is not listed
  // again at every check.
  int listedCause_ = 0;
  bool bRetryListed_ = false;
};

#endif
