/*
** simkit: the server of the simulators (see simkit.h).
**
** One thread does everything: it waits with MsgWaitForMultipleObjects on
** one event that every socket is selected on, and on its own message queue,
** where the stop signal and the standard-input reader post. After each wait
** it looks at every socket (WSAEnumNetworkEvents) and serves what it finds;
** timers (after-commands, drop-after, the listener's back-off and the
** device's own) decide how long the next wait may be.
**
** Flow control: a connection is selected for FD_READ only while its unsent
** answers stay below the high-water mark, and for FD_WRITE only while some
** are waiting (re-selected after every send that would block, as event
** selection reports FD_WRITE once per selection).
*/
#include "simkit.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <windows.h>

#include "libgeneral.h"

namespace simkit {

namespace {

// Thread messages to the serving thread (only this process can post them).
constexpr UINT kMsgStop = WM_APP + 1;   // wParam: the signal
// Carries no payload. It only says that lines wait in the reader's queue.
constexpr UINT kMsgStdin = WM_APP + 2;  // lines wait in the reader's queue

constexpr DWORD kStopGraceMs = 3000;
// The upper bound for after and drop-after, and for the timeout of any single wait.
constexpr int64_t kMaxDelayMs = 86400000;  // a day: the longest time a command takes
constexpr size_t kControlRead = 512;       // bytes read from a control connection at once
// A control connection stops being read while more than this many bytes of answers wait to be
// sent.
constexpr size_t kControlHighWater = 64 * 1024;
constexpr int kFirstBackoffMs = 50;
// The listener's rest doubles from the first value up to the last: 50, 100, 200, 400, 800, then
// 1000 ms from then on.
constexpr int kLastBackoffMs = 1000;
// At most this many accepts per wake-up, so a flood of connections cannot hold up serving the
// existing ones.
constexpr int kAcceptsPerRound = 16;

// Printable, one line, at most max characters: for echoing what was typed.
std::string Shown(const std::string& s, size_t max) {
  std::string out;
  // Anything outside printable ASCII, tabs and high bytes included, becomes '?'. For example,
  // "ab\tc" becomes "ab?c".
  for (char c : s.substr(0, max)) out += (c >= 32 && c < 127) ? c : '?';
  if (s.size() > max) out += "...";
  return out;
}

// A socket error as a person reads it.
std::string SocketErrorText(int code) {
  switch (code) {
    case WSAEADDRINUSE: return "the port is in use";
    case WSAEACCES: return "not allowed";
    case WSAEMFILE: return "too many open files";
    case WSAENOBUFS: return "out of buffer space";
    case WSAECONNRESET: return "connection reset";
    case WSAECONNABORTED: return "connection aborted";
  }
  char text[48];
  snprintf(text, sizeof text, "socket error %d", code);
  return text;
}

}  // namespace

// Uses the steady clock, so wall-clock changes do not move due times. Every due time in the server
// is in milliseconds on this clock.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Ok("") gives "ok" and Ok("3") gives "ok 3". Main checks start-up answers by their "ok" prefix.
std::string Ok(const std::string& result) { return result.empty() ? "ok" : "ok " + result; }
std::string Error(const std::string& why) { return "error: " + why; }

// Skips n words and the blanks after them, then returns the rest with its inner spacing unchanged.
// For example, Rest(2) of "set 4,1 Main  Vocal" is "Main  Vocal". With n words or fewer it returns
// "".
std::string Line::Rest(size_t n) const {
  size_t pos = 0;
  for (size_t i = 0; i < n; i++) {
    pos = text.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) return "";
    pos = text.find_first_of(" \t", pos);
    if (pos == std::string::npos) return "";
  }
  pos = text.find_first_not_of(" \t", pos);
  return pos == std::string::npos ? "" : text.substr(pos);
}

Line SplitLine(const std::string& raw) {
  Line l;
  size_t b = raw.find_first_not_of(" \t\r\n");
  size_t e = raw.find_last_not_of(" \t\r\n");
  // When the line is all blanks, b and e are both npos, and the check keeps substr from using
  // them.
  l.text = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
  size_t i = 0;
  while (i < l.text.size()) {
    while (i < l.text.size() && (l.text[i] == ' ' || l.text[i] == '\t')) i++;
    size_t start = i;
    while (i < l.text.size() && l.text[i] != ' ' && l.text[i] != '\t') i++;
    // Runs of spaces and tabs separate words, so a blank line gives no words.
    if (i > start) l.words.push_back(l.text.substr(start, i - start));
  }
  return l;
}

bool ParseNumber(const std::string& text, long long lo, long long hi, long long* out) {
  return ParseWholeNumber(text.c_str(), lo, hi, out);
}

