// ctcp against real peers on 127.0.0.1: the client role as the driver uses
// it (raw blocks, reports, Close from any thread), the server role, both
// framed receive modes, the shared receive buffer and the debug lines. The
// test's thread owns the component's window and pumps it with a bounded
// wait; the peers are plain sockets.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libdebug.h"
#include "libtcp.h"
#include "socktest.h"
#include "testsupport.h"
#include "tracecapture.h"

namespace {

// One callback as recorded. Equality leaves out data, terminated and tid, so tests check those
// fields on their own. Expect sets w3 to 0, so any report with a nonzero w3 fails the comparison.
struct Call {
  int id, msg, w1, w2, w3;
  const unsigned char* data;
  std::string text;     // the bytes or text the data pointed to during the call
  bool terminated;      // framed records: a NUL after the record
  // The thread the callback ran on. It lets tests tell whether a report came from pumping the
  // window or from inside a call made on another thread.
  DWORD tid;
  bool operator==(const Call& o) const {
    return id == o.id && msg == o.msg && w1 == o.w1 && w2 == o.w2 && w3 == o.w3 && text == o.text;
  }
};

// Lets gtest print both sides when a Call comparison fails.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{id " << c.id << " msg " << c.msg << " " << c.w1 << "," << c.w2 << "," << c.w3 << " \"" << c.text
            << "\"}";
}

// Builds an expected Call. The data pointer, terminated and tid are left empty because operator==
// ignores them.
Call Expect(int id, int msg, int w1, int w2, const std::string& text = "") {
  return Call{id, msg, w1, w2, 0, nullptr, text, false, 0};
}

class Recorder : public ccallback {
 public:
  // Copies the bytes at lParam during the call, because the pointer refers to the shared
  // ctcp::acBuff, which a later read of any object overwrites. For CTCP_DATARECEIVED, wParam is
  // the length. The values -1 (failed read) and 0 (end) copy nothing and skip the NUL check. For 4
  // bytes "ABC\r", lParam[4] is checked for 0. Every other message with data is taken as
  // NUL-terminated text, such as a host or client address.
  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override {
    Call c{iId, iMsg, wParam, wParam2, wParam3, lParam, "", false, GetCurrentThreadId()};
    if (lParam) {
      if (iMsg == CTCP_DATARECEIVED) {
        if (wParam > 0 && wParam <= CTCP_BUFFER_SIZE) c.text.assign(reinterpret_cast<char*>(lParam), (size_t)wParam);
        c.terminated = wParam >= 0 && wParam < CTCP_BUFFER_SIZE && lParam[wParam] == 0;
      } else {
        c.text = reinterpret_cast<char*>(lParam);
      }
    }
    // Close may run on another thread, and its report arrives there, so the list is guarded.
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(c);
    return 0;
  }
  // Returns a copy, so callers can index and iterate it without holding the lock while callbacks
  // go on.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_.size();
  }
  bool Has(int msg) {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& c : calls_)
      if (c.msg == msg) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_);
    calls_.clear();
  }

 private:
  std::mutex m_;
  std::vector<Call> calls_;
};


// Matches whole captured lines only, not substrings.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Calls after the first n.
std::vector<Call> After(const std::vector<Call>& calls, size_t n) {
  // n is clamped to the size, so asking past the end gives an empty list. For example, three calls
  // with n = 5 yield nothing.
  return std::vector<Call>(calls.begin() + (long)std::min(n, calls.size()), calls.end());
}

