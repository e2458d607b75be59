/*
** loadtest: many devices on one machine. On a desktop of its own, with one
** infodriver host and a virtual X server, it starts the driver for devices 1
** to N, each with a router simulator and a console simulator of its own
** (the driver starts its two codec companions): windowed drivers, headless
** ones (tarvik --headless N, no display), or both kinds side by side in one
** run, each kind's figures apart. It measures:
**
**   - start-up: device 1 alone on its first start (it writes its whole
**     profile), then devices 2 to N all at once from complete profiles, as a
**     workstation starts them: from starting them until each has
**     registered, until each has its router link up (slot 4093 "1", which it
**     publishes only once it is Ready) and until each has its console link up
**     (slot 4094 "1");
**   - the crosspoint round trip: a source written into a routing slot at the
**     host until the driver publishes the router's tally back in that slot,
**     with device 1 alone first and then with all N running (median, 99th
**     percentile);
**   - idle processor time of the whole set (host, drivers, companions; the
**     simulators apart) over a quiet stretch, once every driver has done the
**     console poll that follows each connection (a minute at the default
**     settings), and memory per driver.
**
**   loadtest [--devices N] [--headless M] [--batch B] [--round-trips R] [--idle-seconds S] [--settle-seconds S]
**
** --devices N windowed drivers (default 50; 0 for none) and --headless M
** headless ones (default 0). The headless devices come first (device 1 is
** headless when there are any), then the windowed ones. --batch B starts
** the devices after the first B at a time, each batch once the one before
** has registered (default: all at once).
**
** Everything listens and connects on 127.0.0.1 only. scripts/load-test.sh
** builds and runs it; it is not part of the test command (it takes minutes).
*/
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testsupport.h"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// ------------------------------------------------------------------ processes

// The port a program printed as "<prefix>127.0.0.1:PORT", or 0.
int PortIn(const std::string& file, const std::string& prefix, int waitMs) {
  int port = 0;
  tt::WaitFor([&] {
    std::string text = tt::ReadFile(file);
    size_t at = text.find(prefix + "127.0.0.1:");
    if (at == std::string::npos) return false;
    port = atoi(text.c_str() + at + prefix.size() + 10);
    return port > 0;
  }, waitMs);
  return port;
}

struct Device {
  int number = 0;
  bool headless = false;
  tt::Child router, console, driver;
  int routerPort = 0, consolePort = 0;
  Clock::time_point registered{}, routerUp{}, consoleUp{};
  // A driver that ended before it was up is started again 5 s later, as
  // the service unit does (RestartSec): when it ended, with what code, and
  // how often it was started again.
  Clock::time_point ended{};
  std::vector<int> endCodes;
};

std::string Log(const std::string& name) { return tt::TestDir() + "/" + name + ".txt"; }

std::string ProfilePath(int device) {
  char name[32];
  snprintf(name, sizeof name, "DEV_%03d.INI", device);
  return tt::TestDir() + "/drives/c/Windows/" + name;
}

// Writes the device's profile: both links at its simulators, and every
// other setting from `base` (a whole profile) or, when it is empty, left for
// the driver to write with its defaults on its first start.
bool WriteProfile(const Device& d, const std::string& base) {
  std::string links = "Probel_IP=127.0.0.1\nProbel_Port=" + std::to_string(d.routerPort) +
                      "\nEmber_IP=127.0.0.1\nEmber_Port=" + std::to_string(d.consolePort) + "\n";
  std::string text = "[Tarvik]\n" + links;
  if (!base.empty()) {
    text.clear();
    std::istringstream in(base);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Probel_IP=", 0) == 0 || line.rfind("Probel_Port=", 0) == 0 || line.rfind("Ember_IP=", 0) == 0 ||
          line.rfind("Ember_Port=", 0) == 0)
        continue;
      text += line + "\n";
      if (line == "[Tarvik]") text += links;
    }
  }
  std::ofstream profile(ProfilePath(d.number));
  profile << text;
  return (bool)profile;
}

bool StartSimulators(Device& d) {
  std::string n = std::to_string(d.number);
  d.router = tt::Child::Start({"swp08sim", "--port", "0", "--no-stdin", "--dests", "72", "--sources", "256"}, {},
                              Log("router" + n));
  d.console = tt::Child::Start({"embersim", "--port", "0", "--no-stdin", "--inputs", "48"}, {}, Log("console" + n));
  d.routerPort = PortIn(Log("router" + n), "listening on ", 20000);
  d.consolePort = PortIn(Log("console" + n), "listening on ", 20000);
  return d.routerPort && d.consolePort;
}

