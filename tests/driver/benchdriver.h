/*
** Shared pieces of the driver program's benchmarks: a device's slot
** publications as they arrive on the infodriver host's event stream, each
** with the moment it arrived, and a process's CPU time.
*/
#ifndef TARVIK_BENCHDRIVER_H
#define TARVIK_BENCHDRIVER_H

#include <chrono>
#include <memory>
#include <string>

namespace bd {

using Clock = std::chrono::steady_clock;

// Publications of one device as they arrive, with a wait for one text. The
// reader runs on a thread of its own that may be in a read when this goes:
// it is left to end with the process (it holds what it needs).
class Publications {
 public:
  Publications(int port, int device);
  ~Publications();
  Publications(const Publications&) = delete;
  Publications& operator=(const Publications&) = delete;
  // Waits until the slot's last publication is text; *at gets the moment
  // that publication arrived.
  bool WaitFor(int slot, const std::string& text, int ms, Clock::time_point* at = nullptr);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// CPU time (user and system) of a process so far, in seconds, threads that
// have ended included; in clock ticks (10 ms), fine enough over seconds.
double CpuSeconds(int pid);

}  // namespace bd

#endif
