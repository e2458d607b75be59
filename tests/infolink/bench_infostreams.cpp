// The infodriver host under event streams whose clients never read, while
// a driver publishes its whole block of slots twice a second: how long
// GET /devices takes on a new connection with
// no stream open (the floor) and with 200 stalled streams open, and the
// host's resident memory before the streams open, while they are open and
// after they have closed (counters, in MiB).
//
// The host measured is the program of this build. Set TARVIK_BENCH_BEFORE to
// the path of another build of infodriver (an older one, say) to measure it
// side by side in the same run: its benchmarks end in "Before". Each host
// runs with its own publishing driver on a desktop of its own, and the pair
// not being measured is stopped (SIGSTOP) meanwhile, so the two never share
// the machine. Medians of repetitions interleaved at random; ratios to the
// floor last.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "rawhttp.h"
#include "testsupport.h"

namespace {

constexpr int kStreams = 200;
// The driver publishes its whole block of 4096 slots twice a second.
constexpr const char* kPublishPerSecond = "2";
constexpr const char* kPublishSlots = "4096";
constexpr int kSettleMs = 3000;

long RssKiB(pid_t pid) {
  std::string status = tt::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// A host and a driver that publishes, on a desktop of their own.
class Rig {
 public:
  Rig(const std::string& program, const std::string& name) {
    std::string desktop = tt::TestDir() + "/" + name;
    mkdir(desktop.c_str(), 0700);
    std::string out = desktop + ".host", linkOut = desktop + ".link";
    std::vector<std::string> env = {"TARVIK_DESKTOP=" + desktop};
    host_ = tt::Child::Start({program, "--port", "0"}, env, out, out);
    if (!tt::WaitFor([&] { return tt::ReadFile(out).find("HTTP on 127.0.0.1:") != std::string::npos; }, 10000)) {
      fprintf(stderr, "%s: %s did not start: %s\n", name.c_str(), program.c_str(), tt::ReadFile(out).c_str());
      return;
    }
    std::string text = tt::ReadFile(out);
    port_ = atoi(text.c_str() + text.find("HTTP on 127.0.0.1:") + 18);
    driver_ = tt::Child::Start({"linkpeer", "1", "publish", kPublishPerSecond, kPublishSlots}, env, linkOut);
    ok_ = tt::WaitFor([&] { return tt::ReadFile(linkOut) == "ready\n"; }, 10000);
    Pause();
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  pid_t hostPid() const { return host_.Pid(); }

  // This rig runs, every other one is stopped.
  void Activate() {
    for (Rig* r : all_) {
      if (r != this) r->Pause();
    }
    kill(host_.Pid(), SIGCONT);
    kill(driver_.Pid(), SIGCONT);
  }

  static std::vector<Rig*> all_;

 private:
  void Pause() {
    kill(driver_.Pid(), SIGSTOP);
    kill(host_.Pid(), SIGSTOP);
  }

  tt::Child host_, driver_;
  int port_ = 0;
  bool ok_ = false;
};

std::vector<Rig*> Rig::all_;

// GET /devices on a new connection, read to its end.
bool GetDevices(int port) {
  int fd = tt::ConnectLoopback(port);
  if (fd < 0) return false;
  bool ok = rawhttp::SendAll(fd, "GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") &&
            rawhttp::ReadAnswer(fd, 60000).status == 200;
  close(fd);
  return ok;
}

void BM_Devices(benchmark::State& state, Rig* rig, int streams) {
  if (!rig->ok()) return state.SkipWithError("the host or its driver did not start");
  rig->Activate();
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  long before = RssKiB(rig->hostPid());
  // Streams the host would not take (it may still hold the last
  // repetition's) are counted; every repetition goes on all the same, so
  // that each makes the same number of requests.
  std::vector<int> fds;
  int refused = 0;
  for (int i = 0; i < streams; i++) {
    int fd = tt::ConnectLoopback(rig->port());
    if (fd >= 0 && rawhttp::SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
      fds.push_back(fd);  // never read
    } else {
      refused++;
      if (fd >= 0) close(fd);
    }
  }
  // Publications pile up in front of the streams meanwhile.
  if (streams) std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  // A request that fails (no answer within a minute) is counted, not
  // skipped: every repetition makes the same number of requests.
  int failed = 0;
  for (auto _ : state) {
    if (!GetDevices(rig->port())) failed++;
  }
  state.counters["failed"] = failed;
  state.counters["refused"] = refused;
  long during = RssKiB(rig->hostPid());
  for (int fd : fds) close(fd);
  if (streams) std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  long after = RssKiB(rig->hostPid());
  state.counters["rss_before_MiB"] = before / 1024.0;
  state.counters["rss_during_MiB"] = during / 1024.0;
  state.counters["rss_after_MiB"] = after / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRepetitions = 6;
  constexpr int kRequests = 20;  // a repetition's GET /devices, one after the other
  std::vector<std::unique_ptr<Rig>> rigs;
  std::vector<std::pair<std::string, Rig*>> subjects;
  rigs.emplace_back(new Rig(tt::ProgramPath("infodriver"), "this"));
  subjects.push_back({"", rigs.back().get()});
  const char* before = getenv("TARVIK_BENCH_BEFORE");
  if (before && *before) {
    rigs.emplace_back(new Rig(before, "before"));
    subjects.push_back({"Before", rigs.back().get()});
  }
  for (auto& r : rigs) Rig::all_.push_back(r.get());
  for (auto& s : subjects) {
    Rig* rig = s.second;
    benchmark::RegisterBenchmark(("BM_DevicesNoStreams" + s.first).c_str(),
                                 [rig](benchmark::State& st) { BM_Devices(st, rig, 0); })
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRequests)->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("BM_Devices200StalledStreams" + s.first).c_str(),
                                 [rig](benchmark::State& st) { BM_Devices(st, rig, kStreams); })
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRequests)->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
  }
  tt::RatioReporter reporter("BM_DevicesNoStreams", "GET /devices, no stream open");
  return tt::RunWithRatios(argc, argv, reporter);
}