bool ParseNumber(const std::string& text, int lo, int hi, int* out) {
  return ParseWholeNumber(text.c_str(), lo, hi, out);
}

// ---------------------------------------------------------------------------
// Standard input: a thread of its own reads lines (the C library's blocking
// read), keeps at most kMaxStdinLines of them and tells the serving thread.

class Server::StdinReader {
 public:
  // tooLong marks a dropped line whose text is left empty. Its answer is an error.
  struct Item {
    std::string line;
    bool tooLong;
  };
  // Shared by the reader thread and the server. At most kMaxStdinLines lines wait, and room wakes
  // a reader blocked on a full queue.
  struct State {
    std::mutex m;
    std::condition_variable room;
    std::deque<Item> lines;
    bool eof = false;
  };

  // The shared_ptr keeps State alive for the detached thread even after the server drops the
  // reader.
  explicit StdinReader(DWORD servingThread) : state_(std::make_shared<State>()) {
    // The thread blocks in the C library's read; it is left to end with the
    // process and owns its state together with the server.
    std::thread([st = state_, servingThread] { Read(st, servingThread); }).detach();
  }

  // Takes the lines that wait; *eof once standard input has ended.
  std::deque<Item> Take(bool* eof) {
    std::lock_guard<std::mutex> lock(state_->m);
    std::deque<Item> out;
    // Swapping under the lock takes every waiting line at once and leaves the queue empty.
    out.swap(state_->lines);
    *eof = state_->eof;
    state_->room.notify_all();
    return out;
  }

 private:
  static void Read(std::shared_ptr<State> st, DWORD tid) {
    // Room for kMaxLine characters, the newline and the terminating NUL. A line of exactly
    // kMaxLine characters is therefore read whole.
    char buf[kMaxLine + 2];
    bool longLine = false;
    while (fgets(buf, sizeof buf, stdin)) {
      size_t n = strlen(buf);
      bool complete = n > 0 && buf[n - 1] == '\n';
      // A read without a newline, when input has not ended, means the line is longer than the
      // buffer. The following reads of that line are dropped until its newline, then a single
      // tooLong item is pushed.
      if (!complete && !feof(stdin)) {
        longLine = true;  // the rest of this line is read and dropped
        continue;
      }
      // A last line without a newline at end of input is kept as it is.
      Item item{longLine ? "" : std::string(buf, complete ? n - 1 : n), longLine};
      longLine = false;
      Push(*st, std::move(item), tid);
    }
    {
      std::lock_guard<std::mutex> lock(st->m);
      // eof is set under the lock before the post, so Take sees it together with any lines still
      // waiting.
      st->eof = true;
    }
    PostThreadMessageA(tid, kMsgStdin, 0, 0);
  }

