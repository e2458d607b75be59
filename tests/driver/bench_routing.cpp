// The routing bridge's speed with everything as processes on a private
// desktop and X server: the driver program, the infodriver host and
// swp08sim as the router.
//
// Round trips, side by side in one run:
//   BM_RawSocketPingPong     the floor: a Unix-domain socket ping-pong between
//                            two processes
//   BM_HttpGet               a slot read at the infodriver over HTTP: what the
//                            measuring itself costs (the driver takes no part)
//   BM_EchoRoundTrip         a slot written at the infodriver (4095) until the
//                            driver's echo is published there (4096)
//   BM_CrosspointRoundTrip   a routing slot written at the infodriver until
//                            the router's tally is published there: the
//                            request, two TCP writes to the router, its
//                            answer, and the publication
// Run once each:
//   BM_IdleCpu               the driver's CPU with the router link up and
//                            polling (default poll period), nothing changing
//   BM_IdleCpuRouterRefusing the same for a driver whose router refuses
//                            every connection
//   BM_Burst1000             1000 routing requests as fast as they go in,
//                            until every routing slot shows the router's
//                            table (mismatches must be 0)
//   BM_TallyFlood/new|old    a router of its own floods the driver with
//                            100 000 unsolicited tallies a second for
//                            TARVIK_FLOOD_SECONDS (default 10); then a route
//                            is made through the host: the seconds from the
//                            flood's end until its confirmation is in the
//                            slot, and the driver's resident memory before,
//                            at its peak and after. "old" is the program in
//                            TARVIK_OTHER_PROGRAM (another build, such as the
//                            one before the tallies of a read were reduced
//                            to one per destination); without it, only new.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <httplib.h>

#include "benchsupport.h"
#include "driverharness.h"
#include "guiprocess.h"

namespace {

const int kDevice = 21;         // router up
const int kRefusedDevice = 22;  // router refusing
const int kMaxDest = 72;

// The infodriver's publications of one device, waited for by slot and text.
class SlotStream {
 public:
  SlotStream(int port, int device) {
    thread_ = std::thread([this, port, device] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(3600);
      std::string pending;
      cli.Get(("/events?device=" + std::to_string(device)).c_str(), [&](const char* data, size_t len) {
        pending.append(data, len);
        size_t end;
        while ((end = pending.find("\n\n")) != std::string::npos) {
          std::string ev = pending.substr(0, end);
          pending.erase(0, end + 2);
          std::lock_guard<std::mutex> lock(mtx_);
          if (ev.rfind(": subscribed", 0) == 0) subscribed_ = true;
          size_t d = ev.find("data: ");
          if (ev.rfind("event: slot", 0) == 0 && d != std::string::npos) {
            auto j = dh::json::parse(ev.substr(d + 6), nullptr, false);
            if (j.is_object()) last_[j["slot"].get<int>()] = j["text"].get<std::string>();
          }
          cv_.notify_all();
        }
        return !stop_;
      });
    });
    std::unique_lock<std::mutex> lock(mtx_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; });
  }
  ~SlotStream() {
    stop_ = true;  // seen at the next event or keep-alive (every second)
    thread_.join();
  }
  bool WaitText(int slot, const std::string& text, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mtx_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      auto it = last_.find(slot);
      return it != last_.end() && it->second == text;
    });
  }

 private:
  std::thread thread_;
  std::mutex mtx_;
  std::condition_variable cv_;
  std::map<int, std::string> last_;
  bool subscribed_ = false;
  std::atomic<bool> stop_{false};
};

// The processes, started once for the whole run.
struct Rig {
  dh::Infodriver info;
  dh::Simulator router;
  std::unique_ptr<gp::DriverProcess> driver, refused;
  std::unique_ptr<SlotStream> events;
  std::unique_ptr<httplib::Client> http;
  std::string error;

  Rig() {
    if (!tt::EnsureDisplay()) error = "no X server";
    else if (!info.Start()) error = "infodriver did not start";
    else if (!router.Start({"swp08sim", "--dests", "256", "--sources", "256"})) error = "swp08sim did not start";
    if (!error.empty()) return;
    dh::PointLinks(kDevice, router.Port(), 0);
    dh::PointLinks(kRefusedDevice, 0, 0);
    events.reset(new SlotStream(info.Port(), kDevice));
    driver.reset(new gp::DriverProcess({std::to_string(kDevice)}));
    refused.reset(new gp::DriverProcess({std::to_string(kRefusedDevice)}));
    // A connection per request: the host answers without TCP_NODELAY, so on
    // a kept connection its reply waits for the client's delayed ACK.
    http.reset(new httplib::Client("127.0.0.1", info.Port()));
    http->set_tcp_nodelay(true);
    if (!events->WaitText(4093, "1", 30000)) error = "the router link did not come up";
  }

