// What the Windows-path layer costs, side by side with the native calls it
// stands on: opening a file by a mixed-case Windows path against open() of
// its native path (and by its exact spelling), and a profile read and write (the write replaces the
// file through a flushed temporary copy, under the writers' lock) against a
// plain read of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <windows.h>

#include "testsupport.h"

namespace {

const char* const kIni = "c:\\Quenbry\\Config\\DEV_001.INI";

// A profile of 100 keys in three sections, in a mixed-case folder tree.
std::string Setup() {
  static std::string native;
  if (!native.empty()) return native;
  _mkdir("c:\\Quenbry");
  _mkdir("c:\\Quenbry\\Config");
  FILE* f = win_fopen(kIni, "wb");
  for (const char* section : {"Network", "Tarvik", "Logging"}) {
    fprintf(f, "[%s]\r\n", section);
    for (int i = 0; i < 33; i++) fprintf(f, "Key%02d = %d\r\n", i, i * 7);
  }
  fclose(f);
  char buf[4096];
  PlatPathToNative(kIni, buf, sizeof buf);
  native = buf;
  return native;
}

void BM_NativeOpenRead(benchmark::State& state) {
  std::string native = Setup();
  char buf[8192];
  for (auto _ : state) {
    int fd = open(native.c_str(), O_RDONLY);
    benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
    close(fd);
  }
}
BENCHMARK(BM_NativeOpenRead);

void BM_WinFopenExactCase(benchmark::State& state) {
  Setup();
  char buf[8192];
  for (auto _ : state) {
    FILE* f = win_fopen(kIni, "rb");
    benchmark::DoNotOptimize(fread(buf, 1, sizeof buf, f));
    fclose(f);
  }
}
BENCHMARK(BM_WinFopenExactCase);

void BM_WinFopenMixedCase(benchmark::State& state) {
  Setup();
  char buf[8192];
  for (auto _ : state) {
    FILE* f = win_fopen("C:\\QUENBRY\\config\\dev_001.ini", "rb");
    benchmark::DoNotOptimize(fread(buf, 1, sizeof buf, f));
    fclose(f);
  }
}
BENCHMARK(BM_WinFopenMixedCase);

void BM_ProfileRead(benchmark::State& state) {
  Setup();
  char buf[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetPrivateProfileStringA("Logging", "Key32", "", buf, sizeof buf, kIni));
  }
}
BENCHMARK(BM_ProfileRead);

void BM_ProfileWrite(benchmark::State& state) {
  Setup();
  int n = 0;
  for (auto _ : state) {
    char value[16];
    snprintf(value, sizeof value, "%d", n++);
    benchmark::DoNotOptimize(WritePrivateProfileStringA("Tarvik", "Key16", value, kIni));
  }
}
BENCHMARK(BM_ProfileWrite);

}  // namespace

BENCHMARK_MAIN();
