// Window-message notification of socket events on loopback: what is
// reported, when it is reported again, on which thread it arrives, and that
// nothing is reported for a connection that was never started or for a
// socket that is gone. The window lives on a thread of its own; the sockets
// are selected and used from the test's thread.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <string>
#include <vector>

#include "socktest.h"
#include "sockhooks.h"
#include "testsupport.h"

namespace {

constexpr UINT kMsg = WM_APP + 7;
constexpr long kAll = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

std::vector<int> EventsOf(const std::vector<st::Note>& notes, int sock) {
  std::vector<int> v;
  for (const auto& n : notes)
    if (n.sock == sock) v.push_back(n.event);
  return v;
}

bool Has(const std::vector<st::Note>& notes, int sock, int event) {
  for (const auto& n : notes)
    if (n.sock == sock && n.event == event) return true;
  return false;
}

// A connected pair: client (selected by the tests) and the peer's end.
struct Pair {
  int listener = -1, client = -1, peer = -1;
  Pair() {
    int port = 0;
    listener = st::ListenLoopback(&port);
    client = st::ConnectLoopback(port);
    peer = st::AcceptBlocking(listener);
  }
  ~Pair() {
    if (client >= 0) closesocket(client);
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
  }
};

class AsyncSelect : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &wsa), 0);
    ASSERT_NE(win.hwnd(), nullptr);
  }
  st::WindowThread win;
};

TEST_F(AsyncSelect, ConnectIsReportedOnlyOnceStartedThenWriteFollowsOnTheWindowThread) {
  int port = 0;
  int listener = st::ListenLoopback(&port);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(WSAAsyncSelect(s, win.hwnd(), kMsg, FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE), 0);
  EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0) << "selecting makes the socket non-blocking";

  // An unconnected socket polls as hung up; that is no connection to report.
  EXPECT_TRUE(win.WaitForCount(1, st::kQuietMs).empty());

  sockaddr_in a = st::Loopback(port);
  int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }

  auto notes = win.WaitForCount(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].msg, kMsg);
  EXPECT_EQ(notes[0].sock, s);
  EXPECT_EQ(notes[0].event, FD_CONNECT);
  EXPECT_EQ(notes[0].error, 0);
  EXPECT_EQ(notes[1].event, FD_WRITE);
  for (const auto& n : notes) EXPECT_EQ(n.tid, win.tid()) << "posted to the window's own thread";
  EXPECT_NE(win.tid(), GetCurrentThreadId());

  // Connected and quiet: no second FD_CONNECT or FD_WRITE.
  EXPECT_EQ(win.WaitForCount(3, st::kQuietMs).size(), 2u);
  closesocket(s);
  close(listener);
}

TEST_F(AsyncSelect, RefusedConnectReportsTheErrorInTheHighWordOnce) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(WSAAsyncSelect(s, win.hwnd(), kMsg, kAll), 0);
  sockaddr_in a = st::Loopback(st::RefusingPort());
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK) << "a non-blocking connect reports its outcome later";

  auto notes = win.WaitForCount(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].event, FD_CONNECT);
  EXPECT_EQ(notes[0].error, WSAECONNREFUSED);
  EXPECT_EQ(notes[0].tid, win.tid());
  // No FD_CLOSE or FD_WRITE for a connection that never was.
  EXPECT_EQ(win.WaitForCount(2, st::kQuietMs).size(), 1u);
  closesocket(s);
}

