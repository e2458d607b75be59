// Fuzz target: arbitrary bytes, cut into arbitrary chunks, through the
// reassembler and the decoder. Beyond not crashing it checks that the frames
// found do not depend on how the stream was cut, that the buffer stays within
// its limit, that every frame the reassembler yields decodes, that reports
// stay under 64 characters, and that decoded numbers survive re-encoding.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "embercodec.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

struct Collect : ember::FrameSink {
  std::vector<std::string> frames;
  size_t bad = 0;
  void OnFrame(const uint8_t* f, size_t n) override { frames.emplace_back(reinterpret_cast<const char*>(f), n); }
  void OnBadFrame(const char* why) override {
    Check(why && *why);
    bad++;
  }
};

struct Verify : ember::ParamSink {
  void OnParam(const ember::Param& p) override {
    char text[ember::kMaxReport + 1];
    const char* why = nullptr;
    size_t n = ember::FormatReport(p, text, sizeof text, &why);
    if (p.IsQuery()) {
      Check(n == 0 && why);
    } else if (n) {
      Check(n <= ember::kMaxReport && text[0] == '\n' && text[n] == 0);
    } else {
      Check(why != nullptr);
    }
    // Numbers go back into BER and come out the same.
    if (p.value.type == ember::Type::Integer) {
      uint8_t buf[8];
      int64_t back = 0;
      uint8_t* end = ember::ber::WriteIntegerContent(buf, p.value.integer);
      Check(ember::ber::DecodeInteger(buf, (size_t)(end - buf), &back, &why) && back == p.value.integer);
    }
    if (p.value.type == ember::Type::Real) {
      uint8_t buf[16];
      double back = 0;
      uint8_t* end = ember::ber::WriteRealContent(buf, p.value.real);
      Check((size_t)(end - buf) == ember::ber::RealContentSize(p.value.real));
      Check(ember::ber::DecodeReal(buf, (size_t)(end - buf), &back, &why));
      Check(std::isnan(p.value.real) ? std::isnan(back)
                                     : back == p.value.real && std::signbit(back) == std::signbit(p.value.real));
    }
  }
  void OnSkipped(const char* why) override { Check(why && *why); }
};

struct Reports : ember::ReportSink {
  void OnReport(const char* text, size_t n) override { Check(n > 0 && n <= ember::kMaxReport && text[0] == '\n'); }
  void OnTrace(const char* line) override { Check(line && *line); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the buffer limit and the cuts; small limits
  // make drops of long frames reachable.
  size_t maxFrame = 16 + (size_t)data[0] * 8;
  uint32_t seed = data[1] * 2654435761u + 1;
  data += 2;
  size -= 2;

  Collect whole;
  ember::Reassembler a(maxFrame);
  a.Feed(data, size, whole);
  Check(a.Buffered() <= maxFrame);

  Collect cut;
  ember::Reassembler b(maxFrame);
  for (size_t at = 0; at < size;) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 64;
    if (n > size - at) n = size - at;
    b.Feed(data + at, n, cut);
    Check(b.Buffered() <= maxFrame);
    at += n;
  }
  Check(whole.frames == cut.frames);
  Check(whole.bad == cut.bad);

  for (const std::string& f : whole.frames) {
    Verify v;
    ember::Status s = ember::DecodeFrame(reinterpret_cast<const uint8_t*>(f.data()), f.size(), v);
    Check(s.ok);
  }
  // The raw bytes as one frame: must not crash, may fail.
  Verify v;
  ember::DecodeFrame(data, size, v);

  ember::Decoder d(maxFrame);
  Reports r;
  d.Feed(data, size, r);
  return 0;
}