  static void Push(State& st, Item item, DWORD tid) {
    {
      std::unique_lock<std::mutex> lock(st.m);
      // Blocks the reader thread while the queue is full, so standard input is read no faster than
      // the server takes lines.
      st.room.wait(lock, [&] { return st.lines.size() < kMaxStdinLines; });
      st.lines.push_back(std::move(item));
    }
    // One post per line. Take empties the whole queue on any post, so later posts may find nothing
    // waiting.
    PostThreadMessageA(tid, kMsgStdin, 0, 0);
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Set-up

Server::Server(const char* name, int port, const char* about) : name_(name), defaultPort_(port), about_(about) {
  // Registered before the device's commands. commands_ is keyed by verb, so a device command with
  // the same verb replaces a common one.
  AddCommonCommands();
}

Server::~Server() {
  // Main sets device_ to null before returning, so these closes make no device callbacks. The
  // control connections left open by Loop are closed here.
  for (auto& p : peers_) Close(*p, "the simulator ends");
  for (Listener* l : {&listener_, &controlListener_}) {
    if (l->sock != INVALID_SOCKET) closesocket(l->sock);
  }
  if (event_ != WSA_INVALID_EVENT) WSACloseEvent(event_);
}

void Server::AddCommand(const char* verb, const char* usage, const char* help, Command run) {
  commands_[verb] = CommandEntry{usage, help, std::move(run)};
}

void Server::AddOption(const char* name, const char* value, const char* help, Option take) {
  options_.push_back(OptionEntry{name, value ? value : "", help, std::move(take)});
}

void Server::AddCommonCommands() {
  AddCommand("help", "help [COMMAND]", "the commands, or what one of them does", [this](const Line& l) {
    if (l.words.size() == 1) {
      std::string list;
      for (const auto& c : commands_) list += (list.empty() ? "" : ", ") + c.first;
      return Ok("commands: " + list + " (help COMMAND tells more)");
    }
    auto it = l.words.size() == 2 ? commands_.find(l.words[1]) : commands_.end();
    if (it == commands_.end()) return Error("help takes one command name (help lists them)");
    return Ok(it->second.usage + ": " + it->second.help);
  });
  // received, sent and unsent are summed over the device connections only, while held also counts
  // control connections.
  AddCommand("status", "status", "connections and state, as key=value words", [this](const Line& l) {
    if (l.words.size() != 1) return Error("usage: status");
    // received/sent/unsent: bytes of the open device connections, so a
    // caller can tell when everything one side wrote has been taken by the
    // other.
    unsigned long long received = 0, sent = 0, unsent = 0;
    for (Peer* p : Peers()) {
      received += p->Received();
      sent += p->Sent();
      unsent += p->Pending();
    }
    char text[320];
    snprintf(text, sizeof text,
             "connections=%zu silent=%s drop-after=%s waiting=%zu wakeups=%lu held=%zu received=%llu sent=%llu "
             "unsent=%llu",
             Peers().size(), silent_ ? "on" : "off", dropAfterMs_ ? std::to_string(dropAfterMs_).c_str() : "off",
             laters_.size(), wakeups_, Held(), received, sent, unsent);
    std::string device = device_ ? device_->Status() : "";
    return Ok(std::string(text) + (device.empty() ? "" : " " + device));
  });
  AddCommand("silent", "silent on|off", "stop or resume answering; the connections stay open", [this](const Line& l) {
    if (l.words.size() != 2 || (l.words[1] != "on" && l.words[1] != "off")) return Error("usage: silent on|off");
    // A silent server still reads and applies. Only what it would send is held back.
    silent_ = l.words[1] == "on";
    Log("silent %s", silent_ ? "on" : "off");
    return Ok();
  });
  AddCommand("drop", "drop", "close every connection now; the port stays open", [this](const Line& l) {
    if (l.words.size() != 1) return Error("usage: drop");
    // DropAll counts and closes only device connections, so control connections stay open.
    return Ok("dropped " + std::to_string(DropAll("dropped as told")));
  });
  AddCommand("drop-after", "drop-after MS|off", "close each connection MS milliseconds after it was made",
             [this](const Line& l) {
               long long ms = 0;
               if (l.words.size() == 2 && l.words[1] == "off") {
                 // 0 means off, and RunTimers checks for a value above 0.
                 dropAfterMs_ = 0;
                 return Ok();
               }
               if (l.words.size() != 2 || !ParseNumber(l.words[1], 1, kMaxDelayMs, &ms))
                 return Error("usage: drop-after MS|off, MS from 1 to " + std::to_string(kMaxDelayMs));
               dropAfterMs_ = ms;
               return Ok();
             });
  AddCommand("after", "after MS COMMAND", "run COMMAND MS milliseconds from now", [this](const Line& l) {
    long long ms = 0;
    if (l.words.size() < 3 || !ParseNumber(l.words[1], 0, kMaxDelayMs, &ms))
      return Error("usage: after MS COMMAND, MS from 0 to " + std::to_string(kMaxDelayMs));
    if (laters_.size() >= kMaxLaters) return Error("too many commands wait already");
    // The due time is absolute. For example, "after 500 drop" typed at 10000 is due at 10500.
    // Rest(2) keeps the command's own spacing.
    Later later{NowMs() + ms, l.Rest(2)};
    // Kept in order of their time; equal times in the order given.
    auto at = std::upper_bound(laters_.begin(), laters_.end(), later,
                               [](const Later& a, const Later& b) { return a.due < b.due; });
    laters_.insert(at, later);
    return Ok();
  });
  AddCommand("quit", "quit", "end the simulator", [this](const Line& l) {
    if (l.words.size() != 1) return Error("usage: quit");
    // The loop ends after the current round, and control connections get a last flush of their
    // answers.
    running_ = false;
    return Ok();
  });
}

// Built from the registered options and commands, so it lists the device's only once they have
// been added.
std::string Server::Usage() const {
  std::string u = "usage: " + name_ + " [options]\n\n" + about_ + "\n\noptions:\n";
  auto row = [&u](const std::string& left, const std::string& help) {
    char line[512];
    // A row longer than 511 characters is cut short by snprintf.
    snprintf(line, sizeof line, "  %-22s %s\n", left.c_str(), help.c_str());
    u += line;
  };
  row("--port N", "the device's port on 127.0.0.1 (default " + std::to_string(defaultPort_) + "; 0 picks a free one)");
  row("--control-port N", "also take control lines on 127.0.0.1:N (0 picks a free one)");
  row("--no-stdin", "do not read control lines from standard input");
  for (const OptionEntry& o : options_) row(o.name + (o.value.empty() ? "" : " " + o.value), o.help);
  row("--silent", "start silent (as -e \"silent on\")");
  row("--drop-after MS", "close each connection MS milliseconds after it was made");
  row("-e, --exec COMMAND", "run a control command at start (repeatable, in order)");
  row("-v, --verbose", "trace every message on standard error");
  row("-h, --help", "this text");
  u += "\ncontrol commands, on standard input or the control port, one a line; each\n"
       "is answered with one line: \"ok\" (and its result) or \"error: \" and why:\n";
  for (const auto& c : commands_) row(c.second.usage, c.second.help);
  if (!notes_.empty()) u += "\n" + notes_ + "\n";
  u += "\nOnce it listens it prints\n  " + name_ +
       ": ready, listening on 127.0.0.1:PORT, control on 127.0.0.1:PORT\n"
       "(without the control part when there is no control port).\n";
  return u;
}

// Returns 0 to go on, -1 after printing the help (Main exits with 0), or 2 after printing why an
// argument failed. --silent and --drop-after become start-up commands, so they are checked just
// like typed ones.
int Server::ParseCommandLine(int argc, char** argv, std::vector<std::string>* startup, int* port, int* controlPort) {
  auto fail = [this](const std::string& why) {
    fprintf(stderr, "%s: %s\nrun %s --help for the options\n", name_.c_str(), why.c_str(), name_.c_str());
    return 2;
  };
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // v is the next argument. It is used, and i advanced past it, only by options that take a
    // value.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "-h" || a == "--help") {
      fputs(Usage().c_str(), stdout);
      return -1;
    } else if (a == "-v" || a == "--verbose") {
      verbose_ = true;
    } else if (a == "--no-stdin") {
      useStdin_ = false;
    } else if (a == "--silent") {
      startup->push_back("silent on");
    } else if (a == "--port" || a == "--control-port") {
      int n = 0;
      if (!v || !ParseNumber(v, 0, 65535, &n))
        return fail(a + " needs a port number from 0 to 65535" + (v ? std::string(", not \"") + v + "\"" : ""));
      (a == "--port" ? *port : *controlPort) = n;
      i++;
    } else if (a == "--drop-after") {
      if (!v) return fail("--drop-after needs a time in milliseconds");
      startup->push_back(std::string("drop-after ") + v);
      i++;
    } else if (a == "-e" || a == "--exec") {
      if (!v) return fail(a + " needs a control command");
      startup->push_back(v);
      i++;
    } else {
      // Device options are matched by exact name and take the next argument only when they
      // declared a value name.
      auto o = std::find_if(options_.begin(), options_.end(), [&](const OptionEntry& e) { return e.name == a; });
      if (o == options_.end()) return fail("unknown option \"" + Shown(a, 60) + "\"");
      const char* value = nullptr;
      if (!o->value.empty()) {
        if (!v) return fail(a + " needs " + o->value);
        value = v;
        i++;
      }
      // A flag option's callback gets null, because it takes no value.
      std::string why = o->take(value);
      if (!why.empty()) return fail(why + (value ? std::string(", not \"") + Shown(value, 60) + "\"" : ""));
    }
  }
  return 0;
}