void StartDriver(Device& d) {
  char arg[8];
  snprintf(arg, sizeof arg, "%03d", d.number);
  std::string log = Log("driver" + std::to_string(d.number));
  if (d.headless)  // no display in its environment; its lines and messages in its log
    d.driver = tt::Child::Start({"tarvik", "--headless", arg}, {"DISPLAY"}, log, log);
  else  // its message boxes in its log instead of waiting for a click
    d.driver = tt::Child::Start({"tarvik", arg}, {"TARVIK_MESSAGEBOX_LOG=" + log + ".boxes"}, log, log);
}

// Processes of this desktop by program name (the companions are started by
// the drivers, not by this program).
std::vector<pid_t> ProcessesNamed(const std::string& comm) {
  std::vector<pid_t> out;
  std::string desktop = std::string("TARVIK_DESKTOP=") + getenv("TARVIK_DESKTOP");
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string name = tt::ReadFile(base + "/comm");
    if (name != comm + "\n") continue;
    std::string env = tt::ReadFile(base + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, desktop) == 0) {
        out.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  closedir(proc);
  return out;
}

// Processor time (user and system, all threads) of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = tt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Proportional set size of a process (its share of pages it shares), in KiB.
long PssKiB(pid_t pid) {
  std::string text = tt::ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  size_t at = text.find("\nPss:");
  return at == std::string::npos ? 0 : atol(text.c_str() + at + 5);
}

// ------------------------------------------------------------- host and events

class Events {
 public:
  explicit Events(int port) : port_(port) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Events() {
    stop_ = true;
    thread_.join();
  }
  bool Subscribed(int ms) {
    std::unique_lock<std::mutex> lock(mtx_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return subscribed_; });
  }
  // Waits until slot (device, slot) is published with text after `since`.
  bool WaitFor(int device, int slot, const std::string& text, Clock::time_point since, int ms,
               Clock::time_point* at) {
    std::unique_lock<std::mutex> lock(mtx_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      auto it = last_.find({device, slot});
      if (it == last_.end() || it->second.text != text || it->second.at < since) return false;
      *at = it->second.at;
      return true;
    });
  }
  std::string Text(int device, int slot) {
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = last_.find({device, slot});
    return it == last_.end() ? std::string() : it->second.text;
  }
  size_t Lost() const { return lost_; }

 private:
  struct Seen {
    std::string text;
    Clock::time_point at;
  };
  void Run() {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(3600);
    std::string pending;
    cli.Get("/events", [&](const char* data, size_t len) {
      Clock::time_point now = Clock::now();
      pending.append(data, len);
      size_t end;
      while ((end = pending.find("\n\n")) != std::string::npos) {
        std::string ev = pending.substr(0, end);
        pending.erase(0, end + 2);
        std::lock_guard<std::mutex> lock(mtx_);
        if (ev.rfind(": subscribed", 0) == 0) subscribed_ = true;
        size_t d = ev.find("data: ");
        if (ev.rfind("event: lost", 0) == 0) lost_++;
        if (ev.rfind("event: slot", 0) == 0 && d != std::string::npos) {
          json j = json::parse(ev.substr(d + 6), nullptr, false);
          if (j.is_object()) last_[{j.value("device", 0), j.value("slot", 0)}] = {j.value("text", ""), now};
        }
        cv_.notify_all();
      }
      return !stop_;
    });
  }
  int port_;
  std::thread thread_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::map<std::pair<int, int>, Seen> last_;
  bool subscribed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> lost_{0};
};

struct Stats {
  std::vector<double> ms;
  int failed = 0;
  double Percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p / 100.0 * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  }
};

