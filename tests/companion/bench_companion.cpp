// The companion's round trips, side by side in one run, each through a
// companion process as the driver makes them:
//   BM_ChannelOnly    a request text to the decoder, which does not take
//                     requests: one channel exchange and nothing more (floor)
//   BM_EncodeRequest  a request text to the encoder until its 3177 frame has
//                     arrived (the frame comes inside the request's wait)
//   BM_DecodeChunk    one frame of console bytes to the decoder until its
//                     3178 report has arrived
// Medians of several repetitions, interleaved at random; the ratios to the
// floor are printed last.
#include <benchmark/benchmark.h>

#include <map>
#include <string.h>

#include "embercodec.h"
#include "harness.h"

namespace {

struct Setup {
  ct::Driver driver;
  ct::Companion enc, dec;
  bool ok = false;
};

// Started by the first benchmark, ended by main (the children are killed).
std::unique_ptr<Setup> g_setup;

Setup& Companions() {
  if (!g_setup) {
    g_setup.reset(new Setup);
    g_setup->enc = ct::StartCompanion(5);
    g_setup->dec = ct::StartCompanion(1005);
    g_setup->ok = g_setup->enc.hwnd && g_setup->dec.hwnd;
  }
  return *g_setup;
}

void BM_ChannelOnly(benchmark::State& state) {
  Setup& s = Companions();
  if (!s.ok) return state.SkipWithError("no companion");
  for (auto _ : state) {
    if (s.driver.Request(s.dec.hwnd, "4,1,12,19,3,1") != 0) return state.SkipWithError("wrong result");
  }
}

void BM_EncodeRequest(benchmark::State& state) {
  Setup& s = Companions();
  if (!s.ok) return state.SkipWithError("no companion");
  size_t mark = s.driver.Mark();
  for (auto _ : state) s.driver.Request(s.enc.hwnd, "4,1,12,19,3,1");
  if (s.driver.Since(mark, ct::kEncoded).size() != (size_t)state.iterations())
    state.SkipWithError("a frame went missing");
}

void BM_DecodeChunk(benchmark::State& state) {
  Setup& s = Companions();
  if (!s.ok) return state.SkipWithError("no companion");
  std::vector<uint8_t> frame;
  ember::EncodeRequest("4,1,12,19,3,1", &frame);
  std::string chunk(frame.begin(), frame.end());
  size_t mark = s.driver.Mark();
  for (auto _ : state) s.driver.Chunk(s.dec.hwnd, chunk);
  if (s.driver.Since(mark, ct::kDecoded).size() != (size_t)state.iterations())
    state.SkipWithError("a report went missing");
}

constexpr int kRepetitions = 10;
BENCHMARK(BM_ChannelOnly)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_EncodeRequest)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeChunk)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// Prints what the console reporter prints, then each median against the floor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() {
    auto floor = medians_.find("BM_ChannelOnly");
    if (floor == medians_.end() || floor->second <= 0) return;
    printf("\nmedian real time against the floor (one channel exchange, %.0f ns):\n", floor->second);
    for (const auto& m : medians_)
      printf("  %-18s %10.0f ns  %5.2fx  %8.0f a second\n", m.first.c_str(), m.second, m.second / floor->second,
             1e9 / m.second);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; i++) given = given || strncmp(argv[i], interleave, 38) == 0;
  if (!given) args.insert(args.begin() + 1, interleave);
  int n = (int)args.size();
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  g_setup.reset();
  benchmark::Shutdown();
  return 0;
}
