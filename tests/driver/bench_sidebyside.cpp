// Two driver programs measured side by side in one run: this build's
// program ("new") and another build of it ("old", the program at the path
// in TARVIK_OTHER_PROGRAM; without it only the new program is measured).
// Both run windowed on one private X server against one infodriver host,
// each as a device of its own with a router and a console simulator of its
// own and the same settings. For each program, with the repetitions of all
// of them interleaved at random so that a change of machine load weighs on
// both alike:
//   BM_IdleCpu/P            CPU time as % of one core over
//                           TARVIK_IDLE_SECONDS (default 30) seconds, both
//                           links up and the start-up poll done
//   BM_CrosspointRoundTrip/P  a routing slot written at the host until the
//                           router's tally is published in it
//   BM_ParamRoundTrip/P     a command slot (dynamics of channel 7) written
//                           at the host until the console's report is
//                           published in its state slot
//   BM_FaderBurst/P         TARVIK_BURST_COMMANDS (default 200) gain
//                           commands of one output in a row, until the last
//                           value is published in the output's gain slot
//                           (counters: the writes' pace, the time from the
//                           last write to its value, the driver's CPU)
// Round trips run from the write until the publication arrives on the
// host's event stream. Medians of the repetitions, and new against old,
// are printed last.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "benchdriver.h"
#include "benchsupport.h"
#include "driverharness.h"
#include "guiprocess.h"

namespace {

using bd::Clock;

int EnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && atoi(v) > 0 ? atoi(v) : fallback;
}

// One program as a device of its own, with its simulators and its view of
// the host.
struct Side {
  int device = 0;
  std::string program;  // "tarvik" (this build's), a path, or "" (not run)
  dh::Simulator router, console;
  std::unique_ptr<gp::DriverProcess> driver;
  std::unique_ptr<bd::Publications> publications;
  std::unique_ptr<httplib::Client> http;  // one kept-alive connection for the writes
  std::string why;                        // empty once it runs

  bool Put(int slot, const std::string& text) {
    dh::json body = {{"text", text}};
    auto r = http->Put(("/devices/" + std::to_string(device) + "/slots/" + std::to_string(slot)).c_str(),
                       body.dump(), "application/json");
    return r && r->status == 200;
  }
};

struct Rig {
  dh::Infodriver info;
  Side sides[2];  // new, old
  std::string why;

  Rig() {
    const char* other = getenv("TARVIK_OTHER_PROGRAM");
    sides[0].device = 41;
    sides[0].program = "tarvik";
    sides[1].device = 42;
    sides[1].program = other ? other : "";
    if (!tt::EnsureDisplay()) why = "no X server";
    else if (!info.Start()) why = "the infodriver did not start";
    if (!why.empty()) return;
    for (Side& s : sides)
      if (!s.program.empty()) StartSide(s);
    // Both start at once; each is ready when its router link is up and its
    // console has seen the first keep-alive (the start-up poll is over).
    for (Side& s : sides) {
      if (s.program.empty() || !s.why.empty()) continue;
      if (!s.driver->WaitWindow(60000)) s.why = "the program showed no window: " + s.driver->Output();
      else if (!s.publications->WaitFor(4093, "1", 30000)) s.why = "the router link did not come up";
      else if (!s.console.WaitKeepAlive(0, 180000)) s.why = "the start-up poll did not end";
    }
  }

  void StartSide(Side& s) {
    if (!s.router.Start({"swp08sim", "--dests", "72", "--sources", "256"})) {
      s.why = "swp08sim did not start";
      return;
    }
    if (!s.console.Start({"embersim", "-v", "--inputs", "12", "--strips", "4", "--buses", "4", "--outputs", "8",
                          "--patch-outputs", "8", "--user-params", "4"},
                         true)) {
      s.why = "embersim did not start";
      return;
    }
    dh::PointLinks(s.device, s.router.Port(), s.console.Port());
    const std::pair<const char*, const char*> keys[] = {
        {"Max_Linputs", "12"}, {"Max_Loutputs", "8"},     {"Max_Poutputs", "8"}, {"Max_Channels", "4"},
        {"Max_CF_Bus", "4"},   {"Max_UsrParameter", "4"}, {"RevertiveDelay", "100"},
    };
    for (const auto& k : keys) dh::WriteDeviceKey(s.device, "Tarvik", k.first, k.second);
    // Subscribed before the program starts: its first publications count.
    s.publications.reset(new bd::Publications(info.Port(), s.device));
    s.http.reset(new httplib::Client("127.0.0.1", info.Port()));
    s.http->set_keep_alive(true);
    s.http->set_tcp_nodelay(true);
    s.driver.reset(new gp::DriverProcess({std::to_string(s.device)}, {}, gp::Mode::Windowed, s.program));
  }

  // Each program is asked to close as the host asks (it closes the
  // companions it started); what does not go is killed.
  ~Rig() {
    for (Side& s : sides) {
      if (!s.driver) continue;
      if (s.driver->Running()) info.Request(s.device, "close");
      int code;
      if (!s.driver->Wait(10000, &code)) s.driver->Kill();
      dh::CloseCompanions(s.device);
    }
  }
};

Rig* g_rig = nullptr;