// Round trips of routing requests: a source into slot 2001 of each device in
// turn, until the driver publishes the router's answer there.
Stats RoundTrips(int port, Events& events, const std::vector<int>& devices, int count) {
  Stats stats;
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20);
  const int slot = 2001;
  for (int i = 0; i < count; i++) {
    int device = devices[(size_t)i % devices.size()];
    int current = atoi(events.Text(device, slot).c_str());
    int source = current % 60 + 1;  // never the source routed now
    std::string text = std::to_string(source);
    Clock::time_point sent = Clock::now();
    auto r = cli.Put(("/devices/" + std::to_string(device) + "/slots/" + std::to_string(slot)).c_str(),
                     json{{"text", text}}.dump(), "application/json");
    Clock::time_point back;
    if (!r || r->status != 200 || !events.WaitFor(device, slot, text, sent, 5000, &back)) {
      stats.failed++;
      continue;
    }
    stats.ms.push_back(std::chrono::duration<double, std::milli>(back - sent).count());
  }
  return stats;
}

json Devices(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20);
  auto r = cli.Get("/devices");
  return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
}

// Waits until every device is registered with a live link and has published
// "1" in both link slots, noting when each got there.
bool WaitUp(int port, Events& events, std::vector<Device*> devices, int ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  Clock::time_point zero{};
  Clock::time_point report = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    json list = Devices(port);
    std::set<int> live;
    if (list.contains("devices")) {
      for (auto& d : list["devices"])
        if (d.value("linkAlive", false)) live.insert(d.value("device", 0));
    }
    bool all = true;
    Clock::time_point now = Clock::now();
    for (Device* d : devices) {
      if (d->registered == zero && live.count(d->number)) d->registered = now;
      if (d->routerUp == zero && events.Text(d->number, 4093) == "1") d->routerUp = now;
      if (d->consoleUp == zero && events.Text(d->number, 4094) == "1") d->consoleUp = now;
      bool up = d->registered != zero && d->routerUp != zero && d->consoleUp != zero;
      int code = -1;
      if (!up && d->ended == zero && d->driver.Wait(0, &code)) {
        d->ended = now;
        d->endCodes.push_back(code);
      }
      if (!up && d->ended != zero && now - d->ended >= std::chrono::seconds(5)) {
        d->ended = zero;
        StartDriver(*d);
      }
      all = all && up;
    }
    if (all) return true;
    if (now >= report) {
      int r = 0, a = 0, c = 0;
      for (Device* d : devices) {
        r += d->registered != zero;
        a += d->routerUp != zero;
        c += d->consoleUp != zero;
      }
      printf("  ... of %zu: %d registered, %d router links up, %d console links up\n", devices.size(), r, a, c);
      report = now + std::chrono::seconds(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void PrintStats(const char* what, const Stats& s) {
  printf("  %-34s median %7.2f ms   99th percentile %7.2f ms   (%zu round trips, %d failed)\n", what,
         s.Percentile(50), s.Percentile(99), s.ms.size(), s.failed);
}

double TotalCpu(const std::vector<pid_t>& pids) {
  double s = 0;
  for (pid_t p : pids) s += CpuSeconds(p);
  return s;
}

// The parent of a process (0 when it has gone).
pid_t ParentOf(pid_t pid) {
  std::string stat = tt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  in >> state >> parent;
  return parent;
}

bool IsHeadless(pid_t pid) {
  std::string cmdline = tt::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find(std::string("--headless\0", 11)) != std::string::npos;
}

// The drivers of one kind and the companions they started.
struct Kind {
  const char* name;
  std::vector<pid_t> drivers, companions;
};

// The processes of the desktop by kind: [0] windowed, [1] headless; a
// companion whose driver has gone counts with neither.
std::vector<Kind> Kinds() {
  std::vector<Kind> kinds = {{"windowed", {}, {}}, {"headless", {}, {}}};
  for (pid_t p : ProcessesNamed("tarvik")) kinds[IsHeadless(p) ? 1 : 0].drivers.push_back(p);
  for (pid_t c : ProcessesNamed("DIVeviv")) {
    pid_t parent = ParentOf(c);
    for (Kind& k : kinds)
      if (std::find(k.drivers.begin(), k.drivers.end(), parent) != k.drivers.end()) k.companions.push_back(c);
  }
  return kinds;
}

// Processor time of the set over a quiet stretch, as shares of one core:
// the whole set (host, drivers, companions), and each kind of driver with
// its companions.
void Idle(const char* what, pid_t host, const std::vector<pid_t>& sims, int seconds) {
  std::vector<Kind> kinds = Kinds();
  std::vector<pid_t> drivers = ProcessesNamed("tarvik"), companions = ProcessesNamed("DIVeviv");
  double hostCpu = CpuSeconds(host), driverCpu = TotalCpu(drivers), companionCpu = TotalCpu(companions),
         simCpu = TotalCpu(sims);
  std::vector<double> kindDrivers, kindCompanions;
  for (const Kind& k : kinds) {
    kindDrivers.push_back(TotalCpu(k.drivers));
    kindCompanions.push_back(TotalCpu(k.companions));
  }
  Clock::time_point q0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double wall = Seconds(q0, Clock::now());
  hostCpu = CpuSeconds(host) - hostCpu;
  driverCpu = TotalCpu(drivers) - driverCpu;
  companionCpu = TotalCpu(companions) - companionCpu;
  simCpu = TotalCpu(sims) - simCpu;
  double set = hostCpu + driverCpu + companionCpu;
  printf("idle, %s, over %.0f s (share of one core): the whole set %.1f %% (host %.1f %%, %zu drivers %.1f %%, "
         "%zu companions %.1f %%); the %zu simulators %.1f %%\n",
         what, wall, 100 * set / wall, 100 * hostCpu / wall, drivers.size(), 100 * driverCpu / wall,
         companions.size(), 100 * companionCpu / wall, sims.size(), 100 * simCpu / wall);
  for (size_t i = 0; i < kinds.size(); i++) {
    const Kind& k = kinds[i];
    if (k.drivers.empty()) continue;
    double d = TotalCpu(k.drivers) - kindDrivers[i], c = TotalCpu(k.companions) - kindCompanions[i];
    printf("  %zu %s drivers %.2f %% (%.3f %% a driver), their %zu companions %.2f %%; with the host %.2f %%\n",
           k.drivers.size(), k.name, 100 * d / wall, 100 * d / wall / (double)k.drivers.size(), k.companions.size(),
           100 * c / wall, 100 * (d + c + hostCpu) / wall);
  }
}

// The companions are the drivers' children, not this program's: whatever
// way it ends, none is left behind.
struct CompanionSweep {
  ~CompanionSweep() {
    for (pid_t p : ProcessesNamed("DIVeviv")) kill(p, SIGKILL);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int windowedCount = 50, headlessCount = 0, roundTrips = 200, idleSeconds = 20, settleSeconds = 75, batch = 999;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto number = [&](int lo, int hi) {
      long v = i + 1 < argc ? strtol(argv[++i], nullptr, 10) : -1;
      if (v < lo || v > hi) {
        fprintf(stderr, "loadtest: %s takes a number from %d to %d\n", a.c_str(), lo, hi);
        exit(2);
      }
      return (int)v;
    };
    if (a == "--devices") windowedCount = number(0, 999);
    else if (a == "--headless") headlessCount = number(0, 999);
    else if (a == "--batch") batch = number(1, 999);
    else if (a == "--round-trips") roundTrips = number(1, 100000);
    else if (a == "--idle-seconds") idleSeconds = number(1, 3600);
    else if (a == "--settle-seconds") settleSeconds = number(0, 3600);
    else {
      fprintf(stderr,
              "usage: loadtest [--devices N] [--headless M] [--batch B] [--round-trips R] [--idle-seconds S] "
              "[--settle-seconds S]\n");
      return 2;
    }
  }
  int count = windowedCount + headlessCount;
  if (count < 1 || count > 999) {
    fprintf(stderr, "loadtest: from 1 to 999 devices in all\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  CompanionSweep sweep;
  if (windowedCount > 0 && !tt::EnsureDisplay()) {
    fprintf(stderr, "loadtest: no X server for the drivers' windows (Xvfb)\n");
    return 1;
  }
  std::string drives = tt::TestDir() + "/drives";
  for (const char* sub : {"/c", "/c/Windows"}) mkdir((drives + sub).c_str(), 0700);

  tt::Child host = tt::Child::Start({"infodriver", "--port", "0"}, {}, Log("infodriver"));
  int port = PortIn(Log("infodriver"), "HTTP on ", 20000);
  if (!port) {
    fprintf(stderr, "loadtest: the infodriver did not start\n");
    return 1;
  }
  Events events(port);
  if (!events.Subscribed(10000)) {
    fprintf(stderr, "loadtest: no event stream from the infodriver\n");
    return 1;
  }
  printf("loadtest: %d devices (%d headless, %d windowed) on desktop %s, infodriver on 127.0.0.1:%d\n", count,
         headlessCount, windowedCount, getenv("TARVIK_DESKTOP"), port);

  std::vector<Device> devices((size_t)count);
  for (int i = 0; i < count; i++) {
    devices[(size_t)i].number = i + 1;
    devices[(size_t)i].headless = i < headlessCount;
    if (!StartSimulators(devices[(size_t)i])) {
      fprintf(stderr, "loadtest: the simulators of device %d did not start\n", i + 1);
      return 1;
    }
  }

  // One device alone, on its first start (it writes its whole profile).
  if (!WriteProfile(devices[0], "")) {
    fprintf(stderr, "loadtest: cannot write %s\n", ProfilePath(1).c_str());
    return 1;
  }
  Clock::time_point t0 = Clock::now();
  StartDriver(devices[0]);
  if (!WaitUp(port, events, {&devices[0]}, 60000)) {
    Clock::time_point zero{};
    fprintf(stderr, "loadtest: device 1 did not come up (registered %s, router link %s, console link %s; see %s)\n",
            devices[0].registered != zero ? "yes" : "no", devices[0].routerUp != zero ? "up" : "down",
            devices[0].consoleUp != zero ? "up" : "down", Log("driver1").c_str());
    return 1;
  }
  printf("\none device (%s): registered after %.2f s, router link up after %.2f s, console link up after %.2f s\n",
         devices[0].headless ? "headless" : "windowed", Seconds(t0, devices[0].registered),
         Seconds(t0, devices[0].routerUp), Seconds(t0, devices[0].consoleUp));
  std::vector<pid_t> sims;
  for (Device& d : devices) {
    sims.push_back(d.router.Pid());
    sims.push_back(d.console.Pid());
  }
  printf("letting the console poll end (%d s)\n", settleSeconds);
  std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
  Idle("device 1 alone", host.Pid(), {devices[0].router.Pid(), devices[0].console.Pid()}, idleSeconds);
  Stats one = RoundTrips(port, events, {1}, roundTrips);

  // All the others at once, as a workstation starts its drivers: each
  // with its whole profile (device 1's, with its own links).
  std::string base = tt::ReadFile(ProfilePath(1));
  for (int i = 1; i < count; i++) {
    if (!WriteProfile(devices[(size_t)i], base)) {
      fprintf(stderr, "loadtest: cannot write %s\n", ProfilePath(i + 1).c_str());
      return 1;
    }
  }
  std::vector<Device*> rest;
  for (int i = 1; i < count; i++) rest.push_back(&devices[(size_t)i]);
  Clock::time_point t1 = Clock::now();
  // All at once, or in batches: each batch once the one before has
  // registered (every registration reaches every window on the desktop, so
  // a crowd of them at once costs more than the same number in turn).
  bool up = true;
  for (size_t first = 0; first < rest.size(); first += (size_t)batch) {
    std::vector<Device*> group(rest.begin() + (long)first,
                               rest.begin() + (long)std::min(rest.size(), first + (size_t)batch));
    for (Device* d : group) StartDriver(*d);
    if (first + (size_t)batch < rest.size()) {
      Clock::time_point until = Clock::now() + std::chrono::seconds(60);
      json list;
      auto registered = [&] {
        list = Devices(port);
        std::set<int> live;
        if (list.contains("devices"))
          for (auto& d : list["devices"])
            if (d.value("linkAlive", false)) live.insert(d.value("device", 0));
        for (Device* d : group)
          if (!live.count(d->number)) return false;
        return true;
      };
      while (Clock::now() < until && !registered()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  up = WaitUp(port, events, rest, 120000);
  auto latest = [&](Clock::time_point Device::*field, int kind = -1) {
    double worst = 0;
    for (Device* d : rest)
      if (d->*field != Clock::time_point{} && (kind < 0 || (int)d->headless == kind))
        worst = std::max(worst, Seconds(t1, d->*field));
    return worst;
  };
  int notUp = 0;
  for (Device* d : rest) notUp += d->consoleUp == Clock::time_point{} || d->routerUp == Clock::time_point{};
  if (count > 1) {
    if (batch < count - 1) printf("\n(started %d at a time, each batch once the one before had registered)", batch);
    printf("\n%d more devices started at once: all registered after %.2f s, all router links up after %.2f s,\n"
           "all console links up after %.2f s%s\n",
           count - 1, latest(&Device::registered), latest(&Device::routerUp), latest(&Device::consoleUp),
           up ? "" : " (NOT ALL CAME UP)");
    if (!up) printf("  %d of them not up\n", notUp);
    std::map<int, int> codes;
    int again = 0;
    for (Device* d : rest) {
      again += (int)d->endCodes.size();
      for (int c : d->endCodes) codes[c]++;
    }
    if (again) {
      printf("  %d drivers ended before they were up and were started again 5 s later (exit codes:", again);
      for (const auto& c : codes) printf(" %d x%d", c.first, c.second);
      printf(")\n");
    }
    if (headlessCount > 1 && windowedCount > 0) {
      for (int kind = 0; kind < 2; kind++)
        printf("  the %s ones: all registered after %.2f s, router links %.2f s, console links %.2f s\n",
               kind ? "headless" : "windowed", latest(&Device::registered, kind), latest(&Device::routerUp, kind),
               latest(&Device::consoleUp, kind));
    }
  }

  std::vector<pid_t> drivers = ProcessesNamed("tarvik"), companions = ProcessesNamed("DIVeviv");
  if (!drivers.empty())
    printf("processor time so far: %.2f s a driver, %.2f s a companion (start-up, then the console poll)\n",
           TotalCpu(drivers) / (double)drivers.size(),
           companions.empty() ? 0.0 : TotalCpu(companions) / (double)companions.size());

  // The quiet stretch, once the console polls after the connections are over.
  printf("\nletting the console polls end (%d s)\n", settleSeconds);
  std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
  Idle(("all " + std::to_string(count) + " running").c_str(), host.Pid(), sims, idleSeconds);

  for (const Kind& k : Kinds()) {
    if (k.drivers.empty()) continue;
    long driverPss = 0, companionPss = 0;
    for (pid_t p : k.drivers) driverPss += PssKiB(p);
    for (pid_t p : k.companions) companionPss += PssKiB(p);
    printf("memory (proportional set size), %zu %s: %.1f MiB a driver, %.1f MiB a companion, %.1f MiB a device with "
           "both companions\n",
           k.drivers.size(), k.name, driverPss / 1024.0 / (double)k.drivers.size(),
           k.companions.empty() ? 0.0 : companionPss / 1024.0 / (double)k.companions.size(),
           (driverPss + companionPss) / 1024.0 / (double)k.drivers.size());
  }
  printf("memory of the host: %.1f MiB\n", PssKiB(host.Pid()) / 1024.0);

  // With all running, each device of a kind in turn, the kinds one after
  // the other.
  std::vector<std::pair<std::string, Stats>> many;
  for (int kind = 0; kind < 2; kind++) {
    std::vector<int> numbers;
    for (Device& d : devices)
      if ((int)d.headless == kind) numbers.push_back(d.number);
    if (numbers.empty()) continue;
    std::string what = "all " + std::to_string(count) + " running, each of the " + std::to_string(numbers.size()) +
                       (kind ? " headless" : " windowed") + " in turn";
    many.emplace_back(what, RoundTrips(port, events, numbers, roundTrips));
  }
  printf("\ncrosspoint round trip (slot written at the host until the tally is published back):\n");
  PrintStats(devices[0].headless ? "device 1 alone (headless)" : "device 1 alone (windowed)", one);
  for (const auto& m : many) {
    PrintStats(m.first.c_str(), m.second);
    if (one.Percentile(50) > 0)
      printf("  median of these / device 1 alone: %.2f\n", m.second.Percentile(50) / one.Percentile(50));
  }
  if (events.Lost()) printf("  (the event stream lost events %zu times)\n", events.Lost());

  // The drivers close as the control system closes them, and ask their
  // companions to close.
  {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(5);
    for (Device& d : devices) cli.Post(("/devices/" + std::to_string(d.number) + "/requests/close").c_str());
  }
  tt::WaitFor([&] { return ProcessesNamed("DIVeviv").empty() && ProcessesNamed("tarvik").empty(); }, 20000);
  bool failed = one.failed != 0;
  for (const auto& m : many) failed = failed || m.second.failed != 0;
  return up && !failed ? 0 : 1;
}
