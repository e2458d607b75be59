// Fixture code of the driver's tests (see driverharness.h).
#include "driverharness.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include <httplib.h>
#include <windows.h>

#include "libprofile.h"

namespace dh {

// Runs at least one round of messages even when ms is 0 or less, since the deadline is tested only
// after a round; the 200 µs sleep keeps the loop from spinning.
void Pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    PlatHandlePending();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  } while (std::chrono::steady_clock::now() < end);
}

// The predicate is tested after each round of messages, so a change made by a message handled in
// that round is seen; it is also tested once more before the deadline test, so ms of 0 still gives
// one check.
bool PumpUntil(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    PlatHandlePending();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// ---- RecordingView ----

std::string RecordingView::Cell(int grid, int row, int col) const {
  // A cell never set reads as "", the same as a cell set to "".
  auto it = cells.find({grid, row, col});
  return it == cells.end() ? "" : it->second;
}

bool RecordingView::Listed(const std::string& line) const {
  for (const auto& l : list)
    if (l == line) return true;
  return false;
}

// Counts list[from..] whose start equals prefix; an empty prefix counts every line, and from past
// the end gives 0. With list {"Execute(a)", "x", "Execute(b)"}, prefix "Execute(" and from 1, the
// result is 1.
int RecordingView::CountListed(const std::string& prefix, size_t from) const {
  int n = 0;
  for (size_t i = from; i < list.size(); i++)
    if (list[i].compare(0, prefix.size(), prefix) == 0) n++;
  return n;
}

// ---- Infodriver ----

bool Infodriver::Start() {
  // The host is started on port 0 and prints the port it took; start-up fails if the mark does not
  // appear within 10 s.
  std::string out = tt::TestDir() + "/infodriver.out";
  child_ = tt::Child::Start({"infodriver", "--port", "0"}, {}, out);
  static const char kMark[] = "HTTP on 127.0.0.1:";
  if (!tt::WaitFor([&] { return tt::ReadFile(out).find(kMark) != std::string::npos; }, 10000)) return false;
  std::string text = tt::ReadFile(out);
  port_ = atoi(text.c_str() + text.find(kMark) + strlen(kMark));
  // Succeeds only with a positive port and the host's window present.
  return port_ > 0 && FindWindowA(nullptr, "TOLVAN Infodriver") != nullptr;
}

namespace {

// A fresh client per call runs on another thread through PumpWhile, so this thread keeps handling
// messages the host may send to the driver's windows before it answers; any method but GET or POST
// is sent as PUT.
httplib::Result Http(int port, const std::string& method, const std::string& path, const std::string& body) {
  return PumpWhile<httplib::Result>([=] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(20);
    if (method == "GET") return cli.Get(path.c_str());
    if (method == "POST") return cli.Post(path.c_str(), body, "application/json");
    return cli.Put(path.c_str(), body, "application/json");
  });
}

}  // namespace

std::string Infodriver::Get(int device, int slot, int* status) {
  auto r = Http(port_, "GET", "/devices/" + std::to_string(device) + "/slots/" + std::to_string(slot), "");
  // -1 means no HTTP response at all.
  if (status) *status = r ? r->status : -1;
  if (!r || r->status != 200) return "";
  // Parsed without exceptions: a body that is not JSON gives a discarded value, which is no
  // object, so "".
  json j = json::parse(r->body, nullptr, false);
  return j.is_object() && j["text"].is_string() ? j["text"].get<std::string>() : "";
}

int Infodriver::Put(int device, int slot, const std::string& text, json* reply) {
  json body = {{"text", text}};
  auto r = Http(port_, "PUT", "/devices/" + std::to_string(device) + "/slots/" + std::to_string(slot), body.dump());
  if (!r) return -1;
  // The reply is filled for any status, including errors.
  if (reply) *reply = json::parse(r->body, nullptr, false);
  return r->status;
}

json Infodriver::Request(int device, const std::string& name) {
  auto r = Http(port_, "POST", "/devices/" + std::to_string(device) + "/requests/" + name, "{}");
  // A failed call gives a null JSON value.
  return r ? json::parse(r->body, nullptr, false) : json();
}

json Infodriver::Devices() {
  auto r = Http(port_, "GET", "/devices", "");
  return r ? json::parse(r->body, nullptr, false) : json();
}

// ---- EventReader ----

EventReader::EventReader(int port, int device) {
  // The reader thread holds one streaming GET open; chunks are appended to pending and cut into
  // events at each blank line, so an event split across chunks waits for its rest.
  thread_ = std::thread([this, port, device] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(60);
    std::string pending;
    cli.Get(("/events?device=" + std::to_string(device)).c_str(), [&](const char* data, size_t len) {
      pending.append(data, len);
      size_t end;
      while ((end = pending.find("\n\n")) != std::string::npos) {
        std::string ev = pending.substr(0, end);
        pending.erase(0, end + 2);
        std::lock_guard<std::mutex> lock(mtx_);
        // The stream's ": subscribed" comment line is what the constructor waits for.
        if (ev.rfind(": subscribed", 0) == 0) subscribed_ = true;
        size_t d = ev.find("data: ");
        // Only "event: slot" events with a data line count; the JSON after "data: " must carry a
        // numeric slot and a string text, or the event is dropped.
        if (ev.rfind("event: slot", 0) == 0 && d != std::string::npos) {
          json j = json::parse(ev.substr(d + 6), nullptr, false);
          if (j.is_object() && j["slot"].is_number() && j["text"].is_string())
            events_.emplace_back(j["slot"].get<int>(), j["text"].get<std::string>());
        }
      }
      // Returning false ends the stream, but only when the next chunk arrives or the 60 s read
      // timeout passes.
      return !stop_;
    });
  });
  // Waits up to 5 s; if the subscription never comes the constructor still returns.
  tt::WaitFor(
      [this] {
        std::lock_guard<std::mutex> lock(mtx_);
        return subscribed_;
      },
      5000);
}

