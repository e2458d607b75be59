// Speed of the Ember codec beside a plain copy of the same bytes, in one run:
// console traffic decoded to report texts (whole and in small chunks), and
// the driver's request texts encoded to frames. Items are reports or
// requests, so items_per_second compares directly with the copies.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "embercodec.h"

namespace {

struct Traffic {
  std::vector<uint8_t> bytes;
  size_t reports = 0;
};

ember::Param Int(std::vector<uint32_t> path, int64_t v) {
  ember::Param p;
  for (int i = 0; i < 5; i++) p.path[i] = path[i];
  p.value.type = ember::Type::Integer;
  p.value.integer = v;
  return p;
}

ember::Param Text(std::vector<uint32_t> path, const char* text) {
  ember::Param p = Int(path, 0);
  p.value.type = ember::Type::Text;
  p.value.text = text;
  return p;
}

// A stretch of what a console sends: single-parameter reports (switches,
// gains, a bus cue, labels) and a poll answer carrying one channel's
// thirteen equaliser values in one frame.
const Traffic& Stream() {
  static Traffic t = [] {
    Traffic t;
    std::vector<std::vector<ember::Param>> frames = {
        {Int({4, 1, 12, 19, 3}, 1)},  {Int({4, 1, 12, 19, 8}, 0)},   {Int({4, 7, 5, 98, 1}, 912)},
        {Int({4, 512, 12, 98, 1}, 1020)}, {Int({4, 2, 303, 25, 11}, 1)}, {Int({6, 253, 303, 4, 0}, 0)},
        {Int({4, 1, 3, 15, 2}, 1)},   {Int({4, 12, 5, 15, 3}, 0)},   {Int({4, 1, 200, 8, 1}, -64)},
        {Int({4, 1, 7, 10, 1}, 3)},   {Text({4, 1, 4, 1, 1}, "Main Vocal")}, {Text({4, 6, 3, 0, 0}, "Strip 3")},
    };
    std::vector<ember::Param> eq;
    for (uint32_t k = 1; k <= 13; k++) eq.push_back(Int({4, 1, 9, 9, k}, 20 + k));
    frames.push_back(eq);
    for (const auto& f : frames) {
      ember::EncodeFrame(f.data(), f.size(), &t.bytes);
      t.reports += f.size();
    }
    return t;
  }();
  return t;
}

const std::vector<std::string>& Requests() {
  static const std::vector<std::string> r = {
      "4,1,12,19,3,-1", "4,1,3,15,2,1",   "4,7,5,98,1,900",       "4,512,12,98,1,1020",
      "4,2,303,25,11,1", "6,253,303,4,0,0", "4,1,7,9,4,-1",         "4,6,3,0,0,Main~Vocal",
      "4,12,5,15,3,1",  "4,1,7,10,1,-1",  "4,33,1,0,0,PFL~1",     "4,1,200,8,1,64",
  };
  return r;
}

struct Count : ember::ReportSink {
  size_t n = 0;
  size_t chars = 0;
  void OnReport(const char*, size_t length) override {
    n++;
    chars += length;
  }
};

void BM_CopyTraffic(benchmark::State& st) {
  const Traffic& t = Stream();
  std::vector<uint8_t> dst(t.bytes.size());
  for (auto _ : st) {
    memcpy(dst.data(), t.bytes.data(), t.bytes.size());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed((int64_t)(st.iterations() * t.reports));
  st.SetBytesProcessed((int64_t)(st.iterations() * t.bytes.size()));
}
BENCHMARK(BM_CopyTraffic);

void BM_DecodeReports(benchmark::State& st) {
  const Traffic& t = Stream();
  ember::Decoder d;
  Count c;
  for (auto _ : st) d.Feed(t.bytes.data(), t.bytes.size(), c);
  benchmark::DoNotOptimize(c.chars);
  if (c.n != st.iterations() * t.reports) st.SkipWithError("wrong report count");
  st.SetItemsProcessed((int64_t)(st.iterations() * t.reports));
  st.SetBytesProcessed((int64_t)(st.iterations() * t.bytes.size()));
}
BENCHMARK(BM_DecodeReports);

// The same traffic cut into 64-byte chunks: frames cross chunk borders.
void BM_DecodeReportsInChunks(benchmark::State& st) {
  const Traffic& t = Stream();
  ember::Decoder d;
  Count c;
  for (auto _ : st) {
    for (size_t at = 0; at < t.bytes.size(); at += 64)
      d.Feed(t.bytes.data() + at, std::min<size_t>(64, t.bytes.size() - at), c);
  }
  benchmark::DoNotOptimize(c.chars);
  if (c.n != st.iterations() * t.reports) st.SkipWithError("wrong report count");
  st.SetItemsProcessed((int64_t)(st.iterations() * t.reports));
  st.SetBytesProcessed((int64_t)(st.iterations() * t.bytes.size()));
}
BENCHMARK(BM_DecodeReportsInChunks);

void BM_CopyRequests(benchmark::State& st) {
  const auto& r = Requests();
  char dst[128];
  for (auto _ : st) {
    for (const std::string& text : r) {
      memcpy(dst, text.data(), text.size());
      benchmark::ClobberMemory();
    }
  }
  st.SetItemsProcessed((int64_t)(st.iterations() * r.size()));
}
BENCHMARK(BM_CopyRequests);

void BM_EncodeRequests(benchmark::State& st) {
  const auto& r = Requests();
  std::vector<uint8_t> frame;
  frame.reserve(256);
  for (auto _ : st) {
    for (const std::string& text : r) {
      ember::EncodeRequest(text, &frame);
      benchmark::DoNotOptimize(frame.data());
    }
  }
  st.SetItemsProcessed((int64_t)(st.iterations() * r.size()));
}
BENCHMARK(BM_EncodeRequests);

}  // namespace

// Resynchronisation: bytes that are no console's traffic, fed as the
// decoder gets them (chunks of up to 6511 bytes). Random bytes hold a frame
// begin about never; the crafted ones are a frame that never ends, made of
// small elements each holding a frame begin in its contents, aligned so
// that every hidden begin starts a frame of the same kind. Each costs the
// reader its resynchronisations; the crafted bytes should cost at most about
// three times the random ones. Bytes per second compare the two.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = (uint8_t)(x >> 16);
  }
  return out;
}

std::vector<uint8_t> CraftedBytes(size_t n) {
  std::vector<uint8_t> out(ember::kFrameBegin, ember::kFrameBegin + sizeof ember::kFrameBegin);
  while (out.size() < n) {
    out.push_back(0x04);  // OCTET STRING of nine bytes: a frame begin
    out.push_back((uint8_t)sizeof ember::kFrameBegin);
    out.insert(out.end(), ember::kFrameBegin, ember::kFrameBegin + sizeof ember::kFrameBegin);
  }
  out.resize(n);
  return out;
}

struct Drop : ember::ReportSink {
  void OnReport(const char*, size_t) override {}
};

void Resync(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  for (auto _ : state) {
    ember::Decoder d;
    Drop sink;
    for (size_t at = 0; at < bytes.size(); at += 6511) d.Feed(bytes.data() + at, std::min<size_t>(6511, bytes.size() - at), sink);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
}

void BM_ResyncRandom(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = RandomBytes((size_t)state.range(0));
  Resync(state, bytes);
}
BENCHMARK(BM_ResyncRandom)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ResyncCrafted(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = CraftedBytes((size_t)state.range(0));
  Resync(state, bytes);
}
BENCHMARK(BM_ResyncCrafted)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