bool Server::Listen(Listener& l, int port, const char* what) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    fprintf(stderr, "%s: cannot make the socket for the %s: %s\n", name_.c_str(), what,
            SocketErrorText(WSAGetLastError()).c_str());
    return false;
  }
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
      WSAEventSelect(s, event_, FD_ACCEPT) != 0) {
    fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d for the %s: %s\n", name_.c_str(), port, what,
            SocketErrorText(WSAGetLastError()).c_str());
    closesocket(s);
    return false;
  }
  socklen_t len = sizeof a;
  // Reads back the actual port, which is how a requested port of 0 becomes the one the system
  // picked.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  l.sock = s;
  l.port = ntohs(a.sin_port);
  return true;
}

int Server::Main(int argc, char** argv, Device& device) {
  device_ = &device;
  // Line buffering makes the ready line and each answer reach a pipe as soon as the line ends.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int port = defaultPort_, controlPort = -1;
  std::vector<std::string> startup;
  int rc = ParseCommandLine(argc, argv, &startup, &port, &controlPort);
  // -1 (the help was printed) exits with 0, and any other non-zero value exits with that value.
  if (rc != 0) return rc < 0 ? 0 : rc;
  // Runs after the options have filled the device's settings and before any socket exists.
  std::string why = device.Prepare();
  if (!why.empty()) {
    fprintf(stderr, "%s: %s\nrun %s --help for the options\n", name_.c_str(), why.c_str(), name_.c_str());
    return 2;
  }

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    fprintf(stderr, "%s: sockets are not available\n", name_.c_str());
    return 1;
  }
  // Stop signals come to this thread's queue, which exists from here on.
  if (!PlatPostOnStopSignal(nullptr, kMsgStop, kStopGraceMs))
    fprintf(stderr, "%s: stop signals cannot be taken; they end it at once\n", name_.c_str());
  event_ = WSACreateEvent();
  if (event_ == WSA_INVALID_EVENT) {
    fprintf(stderr, "%s: cannot make the socket event: %s\n", name_.c_str(),
            SocketErrorText(WSAGetLastError()).c_str());
    return 1;
  }
  if (!Listen(listener_, port, "device")) return 1;
  if (controlPort >= 0) {
    controlListener_.control = true;
    if (!Listen(controlListener_, controlPort, "control lines")) return 1;
  }
  // Start-up commands run in order once the listeners exist and before the ready line. Any answer
  // not starting with "ok" ends the program with exit code 2.
  for (const std::string& command : startup) {
    std::string answer = Run(command);
    if (answer.compare(0, 2, "ok") != 0) {
      fprintf(stderr, "%s: start-up command \"%s\": %s\nrun %s --help for the options\n", name_.c_str(),
              Shown(command, 80).c_str(), answer.c_str(), name_.c_str());
      return 2;
    }
  }
  std::string about = device.Describe();
  if (!about.empty()) printf("%s: %s\n", name_.c_str(), about.c_str());
  if (controlListener_.sock != INVALID_SOCKET)
    printf("%s: ready, listening on 127.0.0.1:%d, control on 127.0.0.1:%d\n", name_.c_str(), listener_.port,
           controlListener_.port);
  else
    printf("%s: ready, listening on 127.0.0.1:%d\n", name_.c_str(), listener_.port);
  fflush(stdout);

  // The reader starts after the ready line. Its lines are posted to this thread, which is the one
  // that calls Loop.
  if (useStdin_) stdin_ = std::make_unique<StdinReader>(GetCurrentThreadId());
  running_ = true;
  Loop();
  device_ = nullptr;  // the device may go before the server
  return 0;
}

