// The console parameter side of the driver program, measured side by side in
// one run, with the infodriver, the console simulator, both companions and
// the program itself as processes on a private desktop and X server:
//   BM_SocketFloor          a 16-byte loopback TCP round trip to an echo
//                           thread (the floor)
//   BM_EchoSlotRoundTrip    slot 4095 written at the infodriver until the
//                           driver's copy in slot 4096 is published: the
//                           infodriver and the driver, no console
//   BM_ParamRoundTrip       a command slot written at the infodriver until
//                           the console's report of the new value is
//                           published in the state slot: slot request,
//                           encoder, link 2, console, decoder, ingestion
//   BM_IngestReport, BM_ParamRequest
//                           the bridge's own work in this process: a report
//                           taken (grids, state, slot table) and a command
//                           slot's texts formed, nothing behind them
//   BM_IdleCpu, BM_FaderBurstCpu
//                           the driver's CPU, as a share of one core, while
//                           idle (keep-alive only) and during 1000 fader
//                           reports a second for 10 s (four faders at 250)
// Round trips are medians of interleaved repetitions of a fixed count (the
// host answers each HTTP write only after a delayed acknowledgement, about
// 40 ms, which is not timed but paces the loop); ratios to the floor are
// printed last. The CPU figures are counters of their rows.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "benchdriver.h"
#include "benchsupport.h"
#include "driverharness.h"
#include "guiprocess.h"

namespace {

constexpr int kDevice = 9;
using bd::Clock;
using bd::CpuSeconds;

// ---- the floor: a blocking loopback round trip to an echo thread ----

class Echo {
 public:
  Echo() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, (sockaddr*)&a, sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    getsockname(listen_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(listen_, nullptr, nullptr);
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buf[64];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, (size_t)n, MSG_NOSIGNAL);
      close(c);
    });
  }
  ~Echo() {
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int listen_ = -1, port_ = 0;
  std::thread thread_;
};

void BM_SocketFloor(benchmark::State& state) {
  std::unique_ptr<Echo> echo(new Echo);
  int s = tt::ConnectLoopback(echo->port());
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[16], out[16] = "0123456789ABCDE";
  for (auto _ : state) {
    ::send(s, out, sizeof out, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::recv(s, buf + got, sizeof buf - got, 0);
      if (n <= 0) return state.SkipWithError("the echo went away");
      got += (size_t)n;
    }
  }
  close(s);
}

// ---- the system under test ----

struct System {
  dh::Infodriver info;
  dh::Simulator console;
  std::unique_ptr<gp::DriverProcess> driver;
  std::unique_ptr<bd::Publications> publications;
  std::unique_ptr<httplib::Client> http;  // one kept-alive connection for the writes
  bool ok = false;
  std::string why = "the system did not start";

  bool Put(int slot, const std::string& text) {
    dh::json body = {{"text", text}};
    auto r = http->Put(("/devices/" + std::to_string(kDevice) + "/slots/" + std::to_string(slot)).c_str(),
                       body.dump(), "application/json");
    return r && r->status == 200;
  }
};

System* g_system = nullptr;  // made by the first benchmark that needs it, killed with the process

System& Sys() {
  if (g_system) return *g_system;
  g_system = new System;
  System& s = *g_system;
  if (!tt::EnsureDisplay()) return s.why = "no X server", s;
  if (!s.info.Start()) return s.why = "the infodriver did not start", s;
  if (!s.console.Start({"embersim", "-v", "--inputs", "12", "--strips", "4", "--buses", "4", "--outputs", "8",
                        "--patch-outputs", "8", "--user-params", "4"},
                       true))
    return s.why = "the console simulator did not start", s;
  dh::PointLinks(kDevice, 0, s.console.Port());
  const std::pair<const char*, const char*> keys[] = {
      {"Max_Linputs", "12"}, {"Max_Loutputs", "8"},     {"Max_Poutputs", "8"}, {"Max_Channels", "4"},
      {"Max_CF_Bus", "4"},   {"Max_UsrParameter", "4"}, {"RevertiveDelay", "100"},
  };
  for (const auto& k : keys) dh::WriteDeviceKey(kDevice, "Tarvik", k.first, k.second);
  s.driver.reset(new gp::DriverProcess({std::to_string(kDevice)}));
  if (!s.driver->WaitWindow(30000)) return s.why = "the program showed no window: " + s.driver->Output(), s;
  // The start-up poll is over once the keep-alive frames come.
  if (!s.console.WaitKeepAlive(0, 120000))
    return s.why = "the start-up poll did not end", s;
  s.publications.reset(new bd::Publications(s.info.Port(), kDevice));
  s.http.reset(new httplib::Client("127.0.0.1", s.info.Port()));
  s.http->set_keep_alive(true);
  s.http->set_tcp_nodelay(true);
  s.ok = true;
  return s;
}

