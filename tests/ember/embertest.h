/*
** Helpers of the Ember tests: bytes from hex, a tiny BER writer of the
** tests' own (so expected frames do not come from the encoder under test),
** and sinks that record what the codec delivers.
*/
#ifndef TARVIK_EMBERTEST_H
#define TARVIK_EMBERTEST_H

#include <cstdint>
#include <string>
#include <vector>

#include "embercodec.h"

namespace et {

using Bytes = std::string;  // raw bytes, easy to concatenate

// "7f 8f ff" or "7f8fff" to bytes.
inline Bytes Hex(const std::string& hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += (char)(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline Bytes FromVector(const std::vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }

// An element with the identifier octets given in hex and a definite length
// in the shortest form.
inline Bytes T(const std::string& idHex, const Bytes& content) {
  Bytes out = Hex(idHex);
  size_t n = content.size();
  if (n < 0x80) {
    out += (char)n;
  } else if (n < 0x100) {
    out += (char)0x81;
    out += (char)n;
  } else {
    out += (char)0x82;
    out += (char)(n >> 8);
    out += (char)(n & 0xff);
  }
  return out + content;
}

// The same with an indefinite length.
inline Bytes TI(const std::string& idHex, const Bytes& content) { return Hex(idHex) + Hex("80") + content + Hex("0000"); }

// A whole frame around a body.
inline Bytes Frame(const Bytes& body) { return Hex("7f8ffffed95c803080") + body + Hex("00000000"); }

// A path container: identifier in hex, holding a SET of children.
inline Bytes C(const std::string& idHex, const Bytes& children) { return T(idHex, T("31", children)); }

// [APPLICATION 3] around a value element.
inline Bytes V(const Bytes& element) { return T("63", element); }

// A parameter with the five container identifiers in hex.
inline Bytes P(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
               const std::string& e, const Bytes& value) {
  return C(a, C(b, C(c, C(d, C(e, value.empty() ? Bytes() : V(value))))));
}

struct Reports : ember::ReportSink {
  std::vector<std::string> reports;
  std::vector<std::string> traces;
  void OnReport(const char* text, size_t length) override { reports.emplace_back(text, length); }
  void OnTrace(const char* line) override { traces.emplace_back(line); }
  bool Traced(const std::string& part) const {
    for (const auto& t : traces)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

struct Frames : ember::FrameSink {
  std::vector<Bytes> frames;
  size_t junk = 0;
  std::vector<std::string> bad;
  void OnFrame(const uint8_t* f, size_t n) override { frames.emplace_back(reinterpret_cast<const char*>(f), n); }
  void OnJunk(size_t bytes) override { junk += bytes; }
  void OnBadFrame(const char* why) override { bad.emplace_back(why); }
};

struct Params : ember::ParamSink {
  struct Got {
    uint32_t path[ember::kPathDepth];
    ember::Type type;
    int64_t integer;
    double real;
    std::string text;
  };
  std::vector<Got> got;
  std::vector<std::string> skipped;
  void OnParam(const ember::Param& p) override {
    Got g;
    for (int i = 0; i < ember::kPathDepth; i++) g.path[i] = p.path[i];
    g.type = p.value.type;
    g.integer = p.value.integer;
    g.real = p.value.real;
    g.text.assign(p.value.text.data(), p.value.text.size());
    got.push_back(g);
  }
  void OnSkipped(const char* why) override { skipped.emplace_back(why); }
};

inline void Feed(ember::Decoder& d, const Bytes& b, ember::ReportSink& sink) {
  d.Feed(reinterpret_cast<const uint8_t*>(b.data()), b.size(), sink);
}

}  // namespace et

#endif
