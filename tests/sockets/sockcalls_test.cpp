// recv, recvfrom, send and accept under their usual names go through the
// layer (the link puts its versions in place of the system's). Each case
// here sets up the same situation three times and makes the call the plain
// BSD way (the system's own, __real_<name>), under the usual name, and under
// the usual name on a socket selected for window notifications (whose
// monitor may have looked at the socket, and taken a reset's error, first):
// results, bytes, errno and WSAGetLastError must agree. Besides: sockets
// are close-on-exec and never 0, and gethostbyname answers per thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <winsock2.h>

#include <functional>
#include <thread>
#include <set>
#include <tuple>
#include <string>

#include "socktest.h"
#include "testsupport.h"

namespace {

constexpr UINT kMsg = WM_APP + 3;

enum class Via { Plain, Mapped, Selected };
const char* Name(Via v) { return v == Via::Plain ? "plain" : v == Via::Mapped ? "mapped" : "selected"; }

struct Outcome {
  ssize_t result = 0;
  int err = 0;
  std::string data;
};

// What a case needs around its call: fresh sockets that go at the end, and
// the selection when the call is made the third way.
class Env {
 public:
  Env(Via via, st::WindowThread& win) : via_(via), win_(win) {}
  ~Env() {
    for (int fd : fds_) closesocket(fd);
  }
  int Keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // A connected, non-blocking pair: {client, peer} (taken into plain ints,
  // which the cases' lambdas can capture).
  std::pair<int, int> Pair() {
    int port = 0;
    int l = Keep(st::ListenLoopback(&port));
    int c = Keep(st::ConnectLoopback(port));
    int p = Keep(st::AcceptBlocking(l));
    NonBlocking(c);
    return {c, p};
  }
  void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
  void Select(int fd, long events) {
    if (via_ == Via::Selected) {
      EXPECT_EQ(WSAAsyncSelect(fd, win_.hwnd(), kMsg, events), 0);
    }
  }
  // With a selection, waits until the layer has reported (and so looked at)
  // the event.
  void AwaitNote(int fd, int event) {
    if (via_ != Via::Selected) return;
    auto notes = win_.WaitUntil([&](const std::vector<st::Note>& v) {
      for (const auto& n : v)
        if (n.sock == fd && n.event == event) return true;
      return false;
    });
    ASSERT_FALSE(notes.empty()) << "no notification " << event;
  }
  Via via() const { return via_; }