// ---------------------------------------------------------------------------
// The loop

void Server::Loop() {
  // Each round runs the timers, sweeps closed connections, waits, takes thread messages, then
  // serves the listeners and the connections.
  while (running_) {
    int64_t next = RunTimers(NowMs());
    // Sweep runs after the timers, so connections closed by drop-after or in the previous round
    // leave peers_ before this round takes indices into it.
    Sweep();
    if (!running_) break;
    DWORD timeout = INFINITE;
    // next is absolute, and the wait is the time left, clamped to 0 up to a day. For example, next
    // 10500 at now 10480 waits 20 ms, and -1 waits with no limit.
    if (next >= 0) timeout = (DWORD)std::max<int64_t>(0, std::min<int64_t>(next - NowMs(), kMaxDelayMs));
    wakeups_++;
    // QS_ALLINPUT makes posted thread messages (stop signal, standard input) wake the wait as well
    // as socket events.
    DWORD r = MsgWaitForMultipleObjects(1, &event_, FALSE, timeout, QS_ALLINPUT);
    if (r == WAIT_FAILED) {
      Log("waiting failed (error %lu); ending", (unsigned long)GetLastError());
      break;
    }
    MSG m;
    // Every waiting message is taken. A stop only clears running_, so the rest of this round still
    // runs.
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == kMsgStop) {
        Log("stopping on signal %d", (int)m.wParam);
        running_ = false;
      } else if (m.message == kMsgStdin) {
        TakeStdinLines();
      }
    }
    int64_t now = NowMs();
    for (Listener* l : {&listener_, &controlListener_}) {
      WSANETWORKEVENTS ne;
      // A resting listener is skipped. Its selection was cleared in Accept and is restored in
      // RunTimers.
      if (l->sock == INVALID_SOCKET || l->backoffUntil) continue;
      if (WSAEnumNetworkEvents(l->sock, event_, &ne) == 0 && (ne.lNetworkEvents & FD_ACCEPT)) Accept(*l, now);
    }
    // Connections made while serving these wait for the next round.
    size_t count = peers_.size();
    for (size_t i = 0; i < count && running_; i++) {
      Peer& p = *peers_[i];
      WSANETWORKEVENTS ne;
      // Closed connections stay in peers_ until Sweep and are skipped here. Connections with no
      // recorded events are skipped too.
      if (!p.Open() || WSAEnumNetworkEvents(p.sock_, event_, &ne) != 0 || !ne.lNetworkEvents) continue;
      Service(p, ne.lNetworkEvents);
    }
  }
  // Answers to the control lines (a quit's among them) get one more chance.
  for (auto& p : peers_) {
    if (p->Open() && p->control_) Flush(*p);
  }
  // Closes only the device connections, telling the device of each. The destructor closes the
  // control connections.
  DropAll("the simulator ends");
}

