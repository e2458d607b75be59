// A change request over HTTP through the infodriver host to a driver in
// another process and back (PUT /devices/1/slots/n), side by side: on a new
// connection each time (the floor) and on one kept-alive connection, whose
// client writes the request's head and body apart. Medians of repetitions
// interleaved at random; ratios to the floor last.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <httplib.h>

#include "benchsupport.h"
#include "testsupport.h"

namespace {

// The host and one driver for device 1, started once for the whole run.
struct Setup {
  tt::Child host, driver;
  int port = 0;
  bool ok = false;
  Setup() {
    std::string out = tt::TestDir() + "/host.txt", linkOut = tt::TestDir() + "/link.txt";
    host = tt::Child::Start({"infodriver", "--port", "0"}, {}, out);
    if (!tt::WaitFor([&] { return tt::ReadFile(out).find("HTTP on 127.0.0.1:") != std::string::npos; }, 10000)) return;
    std::string text = tt::ReadFile(out);
    port = atoi(text.c_str() + text.find("HTTP on 127.0.0.1:") + 18);
    driver = tt::Child::Start({"linkpeer", "1"}, {}, linkOut);
    ok = tt::WaitFor([&] { return tt::ReadFile(linkOut) == "ready\n"; }, 10000);
  }
};

// Made on first use; the children are ended when the program exits.
Setup& Shared() {
  static Setup s;
  return s;
}

bool Put(httplib::Client& cli, int i) {
  std::string body = "{\"text\":\"value " + std::to_string(i) + "\"}";
  auto r = cli.Put("/devices/1/slots/10", body, "application/json");
  return r && r->status == 200;
}

void BM_PutNewConnection(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("no host");
  int i = 0;
  for (auto _ : state) {
    httplib::Client cli("127.0.0.1", s.port);
    if (!Put(cli, i++)) return state.SkipWithError("the PUT failed");
  }
}

void BM_PutKeptAlive(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("no host");
  httplib::Client cli("127.0.0.1", s.port);
  cli.set_keep_alive(true);
  int i = 0;
  for (auto _ : state) {
    if (!Put(cli, i++)) return state.SkipWithError("the PUT failed");
  }
}

constexpr int kRepetitions = 10;
BENCHMARK(BM_PutNewConnection)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PutKeptAlive)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  tt::RatioReporter reporter("BM_PutNewConnection", "a PUT on a new connection", {{"BM_PutKeptAlive", 2.0}});
  return tt::RunWithRatios(argc, argv, reporter);
}