// The layer learns of a connect through its own connect (the link puts it
// in place of the system's). A connect made around it (the system's own, as
// a shared library would make it), or a listen that comes after the
// selection, is found by a slow look at such sockets.
TEST_F(AsyncSelect, ConnectAndListenOutsideTheLayerAreFoundAllTheSame) {
  int port = 0;
  int listener = st::ListenLoopback(&port);
  struct Case {
    const char* what;
    int port;
    int error;
  } cases[] = {{"accepted", port, 0}, {"refused", st::RefusingPort(), WSAECONNREFUSED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win.Clear();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(WSAAsyncSelect(s, win.hwnd(), kMsg, FD_CONNECT), 0);
    EXPECT_TRUE(win.WaitForCount(1, st::kQuietMs).empty());
    sockaddr_in a = st::Loopback(c.port);
    __real_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    auto notes = win.WaitForCount(1);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].event, FD_CONNECT);
    EXPECT_EQ(notes[0].error, c.error);
    closesocket(s);
  }

  win.Clear();
  int late = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = st::Loopback(0);
  ASSERT_EQ(bind(late, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(WSAAsyncSelect(late, win.hwnd(), kMsg, FD_ACCEPT), 0);
  EXPECT_TRUE(win.WaitForCount(1, st::kQuietMs).empty());
  ASSERT_EQ(listen(late, 4), 0);
  int c = st::ConnectLoopback(st::PortOf(late));
  auto notes = win.WaitForCount(1);
  ASSERT_EQ(EventsOf(notes, late), std::vector<int>{FD_ACCEPT});
  close(c);
  closesocket(late);
  close(listener);
}

TEST_F(AsyncSelect, ReadIsReportedAgainOnlyAfterTheApplicationHasRead) {
  Pair p;
  ASSERT_GE(p.peer, 0);
  ASSERT_EQ(WSAAsyncSelect(p.client, win.hwnd(), kMsg, FD_READ | FD_CLOSE), 0);
  EXPECT_TRUE(win.WaitForCount(1, st::kQuietMs).empty()) << "nothing waits yet";

  st::SendAll(p.peer, "0123456789");
  ASSERT_EQ(win.WaitForCount(1).size(), 1u);
  // More data while the application has not read: no second FD_READ.
  st::SendAll(p.peer, "abcdefghij");
  ASSERT_TRUE(tt::WaitFor([&] { return st::BytesWaiting(p.client) == 20; }, st::kWaitMs));
  EXPECT_EQ(win.WaitForCount(2, st::kQuietMs).size(), 1u);

  // A read of part of it: data still waits, so FD_READ comes once more.
  char buf[64];
  EXPECT_EQ(recv(p.client, buf, 5, 0), 5);
  auto notes = win.WaitForCount(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].event, FD_READ);
  EXPECT_EQ(win.WaitForCount(3, st::kQuietMs).size(), 2u);

  // A read of everything: nothing waits, nothing is reported.
  EXPECT_EQ(recv(p.client, buf, sizeof buf, 0), 15);
  EXPECT_EQ(win.WaitForCount(3, st::kQuietMs).size(), 2u);
  // New data after that is reported again.
  st::SendAll(p.peer, "x");
  notes = win.WaitForCount(3);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2].event, FD_READ);
  for (const auto& n : notes) EXPECT_EQ(n.tid, win.tid());
}