// Runs the due after-commands, closes connections whose time is up, ends listener rests and asks
// the device for its timer. Returns the earliest absolute due time among them, or -1 when none is
// set.
int64_t Server::RunTimers(int64_t now) {
  int64_t next = -1;
  auto plan = [&next](int64_t due) {
    // Negative dues are ignored, so a device that returns -1 adds no timer.
    if (due >= 0 && (next < 0 || due < next)) next = due;
  };
  while (!laters_.empty() && laters_.front().due <= now && running_) {
    std::string command = laters_.front().command;
    // Popped before it runs, so a command that itself adds an after-command does not disturb this
    // one. A quit leaves the commands after it still queued.
    laters_.pop_front();
    std::string answer = Run(command);
    Log("after: %s: %s", Shown(command, 80).c_str(), answer.c_str());
  }
  if (!laters_.empty()) plan(laters_.front().due);
  if (dropAfterMs_ > 0) {
    for (Peer* p : Peers()) {
      // Counts from when the connection was made, not from its last activity. For example, with
      // drop-after 5000 and since 1000, the connection closes in the first round at or after 6000.
      // Control connections are never dropped this way.
      if (now - p->since_ >= dropAfterMs_)
        Close(*p, "its time was up");
      else
        plan(p->since_ + dropAfterMs_);
    }
  }
  for (Listener* l : {&listener_, &controlListener_}) {
    if (!l->backoffUntil) continue;
    if (now >= l->backoffUntil) {
      l->backoffUntil = 0;
      // Selecting FD_ACCEPT again makes a connection still waiting in the backlog be reported.
      WSAEventSelect(l->sock, event_, FD_ACCEPT);
    } else {
      plan(l->backoffUntil);
    }
  }
  // The device is asked last, after this round's closes.
  if (device_) plan(device_->OnTimer(now));
  return next;
}

void Server::Accept(Listener& l, int64_t now) {
  for (int k = 0; k < kAcceptsPerRound; k++) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    SOCKET s = accept(l.sock, reinterpret_cast<sockaddr*>(&from), &len);
    if (s == INVALID_SOCKET) {
      int err = WSAGetLastError();
      // No connection is waiting, or the client gave up, so there is no reason to rest.
      if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNABORTED) return;
      // Out of descriptors or memory: the connection stays in the backlog and
      // the listener rests a while instead of being told about it again and
      // again.
      if (!l.backoffMs) Log("cannot take a connection: %s; resting", SocketErrorText(err).c_str());
      // Each failure in a row doubles the rest up to the cap, for example 50, 100, 200 ms. A
      // success resets it.
      l.backoffMs = l.backoffMs ? std::min(l.backoffMs * 2, kLastBackoffMs) : kFirstBackoffMs;
      l.backoffUntil = now + l.backoffMs;
      // Clearing the selection keeps FD_ACCEPT from waking the loop again and again while the
      // listener rests.
      WSAEventSelect(l.sock, event_, 0);
      return;
    }
    // The first connection taken after a rest logs once and resets the doubling.
    if (l.backoffMs) {
      Log("taking connections again");
      l.backoffMs = 0;
    }
    size_t same = 0;
    for (auto& p : peers_) same += p->Open() && p->control_ == l.control;
    // At the limit, the idlest open connection of the same kind is closed first, so the count
    // stays at the limit.
    if (same >= (l.control ? kMaxControls : kMaxPeers)) Evict(l.control);
    auto p = std::make_unique<Peer>();
    p->sock_ = s;
    p->id_ = ++lastId_;
    p->control_ = l.control;
    p->since_ = p->lastActive_ = now;
    if (!l.control) {
      int on = 1;
      // Device connections turn off Nagle's delay, so small frames leave at once.
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    Peer& peer = *p;
    peers_.push_back(std::move(p));
    // out_ is empty, so this selects FD_READ and FD_CLOSE only.
    Select(peer, false);
    if (l.control) {
      Trace("control connection %d from port %u", peer.id_, ntohs(from.sin_port));
    } else {
      Log("connection %d from port %u", peer.id_, ntohs(from.sin_port));
      // The device hears of the connection only once it is in peers_ and selected, so it can send
      // to it at once.
      device_->OnConnect(peer);
    }
  }
}

