// What the platform layer's window services cost as the desktop fills up,
// the argument being the number of top-level windows in other processes
// (windowfarm, eight windows a process, as a driver and its link windows):
//   BM_SendOne           one cross-process send to one window (the floor:
//                        it must not grow with the desktop)
//   BM_IsWindow          the liveness check the infodriver host makes of
//                        every link
//   BM_FindWindow        FindWindowA of a title that exists once
//   BM_FindWindowMissing FindWindowA of a title nobody has
//   BM_Broadcast         SendMessageA to HWND_BROADCAST: a send to every
//                        top-level window; "per_window" is its time divided
//                        by the windows reached
//   BM_Register          a slot link's registration with the infodriver
//                        host (one broadcast and one send): what each
//                        driver pays at start-up
// A cost that grows with the desktop faster than the number of windows
// shows as a per-window figure that grows with the argument.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "libinfolink.h"
#include "testsupport.h"

namespace {

constexpr int kWindowsPerProcess = 8;
constexpr UINT kProbe = WM_APP + 40;  // a number no window of the farm handles

struct Farm {
  std::vector<tt::Child> processes;
  std::vector<std::string> firstTitles;
  tt::Child host;
  bool hostUp = false;
};
Farm g_farm;

// Grows or shrinks the farm to `windows` windows in other processes.
bool EnsureWindows(int windows) {
  int processes = windows / kWindowsPerProcess;
  while ((int)g_farm.processes.size() > processes) {
    tt::Child& c = g_farm.processes.back();
    c.Kill(SIGTERM);  // the farm takes its windows out of the directory
    c.Wait(10000);
    g_farm.processes.pop_back();
    g_farm.firstTitles.pop_back();
  }
  while ((int)g_farm.processes.size() < processes) {
    std::string out = tt::TestDir() + "/farm" + std::to_string(g_farm.processes.size()) + ".txt";
    tt::Child c = tt::Child::Start({"windowfarm", std::to_string(kWindowsPerProcess)}, {}, out);
    if (!tt::WaitFor([&] { return tt::ReadFile(out) == "ready\n"; }, 20000)) return false;
    g_farm.firstTitles.push_back("farm_" + std::to_string(c.Pid()) + "_0");
    g_farm.processes.push_back(std::move(c));
  }
  return true;
}

bool Setup(benchmark::State& state) {
  if (!EnsureWindows((int)state.range(0))) {
    state.SkipWithError("the window farm did not start");
    return false;
  }
  return true;
}

void BM_SendOne(benchmark::State& state) {
  if (!Setup(state)) return;
  HWND target = FindWindowA(nullptr, g_farm.firstTitles.front().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(SendMessageA(target, kProbe, 1, 2));
}

void BM_IsWindow(benchmark::State& state) {
  if (!Setup(state)) return;
  HWND target = FindWindowA(nullptr, g_farm.firstTitles.front().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(IsWindow(target));
}

void BM_FindWindow(benchmark::State& state) {
  if (!Setup(state)) return;
  // The oldest window of the farm: any newer one with its title would win.
  const char* title = g_farm.firstTitles.front().c_str();
  for (auto _ : state) benchmark::DoNotOptimize(FindWindowA(nullptr, title));
}

void BM_FindWindowMissing(benchmark::State& state) {
  if (!Setup(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(FindWindowA(nullptr, "DIVeviv_0999"));
}

void BM_Broadcast(benchmark::State& state) {
  if (!Setup(state)) return;
  for (auto _ : state) SendMessageA(HWND_BROADCAST, kProbe, 0, 0);
  state.counters["per_window"] =
      benchmark::Counter((double)state.range(0), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

struct NoOwner : ccallback {
  int Callback(int, int, int, int, int, unsigned char*) override { return 0; }
};

void BM_Register(benchmark::State& state) {
  if (!Setup(state)) return;
  if (!g_farm.hostUp) {
    std::string out = tt::TestDir() + "/host.txt";
    g_farm.host = tt::Child::Start({"infodriver", "--port", "0"}, {}, out);
    g_farm.hostUp = tt::WaitFor([&] { return FindWindowA(nullptr, "TOLVAN Infodriver") != nullptr; }, 10000);
  }
  if (!g_farm.hostUp) {
    state.SkipWithError("the infodriver host did not start");
    return;
  }
  NoOwner owner;
  cinfolink link(&owner, 7);
  for (auto _ : state) {
    if (link.Initialise() != 1) {
      state.SkipWithError("the host did not answer the registration");
      return;
    }
  }
}

}  // namespace

// Every benchmark at one size before the next size, so the farm only grows.
int main(int argc, char** argv) {
  struct Family {
    const char* name;
    void (*fn)(benchmark::State&);
  };
  const Family families[] = {
      {"BM_SendOne", BM_SendOne},       {"BM_IsWindow", BM_IsWindow},   {"BM_FindWindow", BM_FindWindow},
      {"BM_FindWindowMissing", BM_FindWindowMissing}, {"BM_Broadcast", BM_Broadcast}, {"BM_Register", BM_Register},
  };
  for (int windows : {16, 128, 512, 1024}) {
    for (const Family& f : families) benchmark::RegisterBenchmark(f.name, f.fn)->Arg(windows)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