 private:
  Via via_;
  st::WindowThread& win_;
  std::vector<int> fds_;
};

Outcome Recv(Env& env, int fd, size_t len, int flags) {
  char buf[256];
  Outcome o;
  errno = 0;
  o.result = env.via() == Via::Plain ? __real_recv(fd, buf, len, flags) : recv(fd, buf, len, flags);
  o.err = errno;
  if (o.result > 0) o.data.assign(buf, (size_t)o.result);
  return o;
}

Outcome Send(Env& env, int fd, const std::string& bytes) {
  Outcome o;
  errno = 0;
  // The plain call asks for what the mapping always does: no SIGPIPE.
  o.result = env.via() == Via::Plain ? __real_send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                     : send(fd, bytes.data(), bytes.size(), 0);
  o.err = errno;
  return o;
}

struct CallCase {
  const char* name;
  std::function<Outcome(Env&)> run;
  ssize_t result;  // -2: any descriptor (0 or more)
  std::set<int> errnos;
  int wsa;
  bool selectable = true;  // the situation has a socket that can be selected
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

const int kReset = ECONNRESET;

std::vector<CallCase> Cases() {
  return {
      {"RecvTakesWaitingData",
       [](Env& e) {
         int c, p;
         std::tie(c, p) = e.Pair();
         e.Select(c, FD_READ | FD_CLOSE);
         st::SendAll(p, "hello");
         tt::WaitFor([&] { return st::BytesWaiting(c) == 5; }, st::kWaitMs);
         e.AwaitNote(c, FD_READ);
         return Recv(e, c, 16, 0);
       },
       5, {0}, 0},
      {"RecvPeeks",
       [](Env& e) {
         int c, p;
         std::tie(c, p) = e.Pair();
         e.Select(c, FD_READ);
         st::SendAll(p, "hello");
         tt::WaitFor([&] { return st::BytesWaiting(c) == 5; }, st::kWaitMs);
         Outcome o = Recv(e, c, 3, MSG_PEEK);
         if (st::BytesWaiting(c) != 5) o.data += "(consumed)";
         return o;
       },
       3, {0}, 0},
      {"RecvWithNothingWaitingWouldBlock",
       [](Env& e) {
         int c, p;
         std::tie(c, p) = e.Pair();
         e.Select(c, FD_READ | FD_WRITE);
         e.AwaitNote(c, FD_WRITE);
         return Recv(e, c, 16, 0);
       },
       -1, {EAGAIN, EWOULDBLOCK}, WSAEWOULDBLOCK},
      {"RecvAfterOrderlyCloseGivesZero",
       [](Env& e) {
         int c, p;
         std::tie(c, p) = e.Pair();
         e.Select(c, FD_READ | FD_CLOSE);
         shutdown(p, SHUT_WR);
         tt::WaitFor([&] { return st::PeerClosed(c); }, st::kWaitMs);
         e.AwaitNote(c, FD_CLOSE);
         return Recv(e, c, 16, 0);
       },
       0, {0}, 0},
      {"RecvAfterResetFailsWithTheReset",
       [](Env& e) {
         int c, p;
         std::tie(c, p) = e.Pair();
         e.Select(c, FD_READ | FD_CLOSE);
         st::Abort(p);
         tt::WaitFor([&] { return st::PeerClosed(c); }, st::kWaitMs);
         e.AwaitNote(c, FD_CLOSE);  // the layer took the socket's error to report it
         Outcome first = Recv(e, c, 16, 0);
         Outcome second = Recv(e, c, 16, 0);
         first.data = "then " + std::to_string(second.result);  // the error comes once, then end of data
         return first;
       },
       -1, {kReset}, WSAECONNRESET},
      {"RecvOnAClosedDescriptor", [](Env& e) { return Recv(e, 1000, 16, 0); }, -1, {EBADF}, WSAEBADF, false},
      {"RecvOnAPipe",
       [](Env& e) {
         int fds[2];
         if (pipe(fds) != 0) return Outcome{};
         e.Keep(fds[0]);
         e.Keep(fds[1]);
         return Recv(e, fds[0], 16, 0);
       },
       -1, {ENOTSOCK}, WSAENOTSOCK, false},
      {"RecvfromGivesTheDatagramAndItsSender",
       [](Env& e) {
         int u = e.Keep(socket(AF_INET, SOCK_DGRAM, 0));
         sockaddr_in self = st::Loopback(0);
         bind(u, reinterpret_cast<sockaddr*>(&self), sizeof self);
         int port = st::PortOf(u);
         e.Select(u, FD_READ);
         self = st::Loopback(port);
         (sendto)(u, "dgram", 5, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
         e.AwaitNote(u, FD_READ);
         char buf[16];
         sockaddr_in from{};
         socklen_t len = sizeof from;
         Outcome o;
         errno = 0;
         o.result = e.via() == Via::Plain
                        ? __real_recvfrom(u, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)
                        : recvfrom(u, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
         o.err = errno;
         if (o.result > 0) o.data.assign(buf, (size_t)o.result);
         o.data += ntohs(from.sin_port) == port ? " from itself" : " from elsewhere";
         return o;
       },
       5, {0}, 0},
      {"SendQueuesTheBytes",
       [](Env& e) {
         int c, p;
         std::tie(c, p) = e.Pair();
         e.Select(c, FD_WRITE);
         e.AwaitNote(c, FD_WRITE);
         Outcome o = Send(e, c, "abc");
         char buf[8] = {};
         pollfd pf{p, POLLIN, 0};
         poll(&pf, 1, st::kWaitMs);
         ssize_t n = __real_recv(p, buf, sizeof buf, 0);
         o.data.assign(buf, n > 0 ? (size_t)n : 0);
         return o;
       },
       3, {0}, 0},
      {"SendAfterResetFailsWithTheReset",
       [](Env& e) {
         int c, p;
         std::tie(c, p) = e.Pair();
         e.Select(c, FD_READ | FD_CLOSE);
         st::Abort(p);
         tt::WaitFor([&] { return st::PeerClosed(c); }, st::kWaitMs);
         e.AwaitNote(c, FD_CLOSE);
         return Send(e, c, "late");
       },
       -1, {kReset}, WSAECONNRESET},
      {"SendOnAClosedDescriptor", [](Env& e) { return Send(e, 1000, "x"); }, -1, {EBADF}, WSAEBADF, false},
      {"AcceptWithNothingWaitingWouldBlock",
       [](Env& e) {
         int port = 0;
         int l = e.Keep(st::ListenLoopback(&port));
         e.NonBlocking(l);
         e.Select(l, FD_ACCEPT);
         Outcome o;
         errno = 0;
         o.result = e.via() == Via::Plain ? __real_accept(l, nullptr, nullptr) : accept(l, nullptr, nullptr);
         o.err = errno;
         return o;
       },
       -1, {EAGAIN, EWOULDBLOCK}, WSAEWOULDBLOCK},
      {"AcceptTakesTheConnectionAndItsAddress",
       [](Env& e) {
         int port = 0;
         int l = e.Keep(st::ListenLoopback(&port));
         e.Select(l, FD_ACCEPT);
         int c = e.Keep(st::ConnectLoopback(port));
         e.AwaitNote(l, FD_ACCEPT);
         sockaddr_in from{};
         socklen_t len = sizeof from;
         Outcome o;
         errno = 0;
         pollfd pf{l, POLLIN, 0};
         poll(&pf, 1, st::kWaitMs);
         o.result = e.via() == Via::Plain ? __real_accept(l, reinterpret_cast<sockaddr*>(&from), &len)
                                          : accept(l, reinterpret_cast<sockaddr*>(&from), &len);
         o.err = errno;
         if (o.result >= 0) e.Keep((int)o.result);
         o.data = std::to_string(len) + (ntohs(from.sin_port) == st::PortOf(c) ? " peer" : " other");
         return o;
       },
       -2, {0}, 0},
      {"AcceptOnASocketThatDoesNotListen",
       [](Env& e) {
         int s = e.Keep(socket(AF_INET, SOCK_STREAM, 0));
         e.Select(s, FD_ACCEPT);
         Outcome o;
         errno = 0;
         o.result = e.via() == Via::Plain ? __real_accept(s, nullptr, nullptr) : accept(s, nullptr, nullptr);
         o.err = errno;
         return o;
       },
       -1, {EINVAL}, WSAEINVAL},
  };
}

class MappedCalls : public ::testing::TestWithParam<CallCase> {
 protected:
  void SetUp() override {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &wsa), 0);
  }
  st::WindowThread win;
};

TEST_P(MappedCalls, BehaveAsThePlainCalls) {
  const CallCase& c = GetParam();
  Outcome plain;
  for (Via via : {Via::Plain, Via::Mapped, Via::Selected}) {
    if (via == Via::Selected && !c.selectable) continue;
    SCOPED_TRACE(Name(via));
    Outcome o;
    {
      Env env(via, win);
      o = c.run(env);
      // WSAGetLastError reads the error the call left.
      errno = o.err;
      if (c.result == -1) {
        EXPECT_EQ(WSAGetLastError(), c.wsa);
      }
    }
    if (c.result == -2)
      EXPECT_GE(o.result, 0);
    else
      EXPECT_EQ(o.result, c.result);
    EXPECT_TRUE(c.errnos.count(o.result < 0 ? o.err : 0)) << "errno " << o.err;
    if (via == Via::Plain)
      plain = o;
    else
      EXPECT_EQ(o.data, plain.data);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MappedCalls, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CallCase>& i) { return std::string(i.param.name); });

// A plain send on a broken connection raises SIGPIPE and ends the process;
// through the mapping it fails with an error, as Winsock's does.
TEST(MappedSend, ABrokenConnectionRaisesNoSignal) {
  int port = 0;
  int l = st::ListenLoopback(&port);
  int c = st::ConnectLoopback(port);
  int p = st::AcceptBlocking(l);
  st::Abort(p);
  ASSERT_TRUE(tt::WaitFor([&] { return st::PeerClosed(c); }, st::kWaitMs));
  signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(send(c, "a", 1, 0), -1);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(send(c, "b", 1, 0), -1);  // the call that would raise the signal
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  close(c);
  close(l);
}

// A blocking connect through the mapping on an unselected socket: as plain.
TEST(MappedConnect, RefusedOnAnUnselectedSocketIsReportedAtOnce) {
  int port = st::RefusingPort();
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "plain");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = st::Loopback(port);
    errno = 0;
    int r = mapped ? connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a)
                   : __real_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    close(s);
  }
}

