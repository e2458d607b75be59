// Speed of the SW-P-08 decoder: DecodeDataPW on blocks of coalesced extended
// tallies with nobody listening to the debug output, beside a plain copy of
// the same block (compare bytes_per_second); and the same decoding with a
// viewer attached, where every byte's traces dump the whole block and the
// cost grows with the square of the block's length.
#include <benchmark/benchmark.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <windows.h>

#include "libqbrtrprotocolswp08.h"

namespace {

class CountingOwner : public ccallback {
 public:
  long lTallies = 0;
  int Callback(int, int iMsg, int, int, int, unsigned char*) override {
    if (iMsg == CRTRPROTOCOL_TALLY) lTallies++;
    return 0;
  }
};

// n extended tallies as a router sends them, one after another; the numbers
// vary so that some fields and checksums need their DLE doubled.
std::vector<unsigned char> TallyBlock(int n) {
  std::vector<unsigned char> block;
  for (int i = 0; i < n; i++) {
    int dest = (i * 7) % 4096, src = (i * 13) % 4096;
    unsigned char msg[] = {SWP08_EXTTALLY, 0x01, 0x00, (unsigned char)(dest >> 8), (unsigned char)dest,
                           (unsigned char)(src >> 8), (unsigned char)src, 7, 0};
    msg[8] = crtrprotocolswp08::GetCheckSum(msg, 8);
    block.push_back(SWP08_DLE);
    block.push_back(SWP08_STX);
    for (unsigned char b : msg) {
      block.push_back(b);
      if (b == SWP08_DLE) block.push_back(SWP08_DLE);
    }
    block.push_back(SWP08_DLE);
    block.push_back(SWP08_ETX);
  }
  return block;
}

void BM_DecodeTallies(benchmark::State& state) {
  if (PlatDebugListening()) {
    state.SkipWithError("a debug viewer is attached; close it to measure the silent path");
    return;
  }
  int n = (int)state.range(0);
  std::vector<unsigned char> block = TallyBlock(n);
  CountingOwner owner;
  crtrprotocolswp08 codec(&owner, 0);
  for (auto _ : state) codec.DecodeDataPW(block.data(), (int)block.size());
  if (owner.lTallies != (long)state.iterations() * n) state.SkipWithError("tallies lost");
  state.SetItemsProcessed((int64_t)state.iterations() * n);  // tally frames
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)block.size());
}
BENCHMARK(BM_DecodeTallies)->Arg(1)->Arg(100)->Arg(1000);

void BM_CopyBlock(benchmark::State& state) {
  int n = (int)state.range(0);
  std::vector<unsigned char> block = TallyBlock(n);
  std::vector<unsigned char> copy(block.size());
  for (auto _ : state) {
    memcpy(copy.data(), block.data(), block.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed((int64_t)state.iterations() * n);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)block.size());
}
BENCHMARK(BM_CopyBlock)->Arg(1)->Arg(100)->Arg(1000);

// With this process as the desktop's viewer, drained by a thread.
void BM_DecodeTalliesTraced(benchmark::State& state) {
  int fd = PlatDebugViewerOpen();
  if (fd < 0) {
    state.SkipWithError("cannot attach a debug viewer");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char text[8192];
    DWORD pid, tid;
    while (!stop)
      if (PlatDebugViewerRead(fd, &pid, &tid, text, sizeof text) <= 0) std::this_thread::yield();
  });
  int n = (int)state.range(0);
  std::vector<unsigned char> block = TallyBlock(n);
  CountingOwner owner;
  crtrprotocolswp08 codec(&owner, 0);
  for (auto _ : state) codec.DecodeDataPW(block.data(), (int)block.size());
  stop = true;
  drain.join();
  PlatDebugViewerClose(fd);
  state.SetItemsProcessed((int64_t)state.iterations() * n);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)block.size());
}
BENCHMARK(BM_DecodeTalliesTraced)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
