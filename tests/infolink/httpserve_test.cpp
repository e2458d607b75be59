// The infodriver host's HTTP server on its own, with short limits: requests
// that do not arrive in time, idle connections, malformed or oversized
// requests, pipelined requests, and streams whose clients stop reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpserve.h"
#include "rawhttp.h"
#include "testsupport.h"

namespace {

// Echoes the method, path, query and body; "/stream" answers with a stream
// that sends "tick" each time it is woken.
struct Echo {
  httpserve::Limits limits;
  std::unique_ptr<httpserve::Server> server;
  int port = 0;
  std::atomic<int> handled{0};

  struct Ticks : httpserve::Stream {
    std::atomic<int> pending{0};
    std::string Pull() override {
      std::string out;
      for (; pending > 0; pending--) out += "tick\n";
      return out;
    }
  };
  std::vector<std::shared_ptr<Ticks>> streams;
  std::mutex mtx;

  explicit Echo(const httpserve::Limits& l) : limits(l) {
    server.reset(new httpserve::Server(
        [this](const httpserve::Request& req, httpserve::Response& res) {
          handled++;
          if (req.path == "/stream") {
            auto s = std::make_shared<Ticks>();
            std::lock_guard<std::mutex> lock(mtx);
            streams.push_back(s);
            res.stream = s;
            return;
          }
          res.contentType = "text/plain";
          res.body = req.method + " " + req.path + " " + req.Param("q") + " [" + req.body + "]";
        },
        limits));
    std::string error;
    EXPECT_TRUE(server->Start("127.0.0.1", 0, &port, &error)) << error;
  }
};

httpserve::Limits Short() {
  httpserve::Limits l;
  l.requestMs = 300;
  l.idleMs = 300;
  l.maxHead = 1024;
  l.maxBody = 100;
  l.workers = 1;
  return l;
}

struct Fd {
  int fd;
  explicit Fd(int port) : fd(tt::ConnectLoopback(port)) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

TEST(HttpServe, MalformedAndOversizedRequestsAreRefusedAndTheConnectionEnds) {
  Echo echo(Short());
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"no request line", "\r\n\r\n", 400},
      {"not HTTP", "GET / SPDY/3\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", 400},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"chunked body", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
      {"body over the limit", "PUT / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"bad length", "PUT / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"two lengths", "PUT / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"cut short", "GET / HTTP/1.1\r\nHost: t\r\n", 408},
      {"body cut short", "PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 408},
      // A check of the address must read the one name the request goes by.
      {"two Host headers", "GET / HTTP/1.1\r\nHost: example.org\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"two equal Host headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n", 400},
      {"Host with user information", "GET / HTTP/1.1\r\nHost: 127.0.0.1:80@example.org\r\n\r\n", 400},
      {"Host with user information first", "GET / HTTP/1.1\r\nHost: user@127.0.0.1\r\n\r\n", 400},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: 127.0.0.1/x\r\n\r\n", 400},
      {"Host with a port of letters", "GET / HTTP/1.1\r\nHost: 127.0.0.1:http\r\n\r\n", 400},
      {"Host with an open bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd s(echo.port);
    ASSERT_TRUE(rawhttp::SendAll(s.fd, c.request));
    rawhttp::Answer a = rawhttp::ReadAnswer(s.fd, 10000);
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_NE(a.body.find("\"error\""), std::string::npos);
    EXPECT_TRUE(rawhttp::WaitClosed(s.fd, 10000));
  }
  EXPECT_EQ(echo.handled, 0);
}

TEST(HttpServe, HostHeadersOfANameOrAddressAndAPortAreTaken) {
  Echo echo(Short());
  for (const char* host : {"127.0.0.1", "127.0.0.1:7780", "localhost:80", "[::1]:7780", "[::1]", "example.org", ""}) {
    SCOPED_TRACE(host);
    Fd s(echo.port);
    ASSERT_TRUE(rawhttp::SendAll(s.fd, std::string("GET /h HTTP/1.1\r\nHost: ") + host + "\r\n\r\n"));
    rawhttp::Answer a = rawhttp::ReadAnswer(s.fd, 10000);
    EXPECT_EQ(a.status, 200) << a.head << a.body;
  }
}

TEST(HttpServe, AnIdleConnectionIsClosedAndAnswersFollowTheirRequestsInOrder) {
  Echo echo(Short());
  {
    Fd idle(echo.port);
    EXPECT_TRUE(rawhttp::WaitClosed(idle.fd, 10000));
  }
  Fd s(echo.port);
  // Two requests in one write, the second without a body's length (none).
  ASSERT_TRUE(rawhttp::SendAll(s.fd,
                               "PUT /a?q=x%20y HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                               "POST /b HTTP/1.1\r\n\r\n"));
  std::string got;
  bool closed = false;
  rawhttp::ReadUntil(s.fd, 10000, &got, &closed,
                     [](const std::string& g) { return g.find("POST /b  []") != std::string::npos; });
  size_t a = got.find("PUT /a x y [abc]"), b = got.find("POST /b  []");
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  EXPECT_LT(a, b);
  // A kept connection stays until it has been idle for the limit.
  EXPECT_TRUE(rawhttp::WaitClosed(s.fd, 10000));
}

// With a single worker, streams (one of them never read) and clients in the
// middle of their requests hold no thread: a request is still answered, and
// a stream whose client keeps up gets what it is woken for.
TEST(HttpServe, StreamsAndSlowClientsHoldNoWorker) {
  httpserve::Limits l = Short();
  l.requestMs = 60000;
  l.idleMs = 60000;
  l.streamBacklog = 1024;
  Echo echo(l);
  std::vector<std::unique_ptr<Fd>> held;
  for (int i = 0; i < 10; i++) {
    held.emplace_back(new Fd(echo.port));
    rawhttp::SendAll(held.back()->fd, "GET /stream HTTP/1.1\r\n\r\n");
  }
  for (int i = 0; i < 10; i++) {
    held.emplace_back(new Fd(echo.port));
    rawhttp::SendAll(held.back()->fd, "GET /slow HTTP/1.1\r\nHo");
  }
  ASSERT_TRUE(tt::WaitFor([&] {
    std::lock_guard<std::mutex> lock(echo.mtx);
    return echo.streams.size() == 10;
  }, 10000));
  // The first stream's client never reads while a lot is sent to it.
  for (int round = 0; round < 2000; round++) {
    std::lock_guard<std::mutex> lock(echo.mtx);
    echo.streams[0]->pending += 100;
    echo.streams[0]->Wake();
  }
  Fd s(echo.port);
  ASSERT_TRUE(rawhttp::SendAll(s.fd, "GET /now HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(rawhttp::ReadAnswer(s.fd, 10000).body, "GET /now  []");
  {
    std::lock_guard<std::mutex> lock(echo.mtx);
    echo.streams[1]->pending = 1;
    echo.streams[1]->Wake();
  }
  std::string got;
  bool closed = false;
  rawhttp::ReadUntil(held[1]->fd, 10000, &got, &closed,
                     [](const std::string& g) { return g.find("tick") != std::string::npos; });
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("5\r\ntick\n\r\n"), std::string::npos) << got;
}

}  // namespace
