// The driver program as a process, on a private desktop and X server, with
// the infodriver host and both console simulators running:
//
//   BM_ToolkitProgramStart        a bare toolkit program (one window, the
//                                 platform layer wired to its loop) from
//                                 process start to its loop running (floor)
//   BM_DriverStartCompanionsPresent  the driver from process start to its
//                                 loop running after "Ready", its window
//                                 shown, while both companions run already
//   BM_DriverStartLaunchingCompanions the same when the driver starts both
//                                 companions itself
//   BM_IdleCpu                    the running driver, both links up and its
//                                 start-up poll done (the console's first
//                                 keep-alive seen), over TARVIK_IDLE_SECONDS
//                                 (default 60) seconds: CPU time as % of one
//                                 core of the driver, of its two companions,
//                                 and of the bare toolkit program idling
//                                 beside it over the same seconds
//
// "Loop running" is the moment the program first waits for input
// (WaitForInputIdle), which the driver reaches only after its start-up.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "benchsupport.h"
#include "driverharness.h"

namespace {

const int kDevice = 1;

// The programs every benchmark shares: X server, host, simulators.
struct Setup {
  dh::Infodriver host;
  dh::Simulator router, console;
  bool ok = false;
};
std::unique_ptr<Setup> g_setup;

Setup& Shared() {
  if (!g_setup) {
    g_setup.reset(new Setup);
    Setup& s = *g_setup;
    s.ok = tt::EnsureDisplay() && s.host.Start() &&
           s.router.Start({"swp08sim", "--dests", "72", "--sources", "256"}) &&
           s.console.Start({"embersim", "--inputs", "48", "-v"}, true);
    if (s.ok) dh::PointLinks(kDevice, s.router.Port(), s.console.Port());
  }
  return *g_setup;
}

// A program started through the platform layer, ended when it goes.
class Program {
 public:
  explicit Program(const std::string& commandLine) {
    std::string path = tt::BinDir() + "/" + commandLine;
    std::vector<char> line(path.begin(), path.end());
    line.push_back(0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    // The programs' standard output (the toolkit program's "ready" line)
    // stays out of the report: they inherit /dev/null as theirs.
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    ok_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_) != FALSE;
    if (saved >= 0) {
      dup2(saved, 1);
      close(saved);
    }
    if (null >= 0) close(null);
  }
  ~Program() { End(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  void End() {
    if (!ok_) return;
    ok_ = false;
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  bool Ok() const { return ok_; }
  bool WaitIdle() { return ok_ && WaitForInputIdle(pi_.hProcess, 60000) == 0 && Running(); }
  bool Running() { return ok_ && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }
  int Pid() const { return (int)pi_.dwProcessId; }

 private:
  bool ok_ = false;
  PROCESS_INFORMATION pi_{};
};

// CPU time (user and system) of a process so far, in seconds, threads that
// have ended included; in clock ticks (10 ms), fine enough over a minute.
double CpuSeconds(int pid) {
  std::string stat = tt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: the state, then utime and stime are the 12th and 13th.
  unsigned long utime = 0, stime = 0;
  if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// The processes whose parent is pid.
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int child = atoi(e->d_name);
    if (child <= 0) continue;
    std::string stat = tt::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    int parent = 0;
    if (close != std::string::npos && sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1 && parent == pid)
      out.push_back(child);
  }
  closedir(d);
  return out;
}

std::string DriverCommand() { return "tarvik " + std::to_string(kDevice); }

void BM_ToolkitProgramStart(benchmark::State& state) {
  if (!Shared().ok) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    Program p("platform_wxpeer BenchToolkitPeer");
    if (!p.WaitIdle()) return state.SkipWithError("the toolkit program did not start");
    state.PauseTiming();
    p.End();
    state.ResumeTiming();
  }
}

void BM_DriverStartCompanionsPresent(benchmark::State& state) {
  if (!Shared().ok) return state.SkipWithError("set-up failed");
  {
    // A first start leaves both companions running for the others.
    Program first(DriverCommand());
    if (!first.WaitIdle()) return state.SkipWithError("the driver did not start");
  }
  for (auto _ : state) {
    Program p(DriverCommand());
    if (!p.WaitIdle()) return state.SkipWithError("the driver did not start");
    state.PauseTiming();
    p.End();
    state.ResumeTiming();
  }
  dh::CloseCompanions(kDevice);
}

void BM_DriverStartLaunchingCompanions(benchmark::State& state) {
  if (!Shared().ok) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    state.PauseTiming();
    dh::CloseCompanions(kDevice);
    state.ResumeTiming();
    Program p(DriverCommand());
    if (!p.WaitIdle()) return state.SkipWithError("the driver did not start");
    state.PauseTiming();
    p.End();
    state.ResumeTiming();
  }
  dh::CloseCompanions(kDevice);
}

void BM_IdleCpu(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("set-up failed");
  const char* env = getenv("TARVIK_IDLE_SECONDS");
  int seconds = env && atoi(env) > 0 ? atoi(env) : 60;
  dh::CloseCompanions(kDevice);
  for (auto _ : state) {
    // The console's trace so far: drivers of the benchmarks before may have
    // sent keep-alives too.
    size_t traced = tt::ReadFile(s.console.OutputPath()).size();
    Program driver(DriverCommand());
    Program toolkit("platform_wxpeer BenchIdlePeer");
    if (!driver.WaitIdle() || !toolkit.WaitIdle()) return state.SkipWithError("a program did not start");
    // Both links connect and the start-up poll of the console runs its
    // passes (48 inputs: about a minute at 150 ms a step); the figure is
    // for the driver at rest after it, which the console's first
    // keep-alive marks.
    if (!s.console.WaitKeepAlive(traced, 180000))
      return state.SkipWithError("the start-up poll did not end");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<int> companions = ChildrenOf(driver.Pid());
    if (companions.size() != 2) return state.SkipWithError("the companions are not the driver's children");

    double d0 = CpuSeconds(driver.Pid()), t0 = CpuSeconds(toolkit.Pid());
    double c0 = CpuSeconds(companions[0]) + CpuSeconds(companions[1]);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double d1 = CpuSeconds(driver.Pid()), t1 = CpuSeconds(toolkit.Pid());
    double c1 = CpuSeconds(companions[0]) + CpuSeconds(companions[1]);
    if (!driver.Running()) return state.SkipWithError("the driver ended while measured");
    state.SetIterationTime(wall);
    state.counters["driver_cpu_pct"] = 100.0 * (d1 - d0) / wall;
    state.counters["companions_cpu_pct"] = 100.0 * (c1 - c0) / wall;
    state.counters["toolkit_idle_cpu_pct"] = 100.0 * (t1 - t0) / wall;
  }
  dh::CloseCompanions(kDevice);
}

BENCHMARK(BM_ToolkitProgramStart)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_DriverStartCompanionsPresent)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_DriverStartLaunchingCompanions)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_IdleCpu)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  tt::RatioReporter reporter("BM_ToolkitProgramStart", "a bare toolkit program's start");
  int rc = tt::RunWithRatios(argc, argv, reporter);
  dh::CloseCompanions(kDevice);
  g_setup.reset();
  return rc;
}
