/*
** The infodriver host's HTTP server (see httpserve.h): one event thread over
** epoll, a few worker threads for the handlers.
**
** A connection goes through these phases: reading a request (with a
** deadline once its first byte came, or the idle limit before that),
** handling it (on a worker; nothing more is read meanwhile), writing the
** answer (then back to reading, or closing), streaming (the event thread
** writes what the stream gives, while the client keeps up), and draining (an
** answer that ends the connection is out; what the client still sends is
** read and dropped for a moment so that it gets to read the answer).
*/
#include "httpserve.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <ctype.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asciicase.h"

namespace httpserve {

namespace {

constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
constexpr int kTickMs = 250;  // streams are asked this often whether they have something
constexpr int kDrainMs = 2000;
constexpr int kRestMs = 100;  // the listener's pause when descriptors run out
constexpr size_t kReadChunk = 16 * 1024;
// After connections with large buffers (streams) close, the memory they
// freed goes back to the system, at most this often: the heap keeps freed
// memory for itself otherwise.
constexpr int kTrimEveryMs = 1000;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX and '+' of a query component.
std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += (char)(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void ParseQuery(const std::string& q, std::map<std::string, std::string>* out) {
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string::npos) amp = q.size();
    std::string part = q.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos) {
        (*out)[Decode(part)] = "";
      } else {
        (*out)[Decode(part.substr(0, eq))] = Decode(part.substr(eq + 1));
      }
    }
    pos = amp + 1;
  }
}

