// Winsock event selection: manual-reset events and waits on them, datagram
// and stream sockets raising their events (again for every datagram that
// waits), network-event records, cancelled and closed selections, a
// blocked waiter woken from another thread, and the wait on events and the
// thread's messages together. Loopback only.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <winsock2.h>

namespace {

// Pairs WSAStartup with WSACleanup for the lifetime of one test.
struct Startup {
  Startup() { WSAStartup(MAKEWORD(2, 2), &data); }
  ~Startup() { WSACleanup(); }
  WSADATA data;
};

// The port is converted to network order; 0 lets bind pick an ephemeral port.
sockaddr_in Loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to an ephemeral loopback port, and that port.
SOCKET Bound(int type, unsigned short* port) {
  SOCKET s = socket(AF_INET, type, 0);
  sockaddr_in a = Loopback(0);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // After binding to port 0, getsockname reads back the port the system chose.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

// A fresh socket per datagram, closed right after; the assertion checks that the whole text went
// out in one send.
void SendTo(unsigned short port, const char* text) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(port);
  ASSERT_EQ(sendto(s, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), (ssize_t)strlen(text));
  closesocket(s);
}

// Waits on a single event, not wait-all and not alertable, so it returns WSA_WAIT_EVENT_0 or
// WSA_WAIT_TIMEOUT.
DWORD Wait(WSAEVENT ev, DWORD ms) { return WSAWaitForMultipleEvents(1, &ev, FALSE, ms, FALSE); }

TEST(Events, AreManualResetFlags) {
  Startup ws;
  WSAEVENT ev[2] = {WSACreateEvent(), WSACreateEvent()};
  ASSERT_NE(ev[0], WSA_INVALID_EVENT);
  ASSERT_NE(ev[1], WSA_INVALID_EVENT);
  EXPECT_EQ(WSAWaitForMultipleEvents(2, ev, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
  // A timeout of 0 only polls; 20 actually blocks for a while before timing out.
  EXPECT_EQ(WSAWaitForMultipleEvents(2, ev, FALSE, 20, FALSE), WSA_WAIT_TIMEOUT);
  EXPECT_TRUE(WSASetEvent(ev[1]));
  EXPECT_EQ(WSAWaitForMultipleEvents(2, ev, FALSE, 0, FALSE), WSA_WAIT_EVENT_0 + 1);
  EXPECT_EQ(WSAWaitForMultipleEvents(2, ev, FALSE, 0, FALSE), WSA_WAIT_EVENT_0 + 1);  // still raised
  // Wait-all with only ev[1] raised times out, even though a wait-any succeeds at once.
  EXPECT_EQ(WSAWaitForMultipleEvents(2, ev, TRUE, 20, FALSE), WSA_WAIT_TIMEOUT);
  EXPECT_TRUE(WSASetEvent(ev[0]));
  EXPECT_EQ(WSAWaitForMultipleEvents(2, ev, FALSE, 0, FALSE), WSA_WAIT_EVENT_0);  // the lowest raised
  // With both raised, wait-all succeeds and reports index 0.
  EXPECT_EQ(WSAWaitForMultipleEvents(2, ev, TRUE, 0, FALSE), WSA_WAIT_EVENT_0);
  EXPECT_TRUE(WSAResetEvent(ev[0]));
  EXPECT_TRUE(WSAResetEvent(ev[1]));
  EXPECT_EQ(WSAWaitForMultipleEvents(2, ev, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
  EXPECT_TRUE(WSACloseEvent(ev[0]));
  EXPECT_TRUE(WSACloseEvent(ev[1]));
}

TEST(Events, BadArgumentsFail) {
  Startup ws;
  WSAEVENT ev = WSACreateEvent();
  struct {
    DWORD count;
    const WSAEVENT* events;
    int error;
  } const cases[] = {{0, &ev, WSA_INVALID_PARAMETER},
                     {WSA_MAXIMUM_WAIT_EVENTS + 1, &ev, WSA_INVALID_PARAMETER},
                     {1, nullptr, WSA_INVALID_PARAMETER}};
  for (const auto& c : cases) {
    EXPECT_EQ(WSAWaitForMultipleEvents(c.count, c.events, FALSE, 0, FALSE), WSA_WAIT_FAILED);
    EXPECT_EQ(WSAGetLastError(), c.error);
  }
  WSACloseEvent(ev);
  // Once closed, the handle is refused for waiting, for setting and for a second close.
  EXPECT_EQ(Wait(ev, 0), WSA_WAIT_FAILED);
  EXPECT_EQ(WSAGetLastError(), WSA_INVALID_HANDLE);
  EXPECT_FALSE(WSASetEvent(ev));
  EXPECT_FALSE(WSACloseEvent(ev));

  WSAEVENT live = WSACreateEvent();
  // An eventfd is a real descriptor but not a socket, so selection on it reports WSAENOTSOCK.
  int notSocket = eventfd(0, 0);
  EXPECT_EQ(WSAEventSelect(notSocket, live, FD_READ), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  close(notSocket);
  unsigned short port;
  SOCKET s = Bound(SOCK_DGRAM, &port);
  // ev was closed above, so it cannot be selected on.
  EXPECT_EQ(WSAEventSelect(s, ev, FD_READ), SOCKET_ERROR);  // a closed event
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  // A null record pointer is refused with WSAEFAULT.
  EXPECT_EQ(WSAEnumNetworkEvents(s, live, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  closesocket(s);
  WSACloseEvent(live);
}

TEST(Events, ABlockedWaiterWakesWhenAnotherThreadRaisesItsEvent) {
  Startup ws;
  WSAEVENT ev = WSACreateEvent();
  unsigned short port;
  SOCKET s = Bound(SOCK_DGRAM, &port);
  ASSERT_EQ(WSAEventSelect(s, ev, FD_READ), 0);
  auto waiter = std::async(std::launch::async, [ev] { return Wait(ev, WSA_INFINITE); });
  // The pause gives the waiter time to block before the socket is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Closing the socket alone does not end the wait; raising the event does.
  closesocket(s);
  // 50 ms with no return shows the close did not end the wait.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  WSASetEvent(ev);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), WSA_WAIT_EVENT_0);
  WSACloseEvent(ev);
}

TEST(Datagrams, RaiseTheEventForEveryDatagramThatWaits) {
  Startup ws;
  WSAEVENT ev = WSACreateEvent();
  unsigned short port;
  SOCKET s = Bound(SOCK_DGRAM, &port);
  ASSERT_EQ(WSAEventSelect(s, ev, FD_READ), 0);
  EXPECT_EQ(Wait(ev, 0), WSA_WAIT_TIMEOUT);
  char buf[64];
  // Selection made the socket non-blocking, so recv with nothing waiting fails at once with
  // WSAEWOULDBLOCK instead of blocking.
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), -1);  // non-blocking now
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  SendTo(port, "one");
  ASSERT_EQ(Wait(ev, 5000), WSA_WAIT_EVENT_0);
  WSANETWORKEVENTS ne;
  // Reading the record clears it and lowers ev as well.
  ASSERT_EQ(WSAEnumNetworkEvents(s, ev, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  EXPECT_EQ(ne.iErrorCode[FD_READ_BIT], 0);
  // 3 is the length of "one".
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 3);
  EXPECT_EQ(Wait(ev, 0), WSA_WAIT_TIMEOUT);  // lowered, and nothing waits

  // Two datagrams, read one at a time, without asking for the record: the
  // event comes up again while one still waits.
  SendTo(port, "two");
  SendTo(port, "three");
  ASSERT_EQ(Wait(ev, 5000), WSA_WAIT_EVENT_0);
  // The event is lowered by hand; reading "two" (3 bytes) raises it again because "three" (5
  // bytes) still waits.
  WSAResetEvent(ev);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 3);
  ASSERT_EQ(Wait(ev, 5000), WSA_WAIT_EVENT_0);
  WSAResetEvent(ev);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 5);
  EXPECT_EQ(Wait(ev, 20), WSA_WAIT_TIMEOUT);

  // Cancelled: data waits, nothing is raised.
  ASSERT_EQ(WSAEventSelect(s, nullptr, 0), 0);
  SendTo(port, "four");
  EXPECT_EQ(Wait(ev, 50), WSA_WAIT_TIMEOUT);
  closesocket(s);
  WSACloseEvent(ev);
}

TEST(Datagrams, AClosedSocketIsForgotten) {
  Startup ws;
  WSAEVENT ev = WSACreateEvent();
  unsigned short port;
  SOCKET s = Bound(SOCK_DGRAM, &port);
  ASSERT_EQ(WSAEventSelect(s, ev, FD_READ), 0);
  closesocket(s);
  WSANETWORKEVENTS ne;
  EXPECT_EQ(WSAEnumNetworkEvents(s, ev, &ne), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // A new socket that gets the same number is not selected.
  unsigned short port2;
  SOCKET again = Bound(SOCK_DGRAM, &port2);
  // The new socket gets the closed one's number, which is what makes this a test of forgetting the
  // old selection.
  EXPECT_EQ(again, s);
  SendTo(port2, "x");
  EXPECT_EQ(Wait(ev, 50), WSA_WAIT_TIMEOUT);
  // With a null event the record is read without touching any event; 0 shows nothing was recorded
  // for the new socket.
  ASSERT_EQ(WSAEnumNetworkEvents(again, nullptr, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, 0);
  closesocket(again);
  WSACloseEvent(ev);
}

TEST(Streams, AcceptConnectReadAndClose) {
  Startup ws;
  unsigned short port;
  SOCKET listener = Bound(SOCK_STREAM, &port);
  ASSERT_EQ(listen(listener, 4), 0);
  WSAEVENT evListen = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(listener, evListen, FD_ACCEPT), 0);
  EXPECT_EQ(Wait(evListen, 0), WSA_WAIT_TIMEOUT);

  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  WSAEVENT evClient = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(client, evClient, FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE), 0);
  // Not connecting yet: nothing to report.
  EXPECT_EQ(Wait(evClient, 60), WSA_WAIT_TIMEOUT);
  sockaddr_in to = Loopback(port);
  int rc = connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // A non-blocking connect may finish at once or return WSAEWOULDBLOCK; both are accepted.
  EXPECT_TRUE(rc == 0 || WSAGetLastError() == WSAEWOULDBLOCK);

  ASSERT_EQ(Wait(evListen, 5000), WSA_WAIT_EVENT_0);
  WSANETWORKEVENTS ne;
  ASSERT_EQ(WSAEnumNetworkEvents(listener, evListen, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_ACCEPT);
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  ASSERT_EQ(Wait(evClient, 5000), WSA_WAIT_EVENT_0);
  ASSERT_EQ(WSAEnumNetworkEvents(client, evClient, &ne), 0);
  // Connecting and being writable are reported together, with no error for the connect.
  EXPECT_EQ(ne.lNetworkEvents, FD_CONNECT | FD_WRITE);
  EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], 0);

  ASSERT_EQ(send(server, "hi", 2, 0), 2);
  ASSERT_EQ(Wait(evClient, 5000), WSA_WAIT_EVENT_0);
  ASSERT_EQ(WSAEnumNetworkEvents(client, evClient, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);  // FD_WRITE only once
  char buf[8];
  EXPECT_EQ(recv(client, buf, sizeof buf, 0), 2);

  closesocket(server);
  ASSERT_EQ(Wait(evClient, 5000), WSA_WAIT_EVENT_0);
  ASSERT_EQ(WSAEnumNetworkEvents(client, evClient, &ne), 0);
  // Tested as a bit because FD_READ may be reported alongside FD_CLOSE.
  EXPECT_TRUE(ne.lNetworkEvents & FD_CLOSE) << ne.lNetworkEvents;
  // recv returning 0 marks the orderly close by the peer.
  EXPECT_EQ(recv(client, buf, sizeof buf, 0), 0);
  // Reported once: the event stays down afterwards.
  EXPECT_EQ(Wait(evClient, 60), WSA_WAIT_TIMEOUT);

  closesocket(client);
  closesocket(listener);
  WSACloseEvent(evClient);
  WSACloseEvent(evListen);
}

TEST(Streams, ARefusedConnectionIsReportedWithItsError) {
  Startup ws;
  unsigned short port;
  // Bound but not listening, so connects to this port are refused.
  SOCKET unused = Bound(SOCK_STREAM, &port);  // bound, never listening: connections are refused
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  WSAEVENT ev = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(client, ev, FD_CONNECT | FD_WRITE), 0);
  sockaddr_in to = Loopback(port);
  connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_EQ(Wait(ev, 5000), WSA_WAIT_EVENT_0);
  WSANETWORKEVENTS ne;
  ASSERT_EQ(WSAEnumNetworkEvents(client, ev, &ne), 0);
  // A refused connect reports FD_CONNECT with WSAECONNREFUSED and never FD_WRITE.
  EXPECT_EQ(ne.lNetworkEvents, FD_CONNECT);
  EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
  EXPECT_EQ(Wait(ev, 60), WSA_WAIT_TIMEOUT);
  closesocket(client);
  closesocket(unused);
  WSACloseEvent(ev);
}

// ---- Events and the thread's messages together ----

const UINT kMsgPing = WM_APP + 7;

TEST(MsgWait, EndsForAnEventForAMessageOrAfterItsTime) {
  Startup ws;
  MSG m;
  // The peek creates this thread's message queue, so the post from the other thread has somewhere
  // to go.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists
  WSAEVENT ev = WSACreateEvent();
  const HANDLE handles[] = {ev};
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 20, QS_ALLINPUT), (DWORD)WAIT_TIMEOUT);
  // With no handles and a zero timeout, only waiting input could end the call, and there is none.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), (DWORD)WAIT_TIMEOUT);

  // A message posted from another thread while this one waits.
  DWORD self = GetCurrentThreadId();
  std::thread poster([self] {
    Sleep(50);
    PostThreadMessageA(self, kMsgPing, 42, 0);
  });
  // WAIT_OBJECT_0 + 1, one past the last handle, means input arrived; the message is posted about
  // 50 ms into the wait.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  poster.join();
  // Waiting input ends every wait at once, until it is taken.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, kMsgPing);
  EXPECT_EQ(m.wParam, 42u);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 0, QS_ALLINPUT), (DWORD)WAIT_TIMEOUT);

  // The event, raised by a datagram on a socket selected on it.
  unsigned short port = 0;
  SOCKET s = Bound(SOCK_DGRAM, &port);
  ASSERT_EQ(WSAEventSelect(s, ev, FD_READ), 0);
  SendTo(port, "x");
  // WAIT_OBJECT_0 is the index of ev, raised by the datagram rather than by input.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0);
  WSANETWORKEVENTS ne;
  ASSERT_EQ(WSAEnumNetworkEvents(s, ev, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);

  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, TRUE, 0, QS_ALLINPUT), WAIT_FAILED);
  closesocket(s);
  WSACloseEvent(ev);
}

}  // namespace