// The side a benchmark measures, set up on first use; null (and the
// benchmark skipped) when it could not start.
Side* Ready(benchmark::State& state, int index) {
  if (!g_rig) g_rig = new Rig;
  if (!g_rig->why.empty()) return state.SkipWithError(g_rig->why.c_str()), nullptr;
  Side& s = g_rig->sides[index];
  if (!s.why.empty()) return state.SkipWithError(s.why.c_str()), nullptr;
  if (!s.driver->Running()) return state.SkipWithError("the program ended"), nullptr;
  return &s;
}

void BM_IdleCpu(benchmark::State& state, int index) {
  Side* s = Ready(state, index);
  if (!s) return;
  int seconds = EnvInt("TARVIK_IDLE_SECONDS", 30);
  for (auto _ : state) {
    double before = bd::CpuSeconds(s->driver->Pid());
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!s->driver->Running()) return state.SkipWithError("the program ended while measured");
    state.SetIterationTime(wall);
    state.counters["driver_cpu_pct"] = 100.0 * (bd::CpuSeconds(s->driver->Pid()) - before) / wall;
  }
}

// A write, then the publication it leads to in stateSlot; the time runs
// until the publication arrives (the host's HTTP reply is not part of it).
void RoundTrip(benchmark::State& state, Side& s, int slot, const std::string& text, int stateSlot,
               const std::string& expected) {
  auto start = Clock::now();
  if (!s.Put(slot, text)) return state.SkipWithError("the write was refused");
  Clock::time_point at;
  if (!s.publications->WaitFor(stateSlot, expected, 10000, &at)) return state.SkipWithError("no publication");
  state.SetIterationTime(std::chrono::duration<double>(at - start).count());
}

void BM_CrosspointRoundTrip(benchmark::State& state, int index) {
  Side* s = Ready(state, index);
  if (!s) return;
  static int n[2];
  for (auto _ : state) {
    // Sources 5 and 6 in turn, so every write changes the route.
    std::string source = std::to_string(5 + (++n[index] & 1));
    RoundTrip(state, *s, 2003, source, 2003, source);
    if (state.error_occurred()) break;
  }
}

void BM_ParamRoundTrip(benchmark::State& state, int index) {
  Side* s = Ready(state, index);
  if (!s) return;
  static int value[2];
  for (auto _ : state) {
    std::string v = std::to_string(++value[index]);
    RoundTrip(state, *s, 3300, "7,1," + v, 3307, v);
    if (state.error_occurred()) break;
  }
}

void BM_FaderBurst(benchmark::State& state, int index) {
  Side* s = Ready(state, index);
  if (!s) return;
  const int count = EnvInt("TARVIK_BURST_COMMANDS", 200);
  static int next[2];
  for (auto _ : state) {
    double cpu0 = bd::CpuSeconds(s->driver->Pid());
    auto start = Clock::now();
    int value = 0;
    for (int i = 0; i < count; i++) {
      // Output 5's gain (0 to 1020), a new value each time; the last one of
      // a burst differs from the last of the burst before.
      value = next[index]++ % 1021;
      if (!s->Put(2300, "5," + std::to_string(value))) return state.SkipWithError("a write was refused");
    }
    auto sentAt = Clock::now();
    double sent = std::chrono::duration<double>(sentAt - start).count();
    char text[32];
    TarvikDriver::FormatGain(value, text, sizeof text);
    Clock::time_point at;
    if (!s->publications->WaitFor(2305, text, 30000, &at)) return state.SkipWithError("the last value did not arrive");
    double wall = std::chrono::duration<double>(at - start).count();
    state.SetIterationTime(wall);
    state.counters["writes_per_s"] = count / sent;
    // From the last write's reply to its value's publication: the hold-off
    // and the driver's tail, without the pace of the writes.
    state.counters["last_value_ms"] = 1000.0 * std::chrono::duration<double>(at - sentAt).count();
    state.counters["driver_cpu_pct"] = 100.0 * (bd::CpuSeconds(s->driver->Pid()) - cpu0) / wall;
  }
}

void Register(int index) {
  const std::string p = std::string("/") + (index ? "old" : "new");
  benchmark::RegisterBenchmark(("BM_IdleCpu" + p).c_str(), BM_IdleCpu, index)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark(("BM_CrosspointRoundTrip" + p).c_str(), BM_CrosspointRoundTrip, index)
      ->UseManualTime()
      ->Iterations(30)
      ->Repetitions(7)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("BM_ParamRoundTrip" + p).c_str(), BM_ParamRoundTrip, index)
      ->UseManualTime()
      ->Iterations(30)
      ->Repetitions(7)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("BM_FaderBurst" + p).c_str(), BM_FaderBurst, index)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(5)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  Register(0);
  // The other program only when there is one to measure.
  if (getenv("TARVIK_OTHER_PROGRAM") && *getenv("TARVIK_OTHER_PROGRAM")) Register(1);
  tt::SideBySideReporter reporter;
  int rc = tt::RunInterleaved(argc, argv, reporter);
  if (rc == 0) reporter.PrintPairs();
  delete g_rig;  // closes the programs, then ends the host and the simulators
  return rc;
}
