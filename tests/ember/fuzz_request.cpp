// Fuzz target: any text as a request. Beyond not crashing it checks that a
// refused text says why, and that an accepted one encodes to a single whole
// frame that decodes back to exactly the parameter read from the text, whose
// report (for a value) is the request's path and value as the driver wrote it.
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

struct One : ember::FrameSink {
  std::vector<std::string> frames;
  void OnFrame(const uint8_t* f, size_t n) override { frames.emplace_back(reinterpret_cast<const char*>(f), n); }
  void OnJunk(size_t) override { Check(false); }
  void OnBadFrame(const char*) override { Check(false); }
};

struct Params : ember::ParamSink {
  std::vector<ember::Param> got;
  std::vector<std::string> texts;
  void OnParam(const ember::Param& p) override {
    got.push_back(p);
    texts.emplace_back(p.value.text);
  }
  void OnSkipped(const char*) override { Check(false); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ember::Request req;
  ember::Status parsed = ember::ParseRequest(text, &req);
  std::vector<uint8_t> frame;
  ember::Status encoded = ember::EncodeRequest(text, &frame);
  Check(parsed.ok == encoded.ok);
  if (!parsed.ok) {
    Check(!parsed.reason.empty() && parsed.reason == encoded.reason);
    return 0;
  }

  One whole;
  ember::Reassembler re;
  re.Feed(frame.data(), frame.size(), whole);
  Check(whole.frames.size() == 1 && whole.frames[0].size() == frame.size() && re.Buffered() == 0);

  Params ps;
  Check(ember::DecodeFrame(frame.data(), frame.size(), ps).ok);
  Check(ps.got.size() == 1);
  const ember::Param& p = ps.got[0];
  Check(memcmp(p.path, req.path, sizeof req.path) == 0);
  Check(p.value.type == req.type);
  if (req.type == ember::Type::Integer) Check(p.value.integer == req.integer);
  if (req.type == ember::Type::Text) Check(ps.texts[0] == req.text);

  if (req.type != ember::Type::None) {
    // The report is the request again: numbers in their plain form, "~" for
    // spaces, a text cut to 63 characters but never inside a UTF-8 sequence,
    // a number that cannot fit not reported at all.
    std::string want = "\n";
    for (int i = 0; i < ember::kPathDepth; i++) want += std::to_string(req.path[i]) + ",";
    if (req.type == ember::Type::Integer) {
      want += std::to_string(req.integer);
    } else {
      for (char c : req.text) want += c == ' ' ? '~' : c;
    }
    char report[ember::kMaxReport + 1];
    const char* why = nullptr;
    size_t n = ember::FormatReport(p, report, sizeof report, &why);
    std::string got(report, n);
    if (want.size() <= ember::kMaxReport) {
      Check(got == want);
    } else if (req.type == ember::Type::Integer) {
      Check(n == 0 && why != nullptr);
    } else {
      Check(n + 3 >= ember::kMaxReport && n <= ember::kMaxReport && want.compare(0, n, got) == 0);
    }
  }
  return 0;
}