  // The programs are asked to close as the infodriver asks, which closes
  // their companions too; what does not go is killed, and its companions
  // are closed here.
  ~Rig() {
    for (auto* p : {&driver, &refused}) {
      if (!*p) continue;
      int device = p == &driver ? kDevice : kRefusedDevice;
      if ((*p)->Running()) info.Request(device, "close");
      int code;
      if (!(*p)->Wait(10000, &code)) (*p)->Kill();
      dh::CloseCompanions(device);
    }
  }

  bool Put(int device, int slot, const std::string& text) {
    dh::json body = {{"text", text}};
    auto r = http->Put(("/devices/" + std::to_string(device) + "/slots/" + std::to_string(slot)).c_str(),
                       body.dump(), "application/json");
    return r && r->status == 200;
  }
  std::string Get(int slot) {
    auto r = http->Get(("/devices/" + std::to_string(kDevice) + "/slots/" + std::to_string(slot)).c_str());
    if (!r || r->status != 200) return "<error>";
    return dh::json::parse(r->body)["text"].get<std::string>();
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_RawSocketPingPong(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    char buf[64];
    for (;;) {
      ssize_t n = recv(sv[1], buf, sizeof buf, 0);
      if (n <= 0 || send(sv[1], buf, (size_t)n, 0) != n) _exit(0);
    }
  }
  close(sv[1]);
  char msg[64] = {1};
  for (auto _ : state) {
    if (send(sv[0], msg, sizeof msg, 0) != (ssize_t)sizeof msg || recv(sv[0], msg, sizeof msg, 0) != (ssize_t)sizeof msg) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  close(sv[0]);
  waitpid(pid, nullptr, 0);
}

void BM_HttpGet(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  for (auto _ : state) {
    if (rig.Get(4093) != "1") {
      state.SkipWithError("no slot");
      break;
    }
  }
}

void BM_EchoRoundTrip(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  static int n = 0;
  for (auto _ : state) {
    std::string text = "echo" + std::to_string(++n);
    if (!rig.Put(kDevice, 4095, text) || !rig.events->WaitText(4096, text)) {
      state.SkipWithError("no echo");
      break;
    }
  }
}

void BM_CrosspointRoundTrip(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  static int n = 0;
  for (auto _ : state) {
    // Sources 5 and 6 in turn, so every request changes the route.
    std::string text = std::to_string(5 + (++n & 1));
    if (!rig.Put(kDevice, 2003, text) || !rig.events->WaitText(2003, text)) {
      state.SkipWithError("no tally");
      break;
    }
  }
}

// CPU time of every thread of a process, in seconds.
double CpuSeconds(int pid) {
  double total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    unsigned long long ns = 0;
    FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (f) {
      if (fscanf(f, "%llu", &ns) == 1) total += ns / 1e9;
      fclose(f);
    }
  }
  closedir(d);
  return total;
}

void IdleCpu(benchmark::State& state, gp::DriverProcess* driver) {
  const double kSeconds = 20;
  // Settled first: the rig may have just started (link up, first tallies).
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (auto _ : state) {
    double before = CpuSeconds(driver->Pid());
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double used = CpuSeconds(driver->Pid()) - before;
    state.counters["cpu_pct"] = 100.0 * used / wall;
  }
}

void BM_IdleCpu(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  IdleCpu(state, rig.driver.get());
}

void BM_IdleCpuRouterRefusing(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  IdleCpu(state, rig.refused.get());
}

void BM_Burst1000(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  std::mt19937 rng(14);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; i++) {
      int dest = 1 + (int)(rng() % kMaxDest);
      int source = (int)(rng() % 129);
      if (!rig.Put(kDevice, 2000 + dest, std::to_string(source))) return state.SkipWithError("request failed");
    }
    double sent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Until every routing slot shows the router's table (the router's
    // source s is the driver's source s + 1 with the default maps).
    int mismatches = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      mismatches = 0;
      for (int dd = 1; dd <= kMaxDest; dd++) {
        int dest = -1, cs = -1;
        sscanf(rig.router.Control("get " + std::to_string(dd - 1)).c_str(), "ok %d %d", &dest, &cs);
        std::string want = cs >= 0 && cs < 128 ? std::to_string(cs + 1) : "0";
        mismatches += rig.Get(2000 + dd) != want;
      }
    } while (mismatches && std::chrono::steady_clock::now() < deadline);
    double settled = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["requests_per_s"] = 1000 / sent;
    state.counters["settled_s"] = settled;
    state.counters["mismatches"] = mismatches;
  }
}

