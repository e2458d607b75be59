// Round trips over loopback TCP against an echoing peer thread, side by
// side in one run: the floor (blocking send and recv), the same exchange
// told by window-message notification (WSAAsyncSelect, FD_READ through the
// thread's queue), through ctcp in raw blocks, and through ctcp's
// terminator framing (one notification per byte, by design). 16 bytes each
// way. Medians of repetitions interleaved at random; ratios to the floor last.
#include <benchmark/benchmark.h>
#include <string.h>
#include <winsock2.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libtcp.h"
#include "socktest.h"

namespace {

constexpr size_t kBytes = 16;
constexpr UINT kMsg = WM_APP + 5;

// Accepts one connection and sends back whatever arrives, until it closes.
class Echo {
 public:
  Echo() {
    listener_ = st::ListenLoopback(&port_);
    thread_ = std::thread([this] {
      int c = st::AcceptBlocking(listener_);
      char buf[4096];
      for (;;) {
        ssize_t n = (recv)(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        st::SendAll(c, std::string(buf, (size_t)n));
      }
      close(c);
    });
  }
  ~Echo() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

const char kRecord[kBytes + 1] = "0123456789ABCDE\r";

void BM_RawTcpRoundTrip(benchmark::State& state) {
  Echo echo;
  int s = st::ConnectLoopback(echo.port());
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[kBytes];
  for (auto _ : state) {
    (send)(s, kRecord, kBytes, 0);
    size_t got = 0;
    while (got < kBytes) {
      ssize_t n = (recv)(s, buf + got, kBytes - got, 0);
      if (n <= 0) {
        state.SkipWithError("the echo went away");
        break;
      }
      got += (size_t)n;
    }
  }
  close(s);
}

void BM_AsyncSelectRoundTrip(benchmark::State& state) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(1, 1), &wsa);
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "TvkBenchSocketWindow";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(0, "TvkBenchSocketWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  Echo echo;
  int s = st::ConnectLoopback(echo.port());
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  WSAAsyncSelect(s, hwnd, kMsg, FD_READ);
  char buf[kBytes];
  for (auto _ : state) {
    send(s, kRecord, kBytes, 0);
    size_t got = 0;
    MSG m;
    while (got < kBytes && GetMessageA(&m, nullptr, 0, 0) > 0) {
      if (m.message != kMsg) continue;
      ssize_t n = recv(s, buf + got, kBytes - got, 0);
      if (n > 0) got += (size_t)n;
    }
  }
  closesocket(s);
  DestroyWindow(hwnd);
}

struct Counter : ccallback {
  size_t bytes = 0;
  size_t records = 0;
  bool connected = false;
  int Callback(int, int iMsg, int wParam, int, int, unsigned char*) override {
    if (iMsg == CTCP_CONNECTED) connected = true;
    if (iMsg == CTCP_DATARECEIVED && wParam > 0) {
      bytes += (size_t)wParam;
      records++;
    }
    return 0;
  }
};

void PumpUntil(const std::function<bool()>& done) {
  MSG m;
  while (!done() && GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
}

void CtcpRoundTrip(benchmark::State& state, int terminator) {
  Echo echo;
  Counter counter;
  ctcp tcp;
  tcp.Initialise(&counter, 1, terminator, 0);
  int s = tcp.Open("127.0.0.1", echo.port());
  if (!st::PumpUntil([&] { return counter.connected; })) {
    state.SkipWithError("no connection");
    return;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (auto _ : state) {
    size_t target = counter.bytes + kBytes;
    tcp.Write(s, kRecord, (int)kBytes);
    PumpUntil([&] { return counter.bytes >= target; });
  }
  tcp.Close(s);
}

// A peer that answers only once both of two small frames have come (a
// router that takes a connect and its interrogate together): with Nagle's
// algorithm on the writer's side the second frame waits for the first one's
// acknowledgement, which the peer delays while it has nothing to send.
class AnswerAfterTwo {
 public:
  static constexpr size_t kFirst = 8, kSecond = 5;
  AnswerAfterTwo() {
    listener_ = st::ListenLoopback(&port_);
    thread_ = std::thread([this] {
      int c = st::AcceptBlocking(listener_);
      char buf[64];
      size_t got = 0;
      for (;;) {
        ssize_t n = (recv)(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += (size_t)n;
        while (got >= kFirst + kSecond) {
          got -= kFirst + kSecond;
          st::SendAll(c, "done");
        }
      }
      close(c);
    });
  }
  ~AnswerAfterTwo() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Argument 0: the socket as ctcp sets it up; 1: with TCP_NODELAY set here
// as well (the same since ctcp sets it itself; 40 ms against 25 us before).
void BM_CtcpTwoFramesBackToBack(benchmark::State& state) {
  AnswerAfterTwo peer;
  Counter counter;
  ctcp tcp;
  tcp.Initialise(&counter, 1, CTCP_RAW, 0);
  int s = tcp.Open("127.0.0.1", peer.port());
  if (!st::PumpUntil([&] { return counter.connected; })) {
    state.SkipWithError("no connection");
    return;
  }
  if (state.range(0)) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const char connect[AnswerAfterTwo::kFirst] = {0x10, 0x02, 0x02, 0x00, 0x03, 0x05, 0x10, 0x03};
  const char interrogate[AnswerAfterTwo::kSecond] = {0x10, 0x02, 0x01, 0x00, 0x03};
  for (auto _ : state) {
    size_t target = counter.bytes + 4;
    tcp.Write(s, connect, (int)sizeof connect);
    tcp.Write(s, interrogate, (int)sizeof interrogate);
    PumpUntil([&] { return counter.bytes >= target; });
  }
  tcp.Close(s);
}

void BM_CtcpRawRoundTrip(benchmark::State& state) { CtcpRoundTrip(state, CTCP_RAW); }
void BM_CtcpTerminatorRoundTrip(benchmark::State& state) { CtcpRoundTrip(state, '\r'); }

constexpr int kRepetitions = 10;
BENCHMARK(BM_RawTcpRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_AsyncSelectRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CtcpRawRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CtcpTerminatorRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CtcpTwoFramesBackToBack)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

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
    auto floor = medians_.find("BM_RawTcpRoundTrip");
    if (floor == medians_.end() || floor->second <= 0) return;
    printf("\nmedian real time against the floor (blocking loopback round trip, %.0f ns):\n", floor->second);
    for (const auto& m : medians_)
      printf("  %-28s %10.0f ns  %6.2fx\n", m.first.c_str(), m.second, m.second / floor->second);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions are interleaved at random, so a machine whose load changes
  // during the run weighs on all of them alike.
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