// A write, then the publication it leads to; texts change every time. The
// time runs from the write until the publication arrives on the event
// stream: the host's HTTP reply to the write (which may come later) is not
// part of the path.
void RoundTrip(benchmark::State& state, int slot, int stateSlot, const char* format) {
  System& s = Sys();
  if (!s.ok) return state.SkipWithError(s.why.c_str());
  static int value = 0;
  char text[64], expected[64];
  for (auto _ : state) {
    ++value;
    snprintf(text, sizeof text, format, value);
    snprintf(expected, sizeof expected, "%d", value);
    if (slot == 4095) snprintf(expected, sizeof expected, format, value);
    auto start = Clock::now();
    if (!s.Put(slot, text)) return state.SkipWithError("the write was refused");
    Clock::time_point at;
    if (!s.publications->WaitFor(stateSlot, expected, 10000, &at)) return state.SkipWithError("no publication");
    state.SetIterationTime(std::chrono::duration<double>(at - start).count());
  }
}

void BM_EchoSlotRoundTrip(benchmark::State& state) { RoundTrip(state, 4095, 4096, "echo-%d"); }
void BM_ParamRoundTrip(benchmark::State& state) { RoundTrip(state, 3300, 3307, "7,1,%d"); }

// The process of this desktop whose command line is exactly these words
// (the program by its file name, with or without ".exe"), or 0.
int FindProcess(const std::vector<std::string>& words) {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  int found = 0;
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = tt::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t p = 0; p < cmd.size();) {
      size_t z = cmd.find('\0', p);
      std::string a = cmd.substr(p, z == std::string::npos ? std::string::npos : z - p);
      a = a.substr(a.rfind('/') == std::string::npos ? 0 : a.rfind('/') + 1);
      if (a.size() > 4 && a.compare(a.size() - 4, 4, ".exe") == 0) a.resize(a.size() - 4);  // as the driver starts it
      args.push_back(a);
      p = z == std::string::npos ? cmd.size() : z + 1;
    }
    // Only a process of this run's desktop: not one left by another run.
    const std::string nul(1, '\0');
    const char* desktop = getenv("TARVIK_DESKTOP");
    std::string env = nul + tt::ReadFile("/proc/" + std::to_string(pid) + "/environ") + nul;
    bool ours = desktop && env.find(nul + "TARVIK_DESKTOP=" + desktop + nul) != std::string::npos;
    if (args == words && ours) found = pid;
  }
  closedir(d);
  return found;
}

// Runs `during` and reports the driver's (and the decoder's) CPU over it as
// a share of one core; the row's time is the wall time it took.
void CpuDuring(benchmark::State& state, const std::function<bool(System&)>& during) {
  System& s = Sys();
  if (!s.ok) return state.SkipWithError(s.why.c_str());
  int decoder = FindProcess({"DIVeviv", std::to_string(1000 + kDevice)});
  for (auto _ : state) {
    double driver0 = CpuSeconds(s.driver->Pid()), decoder0 = decoder ? CpuSeconds(decoder) : 0;
    auto t0 = Clock::now();
    if (!during(s)) return state.SkipWithError("the burst did not end as it should");
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["driver_core_pct"] = 100 * (CpuSeconds(s.driver->Pid()) - driver0) / wall;
    if (decoder) state.counters["decoder_core_pct"] = 100 * (CpuSeconds(decoder) - decoder0) / wall;
  }
}

void BM_IdleCpu(benchmark::State& state) {
  CpuDuring(state, [](System&) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return true;
  });
}