// The resident memory of a process in MiB, from /proc (-1 when it is gone).
double RssMiB(int pid) {
  if (pid <= 0) return -1;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  double kb = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atof(line + 6);
  }
  fclose(f);
  return kb < 0 ? -1 : kb / 1024;
}

// A number from the router's status words ("key=N"), -1 when absent.
double StatusNumber(const std::string& status, const std::string& key) {
  size_t at = status.find(" " + key + "=");
  return at == std::string::npos ? -1 : atof(status.c_str() + at + key.size() + 2);
}

void BM_TallyFlood(benchmark::State& state, bool old) {
  Rig& rig = TheRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  const char* other = getenv("TARVIK_OTHER_PROGRAM");
  if (old && (!other || !*other)) return state.SkipWithError("no TARVIK_OTHER_PROGRAM: only new is measured");
  const char* secondsText = getenv("TARVIK_FLOOD_SECONDS");
  const double floodSeconds = secondsText && atof(secondsText) > 0 ? atof(secondsText) : 10;
  // A device number of its own for every run: the host keeps the last
  // run's texts, and a driver publishes only a text the host does not hold.
  static int nextDevice = 30;
  for (auto _ : state) {
    const int device = nextDevice++;
    dh::Simulator router;
    if (!router.Start({"swp08sim", "--dests", "72"})) return state.SkipWithError("swp08sim did not start");
    dh::PointLinks(device, router.Port(), 0);
    dh::WriteDeviceKey(device, "Tarvik", "Max_Dest", "72");
    SlotStream events(rig.info.Port(), device);
    gp::DriverProcess driver({std::to_string(device)}, {}, gp::Mode::Windowed, old ? other : "tarvik");
    auto close = [&] {
      if (driver.Running()) rig.info.Request(device, "close");
      int code;
      if (!driver.Wait(10000, &code)) driver.Kill();
      dh::CloseCompanions(device);
    };
    if (!events.WaitText(4093, "1", 30000)) {
      close();
      return state.SkipWithError("the router link did not come up");
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the tally dump and first polls
    const double before = RssMiB(driver.Pid());
    double peak = before;
    router.Control("flood 100000");
    auto floodEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(floodSeconds);
    while (std::chrono::steady_clock::now() < floodEnd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peak = std::max(peak, RssMiB(driver.Pid()));
    }
    router.Control("flood off");
    auto end = std::chrono::steady_clock::now();
    std::string status = router.Control("status");
    // Destination 2 moves from source 2 (driver 3) to 49 (driver 50).
    bool put = rig.Put(device, 2003, "50");
    bool seen = put && events.WaitText(2003, "50", 300000);
    double confirm = std::chrono::duration<double>(std::chrono::steady_clock::now() - end).count();
    const double after = RssMiB(driver.Pid());
    close();
    if (!seen) return state.SkipWithError("the confirmation never reached its slot");
    state.SetIterationTime(confirm);
    state.counters["confirm_s"] = confirm;
    state.counters["tallies_sent"] = StatusNumber(status, "flooded");
    state.counters["tallies_held_back"] = StatusNumber(status, "held-back");
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_peak_growth_MiB"] = peak - before;
    state.counters["rss_growth_MiB"] = after - before;
  }
}

constexpr int kRepetitions = 10;
BENCHMARK(BM_RawSocketPingPong)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_HttpGet)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CrosspointRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_IdleCpu)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleCpuRouterRefusing)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Burst1000)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TallyFlood, new, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TallyFlood, old, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  tt::RatioReporter reporter("BM_RawSocketPingPong", "raw socket ping-pong", {{"BM_CrosspointRoundTrip", 30}});
  int rc = tt::RunWithRatios(argc, argv, reporter);
  benchmark::Shutdown();
  return rc;
}
