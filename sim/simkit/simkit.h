/*
** simkit: what the simulators share.
**
** A simulator is a device (the router on link 1, the console on link 2)
** served by one Server: a listener on 127.0.0.1 for the device's own
** protocol with its connections and their flow control, the control lines
** on standard input and on an optional control port, the command line, the
** ready line that tests wait for, and the one loop that runs it all.
**
** The control grammar is the same in every simulator: one command a line,
** words separated by blanks, and exactly one answer line per command:
** "ok", or "ok " and a result, or "error: " and why. Times are whole
** milliseconds. Commands every simulator has:
**   help [COMMAND]       the commands, or what one of them does
**   status               connections and state, as key=value words
**   silent on|off        stop or resume answering (what silence means is
**                        the device's: see its help)
**   drop                 close every connection now (the port stays open)
**   drop-after MS|off    close each connection MS ms after it was made
**   after MS COMMAND     run COMMAND MS ms from now
**   quit                 end the simulator
**
** What a client can make the simulator hold is bounded: a connection whose
** unsent answers pass a high-water mark is not read from until they drain
** (a controller that never reads stops being served, not the simulator), one
** that a broadcast would take beyond a hard limit is closed, control lines
** are cut at 1024 characters, and a new connection beyond the limit of
** connections takes the place of the one that has been idle longest. When
** descriptors run out the listener backs off instead of spinning.
**
** Built on the platform layer's Winsock (event selection) and message
** calls: no descriptor of its own.
*/
#ifndef TARVIK_SIMKIT_H
#define TARVIK_SIMKIT_H

