/*
** swp08sim: a SW-P-08 router for the tests and the demo, listening on
** loopback only.
**
** It holds one crosspoint table (destination -> source), answers every
** interrogate with a tally and every connect by making the route and
** reporting it as connected, acknowledges every message that arrives intact
** (ACK) and refuses one whose byte count or checksum is wrong (NAK). Control
** lines, from standard input or a small text port, make it change routes by
** itself, lock destinations, fall silent, drop its connections or answer in
** the normal instead of the extended form, so that a controller can be seen
** coping with each.
**
** Frames are reassembled across reads here, as a router must; the commands
** in them are read by the driver's own codec, which decodes the router-bound
** messages exactly as its encoders write them.
*/
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "libqbrtrprotocolswp08.h"

namespace {

const char kUsage[] =
    "usage: swp08sim [options]\n"
    "\n"
    "A SW-P-08 router on 127.0.0.1 for tests and demos.\n"
    "\n"
    "options:\n"
    "  --port N           router port on 127.0.0.1 (default 7800; 0 picks a free port)\n"
    "  --dests N          number of destinations, 1 to 65336 (default 256)\n"
    "  --sources N        number of sources, 1 to 65536 (default 256)\n"
    "  --control-port N   also take control lines on 127.0.0.1:N (0 picks a free port)\n"
    "  --no-stdin         do not read control lines from standard input\n"
    "  --form F           answer form: request (as each request came; default),\n"
    "                     normal or extended\n"
    "  --route D:S        start with source S on destination D (repeatable)\n"
    "  --lock D           lock destination D: connects to it are refused (repeatable)\n"
    "  --silent           start silent: connections are kept, nothing is answered\n"
    "  --auto-change MS   change a route by itself every MS milliseconds\n"
    "  --drop-after MS    close every router connection MS milliseconds after it was made\n"
    "  --verbose          log every message on standard error\n"
    "  -h, --help         this text\n"
    "\n"
    "Numbers are the router's, counted from 0, as they travel in the messages.\n"
    "At start destination D carries source D modulo the number of sources.\n"
    "\n"
    "Control lines (standard input, or the control port), each answered with\n"
    "a line starting \"OK\" or \"ERR\":\n"
    "  route D S        make a route by itself; every controller is told\n"
    "  lock D, unlock D refuse or allow connects to destination D\n"
    "  silent on|off    stop or resume answering, keeping the connections\n"
    "  drop             close every router connection (the port keeps listening)\n"
    "  form request|normal|extended\n"
    "  get D            the source on destination D\n"
    "  status           table size, form, silence, connections\n"
    "  help             this list\n"
    "  quit             end the simulator\n"
    "\n"
    "On start it prints \"router 127.0.0.1:PORT\" (and \"control 127.0.0.1:PORT\")\n"
    "on standard output, then \"ready\".\n";

const int kMaxDests = SWP08_MAX_EVENT_DEST + 1;  // destinations the codec reports: 0 to 65335
const int kMaxSources = SWP08_MAX_EVENT_SOURCE + 1;
const size_t kMaxFrame = 300;          // longest message kept; longer ones are refused
const size_t kMaxPendingOut = 1 << 20;  // a controller that reads nothing is dropped
const size_t kMaxControlLine = 256;
const int kMaxRouterClients = 16;
const int kMaxControlClients = 8;

enum class Form { Request, Normal, Extended };

const char* FormName(Form f) { return f == Form::Request ? "request" : f == Form::Normal ? "normal" : "extended"; }

bool ParseForm(const std::string& s, Form* f) {
  if (s == "request") *f = Form::Request;
  else if (s == "normal") *f = Form::Normal;
  else if (s == "extended") *f = Form::Extended;
  else return false;
  return true;
}

// A whole decimal number within [lo, hi].
bool ParseNumber(const std::string& s, long lo, long hi, long* out) {
  if (s.empty() || s.size() > 12) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool g_verbose = false;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  if (!g_verbose) return;
  va_list args;
  va_start(args, format);
  fprintf(stderr, "swp08sim: ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
}

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// A framed message: DLE STX, the message with its byte count and checksum,
// every DLE among them doubled, DLE ETX.
std::string Frame(const std::vector<unsigned char>& msg) {
  std::vector<unsigned char> body(msg);
  body.push_back((unsigned char)msg.size());
  body.push_back(crtrprotocolswp08::GetCheckSum(body.data(), (int)body.size()));
  std::string out = {(char)SWP08_DLE, (char)SWP08_STX};
  for (unsigned char b : body) {
    out += (char)b;
    if (b == SWP08_DLE) out += (char)SWP08_DLE;
  }
  out += (char)SWP08_DLE;
  out += (char)SWP08_ETX;
  return out;
}

const std::string kAck = {(char)SWP08_DLE, (char)SWP08_ACK};
const std::string kNak = {(char)SWP08_DLE, (char)SWP08_NAK};

// Reassembles frames from a controller's byte stream, across reads.
class Framer {
 public:
  enum Result { kNone, kMessage, kBad };
  // Feeds one byte; kMessage when a frame ended intact (its message, byte
  // count and checksum in Message()), kBad when one ended damaged.
  Result Feed(unsigned char b) {
    switch (state_) {
      case kIdle:
        if (b == SWP08_DLE) state_ = kIdleDle;
        return kNone;
      case kIdleDle:
        // DLE STX opens a frame; a controller's ACK or NAK and stray bytes
        // between frames are ignored.
        state_ = b == SWP08_STX ? kIn : (b == SWP08_DLE ? kIdleDle : kIdle);
        if (state_ == kIn) Start();
        return kNone;
      case kIn:
        if (b == SWP08_DLE)
          state_ = kInDle;
        else
          Add(b);
        return kNone;
      case kInDle:
        if (b == SWP08_DLE) {
          Add(b);
          state_ = kIn;
          return kNone;
        }
        if (b == SWP08_STX) {  // a new frame before the end of this one
          Start();
          state_ = kIn;
          return kBad;
        }
        state_ = kIdle;
        if (b != SWP08_ETX) return kBad;  // a lone DLE inside a frame
        return Check() ? kMessage : kBad;
    }
    return kNone;
  }
  const std::vector<unsigned char>& Message() const { return msg_; }

 private:
  void Start() {
    msg_.clear();
    overflow_ = false;
  }
  void Add(unsigned char b) {
    if (msg_.size() < kMaxFrame)
      msg_.push_back(b);
    else
      overflow_ = true;
  }
  // The command, its data, a byte count that counts them, and a checksum
  // that makes the whole sum to zero.
  bool Check() const {
    size_t n = msg_.size();
    if (overflow_ || n < 3) return false;
    if (msg_[n - 2] != n - 2) return false;
    return crtrprotocolswp08::GetCheckSum(msg_.data(), (int)n - 1) == msg_[n - 1];
  }

  enum { kIdle, kIdleDle, kIn, kInDle } state_ = kIdle;
  std::vector<unsigned char> msg_;
  bool overflow_ = false;
};

struct RouterClient {
  int fd = -1;
  Framer framer;
  Form lastForm = Form::Extended;  // form of this controller's last request
  int64_t connectedAt = 0;
  std::string out;
};

struct ControlClient {
  int fd = -1;
  std::string in;
  std::string out;
  bool discarding = false;  // inside a line that was too long
};

class Simulator : public ccallback {
 public:
  int iDests = 256;
  int iSources = 256;
  Form form = Form::Request;
  bool bSilent = false;
  int iAutoChangeMs = 0;
  int iDropAfterMs = 0;
  bool bReadStdin = true;
  std::vector<int> table;
  std::vector<bool> locked;

  Simulator() : codec_(this, 0) {}

  bool Listen(int port, int* fd, int* actualPort, const char* what);
  int Run(int routerPort, int controlPort);

  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

 private:
  void AcceptRouter();
  void AcceptControl();
  void ReadRouter(RouterClient& c);
  void ReadControl(ControlClient& c);
  void ReadStdin();
  void HandleMessage(RouterClient& c, const std::vector<unsigned char>& msg);
  std::string Command(const std::string& line);
  void Report(RouterClient& c, bool bConnected, int dest, Form requestForm, bool bEcho);
  void RouteByItself(int dest, int src);
  void Flush(RouterClient& c);
  void FlushControl(ControlClient& c);
  void DropRouter(RouterClient& c, const char* why);
  void DropAllRouters(const char* why);

  crtrprotocolswp08 codec_;
  int routerFd_ = -1;
  int controlFd_ = -1;
  std::vector<std::unique_ptr<RouterClient>> routers_;
  std::vector<std::unique_ptr<ControlClient>> controls_;
  std::string stdinBuf_;
  bool quit_ = false;
  int nextAuto_ = 0;
  // The message being handled, for the codec's events.
  RouterClient* current_ = nullptr;
  unsigned char requestMatrix_[2] = {0x10, 0x00};
};

bool Simulator::Listen(int port, int* fd, int* actualPort, const char* what) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    fprintf(stderr, "swp08sim: cannot make the %s socket: %s\n", what, strerror(errno));
    return false;
  }
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
    fprintf(stderr, "swp08sim: cannot listen for the %s on 127.0.0.1:%d: %s\n", what, port, strerror(errno));
    close(s);
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *fd = s;
  *actualPort = ntohs(a.sin_port);
  return true;
}