std::string ErrorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// A Host header's value: a name, an IPv4 address or a bracketed IPv6
// address, and an optional port. Nothing else may stand in it (user
// information such as "127.0.0.1:80@example.org" above all: a check that
// reads the name up to the colon would take it for loopback).
bool GoodHostValue(const std::string& v) {
  size_t portAt;
  if (!v.empty() && v[0] == '[') {
    size_t end = v.find(']');
    if (end == std::string::npos || end == 1) return false;
    for (size_t i = 1; i < end; i++) {
      if (!isxdigit((unsigned char)v[i]) && v[i] != ':' && v[i] != '.') return false;
    }
    portAt = end + 1;
  } else {
    portAt = v.find(':');
    if (portAt == std::string::npos) portAt = v.size();
    for (size_t i = 0; i < portAt; i++) {
      unsigned char c = (unsigned char)v[i];
      if (!isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    }
  }
  if (portAt == v.size()) return true;
  if (v[portAt] != ':') return false;
  std::string port = v.substr(portAt + 1);
  return port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

const char* Server::Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return status < 300 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
}

struct Server::Impl {
  enum Phase { kRead, kHandle, kWrite, kStream, kDrain };

  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    Phase phase = kRead;
    std::string in;
    std::string out;
    size_t outPos = 0;
    int64_t deadline = -1;
    bool keepAlive = true;
    bool closeAfter = false;
    bool hostSeen = false;
    bool haveHead = false;
    size_t headLen = 0;
    size_t bodyLen = 0;
    Request req;
    std::shared_ptr<Stream> stream;
    uint32_t events = 0;  // what epoll watches
  };

  struct Job {
    uint64_t conn;
    Request req;
  };
  struct Done {
    uint64_t conn;
    Response res;
  };

  Handler handler;
  Limits limits;
  int listenFd = -1;
  int ep = -1;
  int wakeFd = -1;
  std::thread loop;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};

  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;  // event thread only
  uint64_t nextId = 2;
  int64_t listenResting = -1;  // the listener is out of the event set until then
  bool trimDue = false;        // a stream closed since the heap last gave memory back
  int64_t lastTrim = 0;

  std::mutex mtx;  // jobs, done, woken
  std::condition_variable jobReady;
  std::deque<Job> jobs;
  std::deque<Done> done;
  std::set<uint64_t> woken;
  bool workersStop = false;

  mutable std::mutex countMtx;
  std::map<int, unsigned long long> answered;  // answers by status

  void Count(int status) {
    std::lock_guard<std::mutex> guard(countMtx);
    answered[status]++;
  }

  Impl(Handler h, const Limits& l) : handler(std::move(h)), limits(l) {}

  void Wake() {
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  }

  void Watch(Conn& c, uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    epoll_ctl(ep, c.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
    c.events = events;
  }

  void Close(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    std::shared_ptr<Stream> s = std::move(c.stream);
    conns.erase(it);
    if (s) {
      s->SetWakeup(nullptr);
      s->Closed();
      trimDue = true;
    }
  }

  // ---- accepting

  void AcceptAll() {
    for (;;) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the waiting connection would wake the loop
          // at once, again and again. The listener rests for a moment.
          epoll_ctl(ep, EPOLL_CTL_DEL, listenFd, nullptr);
          listenResting = NowMs() + kRestMs;
        }
        return;
      }
      if (conns.size() >= limits.maxConnections) {
        static const char busy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 31\r\n"
            "Connection: close\r\n\r\n{\"error\":\"too many connections\"}";
        (void)!send(fd, busy, sizeof busy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        close(fd);
        Count(503);
        continue;
      }
      // Answers go out at once, whatever was written just before on the
      // connection (no waiting for the client's acknowledgement).
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->id = nextId++;
      c->fd = fd;
      c->deadline = NowMs() + limits.idleMs;
      Conn& ref = *c;
      conns[c->id] = std::move(c);
      Watch(ref, EPOLLIN | EPOLLRDHUP);
    }
  }

  // ---- reading

  // Reads what is there; false when the connection is gone.
  bool ReadSome(Conn& c) {
    char buf[kReadChunk];
    size_t cap = limits.maxHead + limits.maxBody + kReadChunk;
    for (;;) {
      if (c.phase == kRead && c.in.size() >= cap) return true;  // parsing will refuse it
      ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (c.phase == kRead) {
          if (c.in.empty() && !c.haveHead) c.deadline = NowMs() + limits.requestMs;
          c.in.append(buf, (size_t)n);
          // Acknowledge at once: a client that writes a request's head and
          // body apart (Nagle's algorithm on its side) sends the body only
          // once the head is acknowledged, and a delayed acknowledgement
          // would hold every request on a kept connection for 40 ms.
          int one = 1;
          setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        continue;  // streams and draining: what the client sends is dropped
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // Answers with an error and ends the connection.
  void Refuse(Conn& c, int status, const std::string& message) {
    c.keepAlive = false;
    Response r;
    r.status = status;
    r.body = ErrorBody(message);
    Answer(c, r);
  }

  bool ParseHead(Conn& c) {
    size_t end = c.in.find("\r\n\r\n");
    size_t sep = 4;
    if (end == std::string::npos) {
      end = c.in.find("\n\n");
      sep = 2;
    }
    if (end == std::string::npos) {
      if (c.in.size() > limits.maxHead) Refuse(c, 431, "request head too large");
      return false;
    }
    if (end > limits.maxHead) {
      Refuse(c, 431, "request head too large");
      return false;
    }
    std::string head = c.in.substr(0, end);
    c.headLen = end + sep;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= head.size()) {
      size_t nl = head.find('\n', pos);
      if (nl == std::string::npos) nl = head.size();
      std::string line = head.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      pos = nl + 1;
    }
    Request& r = c.req;
    r = Request();
    const std::string& first = lines[0];
    size_t a = first.find(' ');
    size_t b = a == std::string::npos ? a : first.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos || a == 0 || b == a + 1) {
      Refuse(c, 400, "malformed request line");
      return false;
    }
    r.method = first.substr(0, a);
    std::string target = first.substr(a + 1, b - a - 1);
    std::string version = first.substr(b + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      Refuse(c, 400, "not an HTTP/1.x request");
      return false;
    }
    c.keepAlive = version == "HTTP/1.1";
    c.hostSeen = false;
    for (size_t i = 1; i < lines.size(); i++) {
      size_t colon = lines[i].find(':');
      if (colon == std::string::npos || colon == 0) {
        Refuse(c, 400, "malformed header line");
        return false;
      }
      std::string name = plat::AsciiLower(lines[i].substr(0, colon));
      std::string value = Trim(lines[i].substr(colon + 1));
      auto found = r.headers.find(name);
      if (found != r.headers.end() && name == "content-length" && found->second != value) {
        Refuse(c, 400, "conflicting Content-Length headers");
        return false;
      }
      if (name == "host") {
        // One Host, of the form a name and a port: a second one, or one that
        // carries more, would let a check of the address read another name
        // than the one the request goes by.
        if (c.hostSeen) {
          Refuse(c, 400, "more than one Host header");
          return false;
        }
        if (!GoodHostValue(value)) {
          Refuse(c, 400, "malformed Host header");
          return false;
        }
        c.hostSeen = true;
      }
      r.headers[name] = value;
    }
    std::string connection = plat::AsciiLower(r.headers.count("connection") ? r.headers["connection"] : "");
    if (connection.find("close") != std::string::npos) c.keepAlive = false;
    if (connection.find("keep-alive") != std::string::npos) c.keepAlive = true;
    if (r.headers.count("transfer-encoding")) {
      Refuse(c, 411, "a request body must come with a Content-Length");
      return false;
    }
    c.bodyLen = 0;
    if (r.headers.count("content-length")) {
      const std::string& v = r.headers["content-length"];
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
        Refuse(c, 400, "bad Content-Length");
        return false;
      }
      unsigned long long n = strtoull(v.c_str(), nullptr, 10);
      if (n > limits.maxBody) {
        // Refused from its announced size: none of it is read.
        Refuse(c, 413, "request body of " + v + " bytes; at most " + std::to_string(limits.maxBody) + " are taken");
        return false;
      }
      c.bodyLen = (size_t)n;
    }
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) ParseQuery(target.substr(q + 1), &r.query);
    if (r.path.empty() || r.path[0] != '/') {
      Refuse(c, 400, "malformed request target");
      return false;
    }
    c.haveHead = true;
    if (c.bodyLen > 0 && plat::AsciiLower(r.headers.count("expect") ? r.headers["expect"] : "") == "100-continue") {
      c.out += "HTTP/1.1 100 Continue\r\n\r\n";
      Flush(c);
    }
    return true;
  }

  // Takes complete requests from the connection's input.
  void TryParse(Conn& c) {
    if (c.phase != kRead) return;
    if (!c.haveHead && !ParseHead(c)) return;
    if (c.phase != kRead) return;  // refused, or the 100 Continue closed it
    if (c.in.size() < c.headLen + c.bodyLen) return;
    c.req.body = c.in.substr(c.headLen, c.bodyLen);
    c.in.erase(0, c.headLen + c.bodyLen);
    c.haveHead = false;
    c.phase = kHandle;
    c.deadline = -1;
    Watch(c, EPOLLRDHUP);  // nothing more is read while it is handled
    {
      std::lock_guard<std::mutex> guard(mtx);
      jobs.push_back(Job{c.id, std::move(c.req)});
    }
    jobReady.notify_one();
  }

  // ---- writing

  void Answer(Conn& c, const Response& r) {
    Count(r.stream ? 200 : r.status);
    if (r.stream) {
      c.out +=
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      c.stream = r.stream;
      c.phase = kStream;
      c.deadline = -1;
      uint64_t id = c.id;
      c.stream->SetWakeup([this, id] {
        // The event thread is woken once for all the streams woken before
        // it takes them: it takes the whole set each time round.
        bool first;
        {
          std::lock_guard<std::mutex> g(mtx);
          first = woken.empty();
          woken.insert(id);
        }
        if (first) Wake();
      });
      Watch(c, EPOLLIN | EPOLLRDHUP);
      // The head goes out first: a stream takes text only once what went
      // before it is out (up to the backlog allowed).
      Flush(c);
      auto it = conns.find(id);
      if (it != conns.end()) Pull(*it->second);
      return;
    }
    char head[256];
    snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: %s\r\n",
             r.status, Reason(r.status), r.contentType.c_str(), r.body.size(), c.keepAlive ? "keep-alive" : "close");
    c.out += head;
    for (const std::string& h : r.headers) {
      // A header line with a line end of its own would start another one.
      if (h.find_first_of("\r\n") == std::string::npos) c.out += h + "\r\n";
    }
    c.out += "\r\n";
    c.out += r.body;
    c.closeAfter = !c.keepAlive;
    c.phase = kWrite;
    c.deadline = NowMs() + limits.writeMs;
    Flush(c);
  }

  void Flush(Conn& c) {
    uint64_t id = c.id;
    while (c.outPos < c.out.size()) {
      ssize_t n = send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        c.outPos += (size_t)n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Watch(c, c.events | EPOLLOUT);
        return;
      }
      Close(id);
      return;
    }
    c.out.clear();
    c.outPos = 0;
    if (c.events & EPOLLOUT) Watch(c, c.events & ~(uint32_t)EPOLLOUT);
    if (c.phase != kWrite) return;
    if (c.closeAfter) {
      // The answer is out; let the client read it before the connection goes.
      shutdown(c.fd, SHUT_WR);
      c.phase = kDrain;
      c.deadline = NowMs() + kDrainMs;
      Watch(c, EPOLLIN | EPOLLRDHUP);
      return;
    }
    c.phase = kRead;
    c.deadline = NowMs() + (c.in.empty() ? limits.idleMs : limits.requestMs);
    Watch(c, EPOLLIN | EPOLLRDHUP);
    TryParse(c);
  }

  void Pull(Conn& c) {
    if (c.phase != kStream || !c.stream) return;
    if (c.out.size() - c.outPos > limits.streamBacklog) return;  // the client is behind
    std::string text = c.stream->Pull();
    if (text.empty()) return;
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", text.size());
    c.out += size;
    c.out += text;
    c.out += "\r\n";
    Flush(c);
  }

  // ---- the event thread

  int NextTimeoutMs(int64_t now, int64_t nextTick) {
    int64_t next = nextTick;
    if (listenResting >= 0) next = std::min(next, listenResting);
    for (auto& e : conns) {
      if (e.second->deadline >= 0) next = std::min(next, e.second->deadline);
    }
    return (int)std::max<int64_t>(0, next - now);
  }

  void CheckDeadlines(int64_t now) {
    std::vector<uint64_t> late;
    for (auto& e : conns) {
      if (e.second->deadline >= 0 && now >= e.second->deadline) late.push_back(e.first);
    }
    for (uint64_t id : late) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      if (c.phase == kRead && (!c.in.empty() || c.haveHead)) {
        Refuse(c, 408, "the request did not arrive in time");
      } else {
        Close(id);
      }
    }
  }

  void OnEvents(uint64_t id, uint32_t events) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    if (events & EPOLLOUT) {
      Flush(c);
      if (!conns.count(id)) return;
      // A stream whose client caught up takes what waits for it at once.
      if (c.phase == kStream && c.out.empty()) Pull(c);
      if (!conns.count(id)) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      if (c.phase == kHandle) {
        // Only a hang-up is watched meanwhile: the answer has nowhere to go.
        Close(id);
        return;
      }
      if (!ReadSome(c)) {
        Close(id);
        return;
      }
      TryParse(c);
    }
  }

  void TakeDone() {
    std::deque<Done> ready;
    std::set<uint64_t> wakes;
    {
      std::lock_guard<std::mutex> guard(mtx);
      ready.swap(done);
      wakes.swap(woken);
    }
    for (Done& d : ready) {
      auto it = conns.find(d.conn);
      if (it == conns.end() || it->second->phase != kHandle) {
        if (d.res.stream) d.res.stream->Closed();
        continue;
      }
      Answer(*it->second, d.res);
    }
    for (uint64_t id : wakes) {
      auto it = conns.find(id);
      if (it != conns.end()) Pull(*it->second);
    }
  }

  void Run() {
    epoll_event events[64];
    int64_t nextTick = NowMs() + kTickMs;
    while (!stopping) {
      int64_t now = NowMs();
      int n = epoll_wait(ep, events, 64, NextTimeoutMs(now, nextTick));
      for (int i = 0; i < n; i++) {
        uint64_t id = events[i].data.u64;
        if (id == kListenId) {
          AcceptAll();
        } else if (id == kWakeId) {
          uint64_t v;
          (void)!read(wakeFd, &v, sizeof v);
        } else {
          OnEvents(id, events[i].events);
        }
      }
      TakeDone();
      now = NowMs();
      if (listenResting >= 0 && now >= listenResting) {
        listenResting = -1;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenId;
        epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
      }
      if (now >= nextTick) {
        nextTick = now + kTickMs;
        std::vector<uint64_t> streams;
        for (auto& e : conns) {
          if (e.second->phase == kStream) streams.push_back(e.first);
        }
        for (uint64_t id : streams) {
          auto it = conns.find(id);
          if (it != conns.end()) Pull(*it->second);
        }
      }
      CheckDeadlines(now);
      if (trimDue && now - lastTrim >= kTrimEveryMs) {
        malloc_trim(0);
        trimDue = false;
        lastTrim = now;
      }
    }
    while (!conns.empty()) Close(conns.begin()->first);
  }

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mtx);
        jobReady.wait(lock, [this] { return workersStop || !jobs.empty(); });
        if (workersStop) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      Response res;
      try {
        handler(job.req, res);
      } catch (...) {
        res = Response();
        res.status = 500;
        res.body = ErrorBody("the request failed");
      }
      {
        std::lock_guard<std::mutex> guard(mtx);
        done.push_back(Done{job.conn, std::move(res)});
      }
      Wake();
    }
  }
};

