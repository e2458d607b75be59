// Cost of tracing with nobody listening on the debug-string channel: ODS and
// ODH must return before any formatting, so per-byte traces in the decoders
// cost next to nothing. Side by side with a formatted line into a local
// buffer, which is what each call would cost if it did format.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <windows.h>

#include "libdebug.h"

static void BM_FormatOnly(benchmark::State& state) {
  char line[4096];
  int i = 0;
  for (auto _ : state) {
    snprintf(line, sizeof line, "DecodeDataPW: byte %02x at %d state %d", i & 0xff, i, 3);
    benchmark::DoNotOptimize(line);
    i++;
  }
}
BENCHMARK(BM_FormatOnly);

static void BM_ODS_NoViewer(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    ODS("DecodeDataPW: byte %02x at %d state %d", i & 0xff, i, 3);
    i++;
  }
}
BENCHMARK(BM_ODS_NoViewer);

static void BM_ODH_16Bytes_NoViewer(benchmark::State& state) {
  unsigned char bytes[16] = {0x10, 0x02, 0x83, 0x00, 0x00, 0x03, 0x00, 0x04,
                             0x05, 0x10, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (auto _ : state) {
    ODH(bytes, sizeof bytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ODH_16Bytes_NoViewer);

static void BM_OutputDebugStringA_NoViewer(benchmark::State& state) {
  for (auto _ : state) OutputDebugStringA("line\n");
}
BENCHMARK(BM_OutputDebugStringA_NoViewer);

BENCHMARK_MAIN();
