/*
** embersim: a console stand-in on the Ember parameter link, for tests and
** the demo.
**
** It listens on 127.0.0.1 only, holds every parameter of the driver's
** vocabulary for a console of the size given on the command line, answers a
** query with the current value, applies a set and reports the new value to
** every connection (as a console does), and ignores frames with nothing in
** them (the driver's keep-alive). It can be told, at start-up or through its
** control input (standard input and an optional control port), to move a
** parameter by itself (a fader move, a burst), to go silent, or to drop its
** connections. One thread, poll(), non-blocking sockets.
*/
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "embercodec.h"

using embersim::Console;
using embersim::Entry;
using embersim::Path;

namespace {

const char kUsage[] =
    "usage: embersim [options]\n"
    "A console stand-in on the Ember parameter link, listening on 127.0.0.1.\n"
    "\n"
    "options:\n"
    "  --port N            Ember port (default 7600; 0 picks a free one)\n"
    "  --control-port N    also take control commands on 127.0.0.1:N (0 picks a free one)\n"
    "  --no-stdin          do not read control commands from standard input\n"
    "  --inputs N          input channels, 0 to 255 (default 48)\n"
    "  --strips N          strip channels, 0 to 48 (default 48)\n"
    "  --buses N           clean-feed buses, 0 to 48 (default 48)\n"
    "  --outputs N         outputs with a gain, 0 to 255 (default 48)\n"
    "  --patch-outputs N   patch outputs with a gain, 0 to 255 (default 48)\n"
    "  --user-params N     user parameters, 0 to 255 (default 48)\n"
    "  --silent            start silent (as -e \"silent on\")\n"
    "  --drop-after S      drop every connection S seconds after it is made\n"
    "  -e, --exec CMD      run a control command at start-up (repeatable, in order)\n"
    "  -v, --verbose       trace every parameter on standard error\n"
    "  -h, --help          this text\n"
    "\n"
    "The listening ports are printed on standard output as\n"
    "  embersim: listening on 127.0.0.1:PORT\n"
    "  embersim: control on 127.0.0.1:PORT\n"
    "\n";

const char kCommands[] =
    "control commands, one a line, each answered with \"ok ...\" or \"error: ...\":\n"
    "  get PATH                      the current value (PATH as 4,1,3,1,1)\n"
    "  set PATH VALUE                change a value on the console; it is reported\n"
    "  move PATH TARGET RATE [STEP]  fader move: STEP (default 1) toward TARGET, RATE steps a second\n"
    "  burst PATH COUNT RATE         COUNT changes at RATE a second (switches toggle,\n"
    "                                numbers count up, labels are numbered)\n"
    "  stop                          end every move and burst\n"
    "  silent on|off                 send nothing / send again (sets still apply)\n"
    "  drop                          close every connection now\n"
    "  drop-after SECONDS|off        close each connection SECONDS after it was made\n"
    "  after SECONDS COMMAND         run COMMAND later\n"
    "  status                        connections, silence, motions\n"
    "  help                          this list\n"
    "  quit                          end the simulator\n";

constexpr size_t kMaxLine = 1024;            // control line
constexpr size_t kMaxPending = 16u << 20;    // unsent bytes before a peer counts as not reading

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

bool verbose = false;

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fprintf(stderr, "embersim: %s\n", line);
}

bool ParseInt(const std::string& s, long lo, long hi, long* v) {
  long n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || n < lo || n > hi) return false;
  *v = n;
  return true;
}

bool ParseSeconds(const std::string& s, double* v) {
  char* end = nullptr;
  errno = 0;
  double d = strtod(s.c_str(), &end);
  if (s.empty() || *end || errno || !std::isfinite(d) || d < 0 || d > 1e6) return false;
  *v = d;
  return true;
}

// First word of a line, and the rest after the spaces that follow it.
std::string Word(std::string* line) {
  size_t b = line->find_first_not_of(' ');
  if (b == std::string::npos) {
    line->clear();
    return "";
  }
  size_t e = line->find(' ', b);
  std::string w = line->substr(b, e == std::string::npos ? std::string::npos : e - b);
  size_t r = e == std::string::npos ? std::string::npos : line->find_first_not_of(' ', e);
  *line = r == std::string::npos ? "" : line->substr(r);
  return w;
}

