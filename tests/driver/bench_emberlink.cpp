// Idle CPU of the driver program with both console links up: the driver for
// device 5 against the router and console simulators, the infodriver host
// and both codec companions, all as processes on a private desktop and X
// server. Nothing changes on the console and nobody writes a slot; the
// driver only polls the router once a second, keeps link 2 alive, and
// receives the companions' signs of life.
//
// Each iteration is a window of wall time; its time (manual) is the CPU time
// the subject used in that window, from the kernel's per-thread run times:
//   BM_Wake20PerSecond  a thread that wakes every 50 ms and does nothing
//                       else (the driver's timer period; the floor)
//   BM_DriverIdle       the driver program, every thread
//   BM_CompanionsIdle   both companion processes together
//   BM_InfodriverIdle   the infodriver host
// The cpu_pct counter is the share of one core.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "benchsupport.h"
#include "driverharness.h"
#include "guiprocess.h"

namespace {

const int kDevice = 5;
const int kWindowMs = 5000;

// Nanoseconds on a CPU of every thread of a process (0 once it has gone).
int64_t ProcessCpuNs(pid_t pid) {
  int64_t total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (!f) continue;
    long long ns = 0;
    if (fscanf(f, "%lld", &ns) == 1) total += ns;
    fclose(f);
  }
  closedir(d);
  return total;
}

pid_t ProcessOfWindow(const char* title) {
  HWND h = FindWindowA(nullptr, title);
  DWORD pid = 0;
  if (h) GetWindowThreadProcessId(h, &pid);
  return (pid_t)pid;
}

struct Rig {
  dh::Infodriver host;
  dh::Simulator router, console;
  std::unique_ptr<gp::DriverProcess> driver;
  pid_t hostPid = 0;
  std::vector<pid_t> companions;
  std::string error;
};
std::unique_ptr<Rig> g_rig;

pid_t ChildPidByName(const char* name) {
  // The infodriver is a child of this process: find it by its program name.
  DIR* d = opendir("/proc");
  pid_t found = 0;
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    char path[64], comm[64] = {};
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    int ppid = 0;
    if (fscanf(f, "%*d (%63[^)]) %*c %d", comm, &ppid) == 2 && ppid == getpid() && std::string(comm) == name)
      found = pid;
    fclose(f);
  }
  if (d) closedir(d);
  return found;
}

Rig* Setup() {
  if (g_rig) return g_rig.get();
  g_rig.reset(new Rig);
  Rig& r = *g_rig;
  if (!tt::EnsureDisplay()) {
    r.error = "no X server";
    return &r;
  }
  if (!r.host.Start() || !r.router.Start({"swp08sim"}) || !r.console.Start({"embersim", "-v"}, true)) {
    r.error = "the host or a simulator did not start";
    return &r;
  }
  r.hostPid = ChildPidByName("infodriver");
  dh::PointLinks(kDevice, r.router.Port(), r.console.Port());
  r.driver.reset(new gp::DriverProcess({"5"}));
  // Both links up, the Ember start-up poll done and the link seen alive.
  bool up = tt::WaitFor(
      [&] {
        return r.host.Get(kDevice, TARVIK_SLOT_ROUTER_STATE) == "1" && r.host.Get(kDevice, TARVIK_SLOT_EMBER_STATE) == "1";
      },
      120000);
  if (!up) {
    r.error = "the links did not come up";
    return &r;
  }
  // Past the start-up poll (48 inputs: about a minute at 150 ms a step):
  // the console has had a keep-alive.
  if (!r.console.WaitKeepAlive(0, 180000)) {
    r.error = "the start-up poll did not end";
    return &r;
  }
  r.companions = {ProcessOfWindow("DIVeviv_005"), ProcessOfWindow("DIVeviv_1005")};
  return &r;
}

// One measured window per iteration: CPU time of cpu() over kWindowMs.
template <typename CpuNs>
void MeasureIdle(benchmark::State& state, CpuNs cpu) {
  for (auto _ : state) {
    int64_t before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    int64_t used = cpu() - before;
    state.SetIterationTime((double)used / 1e9);
    state.counters["cpu_pct"] = benchmark::Counter(100.0 * (double)used / (kWindowMs * 1e6));
  }
}

void BM_Wake20PerSecond(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> ns{0};
  std::thread waker([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      next += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next);
      timespec ts;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    }
  });
  MeasureIdle(state, [&] { return ns.load(); });
  stop = true;
  waker.join();
}

void BM_DriverIdle(benchmark::State& state) {
  Rig* r = Setup();
  if (!r->error.empty()) return state.SkipWithError(r->error.c_str());
  pid_t pid = r->driver->Pid();
  MeasureIdle(state, [pid] { return ProcessCpuNs(pid); });
}

void BM_CompanionsIdle(benchmark::State& state) {
  Rig* r = Setup();
  if (!r->error.empty()) return state.SkipWithError(r->error.c_str());
  std::vector<pid_t> pids = r->companions;
  MeasureIdle(state, [pids] {
    int64_t t = 0;
    for (pid_t p : pids) t += ProcessCpuNs(p);
    return t;
  });
}

void BM_InfodriverIdle(benchmark::State& state) {
  Rig* r = Setup();
  if (!r->error.empty()) return state.SkipWithError(r->error.c_str());
  pid_t pid = r->hostPid;
  MeasureIdle(state, [pid] { return ProcessCpuNs(pid); });
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_Wake20PerSecond)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_DriverIdle)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CompanionsIdle)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_InfodriverIdle)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  tt::RatioReporter reporter("BM_Wake20PerSecond", "a thread waking every 50 ms, CPU time per 5 s");
  int rc = tt::RunWithRatios(argc, argv, reporter);
  if (g_rig && g_rig->driver) {
    g_rig->host.Request(kDevice, "close");  // the driver closes its companions as it ends
    int code = 0;
    g_rig->driver->Wait(10000, &code);
  }
  g_rig.reset();
  benchmark::Shutdown();
  return rc;
}
