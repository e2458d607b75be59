/*
** Internal: the monotonic clock in milliseconds and deadlines on it, as the
** layer's waits use them. A deadline is an absolute time on this clock, or
** -1 for none (a wait without end).
*/
#ifndef TARVIK_PLATFORM_TIMEUTIL_H
#define TARVIK_PLATFORM_TIMEUTIL_H

#include <stdint.h>
#include <time.h>

#include "win/winbase.h"

namespace plat {

inline int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The same clock read at the resolution of the scheduler tick (a few ms),
// for callers that look at it very often.
inline int64_t CoarseNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The deadline of a wait of ms milliseconds from now; INFINITE gives none.
inline int64_t DeadlineAfter(DWORD ms) { return ms == INFINITE ? -1 : NowMs() + ms; }

// Milliseconds left until deadline, as a poll time-out: -1 for no
// deadline, 0 once it has passed.
inline int MsUntil(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - NowMs();
  return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : (int)left;
}

}  // namespace plat

#endif