EventReader::~EventReader() {
  stop_ = true;
  // The join lasts until the receiver next runs and sees stop_, or the request ends.
  thread_.join();
}

std::vector<std::pair<int, std::string>> EventReader::Events() {
  std::lock_guard<std::mutex> lock(mtx_);
  // A copy is returned, so callers iterate without holding the lock.
  return events_;
}

std::vector<std::string> EventReader::TextsOf(int slot) {
  std::vector<std::string> out;
  for (auto& e : Events())
    if (e.first == slot) out.push_back(e.second);
  return out;
}

std::string EventReader::Last(int slot) {
  auto t = TextsOf(slot);
  return t.empty() ? "" : t.back();
}

// ---- Simulator ----

bool Simulator::Start(const std::vector<std::string>& argvIn, bool withErrors) {
  std::vector<std::string> argv = argvIn;
  // A port the caller chose (a simulator started again where the last one
  // listened) is kept; otherwise any free port.
  bool portGiven = false;
  for (const auto& a : argvIn) portGiven = portGiven || a == "--port";
  if (!portGiven) argv.insert(argv.end(), {"--port", "0"});
  for (const char* a : {"--control-port", "0", "--no-stdin"}) argv.push_back(a);
  // The counter is shared by every Simulator in the process, so each start writes its own file,
  // such as "swp08sim.3.out".
  static int serial = 0;
  out_ = tt::TestDir() + "/" + argv[0] + "." + std::to_string(++serial) + ".out";
  // With withErrors, standard error goes to the same file as standard output.
  child_ = tt::Child::Start(argv, {}, out_, withErrors ? out_ : "");
  // The ready line the simulators print once both ports listen.
  static const std::regex ready(R"(: ready, listening on 127\.0\.0\.1:(\d+), control on 127\.0\.0\.1:(\d+))");
  return tt::WaitFor(
      [&] {
        std::string text = tt::ReadFile(out_);
        std::smatch m;
        if (!std::regex_search(text, m, ready)) return false;
        port_ = std::stoi(m[1]);
        controlPort_ = std::stoi(m[2]);
        return true;
      },
      10000);
}

bool Simulator::WaitKeepAlive(size_t from, int timeoutMs) const {
  // Searching from byte offset from ignores empty frames logged before the caller's mark.
  return tt::WaitFor([&] { return tt::ReadFile(out_).find("empty frame", from) != std::string::npos; }, timeoutMs);
}

std::string Simulator::Control(const std::string& line) {
  // Each control line uses a new connection, closed after the reply.
  int fd = tt::ConnectLoopback(controlPort_);
  if (fd < 0) return "(no control connection)";
  std::string l = line + "\n";
  std::string reply;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short send leaves the reply "".
  if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) == (ssize_t)l.size()) {
    char c;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
  }
  close(fd);
  return reply;
}

// ---- profile ----

void WriteDeviceKey(int device, const std::string& section, const std::string& key, const std::string& value) {
  cprofile profile("VN_ROOT", "VN_SYSTEM");
  profile.WriteDeviceProfile(device, section.c_str(), key.c_str(), value.c_str());
}

std::string ReadDeviceKey(int device, const std::string& section, const std::string& key) {
  cprofile profile("VN_ROOT", "VN_SYSTEM");
  // The zeroed buffer, one byte longer than the largest value, keeps the text terminated.
  char text[CPROFILE_VALUE_MAX + 1] = {};
  profile.ReadDeviceProfile(device, section.c_str(), key.c_str(), text, sizeof text, (const char*)nullptr);
  return text;
}

void PointLinks(int device, int probelPort, int emberPort) {
  WriteDeviceKey(device, "Tarvik", "Probel_IP", "127.0.0.1");
  // A port of 0 is written as 1.
  WriteDeviceKey(device, "Tarvik", "Probel_Port", std::to_string(probelPort ? probelPort : 1));
  WriteDeviceKey(device, "Tarvik", "Ember_IP", "127.0.0.1");
  WriteDeviceKey(device, "Tarvik", "Ember_Port", std::to_string(emberPort ? emberPort : 1));
}

// ---- DriverRun ----

bool DriverRun::Start(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"tarvik"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into words, which outlive the Initialise call below.
  for (auto& w : words) argv.push_back(&w[0]);
  // A terminating null as main's argv has; the count excludes it.
  argv.push_back(nullptr);
  return driver->Initialise((int)words.size(), argv.data());
}

DriverRun::~DriverRun() {
  driver.reset();  // stops the timers and destroys the driver's windows
  // Runs after the driver is gone, closing companions it left behind.
  CloseCompanions(device);
}

void CloseCompanions(int device) {
  char enc[32], dec[32];
  // Device 5 gives "DIVeviv_005" for the encoder and "DIVeviv_1005" for the decoder.
  snprintf(enc, sizeof enc, "DIVeviv_%03d", device);
  snprintf(dec, sizeof dec, "DIVeviv_%04d", device + 1000);
  for (const char* title : {enc, dec}) {
    HWND h = FindWindowA(nullptr, title);
    // PostMessageA does not wait; the wait below allows up to 3 s and its result is ignored.
    if (h) PostMessageA(h, WM_CLOSE, 0, 0);
  }
  tt::WaitFor([&] { return !FindWindowA(nullptr, enc) && !FindWindowA(nullptr, dec); }, 3000);
}

}  // namespace dh