// Gathers up to want bytes from the plain peer socket. It stops early on a poll timeout of
// st::kWaitMs, on end or on error, so an empty result means nothing arrived in time or the peer
// saw the end.
std::string ReadPeer(int fd, size_t want) {
  std::string got;
  char buf[256];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // Any poll result other than 1 (timeout or error) ends the wait.
    if (poll(&p, 1, st::kWaitMs) != 1) break;
    ssize_t n = __real_recv(fd, buf, sizeof buf, 0);
    // 0 is the end of stream and negative is an error; both end the loop.
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

// Each test gets its own loopback listener. peer is the accepted end of the component's
// connection, and sock is the number Open returned (0 until then).
class TcpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = st::ListenLoopback(&port);
    ASSERT_GE(listener, 0);
  }
  // Tests that close or abort the peer themselves set peer to -1, so TearDown does not close that
  // number a second time.
  void TearDown() override {
    if (peer >= 0) close(peer);
    close(listener);
  }
  // Initialises tcp, opens it to the listener and waits for CTCP_CONNECTED.
  void Connect(int terminator = CTCP_RAW, unsigned int length = 0, const char* host = "127.0.0.1") {
    ASSERT_EQ(tcp.Initialise(&rec, 7, terminator, length), 0);
    sock = tcp.Open(host, port);
    ASSERT_GT(sock, 0);
    peer = st::AcceptBlocking(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(st::PumpUntil([&] { return rec.Has(CTCP_CONNECTED); }));
    ASSERT_EQ(rec.Calls(), std::vector<Call>{Expect(7, CTCP_CONNECTED, sock, 0)});
  }
  // Sends bytes from the peer and lets the component read all of them.
  void Feed(const std::string& bytes) {
    st::SendAll(peer, bytes);
    // First wait until every byte sits in sock's receive queue, then pump until the component has
    // read the queue empty. This way a single Feed is consumed as a whole, not in pieces that
    // depend on timing.
    ASSERT_TRUE(tt::WaitFor([&] { return st::BytesWaiting(sock) == (int)bytes.size(); }, st::kWaitMs));
    ASSERT_TRUE(st::PumpUntil([&] { return st::BytesWaiting(sock) == 0; }));
  }

  // sock stays 0 until Open succeeds. CloseOfZeroDoesNothing shows that Close(0) is harmless.
  int listener = -1, port = 0, peer = -1, sock = 0;
  Recorder rec;
  ctcp tcp;
};

class HostForms : public TcpClient, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostForms, ConnectsAndCarriesBlocksBothWays) {
  Connect(CTCP_RAW, 0, GetParam());
  // Open puts the object in role 1 and keeps the host text as given, whether dotted or a name.
  EXPECT_EQ(tcp.iRole, 1);
  EXPECT_STREQ(tcp.acHost, GetParam());
  EXPECT_EQ(rec.Calls()[0].tid, GetCurrentThreadId());
  // The component's window keeps a pointer to its object in window slot 0.
  EXPECT_EQ(reinterpret_cast<ctcp*>(GetWindowLongPtrA(tcp.hWnd, 0)), &tcp);

  EXPECT_EQ(tcp.Write(sock, "hello", 5), 5);
  // Holds a NUL and 0xff to show that raw writes send exactly the count given and do not stop at a
  // zero byte.
  const unsigned char frame[] = {0x10, 0x02, 0x00, 0xff};
  EXPECT_EQ(tcp.Write(sock, frame, 4), 4);
  EXPECT_EQ(ReadPeer(peer, 9), std::string("hello\x10\x02\x00\xff", 9));

  st::SendAll(peer, "world");
  // Two calls means CTCP_CONNECTED plus one block with all of "world".
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Count() == 2; }));
  Call c = rec.Calls()[1];
  EXPECT_EQ(c, Expect(7, CTCP_DATARECEIVED, 5, sock, "world"));
  EXPECT_EQ(c.data, reinterpret_cast<unsigned char*>(ctcp::acBuff));
  EXPECT_EQ(c.tid, GetCurrentThreadId());
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostForms, ::testing::Values("127.0.0.1", "localhost"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param[0] == '1' ? "Dotted" : "Name");
                         });