#include <winsock2.h>

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simkit {

// Milliseconds on a monotonic clock.
int64_t NowMs();

// The answers of the control grammar.
std::string Ok(const std::string& result = "");
std::string Error(const std::string& why);

// A control line: its words, and the text after the first n words as typed.
struct Line {
  std::string text;  // without line end, blanks at both ends trimmed
  std::vector<std::string> words;
  std::string Rest(size_t n) const;
};
Line SplitLine(const std::string& text);

// A whole decimal number in lo..hi (see ParseWholeNumber).
bool ParseNumber(const std::string& text, long long lo, long long hi, long long* out);
bool ParseNumber(const std::string& text, int lo, int hi, int* out);

// What the device keeps per connection.
struct PeerData {
  virtual ~PeerData() = default;
};

class Server;

// One connection to the device's port.
class Peer {
 public:
  int Id() const { return id_; }
  bool Open() const { return sock_ != INVALID_SOCKET; }
  int64_t Since() const { return since_; }
  size_t Pending() const { return out_.size(); }
  // Bytes taken from the connection and handed to the device, and bytes
  // the connection has written to the socket, since it was made.
  unsigned long long Received() const { return received_; }
  unsigned long long Sent() const { return sent_; }
  template <typename T>
  T* Data() const {
    return static_cast<T*>(data_.get());
  }
  void SetData(std::unique_ptr<PeerData> d) { data_ = std::move(d); }

 private:
  friend class Server;
  SOCKET sock_ = INVALID_SOCKET;
  int id_ = 0;
  bool control_ = false;
  int64_t since_ = 0;
  int64_t lastActive_ = 0;
  bool paused_ = false;      // not read from until its answers drain
  long selected_ = 0;        // the events it is selected for
  bool discarding_ = false;  // control: inside a line that was too long
  std::string in_;           // control: the line so far
  std::string out_;          // not yet sent
  unsigned long long received_ = 0, sent_ = 0;
  std::unique_ptr<PeerData> data_;
};

// The simulated device, called by the server on its one thread.
class Device {
 public:
  virtual ~Device() = default;
  // After the command line: a complaint about it, or "".
  virtual std::string Prepare() { return ""; }
  // One line about the device for standard output at start, or "".
  virtual std::string Describe() const { return ""; }
  virtual void OnConnect(Peer& peer) {}
  virtual void OnReceive(Peer& peer, const unsigned char* data, size_t size) = 0;
  virtual void OnDisconnect(Peer& peer) {}
  // Runs what is due by now; returns when it next wants to run (ms on
  // NowMs's clock), or -1 for nothing planned. Asked before every wait.
  virtual int64_t OnTimer(int64_t now) { return -1; }
  // The device's part of the status answer: "key=value" words, or "".
  virtual std::string Status() const { return ""; }
};

class Server {
 public:
  using Command = std::function<std::string(const Line&)>;
  // Takes an option's value (null for an option without one); returns a
  // complaint, or "".
  using Option = std::function<std::string(const char* value)>;

  // name: the program's name; port: its default port; about: what it is,
  // for --help.
  Server(const char* name, int port, const char* about);
  ~Server();

  // ---- set-up, before Main
  void AddCommand(const char* verb, const char* usage, const char* help, Command run);
  void AddOption(const char* name, const char* value, const char* help, Option take);
  // Text for --help after the options and commands (numbering, start state).
  void AddNotes(const char* notes) { notes_ = notes; }

  // Parses the command line, listens, prints the ready line and serves
  // until quit or a stop signal. The exit code: 0, 1 when it could not
  // start, 2 for a bad command line.
  int Main(int argc, char** argv, Device& device);

  // ---- for the device and its commands
  // One control line; its answer line.
  std::string Run(const std::string& line);
  // Queues bytes for a connection (dropped for a closed one).
  void Send(Peer& peer, const void* data, size_t size);
  void Send(Peer& peer, const std::string& bytes) { Send(peer, bytes.data(), bytes.size()); }
  // The same bytes to every open connection.
  void Broadcast(const std::string& bytes);
  void Drop(Peer& peer, const char* why);
  int DropAll(const char* why);
  std::vector<Peer*> Peers();  // the open connections, oldest first
  bool Silent() const { return silent_; }
  bool Verbose() const { return verbose_; }
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));  // with --verbose only
  const char* Name() const { return name_.c_str(); }

  // Limits, public for the tests' figures.
  static constexpr size_t kMaxLine = 1024;               // control line, in characters
  static constexpr size_t kHighWater = 256 * 1024;       // unsent bytes before a connection is not read
  static constexpr size_t kHardLimit = 4 * 1024 * 1024;  // unsent bytes before it is closed
  static constexpr size_t kMaxPeers = 32;                // device connections at once
  static constexpr size_t kMaxControls = 16;             // control connections at once
  static constexpr size_t kMaxLaters = 1000;             // after-commands waiting
  static constexpr size_t kMaxStdinLines = 64;           // read ahead from standard input

 private:
  struct CommandEntry {
    std::string usage, help;
    Command run;
  };
  struct OptionEntry {
    std::string name, value, help;
    Option take;
  };
  struct Listener {
    SOCKET sock = INVALID_SOCKET;
    int port = 0;
    bool control = false;
    int64_t backoffUntil = 0;  // 0: accepting
    int backoffMs = 0;
  };
  struct Later {
    int64_t due;
    std::string command;
  };
  class StdinReader;

  void AddCommonCommands();
  std::string Usage() const;
  int ParseCommandLine(int argc, char** argv, std::vector<std::string>* startup, int* port, int* controlPort);
  bool Listen(Listener& l, int port, const char* what);
  void Loop();
  int64_t RunTimers(int64_t now);
  void Accept(Listener& l, int64_t now);
  void Evict(bool control);
  void Service(Peer& p, long events);
  // Reads once; false when nothing more can come now.
  bool Receive(Peer& p);
  bool ReceiveControl(Peer& p);
  void Flush(Peer& p);
  void Select(Peer& p, bool rearmWrite);
  void Close(Peer& p, const char* why);
  void TakeStdinLines();
  void Sweep();
  size_t Held() const;

  std::string name_;
  int defaultPort_;
  std::string about_;
  std::string notes_;
  std::map<std::string, CommandEntry> commands_;
  std::vector<OptionEntry> options_;
  Device* device_ = nullptr;
  WSAEVENT event_ = WSA_INVALID_EVENT;
  Listener listener_, controlListener_;
  std::vector<std::unique_ptr<Peer>> peers_;  // device and control connections
  std::deque<Later> laters_;
  std::unique_ptr<StdinReader> stdin_;
  bool useStdin_ = true;
  bool verbose_ = false;
  bool silent_ = false;
  bool running_ = false;
  int64_t dropAfterMs_ = 0;
  int lastId_ = 0;
  unsigned long wakeups_ = 0;
};

}  // namespace simkit

#endif