// The idlest is the one with the oldest lastActive_, which is set when the connection is made and
// on each read that brought data.
void Server::Evict(bool control) {
  Peer* idlest = nullptr;
  for (auto& p : peers_) {
    if (p->Open() && p->control_ == control && (!idlest || p->lastActive_ < idlest->lastActive_)) idlest = p.get();
  }
  if (idlest) Close(*idlest, "idle the longest, and a new connection needs its place");
}

void Server::Service(Peer& p, long events) {
  // Writing comes first, so a flush that empties out_ can unpause reading in the same round.
  if (events & FD_WRITE) Flush(p);
  if ((events & FD_READ) && p.Open() && !p.paused_) p.control_ ? ReceiveControl(p) : Receive(p);
  // Reads until recv returns 0, an error or would-block, since Receive and ReceiveControl return
  // false on each of these. Close then does nothing if they already closed the connection.
  if ((events & FD_CLOSE) && p.Open()) {
    // What the peer sent before it closed is still read.
    while (p.Open() && !p.paused_ && running_ && (p.control_ ? ReceiveControl(p) : Receive(p))) {
    }
    if (p.control_) Flush(p);
    Close(p, "closed by the peer");
  }
}

bool Server::Receive(Peer& p) {
  unsigned char buf[16384];
  ssize_t n = recv(p.sock_, buf, sizeof buf, 0);
  if (n == 0) {
    Close(p, "closed by the peer");
    return false;
  }
  if (n < 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) Close(p, SocketErrorText(err).c_str());
    return false;
  }
  // Only data received counts as activity. Sending does not.
  p.lastActive_ = NowMs();
  if (verbose_) Trace("connection %d: %zd bytes in", p.id_, n);
  p.received_ += (unsigned long long)n;
  device_->OnReceive(p, buf, (size_t)n);
  // Answers the device queued during OnReceive build up in out_. Above the high-water mark reading
  // pauses, and Flush resumes it only once out_ is empty.
  if (p.Open() && !p.paused_ && p.out_.size() > kHighWater) {
    Trace("connection %d: %zu bytes unsent; not reading until they drain", p.id_, p.out_.size());
    p.paused_ = true;
    Select(p, false);
  }
  return true;
}

bool Server::ReceiveControl(Peer& p) {
  char buf[kControlRead];
  ssize_t n = recv(p.sock_, buf, sizeof buf, 0);
  if (n == 0) {
    Close(p, "closed by the peer");
    return false;
  }
  if (n < 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) Close(p, SocketErrorText(err).c_str());
    return false;
  }
  p.lastActive_ = NowMs();
  // A line runs at its '\n', and its answer is appended to out_. A carriage return before the
  // newline is trimmed by SplitLine. After a quit, the rest of the buffer is not run.
  for (ssize_t i = 0; i < n && running_ && p.Open(); i++) {
    char c = buf[i];
    if (c == '\n') {
      std::string answer =
          p.discarding_ ? Error("line longer than " + std::to_string(kMaxLine) + " characters") : Run(p.in_);
      p.in_.clear();
      p.discarding_ = false;
      p.out_ += answer;
      p.out_ += '\n';
    } else if (p.discarding_) {
    } else if (p.in_.size() < kMaxLine) {
      p.in_ += c;
    } else {
      p.in_.clear();
      p.discarding_ = true;
    }
  }
  // Answers are sent right after the read that produced them.
  Flush(p);
  if (p.Open() && !p.paused_ && p.out_.size() > kControlHighWater) {
    p.paused_ = true;
    Select(p, false);
  }
  return true;
}

// Closed connections and empty data are ignored. After a flush, a connection whose unsent bytes
// still exceed kHardLimit is closed, which frees its buffer.
void Server::Send(Peer& p, const void* data, size_t size) {
  if (!p.Open() || !size) return;
  p.out_.append(static_cast<const char*>(data), size);
  Flush(p);
  if (p.Open() && p.out_.size() > kHardLimit) {
    char why[96];
    snprintf(why, sizeof why, "it reads nothing (%zu bytes unsent)", p.out_.size());
    Close(p, why);
  }
}

void Server::Broadcast(const std::string& bytes) {
  // Peers() returns a copy of the device connections, so a Send that closes one of them does not
  // disturb the walk.
  for (Peer* p : Peers()) Send(*p, bytes);
}