// A parameter from a frame, owning its text.
struct Incoming {
  Path path;
  ember::Type type;
  int64_t integer;
  double real;
  std::string text;

  ember::Value AsValue() const {
    ember::Value v;
    v.type = type;
    v.integer = integer;
    v.real = real;
    v.text = text;
    return v;
  }
};

class Collector : public ember::FrameSink, public ember::ParamSink {
 public:
  explicit Collector(int peer) : peer_(peer) {}
  std::vector<std::vector<Incoming>> frames;

  void OnFrame(const uint8_t* frame, size_t size) override {
    frames.emplace_back();
    ember::Status s = ember::DecodeFrame(frame, size, *this);
    if (!s) Log("peer %d: frame not decoded: %s", peer_, s.reason.c_str());
  }
  void OnJunk(size_t bytes) override {
    if (verbose) Log("peer %d: %zu bytes outside a frame skipped", peer_, bytes);
  }
  void OnBadFrame(const char* why) override { Log("peer %d: frame dropped: %s", peer_, why); }
  void OnParam(const ember::Param& p) override {
    Incoming in;
    std::copy(p.path, p.path + ember::kPathDepth, in.path.begin());
    in.type = p.value.type;
    in.integer = p.value.integer;
    in.real = p.value.real;
    in.text.assign(p.value.text.data(), p.value.text.size());
    frames.back().push_back(std::move(in));
  }
  void OnSkipped(const char* why) override {
    if (verbose) Log("peer %d: %s", peer_, why);
  }

 private:
  int peer_;
};

struct Peer {
  int fd = -1;
  int id = 0;
  double since = 0;
  ember::Reassembler rx;
  std::string out;
};

struct ControlPeer {
  int fd = -1;
  std::string in;
  std::string out;
};

// A parameter changing by itself.
struct Motion {
  Path path;
  bool burst = false;
  int64_t target = 0;  // move
  int64_t step = 1;    // move
  long remaining = 0;  // burst
  long done = 0;       // burst
  double interval = 1;
  double due = 0;
};

struct Later {
  double due;
  std::string command;
};

class Sim {
 public:
  explicit Sim(const embersim::Sizes& sizes) : console_(sizes) {}

  size_t ParamCount() const { return console_.Count(); }