TEST_F(TcpClient, RawReadsPassZeroAndMinusOneOn) {
  Connect();
  // Nothing waits: the read fails (would block) and the owner hears of it.
  EXPECT_EQ(tcp.Read(sock), -1);
  // The peer is done: the read finds the end.
  shutdown(peer, SHUT_WR);
  // Read is called only once the end is visible on sock. Otherwise it could fail with would-block
  // again instead of returning 0.
  ASSERT_TRUE(tt::WaitFor([&] { return st::PeerClosed(sock); }, st::kWaitMs));
  EXPECT_EQ(tcp.Read(sock), 0);
  EXPECT_EQ(After(rec.Calls(), 1),
            (std::vector<Call>{Expect(7, CTCP_DATARECEIVED, -1, sock), Expect(7, CTCP_DATARECEIVED, 0, sock)}));
  // Then the close notification takes the connection down.
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Has(CTCP_DISCONNECTED); }));
  // Skips CONNECTED and the two read reports; the close notification gives exactly one
  // DISCONNECTED.
  EXPECT_EQ(After(rec.Calls(), 3), std::vector<Call>{Expect(7, CTCP_DISCONNECTED, sock, 0)});
}

class CloseFrom : public TcpClient, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseFrom, ReportsDisconnectedBeforeItReturnsOnTheCallersThread) {
  bool otherThread = GetParam();
  Connect();
  st::SendAll(peer, "unread");  // an FD_READ on its way must not outlive the close
  ASSERT_TRUE(tt::WaitFor([&] { return st::BytesWaiting(sock) == 6; }, st::kWaitMs));
  // Leaves time for the read notification to be posted before Close, so Close meets it already
  // queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  size_t before = 0, after = 0;
  DWORD caller = 0;
  // Counts are taken right around Close, so a count that rises by one proves the report came
  // inside the call, on the caller's thread.
  auto close = [&] {
    caller = GetCurrentThreadId();
    before = rec.Count();
    tcp.Close(sock);
    after = rec.Count();
  };
  if (otherThread)
    std::thread(close).join();
  else
    close();
  EXPECT_EQ(after, before + 1) << "the report came inside Close";
  auto calls = rec.Calls();
  // Only CONNECTED and DISCONNECTED. The unread "unread" never turned into a DATARECEIVED.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], Expect(7, CTCP_DISCONNECTED, sock, 0));
  EXPECT_EQ(calls[1].tid, caller);
  EXPECT_EQ(otherThread, caller != GetCurrentThreadId());

  // The peer sees the end; nothing more is reported for the socket.
  EXPECT_EQ(ReadPeer(peer, 1), "");
  // Pumps for a quiet period after the close, so any late report would show up in the count.
  st::PumpFor(st::kQuietMs);
  EXPECT_EQ(rec.Count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Threads, CloseFrom, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "AnotherThread" : "TheWindowThread");
                         });

TEST_F(TcpClient, CloseOfZeroDoesNothing) {
  ASSERT_EQ(tcp.Initialise(&rec, 7, CTCP_RAW, 0), 0);
  // If Close(0) closed descriptor 0, F_GETFD would return -1 afterwards instead of the earlier
  // value.
  int before = fcntl(0, F_GETFD);
  tcp.Close(0);
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_EQ(fcntl(0, F_GETFD), before) << "descriptor 0 left alone";
}

// On this platform the number of a closed socket comes back with the next
// descriptor at once. A second Close or a late Write with the old number
// must not reach the new owner of the number.
TEST_F(TcpClient, AClosedSocketsNumberIsNotTouchedAgain) {
  Connect();
  tcp.Close(sock);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The socketpair may already have taken the old number. If not, dup2 moves it there, so sock
  // names a live descriptor that is not the component's connection.
  if (pair[0] != sock) {
    ASSERT_EQ(dup2(pair[0], sock), sock);
    close(pair[0]);
  }

  // The write fails with WSAENOTSOCK, and pair[1] receiving nothing shows that no bytes reached
  // the new owner.
  EXPECT_EQ(tcp.Write(sock, "stray", 5), -1);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  tcp.Close(sock);
  EXPECT_NE(fcntl(sock, F_GETFD), -1) << "the descriptor's new owner lost it";
  EXPECT_EQ(st::BytesWaiting(pair[1]), 0);
  EXPECT_EQ(After(rec.Calls(), 1),
            (std::vector<Call>{Expect(7, CTCP_DISCONNECTED, sock, 0), Expect(7, CTCP_DISCONNECTED, sock, 0)}))
      << "the owner hears of each Close all the same";
  // After dup2 the test owns sock, so it closes that number itself.
  close(sock);
  close(pair[1]);
}

