// Messaging speed, side by side in one run: the floor (a raw Unix-domain
// socket ping-pong between two processes), a cross-process SendMessageA of
// a number, a cross-process WM_COPYDATA whose reply comes back as a nested
// WM_COPYDATA to the sender's window (one data channel exchange), and the
// slot link against the infodriver host: a numeric and a block exchange of
// the channel, and UpdateSlot (three exchanges).
// Medians of several repetitions, interleaved at random; the ratios to the
// floor are printed last.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <string.h>
#include <vector>

#include "libinfolink.h"
#include "peer_proto.h"
#include "testsupport.h"
#include "testwindow.h"

namespace {

constexpr size_t kFrameBytes = 64;  // what one small frame of the layer carries

void BM_RawSocketPingPong(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    char buf[kFrameBytes];
    for (;;) {
      ssize_t n = recv(sv[1], buf, sizeof buf, 0);
      if (n <= 0 || send(sv[1], buf, (size_t)n, 0) != n) _exit(0);
    }
  }
  close(sv[1]);
  char msg[kFrameBytes] = {1};
  for (auto _ : state) {
    if (send(sv[0], msg, sizeof msg, 0) != (ssize_t)sizeof msg || recv(sv[0], msg, sizeof msg, 0) != (ssize_t)sizeof msg) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  close(sv[0]);
  waitpid(pid, nullptr, 0);
}

// The peer process, started once and ended with the program.
HWND PeerWindow() {
  static tt::Child child;
  static HWND hwnd = nullptr;
  if (!hwnd) {
    std::string out = tt::TestDir() + "/bench-peer.out";
    child = tt::Child::Start({"platform_peer", "serve", "BenchPeer"}, {}, out);
    unsigned long h = 0;
    tt::WaitFor([&] { return sscanf(tt::ReadFile(out).c_str(), "ready %lu", &h) == 1; }, 20000);
    hwnd = reinterpret_cast<HWND>((uintptr_t)h);
  }
  return hwnd;
}

void BM_SendMessageNumber(benchmark::State& state) {
  HWND peer = PeerWindow();
  WPARAM i = 0;
  for (auto _ : state) {
    if (SendMessageA(peer, peer::kMsgAdd, i, 1) != (LRESULT)(i + 1)) {
      state.SkipWithError("wrong result");
      break;
    }
    i++;
  }
}

void BM_CopyDataNestedReply(benchmark::State& state) {
  HWND peer = PeerWindow();
  size_t replies = 0;
  TestWindow mine("BenchChannel", [&](HWND, UINT m, WPARAM, LPARAM, LRESULT* r) {
    if (m != WM_COPYDATA) return false;
    replies++;
    *r = 1;
    return true;
  });
  unsigned char block[513] = "4,1,12,19,3,1";  // a channel block request
  COPYDATASTRUCT cds{(3175ul << 16) | 69, sizeof block, block};
  for (auto _ : state) {
    if (SendMessageA(peer, WM_COPYDATA, reinterpret_cast<WPARAM>(mine.hwnd()), (LPARAM)&cds) != (LRESULT)sizeof block + 1) {
      state.SkipWithError("wrong result");
      break;
    }
  }
  if (replies != (size_t)state.iterations()) state.SkipWithError("a nested reply went missing");
}

// The infodriver host, started once, and a slot link registered with it.
cinfolink* Link() {
  static tt::Child host;
  static cinfolink* link = nullptr;
  static ccallback* owner = nullptr;
  if (!link) {
    struct Quiet : ccallback {
      int Callback(int, int, int, int, int, unsigned char*) override { return 0; }
    };
    std::string out = tt::TestDir() + "/bench-host.out";
    host = tt::Child::Start({"infodriver", "--port", "0"}, {}, out);
    tt::WaitFor([&] { return tt::ReadFile(out).find("HTTP on") != std::string::npos; }, 20000);
    owner = new Quiet;
    link = new cinfolink(owner, 1);
    link->Initialise();
  }
  return link;
}

// One numeric exchange of the data channel (the mode request).
void BM_ChannelNumeric(benchmark::State& state) {
  cinfolink* link = Link();
  if (!link->hWndInfodriver) return state.SkipWithError("no infodriver");
  for (auto _ : state) benchmark::DoNotOptimize(link->GetTxRxMode());
}

// One block exchange of the data channel (a slot read).
void BM_ChannelBlock(benchmark::State& state) {
  cinfolink* link = Link();
  if (!link->hWndInfodriver) return state.SkipWithError("no infodriver");
  char text[CINFOLINK_SLOT_TEXT];
  for (auto _ : state) link->GetSlot(100, text);
}

// A slot publish that changes the text each time: read, store and publish,
// three exchanges.
void BM_UpdateSlot(benchmark::State& state) {
  cinfolink* link = Link();
  if (!link->hWndInfodriver) return state.SkipWithError("no infodriver");
  static int i = 0;  // across repetitions too, so every call changes the text
  for (auto _ : state) {
    if (link->UpdateSlot(200, (i++ & 1) ? "on" : "off") != 1) {
      state.SkipWithError("slot not published");
      break;
    }
  }
}

constexpr int kRepetitions = 10;
BENCHMARK(BM_RawSocketPingPong)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SendMessageNumber)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CopyDataNestedReply)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChannelNumeric)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChannelBlock)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_UpdateSlot)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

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
    auto floor = medians_.find("BM_RawSocketPingPong");
    if (floor == medians_.end() || floor->second <= 0) return;
    const std::map<std::string, double> goals = {{"BM_SendMessageNumber", 3}, {"BM_CopyDataNestedReply", 6}, {"BM_UpdateSlot", 20}};
    printf("\nmedian real time against the floor (raw socket ping-pong, %.0f ns):\n", floor->second);
    for (const auto& m : medians_) {
      auto g = goals.find(m.first);
      printf("  %-26s %10.0f ns  %5.2fx", m.first.c_str(), m.second, m.second / floor->second);
      if (g != goals.end()) printf("  (goal %.0fx)", g->second);
      printf("\n");
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the three are interleaved at random, so a machine whose
  // load changes during the run weighs on all of them alike.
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
  benchmark::Shutdown();
  return 0;
}