  int Listen(int port, int* bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 8) != 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    *bound = ntohs(a.sin_port);
    return fd;
  }

  void SetListeners(int ember, int control) {
    listenFd_ = ember;
    controlFd_ = control;
  }
  void SetStdin(bool on) { stdinOpen_ = on; }

  // Runs one control command; the answer is "ok ..." or "error: ...".
  std::string Command(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
    std::string verb = Word(&line);
    if (verb.empty()) return "";
    if (verb == "help") return std::string("ok\n") + kCommands;
    if (verb == "quit") {
      running_ = false;
      return "ok";
    }
    if (verb == "status") {
      char buf[160];
      snprintf(buf, sizeof buf, "ok connections=%zu silent=%d motions=%zu pending=%zu parameters=%zu", peers_.size(),
               silent_ ? 1 : 0, motions_.size(), laters_.size(), console_.Count());
      return buf;
    }
    if (verb == "silent") {
      std::string how = Word(&line);
      if (how != "on" && how != "off") return "error: silent takes on or off";
      silent_ = how == "on";
      Log("silent %s", silent_ ? "on" : "off");
      return "ok";
    }
    if (verb == "drop") {
      size_t n = peers_.size();
      for (auto& p : peers_) Close(*p, "dropped as told");
      Sweep();
      return "ok dropped " + std::to_string(n);
    }
    if (verb == "drop-after") {
      std::string s = Word(&line);
      double d = 0;
      if (s == "off") {
        dropAfter_ = 0;
        return "ok";
      }
      if (!ParseSeconds(s, &d) || d <= 0) return "error: drop-after takes seconds above 0 or off";
      dropAfter_ = d;
      return "ok";
    }
    if (verb == "stop") {
      motions_.clear();
      return "ok";
    }
    if (verb == "after") {
      double d = 0;
      std::string s = Word(&line);
      if (!ParseSeconds(s, &d)) return "error: after takes seconds, then a command";
      if (line.empty()) return "error: after needs a command";
      laters_.push_back(Later{Now() + d, line});
      return "ok";
    }
    if (verb == "get" || verb == "set" || verb == "move" || verb == "burst") {
      std::string pathText = Word(&line);
      Path path;
      if (!embersim::ParsePath(pathText, &path)) return "error: " + verb + " needs a path of five numbers, as 4,1,3,1,1";
      Entry* e = console_.Find(path);
      if (!e) return "error: the console has no parameter " + pathText;
      if (verb == "get") return "ok " + pathText + " " + Console::Show(*e);
      if (verb == "set") return CommandSet(path, *e, line);
      if (verb == "move") return CommandMove(path, *e, line);
      return CommandBurst(path, *e, line);
    }
    return "error: unknown command \"" + verb + "\" (help lists them)";
  }

  int Run() {
    std::string stdinBuf;
    while (running_) {
      std::vector<pollfd> fds;
      fds.push_back({listenFd_, POLLIN, 0});
      fds.push_back({controlFd_, POLLIN, 0});  // -1 is ignored by poll
      fds.push_back({stdinOpen_ ? 0 : -1, POLLIN, 0});
      for (auto& p : peers_) fds.push_back({p->fd, (short)(POLLIN | (p->out.empty() ? 0 : POLLOUT)), 0});
      for (auto& c : controls_) fds.push_back({c->fd, (short)(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});

      int r = poll(fds.data(), fds.size(), TimeoutMs());
      if (r < 0 && errno != EINTR) {
        Log("poll failed: %s", strerror(errno));
        return 1;
      }
      size_t k = 3;
      size_t peerCount = peers_.size(), controlCount = controls_.size();
      for (size_t i = 0; i < peerCount; i++, k++) {
        Peer& p = *peers_[i];
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) Receive(p);
        if (p.fd >= 0 && (fds[k].revents & POLLOUT)) Flush(p);
      }
      for (size_t i = 0; i < controlCount; i++, k++) {
        ControlPeer& c = *controls_[i];
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) ReceiveControl(c);
        if (c.fd >= 0 && (fds[k].revents & POLLOUT)) FlushControl(c);
      }
      if (fds[0].revents & POLLIN) Accept();
      if (fds[1].revents & POLLIN) AcceptControl();
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) ReadStdin(&stdinBuf);
      Tick();
      Sweep();
    }
    return 0;
  }

 private:
  // ---- console side

  std::string CommandSet(const Path& path, Entry& e, const std::string& valueText) {
    ember::Value v;
    int64_t n = 0;
    std::string text = valueText;
    if (e.kind == Entry::Text) {
      std::replace(text.begin(), text.end(), '~', ' ');
      v.type = ember::Type::Text;
      v.text = text;
    } else {
      auto r = std::from_chars(valueText.data(), valueText.data() + valueText.size(), n);
      if (valueText.empty() || r.ec != std::errc() || r.ptr != valueText.data() + valueText.size())
        return "error: " + embersim::PathText(path) + " takes a whole number";
      v.type = ember::Type::Integer;
      v.integer = n;
    }
    std::string why;
    if (!Console::Apply(e, v, &why)) return "error: " + why;
    ember::Param p = Console::Report(path, e);
    Broadcast(&p, 1);
    return "ok " + embersim::PathText(path) + " " + Console::Show(e);
  }

  std::string CommandMove(const Path& path, Entry& e, std::string rest) {
    if (e.kind == Entry::Text) return "error: move needs a number parameter";
    long target = 0, step = 1;
    double rate = 0;
    std::string t = Word(&rest), r = Word(&rest), s = Word(&rest);
    if (!ParseInt(t, LONG_MIN, LONG_MAX, &target) || !ParseSeconds(r, &rate) || rate <= 0 || rate > 10000 ||
        (!s.empty() && !ParseInt(s, 1, INT32_MAX, &step)))
      return "error: move takes TARGET (whole number), RATE (steps a second, above 0, up to 10000) and an optional STEP";
    Motion m;
    m.path = path;
    m.target = std::clamp<int64_t>(target, e.lo, e.hi);
    m.step = step;
    m.interval = 1.0 / rate;
    m.due = Now() + m.interval;
    AddMotion(m);
    return "ok";
  }

  std::string CommandBurst(const Path& path, Entry&, std::string rest) {
    long count = 0;
    double rate = 0;
    std::string c = Word(&rest), r = Word(&rest);
    if (!ParseInt(c, 1, 100000000, &count) || !ParseSeconds(r, &rate) || rate <= 0 || rate > 10000)
      return "error: burst takes COUNT (1 or more) and RATE (changes a second, above 0, up to 10000)";
    Motion m;
    m.path = path;
    m.burst = true;
    m.remaining = count;
    m.interval = 1.0 / rate;
    m.due = Now() + m.interval;
    AddMotion(m);
    return "ok";
  }

  void AddMotion(const Motion& m) {
    // One motion per parameter: a new one replaces the old.
    motions_.erase(std::remove_if(motions_.begin(), motions_.end(), [&](const Motion& o) { return o.path == m.path; }),
                   motions_.end());
    motions_.push_back(m);
  }

  // One step of a motion; false when it has finished.
  bool Step(Motion& m) {
    Entry* e = console_.Find(m.path);
    if (!e) return false;
    if (!m.burst) {
      if (e->number == m.target) return false;
      int64_t gap = m.target - e->number;
      int64_t d = std::min<int64_t>(m.step, gap > 0 ? gap : -gap);
      e->number += gap > 0 ? d : -d;
    } else {
      m.done++;
      if (e->kind == Entry::Switch)
        e->number = e->number ? 0 : 1;
      else if (e->kind == Entry::Number)
        e->number = e->number >= e->hi ? e->lo : e->number + 1;
      else
        e->text = "Burst " + std::to_string(m.done);
      m.remaining--;
    }
    ember::Param p = Console::Report(m.path, *e);
    Broadcast(&p, 1);
    return m.burst ? m.remaining > 0 : e->number != m.target;
  }

  void Tick() {
    double now = Now();
    for (size_t i = 0; i < motions_.size();) {
      Motion& m = motions_[i];
      bool alive = true;
      // A loaded machine catches up, but never more than a second's worth at once.
      int steps = 0;
      while (alive && m.due <= now && steps++ < 10000) {
        alive = Step(m);
        m.due += m.interval;
      }
      if (alive && m.due < now - 1.0) m.due = now;
      if (alive)
        i++;
      else
        motions_.erase(motions_.begin() + (std::ptrdiff_t)i);
    }
    // Commands whose time has come; each may add others.
    for (size_t i = 0; i < laters_.size();) {
      if (laters_[i].due <= now) {
        std::string cmd = laters_[i].command;
        laters_.erase(laters_.begin() + (std::ptrdiff_t)i);
        std::string answer = Command(cmd);
        Log("after: %s: %s", cmd.c_str(), answer.c_str());
        i = 0;
      } else {
        i++;
      }
    }
    if (dropAfter_ > 0) {
      for (auto& p : peers_)
        if (p->fd >= 0 && now - p->since >= dropAfter_) Close(*p, "dropped after its time");
    }
  }

  int TimeoutMs() {
    double now = Now(), next = now + 1.0;
    for (auto& m : motions_) next = std::min(next, m.due);
    for (auto& l : laters_) next = std::min(next, l.due);
    if (dropAfter_ > 0)
      for (auto& p : peers_) next = std::min(next, p->since + dropAfter_);
    double ms = (next - now) * 1000.0;
    return ms <= 0 ? 0 : (int)std::ceil(ms);
  }

  // ---- Ember connections

  void Accept() {
    for (;;) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      int fd = accept4(listenFd_, (sockaddr*)&a, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto p = std::make_unique<Peer>();
      p->fd = fd;
      p->id = ++lastId_;
      p->since = Now();
      Log("peer %d connected from port %u", p->id, ntohs(a.sin_port));
      peers_.push_back(std::move(p));
    }
  }

  void Receive(Peer& p) {
    uint8_t buf[16384];
    ssize_t n = recv(p.fd, buf, sizeof buf, 0);
    if (n == 0) {
      Close(p, "closed by the peer");
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close(p, strerror(errno));
      return;
    }
    Collector got(p.id);
    p.rx.Feed(buf, (size_t)n, got);
    for (auto& frame : got.frames) Apply(p, frame);
  }

  // A frame from a peer: queries are answered to it, sets applied and the
  // new values reported to every peer, in one frame each.
  void Apply(Peer& from, const std::vector<Incoming>& params) {
    if (params.empty() && verbose) Log("peer %d: empty frame", from.id);
    std::vector<ember::Param> answers, changes;
    for (const Incoming& in : params) {
      std::string path = embersim::PathText(in.path);
      Entry* e = console_.Find(in.path);
      if (!e) {
        if (verbose) Log("peer %d: %s: no such parameter", from.id, path.c_str());
        continue;
      }
      if (in.type == ember::Type::None) {
        if (verbose) Log("peer %d: query %s = %s", from.id, path.c_str(), Console::Show(*e).c_str());
        answers.push_back(Console::Report(in.path, *e));
        continue;
      }
      std::string why;
      if (Console::Apply(*e, in.AsValue(), &why)) {
        if (verbose) Log("peer %d: set %s = %s", from.id, path.c_str(), Console::Show(*e).c_str());
        changes.push_back(Console::Report(in.path, *e));
      } else {
        // A value the parameter cannot take: the sender hears the current one.
        if (verbose) Log("peer %d: set %s refused: %s", from.id, path.c_str(), why.c_str());
        answers.push_back(Console::Report(in.path, *e));
      }
    }
    if (!answers.empty()) {
      std::vector<uint8_t> frame;
      ember::EncodeFrame(answers.data(), answers.size(), &frame);
      Send(from, frame);
    }
    if (!changes.empty()) Broadcast(changes.data(), changes.size());
  }

  void Broadcast(const ember::Param* params, size_t count) {
    if (silent_ || peers_.empty()) return;
    std::vector<uint8_t> frame;
    ember::EncodeFrame(params, count, &frame);
    for (auto& p : peers_)
      if (p->fd >= 0) Send(*p, frame);
  }

  void Send(Peer& p, const std::vector<uint8_t>& bytes) {
    if (silent_ || p.fd < 0) return;
    p.out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Flush(p);
    if (p.fd >= 0 && p.out.size() > kMaxPending) Close(p, "not reading; too much unsent");
  }

  void Flush(Peer& p) {
    while (!p.out.empty()) {
      ssize_t n = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        Close(p, strerror(errno));
        return;
      }
      p.out.erase(0, (size_t)n);
    }
  }

  void Close(Peer& p, const char* why) {
    if (p.fd < 0) return;
    Log("peer %d %s", p.id, why);
    close(p.fd);
    p.fd = -1;
  }

  void Sweep() {
    peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [](const std::unique_ptr<Peer>& p) { return p->fd < 0; }),
                 peers_.end());
    controls_.erase(std::remove_if(controls_.begin(), controls_.end(),
                                   [](const std::unique_ptr<ControlPeer>& c) { return c->fd < 0; }),
                    controls_.end());
  }

  // ---- control input

  void AcceptControl() {
    for (;;) {
      int fd = accept4(controlFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto c = std::make_unique<ControlPeer>();
      c->fd = fd;
      controls_.push_back(std::move(c));
    }
  }

  // Splits buffered input into lines; each answer goes to `reply`.
  template <typename Reply>
  void Lines(std::string* buf, Reply reply) {
    size_t nl;
    while ((nl = buf->find('\n')) != std::string::npos) {
      std::string line = buf->substr(0, nl);
      buf->erase(0, nl + 1);
      std::string answer = Command(line);
      if (!answer.empty()) reply(answer);
    }
    if (buf->size() > kMaxLine) {
      buf->clear();
      reply("error: line longer than 1024 characters");
    }
  }

  void ReceiveControl(ControlPeer& c) {
    char buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      close(c.fd);
      c.fd = -1;
      return;
    }
    c.in.append(buf, (size_t)n);
    Lines(&c.in, [&](const std::string& answer) {
      c.out += answer;
      c.out += '\n';
    });
    FlushControl(c);
  }

  void FlushControl(ControlPeer& c) {
    while (c.fd >= 0 && !c.out.empty()) {
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        close(c.fd);
        c.fd = -1;
        return;
      }
      c.out.erase(0, (size_t)n);
    }
  }

  void ReadStdin(std::string* buf) {
    char chunk[4096];
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      stdinOpen_ = false;  // end of input: the simulator runs on
      return;
    }
    buf->append(chunk, (size_t)n);
    Lines(buf, [](const std::string& answer) { printf("%s\n", answer.c_str()); });
  }

  Console console_;
  int listenFd_ = -1, controlFd_ = -1;
  bool stdinOpen_ = true;
  bool running_ = true;
  bool silent_ = false;
  double dropAfter_ = 0;
  int lastId_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::unique_ptr<ControlPeer>> controls_;
  std::vector<Motion> motions_;
  std::vector<Later> laters_;
};