TEST_F(TcpClient, RefusedConnectGivesDisconnectedThenRefusedWithTheOpenedSocket) {
  ASSERT_EQ(tcp.Initialise(&rec, 1, CTCP_RAW, 0), 0);
  // Open returns a socket number at once. The refusal arrives later, through pumping.
  int s = tcp.Open("127.0.0.1", st::RefusingPort());
  ASSERT_GT(s, 0);
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Count() >= 2; }));
  st::PumpFor(st::kQuietMs);
  // The order is DISCONNECTED first, then CONNECTIONREFUSED with the host text. Both carry the
  // number Open returned.
  EXPECT_EQ(rec.Calls(), (std::vector<Call>{Expect(1, CTCP_DISCONNECTED, s, 0),
                                            Expect(1, CTCP_CONNECTIONREFUSED, s, 0, "127.0.0.1")}));
  // The refusal's text is the object's own acHost, not a copy.
  EXPECT_EQ(rec.Calls()[1].data, reinterpret_cast<unsigned char*>(tcp.acHost));
  // By the time of the report, the socket number is no longer an open descriptor.
  EXPECT_EQ(fcntl(s, F_GETFD), -1) << "the socket is closed";
}

struct PeerEnd {
  const char* name;
  bool reset;
  // Expected message codes in order. Each is checked with w1 = sock, and host text only for
  // CTCP_CONNECTIONFAILED.
  std::vector<int> reports;  // after CTCP_CONNECTED
};

void PrintTo(const PeerEnd& c, std::ostream* os) { *os << c.name; }

class PeerEnds : public TcpClient, public ::testing::WithParamInterface<PeerEnd> {};

TEST_P(PeerEnds, AreReportedAsTheOwnerExpects) {
  Connect();
  if (GetParam().reset)
    st::Abort(peer);
  else
    close(peer);
  peer = -1;
  // Waits for CONNECTED plus the expected reports, then pumps quietly so that an extra report
  // would fail the comparison.
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Count() >= 1 + GetParam().reports.size(); }));
  st::PumpFor(st::kQuietMs);
  std::vector<Call> expected;
  for (int msg : GetParam().reports)
    expected.push_back(Expect(7, msg, sock, 0, msg == CTCP_CONNECTIONFAILED ? "127.0.0.1" : ""));
  EXPECT_EQ(After(rec.Calls(), 1), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerEnds,
    ::testing::Values(PeerEnd{"OrderlyClose", false, {CTCP_DISCONNECTED}},
                      PeerEnd{"Reset", true, {CTCP_DISCONNECTED, CTCP_CONNECTIONFAILED}}),
    [](const ::testing::TestParamInfo<PeerEnd>& i) { return std::string(i.param.name); });

// A framed-receive case. terminator is an end byte or CTCP_FIXED_LENGTH with length. mode goes to
// SetReceiveMode, and records are the texts expected in order.
struct Framing {
  const char* name;
  int terminator;
  unsigned int length;
  int mode;
  std::string bytes;
  std::vector<std::string> records;
};

void PrintTo(const Framing& c, std::ostream* os) { *os << c.name; }

class Framed : public TcpClient, public ::testing::WithParamInterface<Framing> {};