int Simulator::Run(int routerPort, int controlPort) {
  int actual = 0;
  if (!Listen(routerPort, &routerFd_, &actual, "router")) return 1;
  printf("router 127.0.0.1:%d\n", actual);
  if (controlPort >= 0) {
    if (!Listen(controlPort, &controlFd_, &actual, "control port")) return 1;
    printf("control 127.0.0.1:%d\n", actual);
  }
  printf("ready\n");
  fflush(stdout);

  int64_t nextChange = iAutoChangeMs > 0 ? NowMs() + iAutoChangeMs : 0;
  while (!g_stop && !quit_) {
    std::vector<pollfd> fds;
    fds.push_back({routerFd_, POLLIN, 0});
    fds.push_back({controlFd_, POLLIN, 0});  // -1 is skipped by poll
    fds.push_back({bReadStdin ? 0 : -1, POLLIN, 0});
    for (auto& c : routers_) fds.push_back({c->fd, (short)(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    for (auto& c : controls_) fds.push_back({c->fd, (short)(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});

    int timeout = -1;
    int64_t now = NowMs();
    if (nextChange) timeout = (int)(nextChange > now ? nextChange - now : 0);
    if (iDropAfterMs > 0 && !routers_.empty() && (timeout < 0 || timeout > 20)) timeout = 20;
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "swp08sim: poll failed: %s\n", strerror(errno));
      return 1;
    }

    size_t k = 3;
    // Snapshot the client lists: handlers may drop clients.
    std::vector<RouterClient*> routers;
    for (auto& c : routers_) routers.push_back(c.get());
    std::vector<ControlClient*> controls;
    for (auto& c : controls_) controls.push_back(c.get());
    for (RouterClient* c : routers) {
      short re = fds[k++].revents;
      if (c->fd < 0) continue;
      if (re & (POLLIN | POLLHUP | POLLERR)) ReadRouter(*c);
      if (c->fd >= 0 && (re & POLLOUT)) Flush(*c);
    }
    for (ControlClient* c : controls) {
      short re = fds[k++].revents;
      if (c->fd < 0) continue;
      if (re & (POLLIN | POLLHUP | POLLERR)) ReadControl(*c);
      if (c->fd >= 0 && (re & POLLOUT)) FlushControl(*c);
    }
    if (fds[0].revents & POLLIN) AcceptRouter();
    if (controlFd_ >= 0 && (fds[1].revents & POLLIN)) AcceptControl();
    if (bReadStdin && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) ReadStdin();

    now = NowMs();
    if (nextChange && now >= nextChange) {
      nextChange = now + iAutoChangeMs;
      // The next unlocked destination moves on to the next source.
      for (int tries = 0; tries < iDests; tries++) {
        int d = nextAuto_;
        nextAuto_ = (nextAuto_ + 1) % iDests;
        if (locked[d]) continue;
        RouteByItself(d, (table[d] + 1) % iSources);
        break;
      }
    }
    if (iDropAfterMs > 0)
      for (auto& c : routers_)
        if (c->fd >= 0 && now - c->connectedAt >= iDropAfterMs) DropRouter(*c, "its time was up");

    // Forget closed clients.
    for (size_t i = 0; i < routers_.size();)
      if (routers_[i]->fd < 0) routers_.erase(routers_.begin() + (long)i);
      else i++;
    for (size_t i = 0; i < controls_.size();)
      if (controls_[i]->fd < 0) controls_.erase(controls_.begin() + (long)i);
      else i++;
  }
  DropAllRouters("the simulator ends");
  for (auto& c : controls_) {
    FlushControl(*c);
    if (c->fd >= 0) close(c->fd);
  }
  close(routerFd_);
  if (controlFd_ >= 0) close(controlFd_);
  return 0;
}

void Simulator::AcceptRouter() {
  for (;;) {
    int fd = accept4(routerFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if ((int)routers_.size() >= kMaxRouterClients) {
      Log("refused a controller: %d are connected already", kMaxRouterClients);
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<RouterClient>();
    c->fd = fd;
    c->connectedAt = NowMs();
    Log("controller connected (fd %d)", fd);
    routers_.push_back(std::move(c));
  }
}

void Simulator::AcceptControl() {
  for (;;) {
    int fd = accept4(controlFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if ((int)controls_.size() >= kMaxControlClients) {
      close(fd);
      continue;
    }
    auto c = std::make_unique<ControlClient>();
    c->fd = fd;
    controls_.push_back(std::move(c));
  }
}

void Simulator::ReadRouter(RouterClient& c) {
  unsigned char buf[4096];
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    DropRouter(c, n == 0 ? "the controller closed" : strerror(errno));
    return;
  }
  if (n < 0) return;
  if (bSilent) return;  // heard, not answered
  for (ssize_t i = 0; i < n; i++) {
    switch (c.framer.Feed(buf[i])) {
      case Framer::kMessage:
        c.out += kAck;
        HandleMessage(c, c.framer.Message());
        break;
      case Framer::kBad:
        Log("damaged message: NAK");
        c.out += kNak;
        break;
      case Framer::kNone:
        break;
    }
  }
  // Everything this read caused goes out in one write.
  Flush(c);
}

void Simulator::HandleMessage(RouterClient& c, const std::vector<unsigned char>& msg) {
  unsigned char cmd = msg[0];
  bool known = (cmd == SWP08_INTERROGATE && msg.size() == 6) || (cmd == SWP08_CONNECT && msg.size() == 7) ||
               (cmd == SWP08_EXTINTERROGATE && msg.size() == 7) || (cmd == SWP08_EXTCONNECT && msg.size() == 9);
  if (!known) {
    Log("message %02x of %zu bytes acknowledged, not acted on", cmd, msg.size() - 2);
    return;
  }
  // The codec reads the numbers; its events arrive in Callback.
  bool ext = cmd & 0x80;
  requestMatrix_[0] = msg[1];
  requestMatrix_[1] = ext ? msg[2] : 0;
  std::string wire = Frame(std::vector<unsigned char>(msg.begin(), msg.end() - 2));
  current_ = &c;
  codec_.DecodeDataPW(reinterpret_cast<const unsigned char*>(wire.data()), (int)wire.size());
  current_ = nullptr;
}

int Simulator::Callback(int, int iMsg, int wParam, int wParam2, int, unsigned char*) {
  if (!current_) return 0;
  RouterClient& c = *current_;
  Form requestForm = codec_.GetProtocolMode() ? Form::Extended : Form::Normal;
  c.lastForm = requestForm;
  const char* formText = requestForm == Form::Extended ? "extended " : "";
  int dest = wParam;
  if (iMsg == CRTRPROTOCOL_INTERROGATE) {
    Log("rx %sinterrogate dest %d", formText, dest);
    if (dest < 0 || dest >= iDests) {
      Log("no destination %d: not answered", dest);
      return 0;
    }
    Report(c, false, dest, requestForm, true);
  } else if (iMsg == CRTRPROTOCOL_CONNECT) {
    int src = wParam2;
    Log("rx %sconnect dest %d source %d", formText, dest, src);
    if (dest < 0 || dest >= iDests || src < 0 || src >= iSources) {
      Log("no crosspoint %d:%d: connect refused", dest, src);
      return 0;
    }
    if (locked[dest]) {
      Log("destination %d is locked: connect refused", dest);
      return 0;
    }
    table[dest] = src;
    // The requester hears in the form of its request, the others in theirs.
    for (auto& other : routers_) {
      bool requester = other.get() == &c;
      if (other->fd >= 0) Report(*other, true, dest, requester ? requestForm : other->lastForm, requester);
    }
    for (auto& other : routers_)
      if (other->fd >= 0 && other.get() != &c) Flush(*other);
  }
  return 0;
}

// Queues a tally (bConnected false) or connected report of one destination
// for a controller. requestForm is the form the controller last asked in;
// bEcho repeats the matrix and level of the request being answered, else the
// report names matrix 1, level 0 as the controllers do.
void Simulator::Report(RouterClient& c, bool bConnected, int dest, Form requestForm, bool bEcho) {
  int src = table[dest];
  Form f = form == Form::Request ? requestForm : form;
  // The normal form carries numbers up to 2047 only.
  if (f == Form::Normal && (dest > 2047 || src > 2047)) {
    Log("dest %d source %d do not fit the normal form: sent extended", dest, src);
    f = Form::Extended;
  }
  // The request's matrix and level only fit an answer of the same form.
  bool echo = bEcho && f == requestForm;
  std::vector<unsigned char> msg;
  if (f == Form::Normal) {
    msg = {(unsigned char)(bConnected ? SWP08_CONNECTED : SWP08_TALLY), echo ? requestMatrix_[0] : (unsigned char)0x10,
           (unsigned char)(((dest / 128) << 4) | (src / 128)), (unsigned char)(dest % 128), (unsigned char)(src % 128)};
  } else {
    msg = {(unsigned char)(bConnected ? SWP08_EXTCONNECTED : SWP08_EXTTALLY),
           echo ? requestMatrix_[0] : (unsigned char)0x01,
           echo ? requestMatrix_[1] : (unsigned char)0x00,
           (unsigned char)(dest >> 8),
           (unsigned char)(dest & 0xFF),
           (unsigned char)(src >> 8),
           (unsigned char)(src & 0xFF)};
  }
  Log("tx %s%s dest %d source %d", f == Form::Extended ? "extended " : "", bConnected ? "connected" : "tally", dest,
      src);
  c.out += Frame(msg);
}

void Simulator::RouteByItself(int dest, int src) {
  table[dest] = src;
  Log("route by itself: dest %d source %d", dest, src);
  if (bSilent) return;
  for (auto& c : routers_) {
    if (c->fd < 0) continue;
    Report(*c, true, dest, c->lastForm, false);
    Flush(*c);
  }
}

void Simulator::Flush(RouterClient& c) {
  while (c.fd >= 0 && !c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, (size_t)n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    DropRouter(c, "it cannot be written to");
    return;
  }
  if (c.out.size() > kMaxPendingOut) DropRouter(c, "it reads nothing");
}

void Simulator::DropRouter(RouterClient& c, const char* why) {
  if (c.fd < 0) return;
  Log("controller (fd %d) dropped: %s", c.fd, why);
  close(c.fd);
  c.fd = -1;
  c.out.clear();
}

void Simulator::DropAllRouters(const char* why) {
  for (auto& c : routers_) DropRouter(*c, why);
}

void Simulator::ReadControl(ControlClient& c) {
  char buf[1024];
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    close(c.fd);
    c.fd = -1;
    return;
  }
  if (n < 0) return;
  for (ssize_t i = 0; i < n && !quit_; i++) {
    char ch = buf[i];
    if (ch == '\n') {
      if (c.discarding)
        c.out += "ERR line too long\n";
      else
        c.out += Command(c.in) + "\n";
      c.in.clear();
      c.discarding = false;
    } else if (c.in.size() < kMaxControlLine) {
      c.in += ch;
    } else {
      c.discarding = true;
    }
  }
  FlushControl(c);
}

void Simulator::FlushControl(ControlClient& c) {
  while (c.fd >= 0 && !c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, (size_t)n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (c.out.size() > kMaxPendingOut) break;
      return;
    }
    break;
  }
  if (c.fd >= 0 && c.out.size() > kMaxPendingOut) {
    close(c.fd);
    c.fd = -1;
  }
}

void Simulator::ReadStdin() {
  char buf[1024];
  ssize_t n = read(0, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    bReadStdin = false;  // end of input: keep running on the other inputs
    return;
  }
  stdinBuf_.append(buf, (size_t)n);
  size_t pos;
  while (!quit_ && (pos = stdinBuf_.find('\n')) != std::string::npos) {
    std::string line = stdinBuf_.substr(0, pos);
    stdinBuf_.erase(0, pos + 1);
    std::string reply = line.size() > kMaxControlLine ? "ERR line too long" : Command(line);
    printf("%s\n", reply.c_str());
    fflush(stdout);
  }
  if (stdinBuf_.size() > kMaxControlLine) {
    printf("ERR line too long\n");
    fflush(stdout);
    stdinBuf_.clear();
  }
}

// One control line; returns the answer (without line end).
std::string Simulator::Command(const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
    if (i > start) w.push_back(line.substr(start, i - start));
  }
  if (w.empty()) return "ERR empty line (try help)";
  const std::string& cmd = w[0];
  char out[256];
  long d = 0, s = 0;
  auto needDest = [&](const std::string& text) { return ParseNumber(text, 0, iDests - 1, &d); };
  auto destError = [&]() {
    snprintf(out, sizeof out, "ERR destination must be a number from 0 to %d", iDests - 1);
    return std::string(out);
  };

  if (cmd == "route") {
    if (w.size() != 3) return "ERR usage: route D S";
    if (!needDest(w[1])) return destError();
    if (!ParseNumber(w[2], 0, iSources - 1, &s)) {
      snprintf(out, sizeof out, "ERR source must be a number from 0 to %d", iSources - 1);
      return out;
    }
    RouteByItself((int)d, (int)s);
    snprintf(out, sizeof out, "OK route %ld %ld", d, s);
    return out;
  }
  if (cmd == "lock" || cmd == "unlock") {
    if (w.size() != 2) return "ERR usage: " + cmd + " D";
    if (!needDest(w[1])) return destError();
    locked[(size_t)d] = cmd == "lock";
    snprintf(out, sizeof out, "OK %s %ld", cmd.c_str(), d);
    return out;
  }
  if (cmd == "silent") {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return "ERR usage: silent on|off";
    bSilent = w[1] == "on";
    return "OK silent " + w[1];
  }
  if (cmd == "drop") {
    if (w.size() != 1) return "ERR usage: drop";
    int n = 0;
    for (auto& c : routers_)
      if (c->fd >= 0) n++;
    DropAllRouters("told to drop");
    snprintf(out, sizeof out, "OK dropped %d", n);
    return out;
  }
  if (cmd == "form") {
    Form f;
    if (w.size() != 2 || !ParseForm(w[1], &f)) return "ERR usage: form request|normal|extended";
    form = f;
    return std::string("OK form ") + FormName(f);
  }
  if (cmd == "get") {
    if (w.size() != 2) return "ERR usage: get D";
    if (!needDest(w[1])) return destError();
    snprintf(out, sizeof out, "OK %ld %d%s", d, table[(size_t)d], locked[(size_t)d] ? " locked" : "");
    return out;
  }
  if (cmd == "status") {
    int n = 0;
    for (auto& c : routers_)
      if (c->fd >= 0) n++;
    snprintf(out, sizeof out, "OK dests %d sources %d form %s silent %s controllers %d", iDests, iSources,
             FormName(form), bSilent ? "on" : "off", n);
    return out;
  }
  if (cmd == "help") return "OK commands: route D S, lock D, unlock D, silent on|off, drop, form request|normal|extended, "
                            "get D, status, help, quit";
  if (cmd == "quit") {
    quit_ = true;
    return "OK bye";
  }
  return "ERR unknown command \"" + cmd.substr(0, 40) + "\" (try help)";
}

// A bad command line: what was wrong, and the value given if there was one.
int Fail(const char* what, const char* value) {
  if (value && *value)
    fprintf(stderr, "swp08sim: %s, not \"%s\"\n", what, value);
  else
    fprintf(stderr, "swp08sim: %s\n", what);
  fprintf(stderr, "run swp08sim --help for the options\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Simulator sim;
  long port = 7800, controlPort = -1;
  std::vector<std::pair<long, long>> routes;
  std::vector<long> locks;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    long n = 0;
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--no-stdin") {
      sim.bReadStdin = false;
    } else if (a == "--silent") {
      sim.bSilent = true;
    } else if (a == "--verbose") {
      g_verbose = true;
    } else if (a == "--port" || a == "--control-port") {
      if (!value(&v)) return Fail((a + " needs a port number").c_str(), nullptr);
      if (!ParseNumber(v, 0, 65535, &n)) return Fail((a + " needs a port number from 0 to 65535").c_str(), v);
      (a == "--port" ? port : controlPort) = n;
    } else if (a == "--dests") {
      if (!value(&v) || !ParseNumber(v, 1, kMaxDests, &n))
        return Fail("--dests needs a number from 1 to 65336", v);
      sim.iDests = (int)n;
    } else if (a == "--sources") {
      if (!value(&v) || !ParseNumber(v, 1, kMaxSources, &n))
        return Fail("--sources needs a number from 1 to 65536", v);
      sim.iSources = (int)n;
    } else if (a == "--form") {
      if (!value(&v) || !ParseForm(v, &sim.form)) return Fail("--form needs request, normal or extended", v);
    } else if (a == "--route") {
      if (!value(&v)) return Fail("--route needs D:S", nullptr);
      std::string t = v;
      size_t colon = t.find(':');
      long d = 0, s = 0;
      if (colon == std::string::npos || !ParseNumber(t.substr(0, colon), 0, kMaxDests - 1, &d) ||
          !ParseNumber(t.substr(colon + 1), 0, kMaxSources - 1, &s))
        return Fail("--route needs D:S, a destination and a source number", v);
      routes.push_back({d, s});
    } else if (a == "--lock") {
      if (!value(&v) || !ParseNumber(v, 0, kMaxDests - 1, &n)) return Fail("--lock needs a destination number", v);
      locks.push_back(n);
    } else if (a == "--auto-change" || a == "--drop-after") {
      if (!value(&v) || !ParseNumber(v, 1, 86400000, &n))
        return Fail((a + " needs a time in milliseconds, 1 or more").c_str(), v);
      (a == "--auto-change" ? sim.iAutoChangeMs : sim.iDropAfterMs) = (int)n;
    } else {
      fprintf(stderr, "swp08sim: unknown option \"%s\"\nrun swp08sim --help for the options\n", argv[i]);
      return 2;
    }
  }
  // Start-up table: destination d carries source d modulo the sources.
  sim.table.resize((size_t)sim.iDests);
  sim.locked.assign((size_t)sim.iDests, false);
  for (int d = 0; d < sim.iDests; d++) sim.table[(size_t)d] = d % sim.iSources;
  char what[96];
  for (auto& r : routes) {
    if (r.first >= sim.iDests || r.second >= sim.iSources) {
      snprintf(what, sizeof what, "--route is outside the table of %d destinations and %d sources", sim.iDests,
               sim.iSources);
      char text[48];
      snprintf(text, sizeof text, "%ld:%ld", r.first, r.second);
      return Fail(what, text);
    }
    sim.table[(size_t)r.first] = (int)r.second;
  }
  for (long d : locks) {
    if (d >= sim.iDests) {
      snprintf(what, sizeof what, "--lock is outside the table of %d destinations", sim.iDests);
      return Fail(what, std::to_string(d).c_str());
    }
    sim.locked[(size_t)d] = true;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return sim.Run((int)port, (int)controlPort);
}
