// What the driver's messages of its own cost it, side by side with what it
// already sends: each is one channel request to the infodriver host in
// another process, answered before the call returns. The floor is a slot
// store (SetSlot, a block); then a list line (a block), a full status of
// every key (about 400 bytes, a block), a longest list line (1023 bytes,
// the raw form) and, for scale, a publication (UpdateSlot: three requests).
// Beside them the driver's check that its host still lives (CheckHost, made
// about once a second), which sends nothing while it does.
// Medians of repetitions interleaved at random; ratios to the floor last.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <windows.h>

#include "benchsupport.h"
#include "libinfolink.h"
#include "testsupport.h"

namespace {

struct Quiet : ccallback {
  int Callback(int, int, int, int, int, unsigned char*) override { return 1; }
};

// The host, and a link registered with it, made once for the whole run.
struct Setup {
  tt::Child host;
  Quiet owner;
  std::unique_ptr<cinfolink> link;
  bool ok = false;
  Setup() {
    std::string out = tt::TestDir() + "/host.txt";
    host = tt::Child::Start({"infodriver", "--port", "0"}, {}, out);
    if (!tt::WaitFor([&] { return FindWindowA(nullptr, "TOLVAN Infodriver") != nullptr; }, 10000)) return;
    link.reset(new cinfolink(&owner, 1));
    ok = link->Initialise() == 1 && link->HostCaps() == (INFO_CAP_STATUS | INFO_CAP_LINES | INFO_CAP_REFUSALS | INFO_CAP_SLOTSKEPT);
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

const char kStatus[] =
    "mode=2\ntitle=Tarvik : V1.0.39.2 : WS 001 : DEV 001 : Probel OK Ember OK: TxRx\nrouter=up\nconsole=up\n"
    "router_last_rx=1700000000123\nconsole_last_rx=1700000000456\nrouter_reconnects=0\nconsole_reconnects=1\n"
    "router_tx=41820\nrouter_rx=41800\nconsole_tx=12660\nconsole_rx=18930\ndevice_tx=39600\ndevice_rx=410\n"
    "publications=15100\nrequests_taken=400\nrequests_refused=1\nmax_sources=128\nmax_destinations=72\n";

void BM_SetSlot(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("no host");
  for (auto _ : state) s.link->SetSlot(10, "value");
}

void BM_DriverLine(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("no host");
  for (auto _ : state) s.link->SendDriverLine("Xpt Dest=TOLVAN_003 Probel_002 ... Sce=TOLVAN_005 Probel_004");
}

void BM_DriverStatus(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("no host");
  for (auto _ : state) s.link->SendDriverStatus(kStatus);
}

void BM_DriverLineLongest(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("no host");
  std::string line(CINFOLINK_LINE_TEXT, 'x');
  for (auto _ : state) s.link->SendDriverLine(line.c_str());
}

void BM_UpdateSlot(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("no host");
  int i = 0;
  for (auto _ : state) s.link->UpdateSlot(11, i++ & 1 ? "a" : "b");
}

void BM_CheckHostAlive(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok || s.link->CheckHost() != CINFOLINK_HOST_SAME) return state.SkipWithError("no host");
  for (auto _ : state) benchmark::DoNotOptimize(s.link->CheckHost());
}

constexpr int kRepetitions = 10;
BENCHMARK(BM_SetSlot)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_DriverLine)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_DriverStatus)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_DriverLineLongest)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_UpdateSlot)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckHostAlive)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  tt::RatioReporter reporter("BM_SetSlot", "a slot store", {});
  return tt::RunWithRatios(argc, argv, reporter);
}
