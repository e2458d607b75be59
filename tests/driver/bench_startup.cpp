// The driver's start-up, from the command line to "Ready", with an
// infodriver host running, side by side in one run:
//   BM_InfolinkRegister          creating the infodriver link and registering
//                                (the one step that waits for another
//                                process; the floor)
//   BM_StartupCompanionsPresent  the whole start-up while both codec
//                                companion windows exist already
//   BM_StartupFirstRun           the same on a machine with no device
//                                profile yet (every default is written)
//   BM_StartupLaunchingCompanions the whole start-up with no companion
//                                running: the driver starts both
// Each iteration ends the driver (and, in the last, the companions) with the
// clock stopped. But for the first run, the device profile exists, as on
// every start but the first; both links point at a port nothing listens on.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "benchsupport.h"
#include "driverharness.h"
#include "libinfolink.h"
#include "libprofile.h"

namespace {

const int kDevice = 5;

struct Setup {
  dh::Infodriver host;
  bool ok = false;
};
std::unique_ptr<Setup> g_setup;

bool StartOnce(benchmark::State* state);

Setup& Host() {
  if (!g_setup) {
    g_setup.reset(new Setup);
    g_setup->ok = g_setup->host.Start();
    dh::PointLinks(kDevice, 0, 0);
    // The first start writes the whole default profile; the ordinary
    // start-ups measured below find it.
    g_setup->ok = g_setup->ok && StartOnce(nullptr);
    dh::CloseCompanions(kDevice);
  }
  return *g_setup;
}

void RemoveProfile() {
  cprofile profile("VN_ROOT", "VN_SYSTEM");
  std::string path = std::string(profile.GetConfigPath()) + "DEV_005.INI";
  win_remove(path.c_str());
  dh::PointLinks(kDevice, 0, 0);
}

struct NoOwner : ccallback {
  int Callback(int, int, int, int, int, unsigned char*) override { return 0; }
};

bool CompanionsPresent() {
  return FindWindowA(nullptr, "DIVeviv_005") && FindWindowA(nullptr, "DIVeviv_1005");
}

// One start-up; the driver is ended with the clock stopped.
bool StartOnce(benchmark::State* state) {
  dh::RecordingView view;
  std::unique_ptr<TarvikDriver> driver(new TarvikDriver(&view));
  char prog[] = "tarvik", arg[] = "005";
  char* argv[] = {prog, arg, nullptr};
  bool ok = driver->Initialise(2, argv) && view.Listed("Ready");
  if (state) state->PauseTiming();
  driver.reset();
  PlatHandlePending();
  if (state) state->ResumeTiming();
  return ok;
}

bool StartCompanions(tt::Child* enc, tt::Child* dec) {
  if (CompanionsPresent()) return true;
  *enc = tt::Child::Start({"DIVeviv", "005"});
  *dec = tt::Child::Start({"DIVeviv", "1005"});
  return tt::WaitFor(CompanionsPresent, 20000);
}

void BM_InfolinkRegister(benchmark::State& state) {
  if (!Host().ok) return state.SkipWithError("no infodriver");
  NoOwner owner;
  for (auto _ : state) {
    std::unique_ptr<cinfolink> link(new cinfolink(&owner, kDevice));
    if (link->Initialise() != 1) return state.SkipWithError("the infodriver did not answer");
    state.PauseTiming();
    link.reset();
    PlatHandlePending();
    state.ResumeTiming();
  }
}

void BM_StartupCompanionsPresent(benchmark::State& state) {
  if (!Host().ok) return state.SkipWithError("no infodriver");
  tt::Child enc, dec;
  if (!StartCompanions(&enc, &dec)) return state.SkipWithError("the companions did not start");
  for (auto _ : state) {
    if (!StartOnce(&state)) return state.SkipWithError("start-up failed");
  }
  dh::CloseCompanions(kDevice);
}

// The very first start on a machine: no device profile yet, so every
// setting and map entry is written back with its default.
void BM_StartupFirstRun(benchmark::State& state) {
  if (!Host().ok) return state.SkipWithError("no infodriver");
  tt::Child enc, dec;
  if (!StartCompanions(&enc, &dec)) return state.SkipWithError("the companions did not start");
  for (auto _ : state) {
    state.PauseTiming();
    RemoveProfile();
    state.ResumeTiming();
    if (!StartOnce(&state)) return state.SkipWithError("start-up failed");
  }
  dh::CloseCompanions(kDevice);
}

void BM_StartupLaunchingCompanions(benchmark::State& state) {
  if (!Host().ok) return state.SkipWithError("no infodriver");
  dh::CloseCompanions(kDevice);
  int launched = 0;
  for (auto _ : state) {
    if (!StartOnce(&state)) return state.SkipWithError("start-up failed");
    state.PauseTiming();
    launched += CompanionsPresent();
    dh::CloseCompanions(kDevice);
    state.ResumeTiming();
  }
  // 1 when every start-up found and started both companions.
  state.counters["launched"] = benchmark::Counter(launched, benchmark::Counter::kAvgIterations);
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_InfolinkRegister)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartupCompanionsPresent)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartupFirstRun)->UseRealTime()->Iterations(5)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartupLaunchingCompanions)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  tt::RatioReporter reporter("BM_InfolinkRegister", "registering with the infodriver");
  int rc = tt::RunWithRatios(argc, argv, reporter);
  dh::CloseCompanions(kDevice);
  g_setup.reset();
  benchmark::Shutdown();
  return rc;
}