TEST_P(Framed, CutsTheStreamIntoRecords) {
  const Framing& f = GetParam();
  Connect(f.terminator, f.length);
  // The mode is set after Connect and before any data arrives. In the cases, mode 0 drops line
  // ends that mode 1 keeps.
  tcp.SetReceiveMode(f.mode);
  Feed(f.bytes);
  std::vector<std::string> records;
  // Every report after CONNECTED must be a DATARECEIVED in the shared buffer, with w1 equal to its
  // text length and a NUL after it.
  for (const Call& c : After(rec.Calls(), 1)) {
    EXPECT_EQ(c.msg, CTCP_DATARECEIVED);
    EXPECT_EQ(c.w1, (int)c.text.size());
    EXPECT_EQ(c.w2, sock);
    EXPECT_EQ(c.data, reinterpret_cast<unsigned char*>(ctcp::acBuff));
    EXPECT_TRUE(c.terminated) << "a NUL follows the record";
    records.push_back(c.text);
  }
  EXPECT_EQ(records, f.records);
}

// Fill sizes for the overlong cases. With 16383 'x' the held bytes are dropped when 'A' comes, so
// "AB\r" is reported whole. With 16382 'x', 'A' makes 16383 held bytes, which are dropped at 'B',
// leaving "B\r".
const std::string kFill16383(16383, 'x');
const std::string kFill16382(16382, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, Framed,
    ::testing::Values(
        Framing{"TerminatorCR", '\r', 0, 1, "AB\r", {"AB\r"}},
        Framing{"TerminatorCRTwice", '\r', 0, 1, "AB\r\nC\r", {"AB\r", "\nC\r"}},
        Framing{"TerminatorCRLineFeedsDropped", '\r', 0, 0, "AB\r\nC\r", {"AB\r", "C\r"}},
        Framing{"TerminatorLFLineFeedsDroppedNeverCompletes", '\n', 0, 0, "AB\nCD\n", {}},
        Framing{"TerminatorFF", 255, 0, 1, "\x01\xfe\xff", {"\x01\xfe\xff"}},
        Framing{"FixedLengthFour", CTCP_FIXED_LENGTH, 4, 1, "ABCDE", {"ABCD"}},
        Framing{"FixedLengthSeparatorIsConsumed", CTCP_FIXED_LENGTH, 4, 1, "ABCDEFGHIJ", {"ABCD", "FGHI"}},
        Framing{"FixedLengthLineEndsDropped", CTCP_FIXED_LENGTH, 4, 0, "AB\r\nCD\nEF", {"ABCD"}},
        // 16383 bytes without an end are thrown away when the next byte comes.
        Framing{"OverlongDiscardedAtTheNextByte", '\r', 0, 1, kFill16383 + "AB\r", {"AB\r"}},
        Framing{"OneByteShortOfTheLimit", '\r', 0, 1, kFill16382 + "AB\r", {"B\r"}}),
    [](const ::testing::TestParamInfo<Framing>& i) { return std::string(i.param.name); });

// A record without its terminator is held and counted in uiRxCount (2 after "AB"). It is reported
// as "ABC\r" with length 4 once '\r' comes, and the count goes back to 0.
TEST_F(TcpClient, FramedReceptionHoldsAPartialRecord) {
  Connect('\r', 0);
  Feed("AB");
  EXPECT_EQ(rec.Count(), 1u);
  EXPECT_EQ(tcp.uiRxCount, 2u);
  Feed("C\r");
  EXPECT_EQ(After(rec.Calls(), 1), std::vector<Call>{Expect(7, CTCP_DATARECEIVED, 4, sock, "ABC\r")});
  EXPECT_EQ(tcp.uiRxCount, 0u);
}

