/*
** Fork handling for the layer's descriptors. Every descriptor the layer opens
** for windows and messages is marked in a bitmap; a child made by fork()
** without exec closes them all at once (close is safe there) and moves to a
** new epoch, so the layer builds fresh state for it on first use.
*/
#include "forksafe.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace plat {

namespace {

constexpr int kTrackedFds = 65536;  // descriptors above this are not tracked (never seen in practice)
std::atomic<uint64_t> g_bits[kTrackedFds / 64];
std::atomic<uint64_t> g_epoch{1};

void ChildAfterFork() {
  for (int w = 0; w < kTrackedFds / 64; w++) {
    uint64_t bits = g_bits[w].exchange(0, std::memory_order_relaxed);
    while (bits) {
      int b = __builtin_ctzll(bits);
      bits &= bits - 1;
      close(w * 64 + b);
    }
  }
  g_epoch.fetch_add(1, std::memory_order_relaxed);
}

struct Install {
  Install() { pthread_atfork(nullptr, nullptr, ChildAfterFork); }
} g_install;

}  // namespace

void TrackFd(int fd) {
  if (fd < 0 || fd >= kTrackedFds) return;
  g_bits[fd / 64].fetch_or(1ull << (fd % 64), std::memory_order_relaxed);
}

void CloseTrackedFd(int fd) {
  if (fd < 0) return;
  if (fd < kTrackedFds) g_bits[fd / 64].fetch_and(~(1ull << (fd % 64)), std::memory_order_relaxed);
  close(fd);
}

uint64_t ForkEpoch() { return g_epoch.load(std::memory_order_relaxed); }

}  // namespace plat