int Usage(const char* fmt, const char* arg) {
  fprintf(stderr, "embersim: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n\n%s", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);

  embersim::Sizes sizes;
  long port = 7600, controlPort = -1;
  bool useStdin = true;
  std::vector<std::string> startup;

  struct SizeOption {
    const char* name;
    int* field;
    long max;
  };
  const SizeOption kSizes[] = {{"--inputs", &sizes.inputs, 255},         {"--strips", &sizes.strips, 48},
                               {"--buses", &sizes.buses, 48},            {"--outputs", &sizes.outputs, 255},
                               {"--patch-outputs", &sizes.patchOutputs, 255}, {"--user-params", &sizes.userParams, 255}};

  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      printf("%s%s", kUsage, kCommands);
      return 0;
    }
    if (a == "-v" || a == "--verbose") {
      verbose = true;
      continue;
    }
    if (a == "--no-stdin") {
      useStdin = false;
      continue;
    }
    if (a == "--silent") {
      startup.push_back("silent on");
      continue;
    }
    if (a == "--port" || a == "--control-port") {
      const char* v = value(a.c_str());
      long n = 0;
      if (!v || !ParseInt(v, 0, 65535, &n)) return Usage("%s needs a port number from 0 to 65535", a.c_str());
      (a == "--port" ? port : controlPort) = n;
      continue;
    }
    if (a == "--drop-after") {
      const char* v = value(a.c_str());
      double d = 0;
      if (!v || !ParseSeconds(v, &d) || d <= 0) return Usage("%s needs seconds above 0", a.c_str());
      startup.push_back(std::string("drop-after ") + v);
      continue;
    }
    if (a == "-e" || a == "--exec") {
      const char* v = value(a.c_str());
      if (!v) return Usage("%s needs a command", a.c_str());
      startup.push_back(v);
      continue;
    }
    bool matched = false;
    for (const auto& s : kSizes) {
      if (a != s.name) continue;
      matched = true;
      const char* v = value(s.name);
      long n = 0;
      if (!v || !ParseInt(v, 0, s.max, &n)) {
        fprintf(stderr, "embersim: %s needs a number from 0 to %ld\n\n%s", s.name, s.max, kUsage);
        return 2;
      }
      *s.field = (int)n;
    }
    if (!matched) return Usage("unknown option \"%s\"", a.c_str());
  }

  Sim sim(sizes);
  int bound = 0, controlBound = 0;
  int listenFd = sim.Listen((int)port, &bound);
  if (listenFd < 0) {
    fprintf(stderr, "embersim: cannot listen on 127.0.0.1:%ld: %s\n", port, strerror(errno));
    return 1;
  }
  int controlFd = -1;
  if (controlPort >= 0) {
    controlFd = sim.Listen((int)controlPort, &controlBound);
    if (controlFd < 0) {
      fprintf(stderr, "embersim: cannot listen on 127.0.0.1:%ld for control: %s\n", controlPort, strerror(errno));
      return 1;
    }
  }
  sim.SetListeners(listenFd, controlFd);
  sim.SetStdin(useStdin);

  for (const std::string& cmd : startup) {
    std::string answer = sim.Command(cmd);
    if (answer.compare(0, 2, "ok") != 0) {
      fprintf(stderr, "embersim: start-up command \"%s\": %s\n", cmd.c_str(), answer.c_str());
      return 2;
    }
  }

  printf("embersim: %d inputs, %d strips, %d buses, %d outputs, %d patch outputs, %d user parameters: %zu parameters\n",
         sizes.inputs, sizes.strips, sizes.buses, sizes.outputs, sizes.patchOutputs, sizes.userParams,
         sim.ParamCount());
  printf("embersim: listening on 127.0.0.1:%d\n", bound);
  if (controlFd >= 0) printf("embersim: control on 127.0.0.1:%d\n", controlBound);
  return sim.Run();
}