// Two objects, each with its own id and recorder. Their reports still point into the one
// class-wide buffer.
TEST(TcpShared, EveryObjectReportsInTheOneBuffer) {
  int port = 0;
  int listener = st::ListenLoopback(&port);
  Recorder recA, recB;
  ctcp a, b;
  ASSERT_EQ(a.Initialise(&recA, 1, CTCP_RAW, 0), 0);
  ASSERT_EQ(b.Initialise(&recB, 2, CTCP_RAW, 0), 0);
  int sa = a.Open("127.0.0.1", port);
  int pa = st::AcceptBlocking(listener);
  int sb = b.Open("127.0.0.1", port);
  int pb = st::AcceptBlocking(listener);
  ASSERT_TRUE(st::PumpUntil([&] { return recA.Has(CTCP_CONNECTED) && recB.Has(CTCP_CONNECTED); }));

  st::SendAll(pa, "first");
  ASSERT_TRUE(st::PumpUntil([&] { return recA.Has(CTCP_DATARECEIVED); }));
  st::SendAll(pb, "2nd");
  ASSERT_TRUE(st::PumpUntil([&] { return recB.Has(CTCP_DATARECEIVED); }));
  Call ca = recA.Calls().back(), cb = recB.Calls().back();
  EXPECT_EQ(ca, Expect(1, CTCP_DATARECEIVED, 5, sa, "first"));
  EXPECT_EQ(cb, Expect(2, CTCP_DATARECEIVED, 3, sb, "2nd"));
  EXPECT_EQ(ca.data, cb.data);
  EXPECT_EQ(ca.data, reinterpret_cast<unsigned char*>(ctcp::acBuff));
  // A's block is valid only until the next read of any object.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ca.data), 5), "2ndst");
  for (int fd : {pa, pb, listener}) close(fd);
}

struct ListenCase {
  const char* name;
  // Passed to Listen as its second argument. secondAccepted says whether a second client can
  // connect afterwards.
  int multi;
  bool secondAccepted;
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

class Server : public ::testing::TestWithParam<ListenCase> {};

TEST_P(Server, AcceptsClientsAndCarriesTheirData) {
  const ListenCase& c = GetParam();
  Recorder rec;
  ctcp tcp;
  ASSERT_EQ(tcp.Initialise(&rec, 5, CTCP_RAW, 0), 0);
  // A port taken from st::RefusingPort, which the component then listens on itself.
  int port = st::RefusingPort();
  ASSERT_EQ(tcp.Listen(port, c.multi), 0);
  EXPECT_EQ(tcp.iRole, 2);
  EXPECT_EQ(tcp.iListenPort, port);

  int c1 = st::ConnectLoopback(port);
  ASSERT_GE(c1, 0);
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Has(CTCP_ACCEPTED); }));
  Call acc = rec.Calls()[0];
  // CTCP_ACCEPTED gives the new client socket in w1, the client's port in w2 and its address as
  // text in acClientIP.
  ASSERT_GT(acc.w1, 0);
  int client = acc.w1;
  EXPECT_EQ(acc, Expect(5, CTCP_ACCEPTED, client, st::PortOf(c1), "127.0.0.1"));
  EXPECT_EQ(acc.data, reinterpret_cast<unsigned char*>(tcp.acClientIP));
  EXPECT_EQ(tcp.iClientPort, st::PortOf(c1));

  st::SendAll(c1, "hi");
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Has(CTCP_DATARECEIVED); }));
  EXPECT_EQ(rec.Calls()[1], Expect(5, CTCP_DATARECEIVED, 2, client, "hi"));
  EXPECT_EQ(tcp.Write(client, "yo", 2), 2);
  EXPECT_EQ(ReadPeer(c1, 2), "yo");

  int c2 = st::ConnectLoopback(port);
  // In the one-client case the second connect fails, and sListen is 0 after the first accept.
  EXPECT_EQ(c2 >= 0, c.secondAccepted);
  if (c.secondAccepted) {
    ASSERT_TRUE(st::PumpUntil([&] { return rec.Count() == 3; }));
    EXPECT_EQ(rec.Calls()[2].msg, CTCP_ACCEPTED);
    EXPECT_EQ(rec.Calls()[2].w2, st::PortOf(c2));
    close(c2);
  } else {
    EXPECT_EQ(tcp.sListen, 0);
  }
  // The first client stays served either way.
  close(c1);
  // The first client's closing is found by a DISCONNECTED whose w1 is that client's socket.
  auto closed = [&] {
    for (const Call& k : rec.Calls())
      if (k.msg == CTCP_DISCONNECTED && k.w1 == client) return true;
    return false;
  };
  EXPECT_TRUE(st::PumpUntil(closed));
  // The listening socket is closed only where it is still open (the many-clients case).
  if (tcp.sListen) tcp.Close(tcp.sListen);
}

