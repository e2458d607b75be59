// The life of a TCP socket under WSAAsyncSelect, as a table: from the phase
// and what a look at the socket found (TCP state, whether it was ever
// connected, whether the peer closed, bytes waiting, the socket's pending
// error) to the FD_CONNECT and FD_CLOSE posted and the next phase; and the
// application's connect. The whole socket path is tried in wsaasync_test.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <winsock2.h>

#include "sockphase.h"

namespace {

using plat::SockPhase;

struct Row {
  const char* name;
  SockPhase phase;
  int state;
  bool wasConnected, peerClosed;
  int inq;
  long selected;
  int refusedAtOnce;  // errno of a connect refused at once, or 0
  bool connectUnderWay;
  int pending;  // the socket's pending errno
  // expected
  SockPhase next;
  int connectNote;  // -1: none, else its error word
  int closeNote;    // -1: none, else its error word
  bool idle, writeOwed, closeHeld;
  int errorReads;  // how often the pending error was read, and kept (+100) or not
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const long kAll = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;
const SockPhase kFresh = SockPhase::kFresh, kUnconnected = SockPhase::kUnconnected,
                kConnecting = SockPhase::kConnecting, kConnected = SockPhase::kConnected, kFailed = SockPhase::kFailed,
                kClosed = SockPhase::kClosed;

const Row kRows[] = {
    // Not connected yet.
    {"FreshUnconnectedIsLookedAtForAConnectFromOutside", kFresh, TCP_CLOSE, false, false, 0, FD_CONNECT, 0, false, 0,
     kUnconnected, -1, -1, true, false, false, 0},
    {"FreshUnconnectedNotSelectedForConnectIsLeftAlone", kFresh, TCP_CLOSE, false, false, 0, FD_READ, 0, false, 0,
     kUnconnected, -1, -1, false, false, false, 0},
    {"UnconnectedWhoseConnectFromOutsideFailed", kUnconnected, TCP_CLOSE, false, false, 0, kAll, 0, false, ECONNREFUSED,
     kFailed, WSAECONNREFUSED, -1, false, false, false, 1},
    {"UnconnectedStartsConnecting", kUnconnected, TCP_SYN_SENT, false, false, 0, kAll, 0, false, 0, kConnecting, -1, -1,
     false, false, false, 0},
    {"FailedStaysFailedUntilTheApplicationConnects", kFailed, TCP_CLOSE, false, false, 0, kAll, 0, false, 0, kFailed,
     -1, -1, false, false, false, 1},
    // A connect under way.
    {"ConnectingRefusedAtOnce", kConnecting, TCP_CLOSE, false, false, 0, kAll, ECONNREFUSED, false, 0, kFailed,
     WSAECONNREFUSED, -1, false, false, false, 0},
    {"ConnectingFailsLater", kConnecting, TCP_CLOSE, false, false, 0, kAll, 0, false, ETIMEDOUT, kFailed, WSAETIMEDOUT,
     -1, false, false, false, 101},
    {"ConnectingWhoseErrorTheApplicationTook", kConnecting, TCP_CLOSE, false, false, 0, kAll, 0, false, 0, kFailed,
     WSAECONNABORTED, -1, false, false, false, 101},
    {"ConnectingWhileTheConnectCallHasNotReturned", kConnecting, TCP_CLOSE, false, false, 0, kAll, 0, true, 0,
     kConnecting, -1, -1, false, false, false, 0},
    {"ConnectingSucceeds", kConnecting, TCP_ESTABLISHED, true, false, 0, kAll, 0, false, 0, kConnected, 0, -1, false,
     true, false, 0},
    {"ConnectingSucceedsAndThePeerClosedAlready", kConnecting, TCP_CLOSE_WAIT, true, true, 0, kAll, 0, false, 0,
     kClosed, 0, 0, false, true, false, 0},
    // Connected before the selection: no FD_CONNECT.
    {"FreshConnectedIsNotReportedAsConnecting", kFresh, TCP_ESTABLISHED, true, false, 0, kAll, 0, false, 0, kConnected,
     -1, -1, false, false, false, 0},
    // The end of a connection.
    {"ConnectedPeerCloses", kConnected, TCP_CLOSE_WAIT, true, true, 0, kAll, 0, false, 0, kClosed, -1, 0, false, false,
     false, 0},
    {"ConnectedPeerClosesWithDataWaiting", kConnected, TCP_CLOSE_WAIT, true, true, 5, kAll, 0, false, 0, kConnected, -1,
     -1, false, false, true, 0},
    {"ConnectedDataWaitingButFdReadNotSelected", kConnected, TCP_CLOSE_WAIT, true, true, 5, FD_CLOSE, 0, false, 0,
     kClosed, -1, 0, false, false, false, 0},
    {"ConnectedReset", kConnected, TCP_CLOSE, true, true, 0, kAll, 0, false, ECONNRESET, kClosed, -1, WSAECONNRESET,
     false, false, false, 101},
    {"ConnectedLostOtherwise", kConnected, TCP_CLOSE, true, true, 0, kAll, 0, false, ETIMEDOUT, kClosed, -1,
     WSAECONNABORTED, false, false, false, 101},
    {"ConnectedPeerClosesWithoutFdCloseSelected", kConnected, TCP_CLOSE_WAIT, true, true, 0, FD_READ, 0, false, 0,
     kConnected, -1, -1, false, false, false, 0},
    {"ClosedStaysClosed", kClosed, TCP_CLOSE, true, true, 0, kAll, ECONNRESET, false, 0, kClosed, -1, -1, false, false,
     false, 0},
};

class Lifecycle : public ::testing::TestWithParam<Row> {};

TEST_P(Lifecycle, FromPhaseAndLookToNotificationsAndNextPhase) {
  const Row& r = GetParam();
  plat::TcpSeen seen;
  seen.state = r.state;
  seen.wasConnected = r.wasConnected;
  seen.peerClosed = r.peerClosed;
  seen.inq = r.inq;
  int reads = 0;
  plat::SockStep s = plat::NextPhase(r.phase, seen, r.selected, r.refusedAtOnce, r.connectUnderWay, [&](bool keep) {
    reads += keep ? 101 : 1;
    return r.pending;
  });
  EXPECT_STREQ(plat::PhaseName(s.next), plat::PhaseName(r.next));
  EXPECT_EQ(s.connectNote ? s.connectError : -1, r.connectNote);
  EXPECT_EQ(s.closeNote ? s.closeError : -1, r.closeNote);
  EXPECT_EQ(s.idle, r.idle);
  EXPECT_EQ(s.writeOwed, r.writeOwed);
  EXPECT_EQ(s.closeHeld, r.closeHeld);
  EXPECT_EQ(reads, r.errorReads);
}

INSTANTIATE_TEST_SUITE_P(Table, Lifecycle, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(Lifecycle, TheApplicationsConnect) {
  struct Case {
    SockPhase phase;
    bool started;
    SockPhase next;
  };
  const Case cases[] = {
      {kFresh, true, kConnecting},       {kUnconnected, true, kConnecting}, {kFailed, true, kConnecting},
      {kClosed, true, kConnecting},      {kFresh, false, kFailed},          {kUnconnected, false, kFailed},
      {kConnecting, false, kConnecting}, {kConnected, false, kConnected},   {kClosed, false, kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(plat::PhaseName(c.phase)) + (c.started ? " started" : " not started"));
    EXPECT_STREQ(plat::PhaseName(plat::PhaseAfterConnect(c.phase, c.started)), plat::PhaseName(c.next));
  }
}

}  // namespace