Server::Server(Handler handler, const Limits& limits) : impl_(new Impl(std::move(handler), limits)) {}

Server::~Server() { Stop(); }

bool Server::Start(const char* host, int port, int* bound, std::string* error) {
  Impl& m = *impl_;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (m.listenFd >= 0) close(m.listenFd);
    if (m.ep >= 0) close(m.ep);
    if (m.wakeFd >= 0) close(m.wakeFd);
    m.listenFd = m.ep = m.wakeFd = -1;
    return false;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return fail(std::string("not an address: ") + host);
  m.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (m.listenFd < 0) return fail("cannot make a socket");
  setsockopt(m.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(m.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m.listenFd, 128) != 0)
    return fail(std::string("cannot listen on ") + host + ":" + std::to_string(port) + " (is the port in use?)");
  socklen_t len = sizeof addr;
  getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (bound) *bound = ntohs(addr.sin_port);
  m.ep = epoll_create1(EPOLL_CLOEXEC);
  m.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.ep < 0 || m.wakeFd < 0) return fail("cannot make the event set");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  epoll_ctl(m.ep, EPOLL_CTL_ADD, m.listenFd, &ev);
  ev.data.u64 = kWakeId;
  epoll_ctl(m.ep, EPOLL_CTL_ADD, m.wakeFd, &ev);
  for (int i = 0; i < std::max(1, m.limits.workers); i++) m.workers.emplace_back([&m] { m.Work(); });
  m.loop = std::thread([&m] { m.Run(); });
  return true;
}

std::map<int, unsigned long long> Server::AnswerCounts() const {
  std::lock_guard<std::mutex> guard(impl_->countMtx);
  return impl_->answered;
}

void Server::Stop() {
  if (!impl_) return;
  Impl& m = *impl_;
  m.stopping = true;
  if (m.wakeFd >= 0) m.Wake();
  if (m.loop.joinable()) m.loop.join();
  {
    std::lock_guard<std::mutex> guard(m.mtx);
    m.workersStop = true;
  }
  m.jobReady.notify_all();
  for (std::thread& t : m.workers) {
    if (t.joinable()) t.join();
  }
  m.workers.clear();
  {
    // Answers and streams that came too late for their connections.
    std::lock_guard<std::mutex> guard(m.mtx);
    for (Impl::Done& d : m.done) {
      if (d.res.stream) d.res.stream->Closed();
    }
    m.done.clear();
    m.jobs.clear();
  }
  if (m.listenFd >= 0) close(m.listenFd);
  if (m.ep >= 0) close(m.ep);
  if (m.wakeFd >= 0) close(m.wakeFd);
  m.listenFd = m.ep = m.wakeFd = -1;
}

}  // namespace httpserve