INSTANTIATE_TEST_SUITE_P(Cases, Server,
                         ::testing::Values(ListenCase{"OneClientOnly", 0, false}, ListenCase{"ManyClients", 1, true}),
                         [](const ::testing::TestParamInfo<ListenCase>& i) { return std::string(i.param.name); });

TEST(TcpDebug, LinesTellWhatHappened) {
  tt::TraceCapture trace;
  // Waits until the capture is listening, so the earliest lines are not lost.
  ASSERT_TRUE(tt::WaitFor([&] { return trace.Listening(); }, st::kWaitMs));
  Recorder rec;
  // unready is never initialised, so it has no window.
  ctcp tcp, server, unready;

  ASSERT_EQ(tcp.Initialise(&rec, 1, CTCP_RAW, 0), 0);
  int refusing = st::RefusingPort();
  int s = tcp.Open("127.0.0.1", refusing);
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Has(CTCP_CONNECTIONREFUSED); }));

  int port = 0;
  int listener = st::ListenLoopback(&port);
  s = tcp.Open("127.0.0.1", port);
  int peer = st::AcceptBlocking(listener);
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Has(CTCP_CONNECTED); }));
  close(peer);
  // The DISCONNECTED must be the last report, so the next Open begins from a settled state.
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Calls().back().msg == CTCP_DISCONNECTED; }));
  // Cleared so the next Has(CTCP_CONNECTED) can only match the second connection.
  rec.Clear();
  s = tcp.Open("127.0.0.1", port);
  peer = st::AcceptBlocking(listener);
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Has(CTCP_CONNECTED); }));
  st::Abort(peer);
  ASSERT_TRUE(st::PumpUntil([&] { return rec.Has(CTCP_CONNECTIONFAILED); }));

  // Failures while setting up report a line and -1, and nothing else.
  ASSERT_EQ(server.Initialise(&rec, 2, CTCP_RAW, 0), 0);
  rec.Clear();
  EXPECT_EQ(server.Listen(port), -1);  // the test's listener has the port
  EXPECT_EQ(unready.Open("127.0.0.1", port), -1);  // no window: never initialised
  // 70000 is beyond the 16-bit port range, so Open refuses it with a line and -1.
  EXPECT_EQ(tcp.Open("127.0.0.1", 70000), -1);
  EXPECT_EQ(rec.Count(), 0u);

  auto lines = trace.Lines();
  for (const std::string& want : {
           // Each line must appear exactly as written among the captured lines. Their order and
           // any other lines are not checked.
           std::string("Hooking into WINSOCK.DLL Version 1.01"),
           "Attempting connection to 127.0.0.1 on port " + std::to_string(refusing),
           std::string("ctcp->Connect refused on 127.0.0.1"),
           std::string("ctcp->Connection closing to 127.0.0.1"),
           std::string("ctcp->Connection failed to 127.0.0.1"),
           std::string("ctcp->Could not bind socket"),
           std::string("Could not set async for FD_CONNECT - Error 00002726"),
           std::string("ctcp->Invalid port 70000 for 127.0.0.1"),
       })
    EXPECT_TRUE(Contains(lines, want)) << "missing: " << want;
  (void)s;
  close(listener);
}

}  // namespace
