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

#include "benchsupport.h"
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

}  // namespace

int main(int argc, char** argv) {
  tt::RatioReporter reporter("BM_ChannelOnly", "one channel exchange", {}, true);
  int rc = tt::RunWithRatios(argc, argv, reporter);
  g_setup.reset();
  benchmark::Shutdown();
  return rc;
}