void BM_FaderBurstCpu(benchmark::State& state) {
  CpuDuring(state, [](System& s) {
    const char* const paths[] = {"4,7,5,98,1", "4,7,6,98,1", "4,512,5,98,1", "4,512,6,98,1"};
    const int slots[] = {2305, 2306, 2605, 2606};
    for (const char* p : paths)
      if (s.console.Control(std::string("burst ") + p + " 2500 250") != "ok") return false;
    if (!tt::WaitFor([&] { return s.console.Control("status").find("motions=0") != std::string::npos; }, 120000))
      return false;
    // Until the last value of every fader is in its slot.
    for (int i = 0; i < 4; i++) {
      std::string answer = s.console.Control(std::string("get ") + paths[i]);
      char text[32];
      TarvikDriver::FormatGain(atoi(answer.c_str() + answer.rfind(' ') + 1), text, sizeof text);
      if (!s.publications->WaitFor(slots[i], text, 30000)) return false;
    }
    return true;
  });
}

// ---- the bridge's own work, in this process, with nothing behind it ----

struct NullView : TarvikView {
  void AddListLine(const char*) override {}
  void SetGridCell(int, int, int, const char*) override {}
  void SetGridCellColour(int, int, int, unsigned char, unsigned char, unsigned char, unsigned char) override {}
  void SetTitle(const char*) override {}
  void SetStatusText(const char*) override {}
  void ShowCounters(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned) override {}
  void ShowModes(bool, bool, bool) override {}
  bool ClaimInstance(const char*) override { return true; }
  void ShowMessage(const char*, const char*, int) override {}
  void CloseWindow() override {}
  void Exit(int) override {}
};

// The console parameter parts as the driver makes them, with nowhere to
// send or publish.
struct NullOut : TarvikOut {
  NullView view;
  int Publish(int, const char*) override { return 1; }
  void List(const char*) override {}
  bool Diagnostics() const override { return false; }
  void LinksChanged() override {}
  void CountersChanged() override {}
  TarvikView& View() override { return view; }
  TarvikTap* Tap() override { return nullptr; }
};
struct NullEncoder : TarvikEncoder {
  void SendRequest(const char*) override {}
  void Windows(int* own, int* encoder) const override { *own = *encoder = 0; }
};
struct Parts {
  TarvikSettings settings;
  NullOut out;
  NullEncoder encoder;
  TarvikSlotTable slots{out};
  TarvikSalvo salvo{settings, encoder};
  TarvikRequests requests{settings, out, encoder, salvo};
  TarvikConsoleState state{settings, out, slots};
};

// A report read, stored and shown, its slot table entry written (no
// infodriver: nothing is published).
void BM_IngestReport(benchmark::State& state) {
  std::unique_ptr<Parts> d(new Parts);
  d->settings.iMaxLinputs = 48;
  const char* const reports[] = {"\n4,7,5,98,1,900", "\n4,1,3,9,4,68", "\n4,1,12,19,3,1", "\n4,1,4,1,1,Main~Vocal"};
  size_t i = 0;
  for (auto _ : state) {
    const char* r = reports[i++ % 4];
    d->state.Report((int)strlen(r), reinterpret_cast<const unsigned char*>(r), true);
  }
}

// A command slot's text checked and its request texts formed (no encoder:
// nothing is sent).
void BM_ParamRequest(benchmark::State& state) {
  std::unique_ptr<Parts> d(new Parts);
  d->settings.iMaxLinputs = 48;
  d->settings.iMaxLoutputs = 48;
  d->settings.iCF_BusMapping[7] = 2;
  const std::pair<int, const char*> requests[] = {{300, "12,3,1"}, {999, "3,1,1"}, {2300, "3,912"}, {1300, "4,Main~Vocal"}};
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = requests[i++ % 4];
    d->requests.Request(r.first, r.second);
  }
}

BENCHMARK(BM_IngestReport)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParamRequest)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_SocketFloor)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_EchoSlotRoundTrip)->UseManualTime()->Iterations(40)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParamRoundTrip)->UseManualTime()->Iterations(40)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_IdleCpu)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaderBurstCpu)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tt::RatioReporter reporter("BM_SocketFloor", "blocking loopback TCP round trip",
                             {{"BM_ParamRoundTrip", 40}}, true);
  int r = tt::RunWithRatios(argc, argv, reporter);
  if (g_system) {
    if (g_system->driver) {
      g_system->info.Request(kDevice, "close");  // the program closes the companions it started
      int code;
      g_system->driver->Wait(10000, &code);
    }
    delete g_system;                   // ends the infodriver and the simulator
  }
  return r;
}