struct CloseCase {
  const char* name;
  std::string data;  // sent by the peer before it goes
  bool reset;        // SO_LINGER 0 instead of an orderly close
  int error;         // FD_CLOSE's error word
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class PeerGoes : public AsyncSelect, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(PeerGoes, CloseComesOnceAndOnlyAfterTheWaitingDataWasRead) {
  const CloseCase& c = GetParam();
  Pair p;
  ASSERT_GE(p.peer, 0);
  ASSERT_EQ(WSAAsyncSelect(p.client, win.hwnd(), kMsg, FD_READ | FD_CLOSE), 0);
  if (!c.data.empty()) st::SendAll(p.peer, c.data);
  if (!c.data.empty()) {
    ASSERT_TRUE(tt::WaitFor([&] { return st::BytesWaiting(p.client) > 0; }, st::kWaitMs));
  }
  if (c.reset)
    st::Abort(p.peer);
  else
    close(p.peer);
  p.peer = -1;
  ASSERT_TRUE(tt::WaitFor([&] { return st::PeerClosed(p.client); }, st::kWaitMs));

  if (!c.data.empty()) {
    auto notes = win.WaitForCount(1);
    ASSERT_EQ(EventsOf(notes, p.client), std::vector<int>{FD_READ});
    // The data is not read yet: no FD_CLOSE before it is.
    EXPECT_EQ(win.WaitForCount(2, st::kQuietMs).size(), 1u);
    char buf[64];
    EXPECT_EQ(recv(p.client, buf, sizeof buf, 0), (ssize_t)c.data.size());
  }
  auto notes = win.WaitUntil([&](const std::vector<st::Note>& v) { return Has(v, p.client, FD_CLOSE); });
  std::vector<int> expected;
  if (!c.data.empty()) expected.push_back(FD_READ);
  expected.push_back(FD_CLOSE);
  ASSERT_EQ(EventsOf(notes, p.client), expected);
  EXPECT_EQ(notes.back().error, c.error);
  EXPECT_EQ(win.WaitForCount(notes.size() + 1, st::kQuietMs).size(), notes.size()) << "FD_CLOSE only once";

  // The application's own read still sees what the connection's end was.
  char buf[8];
  ssize_t n = recv(p.client, buf, sizeof buf, 0);
  if (c.reset) {
    EXPECT_EQ(n, -1);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  } else {
    EXPECT_EQ(n, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerGoes,
                         ::testing::Values(CloseCase{"Orderly", "", false, 0},
                                           CloseCase{"OrderlyAfterData", "last words", false, 0},
                                           CloseCase{"Reset", "", true, WSAECONNRESET},
                                           CloseCase{"ResetAfterData", "last words", true, WSAECONNRESET}),
                         [](const ::testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.name); });

TEST_F(AsyncSelect, AcceptIsReportedAgainAfterAcceptAndTheNewSocketTakesTheSelection) {
  int port = 0;
  int listener = st::ListenLoopback(&port);
  ASSERT_EQ(WSAAsyncSelect(listener, win.hwnd(), kMsg, FD_ACCEPT | FD_WRITE | FD_READ | FD_CLOSE), 0);
  EXPECT_TRUE(win.WaitForCount(1, st::kQuietMs).empty());

  int c1 = st::ConnectLoopback(port);
  int c2 = st::ConnectLoopback(port);
  auto notes = win.WaitForCount(1);
  ASSERT_EQ(EventsOf(notes, listener), std::vector<int>{FD_ACCEPT});
  // Two connections wait, but the application has not accepted yet.
  EXPECT_EQ(win.WaitForCount(2, st::kQuietMs).size(), 1u);

  sockaddr_in from{};
  socklen_t len = sizeof from;
  int a1 = accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_GE(a1, 0);
  EXPECT_EQ(ntohs(from.sin_port), st::PortOf(c1));
  // The accepted socket is selected as the listening one was: it can send.
  notes = win.WaitUntil([&](const std::vector<st::Note>& v) {
    return Has(v, a1, FD_WRITE) && EventsOf(v, listener).size() == 2;
  });
  EXPECT_EQ(EventsOf(notes, listener), (std::vector<int>{FD_ACCEPT, FD_ACCEPT})) << "the second connection waits";
  EXPECT_EQ(EventsOf(notes, a1), std::vector<int>{FD_WRITE});
  EXPECT_NE(fcntl(a1, F_GETFL) & O_NONBLOCK, 0);

  int a2 = accept(listener, nullptr, nullptr);
  ASSERT_GE(a2, 0);
  EXPECT_EQ(accept(listener, nullptr, nullptr), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  for (const auto& n : win.Notes()) EXPECT_EQ(n.tid, win.tid());
  st::SendAll(c1, "hi");
  win.WaitUntil([&](const std::vector<st::Note>& v) { return Has(v, a1, FD_READ); });
  EXPECT_TRUE(Has(win.Notes(), a1, FD_READ));
  for (int fd : {a1, a2, listener}) closesocket(fd);
  close(c1);
  close(c2);
}

TEST_F(AsyncSelect, WriteIsReportedAgainOnlyAfterASendThatWouldHaveBlocked) {
  // Small buffers on both ends, set before the connection: it fills after a
  // few kilobytes and stays full while the peer does not read.
  int small = 4096;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = st::Loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  a = st::Loopback(st::PortOf(listener));
  ASSERT_EQ(__real_connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int peer = st::AcceptBlocking(listener);
  ASSERT_GE(peer, 0);

  ASSERT_EQ(WSAAsyncSelect(client, win.hwnd(), kMsg, FD_WRITE), 0);
  ASSERT_EQ(EventsOf(win.WaitForCount(1), client), std::vector<int>{FD_WRITE}) << "a connected socket can send";
  // Successful sends owe no FD_WRITE.
  EXPECT_EQ(send(client, "abc", 3, 0), 3);
  EXPECT_EQ(win.WaitForCount(2, st::kQuietMs).size(), 1u);

  // Fill until not even one byte more goes and no room comes back for a
  // while. Room that comes back on the way is reported, as it should be;
  // the test looks only at what follows.
  size_t queued = 3;
  std::string chunk(1024, 'z');
  for (int round = 0; round < 100; round++) {
    for (size_t size : {chunk.size(), (size_t)1}) {
      ssize_t n;
      while ((n = send(client, chunk.data(), size, 0)) > 0) queued += (size_t)n;
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    pollfd pf{client, POLLOUT, 0};
    if (poll(&pf, 1, 200) == 0) break;
  }
  win.WaitForCount(1000, 100);
  win.Clear();
  EXPECT_EQ(send(client, "x", 1, 0), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_TRUE(win.WaitForCount(1, st::kQuietMs).empty()) << "no room yet";

  // The peer drains: room again, one FD_WRITE.
  std::vector<char> buf(65536);
  size_t got = 0;
  while (got < queued) {
    ssize_t n = __real_recv(peer, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += (size_t)n;
  }
  auto notes = win.WaitForCount(1);
  ASSERT_EQ(EventsOf(notes, client), std::vector<int>{FD_WRITE});
  EXPECT_EQ(win.WaitForCount(2, st::kQuietMs).size(), 1u);
  closesocket(client);
  close(peer);
  close(listener);
}

TEST_F(AsyncSelect, ANewSelectionReplacesTheOldAndZeroCancels) {
  Pair p;
  ASSERT_GE(p.peer, 0);
  ASSERT_EQ(WSAAsyncSelect(p.client, win.hwnd(), kMsg, FD_READ), 0);
  ASSERT_EQ(WSAAsyncSelect(p.client, win.hwnd(), kMsg + 1, FD_READ), 0);
  st::SendAll(p.peer, "a");
  auto notes = win.WaitForCount(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].msg, kMsg + 1);

  ASSERT_EQ(WSAAsyncSelect(p.client, win.hwnd(), 0, 0), 0);
  char c;
  EXPECT_EQ(recv(p.client, &c, 1, 0), 1);
  st::SendAll(p.peer, "b");
  close(p.peer);
  p.peer = -1;
  EXPECT_EQ(win.WaitForCount(2, st::kQuietMs).size(), 1u) << "cancelled: neither FD_READ nor FD_CLOSE";
}

TEST_F(AsyncSelect, BadArgumentsAreRefused) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct Case {
    const char* what;
    int sock;
    HWND hwnd;
    long events;
    int error;
  } cases[] = {
      {"not a socket", fds[0], win.hwnd(), FD_READ, WSAENOTSOCK},
      {"closed descriptor", 1000, win.hwnd(), FD_READ, WSAENOTSOCK},
      {"no window", s, nullptr, FD_READ, WSAEINVAL},
      {"a window that does not exist", s, (HWND)(uintptr_t)0x7ffffff0, FD_READ, WSAEINVAL},
      {"unknown event bits", s, win.hwnd(), 0x4000, WSAEINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WSAAsyncSelect(c.sock, c.hwnd, kMsg, c.events), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), c.error);
  }
  closesocket(s);
  close(fds[0]);
  close(fds[1]);
}

// A window of the test's own thread, which does not pump while the test
// looks into its queue.
LRESULT CALLBACK QuietProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

bool Queued(HWND hwnd, int sock) {
  MSG m;
  // PeekMessageA without PM_REMOVE leaves the queue as it is; it returns the
  // first match, so look for the socket's message among kMsg only.
  return PeekMessageA(&m, hwnd, kMsg, kMsg, PM_NOREMOVE) && (int)m.wParam == sock;
}

TEST(AsyncSelectLifetime, ClosesocketRemovesNotificationsStillQueued) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(1, 1), &wsa);
  WNDCLASSA wc{};
  wc.lpfnWndProc = QuietProc;
  wc.lpszClassName = "TvkQuietWindow";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(0, "TvkQuietWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  Pair p;
  ASSERT_GE(p.peer, 0);
  ASSERT_EQ(WSAAsyncSelect(p.client, hwnd, kMsg, FD_READ | FD_CLOSE), 0);
  st::SendAll(p.peer, "data");
  ASSERT_TRUE(tt::WaitFor([&] { return Queued(hwnd, p.client); }, st::kWaitMs));

  int closed = p.client;
  closesocket(p.client);
  p.client = -1;
  // The next socket may well get the same number; it must not inherit the
  // old one's notification.
  int again = socket(AF_INET, SOCK_STREAM, 0);
  MSG m;
  int stale = 0;
  while (PeekMessageA(&m, hwnd, 0, 0, PM_REMOVE))
    if (m.message == kMsg && (int)m.wParam == closed) stale++;
  EXPECT_EQ(stale, 0);
  closesocket(again);
  DestroyWindow(hwnd);
}

// A window that is made on a thread which then ends without destroying it.
class OrphanWindow {
 public:
  OrphanWindow() {
    thread_ = std::thread([this] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = DefWindowProcA;
      wc.lpszClassName = "TvkOrphanWindow";
      RegisterClassA(&wc);
      HWND h = CreateWindowExA(0, "TvkOrphanWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      std::unique_lock<std::mutex> lock(m_);
      hwnd_ = h;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::milliseconds(st::kWaitMs), [&] { return end_; });
    });
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(st::kWaitMs), [&] { return hwnd_ != nullptr; });
  }
  ~OrphanWindow() { End(); }
  HWND hwnd() const { return hwnd_; }
  void End() {
    {
      std::lock_guard<std::mutex> lock(m_);
      end_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  HWND hwnd_ = nullptr;
  bool end_ = false;
};

class WindowGone : public ::testing::TestWithParam<bool> {};

TEST_P(WindowGone, ItsNotificationsAreDroppedAndOthersGoOn) {
  bool threadEnds = GetParam();
  WSADATA wsa;
  WSAStartup(MAKEWORD(1, 1), &wsa);
  st::WindowThread destroyed;
  OrphanWindow orphan;
  st::WindowThread alive;
  HWND goneWindow = threadEnds ? orphan.hwnd() : destroyed.hwnd();
  ASSERT_NE(goneWindow, nullptr);
  Pair p, q;
  ASSERT_GE(p.peer, 0);
  ASSERT_GE(q.peer, 0);
  ASSERT_EQ(WSAAsyncSelect(p.client, goneWindow, kMsg, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(WSAAsyncSelect(q.client, alive.hwnd(), kMsg, FD_READ | FD_CLOSE), 0);
  if (threadEnds)
    orphan.End();
  else
    ASSERT_TRUE(destroyed.DestroyWindowNow());
  EXPECT_FALSE(IsWindow(goneWindow));

  st::SendAll(p.peer, "nobody listens");
  st::SendAll(q.peer, "hello");
  auto notes = alive.WaitForCount(1);
  ASSERT_EQ(EventsOf(notes, q.client), std::vector<int>{FD_READ});
  EXPECT_TRUE(destroyed.Notes().empty());

  // The socket of the gone window still works for plain calls.
  char buf[32];
  EXPECT_EQ(recv(p.client, buf, sizeof buf, 0), 14);
  close(q.peer);
  q.peer = -1;
  EXPECT_EQ(recv(q.client, buf, sizeof buf, 0), 5);
  notes = alive.WaitUntil([&](const std::vector<st::Note>& v) { return Has(v, q.client, FD_CLOSE); });
  EXPECT_TRUE(Has(notes, q.client, FD_CLOSE));
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowGone, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "ItsThreadEnded" : "Destroyed");
                         });

// Sockets that wait for the application (an unconnected one, one whose
// FD_READ waits for a read, one reset with its FD_READ pending, a listening
// one with a connection not accepted) must not keep the monitor busy.
TEST(AsyncSelectLifetime, WaitingSocketsDoNotKeepTheMonitorAwake) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(1, 1), &wsa);
  st::WindowThread win;
  int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(WSAAsyncSelect(unconnected, win.hwnd(), kMsg, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE), 0);
  Pair unread, reset;
  ASSERT_EQ(WSAAsyncSelect(unread.client, win.hwnd(), kMsg, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(WSAAsyncSelect(reset.client, win.hwnd(), kMsg, FD_READ | FD_CLOSE), 0);
  st::SendAll(unread.peer, "waiting");
  st::SendAll(reset.peer, "waiting");
  ASSERT_TRUE(tt::WaitFor([&] { return st::BytesWaiting(reset.client) == 7; }, st::kWaitMs));
  st::Abort(reset.peer);
  reset.peer = -1;
  int port = 0;
  int listener = st::ListenLoopback(&port);
  ASSERT_EQ(WSAAsyncSelect(listener, win.hwnd(), kMsg, FD_ACCEPT), 0);
  int waiting = st::ConnectLoopback(port);
  win.WaitForCount(3);

  // A spinning monitor would wake up thousands of times a second; a quiet
  // one only for its occasional look at sockets connected behind its back.
  unsigned long before = plat::SocketMonitorRounds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(plat::SocketMonitorRounds() - before, 50ul);
  EXPECT_EQ(win.Notes().size(), 3u);
  closesocket(unconnected);
  closesocket(listener);
  close(waiting);
}

}  // namespace