// A socket is never number 0 (callers take 0 for "no socket"), even when
// standard input is closed, and no socket of the layer is left to a program
// started later.
TEST(LayerSocket, IsCloseOnExecAndNeverNumberZero) {
  int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  close(0);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  int l = st::ListenLoopback(&port);
  int peer = st::ConnectLoopback(port);
  int a = accept(l, nullptr, nullptr);
  dup2(savedStdin, 0);
  close(savedStdin);
  for (int fd : {s, a}) {
    EXPECT_GT(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  for (int fd : {s, a, l, peer}) closesocket(fd);
}

// Each thread has its own answer, as Winsock keeps it: one thread's lookup
// does not change what another was given.
TEST(LayerResolver, GethostbynameAnswersEachThreadOnItsOwn) {
  auto first = [](hostent* h) {
    return h && h->h_addrtype == AF_INET && h->h_addr_list[0] ? std::string(inet_ntoa(*reinterpret_cast<in_addr*>(
                                                                     h->h_addr_list[0])))
                                                               : std::string("(none)");
  };
  hostent* mine = gethostbyname("127.0.0.1");
  ASSERT_EQ(first(mine), "127.0.0.1");
  std::string other;
  std::thread([&] { other = first(gethostbyname("127.0.0.2")); }).join();
  EXPECT_EQ(other, "127.0.0.2");
  EXPECT_EQ(first(mine), "127.0.0.1");
  EXPECT_EQ(mine->h_length, 4);
  // A name from the hosts file.
  EXPECT_EQ(first(gethostbyname("localhost")), "127.0.0.1");
}

}  // namespace