void Server::Flush(Peer& p) {
  while (p.Open() && !p.out_.empty()) {
    ssize_t n = send(p.sock_, p.out_.data(), p.out_.size(), 0);
    if (n > 0) {
      // A partial send removes only what went, and the loop tries the rest.
      p.out_.erase(0, (size_t)n);
      p.sent_ += (unsigned long long)n;
      continue;
    }
    int err = WSAGetLastError();
    if (n < 0 && err == WSAEINTR) continue;
    if (n < 0 && err == WSAEWOULDBLOCK) {
      // The selection is renewed even when unchanged, because event selection reports FD_WRITE
      // only once per selection.
      Select(p, true);  // FD_WRITE again once there is room
      return;
    }
    Close(p, SocketErrorText(err).c_str());
    return;
  }
  // Reading resumes only once out_ is fully drained, not as soon as it drops below the high-water
  // mark.
  if (p.Open() && p.paused_ && p.out_.empty()) {
    p.paused_ = false;
    Select(p, false);
  }
}

void Server::Select(Peer& p, bool rearmWrite) {
  if (!p.Open()) return;
  // FD_CLOSE is always selected, FD_READ unless paused, and FD_WRITE only while bytes wait to be
  // sent.
  long want = FD_CLOSE | (p.paused_ ? 0 : FD_READ) | (p.out_.empty() ? 0 : FD_WRITE);
  // The system call is skipped when nothing changes, unless a write must be re-armed.
  if (want == p.selected_ && !rearmWrite) return;
  if (WSAEventSelect(p.sock_, event_, want) != 0) {
    Close(p, SocketErrorText(WSAGetLastError()).c_str());
    return;
  }
  p.selected_ = want;
}

// Does nothing on a closed connection. The Peer stays in peers_ until Sweep, so references held
// during this round stay valid.
void Server::Close(Peer& p, const char* why) {
  if (!p.Open()) return;
  closesocket(p.sock_);
  p.sock_ = INVALID_SOCKET;
  p.out_.clear();
  // shrink_to_fit releases the buffer now instead of at Sweep.
  p.out_.shrink_to_fit();
  p.in_.clear();
  if (p.control_) {
    Trace("control connection %d closed: %s", p.id_, why);
  } else {
    Log("connection %d closed: %s", p.id_, why);
    if (device_) device_->OnDisconnect(p);
  }
}

void Server::Drop(Peer& p, const char* why) { Close(p, why); }

// Counts only device connections, which are the ones Peers() returns.
int Server::DropAll(const char* why) {
  int n = 0;
  for (Peer* p : Peers()) {
    Close(*p, why);
    n++;
  }
  return n;
}

// Returns pointers to open device connections. Removing from peers_ happens only in Sweep, so the
// pointers last the round.
std::vector<Peer*> Server::Peers() {
  std::vector<Peer*> out;
  for (auto& p : peers_) {
    if (p->Open() && !p->control_) out.push_back(p.get());
  }
  return out;
}

void Server::TakeStdinLines() {
  if (!stdin_) return;
  bool eof = false;
  for (auto& item : stdin_->Take(&eof)) {
    // Lines still waiting after a quit are dropped unanswered.
    if (!running_) break;
    std::string answer =
        item.tooLong ? Error("line longer than " + std::to_string(kMaxLine) + " characters") : Run(item.line);
    // Each answer goes to standard output as one line.
    printf("%s\n", answer.c_str());
  }
  fflush(stdout);
  // Input has ended, so its reader thread has finished. Later posts find no reader.
  if (eof) stdin_.reset();  // the simulator runs on with its other inputs
}

// The only place peers_ shrinks. It runs at the start of each round, after the timers.
void Server::Sweep() {
  peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [](const std::unique_ptr<Peer>& p) { return !p->Open(); }),
               peers_.end());
}

// Bytes of unsent answers and of unfinished control lines across every connection, control ones
// included.
size_t Server::Held() const {
  size_t n = 0;
  for (auto& p : peers_) n += p->out_.size() + p->in_.size();
  return n;
}

std::string Server::Run(const std::string& text) {
  Line l = SplitLine(text);
  if (l.words.empty()) return Error("empty line (help lists the commands)");
  auto it = commands_.find(l.words[0]);
  // The verb is echoed at most 40 printable characters long.
  if (it == commands_.end()) return Error("unknown command \"" + Shown(l.words[0], 40) + "\" (help lists them)");
  std::string answer = it->second.run(l);
  // One line, whatever a command says.
  for (char& c : answer) {
    // Keeps every answer to a single line, which clients of standard input and the control port
    // rely on.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return answer;
}

void Server::Log(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // A message longer than 511 characters is cut short.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "%s: %s\n", name_.c_str(), line);
}

void Server::Trace(const char* format, ...) {
  // Prints only with -v. Log always prints.
  if (!verbose_) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "%s: %s\n", name_.c_str(), line);
}

}  // namespace simkit
