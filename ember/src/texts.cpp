/*
** Path texts: request texts ("4,1,12,19,3,1", "4,6,3,0,0,Main~Vocal",
** "4,7,5,98,1,-1") read and encoded, report texts ("\n4,1,12,19,3,1")
** written, and the companion's decoding side (stream in, reports out).
*/
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "embercodec.h"

namespace ember {

namespace {

// Outside text shown in a reason: quoted, bytes that would upset a debug
// line escaped, long texts cut.
std::string Quote(std::string_view text) {
  // Builds a quoted copy of the text for a reason. Control bytes, DEL, the double quote and the
  // backslash become \xNN, so a"b shows as "a\x22b". Only the first 48 bytes are shown. The "..."
  // is added only when a 49th byte exists, so a text of exactly 48 bytes is shown whole.
  std::string q = "\"";
  size_t shown = 0;
  for (unsigned char c : text) {
    if (shown == 48) {
      q += "...";
      break;
    }
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      q += esc;
    } else {
      q += (char)c;
    }
    shown++;
  }
  q += "\"";
  return q;
}

bool ParsePathNumber(std::string_view s, uint32_t* v) {
  // Ten digits at most keeps n well inside uint64_t (9999999999 at worst). The 2147483647 bound is
  // the same one the frame decoder uses before it reports a path.
  if (s.empty() || s.size() > 10) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (uint64_t)(c - '0');
  }
  if (n > 2147483647u) return false;
  *v = (uint32_t)n;
  return true;
}

enum class Whole { No, Yes, OutOfRange };

// A whole number: an optional sign and decimal digits, nothing else.
Whole ParseWhole(std::string_view s, int64_t* v) {
  // The digits are checked first because from_chars would stop quietly at a non-digit. The '+' is
  // stepped over because from_chars does not take it. "+12" gives 12, "-" gives No, and twenty
  // nines give OutOfRange.
  size_t i = 0;
  bool plus = !s.empty() && s[0] == '+';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  if (i == s.size()) return Whole::No;
  for (size_t k = i; k < s.size(); k++)
    if (s[k] < '0' || s[k] > '9') return Whole::No;
  const char* first = s.data() + (plus ? 1 : 0);
  auto r = std::from_chars(first, s.data() + s.size(), *v);
  if (r.ec == std::errc::result_out_of_range) return Whole::OutOfRange;
  return r.ec == std::errc() ? Whole::Yes : Whole::No;
}

// Digits are collected backwards, then copied out in order. Ten places cover 4294967295. No
// terminator is written.
char* WriteUnsigned(char* o, uint32_t v) {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *o++ = tmp[--n];
  return o;
}

}  // namespace

bool IsTextPath(const uint32_t path[kPathDepth]) {
  if (path[0] != 4) return false;
  if (path[1] == 6 && path[3] == 0 && path[4] == 0) return true;   // strip label
  if (path[1] == 1 && path[3] == 1 && path[4] == 1) return true;   // input label
  if (path[1] == 33 && path[3] == 0 && path[4] == 0) return true;  // cue selection
  return false;
}

Param Request::AsParam() const {
  Param p;
  memcpy(p.path, path, sizeof p.path);
  p.value.type = type;
  p.value.integer = integer;
  if (type == Type::Text) p.value.text = text;
  return p;
}

Status ParseRequest(std::string_view line, Request* out) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Request r;
  size_t pos = 0;
  // Each of the five path numbers must be followed by a comma. The value is everything after the
  // fifth comma, commas included. "4,6,3,0,0,Main~Vocal" gives the path 4,6,3,0,0 and the text
  // "Main Vocal".
  for (int i = 0; i < kPathDepth; i++) {
    size_t comma = line.find(',', pos);
    if (comma == std::string_view::npos)
      return Status::Fail("request " + Quote(line) + " needs five path numbers and a value");
    if (!ParsePathNumber(line.substr(pos, comma - pos), &r.path[i]))
      return Status::Fail("request " + Quote(line) + ": path number " + std::to_string(i + 1) +
                          " is not a whole number from 0 to 2147483647");
    pos = comma + 1;
  }
  std::string_view value = line.substr(pos);

  bool text = IsTextPath(r.path);
  int64_t n = 0;
  Whole whole = text ? Whole::No : ParseWhole(value, &n);
  if (value == "???" || (text && value == "-1") || (whole == Whole::Yes && n == -1)) {
    r.type = Type::None;
  } else if (whole == Whole::Yes) {
    r.type = Type::Integer;
    r.integer = n;
  } else if (whole == Whole::OutOfRange) {
    return Status::Fail("request " + Quote(line) + ": value out of the 64-bit range");
  } else {
    // Anything that is not a whole number becomes text. "1.5" becomes text, and an empty value
    // becomes empty text.
    r.type = Type::Text;
    r.text.assign(value.data(), value.size());
    for (char& c : r.text)
      if (c == '~') c = ' ';
  }
  *out = std::move(r);
  return Status::Ok();
}

Status EncodeRequest(std::string_view line, std::vector<uint8_t>* frame) {
  Request r;
  Status s = ParseRequest(line, &r);
  if (!s) return s;
  Param p = r.AsParam();
  // EncodeFrame appends, so the vector is cleared to hold exactly this one frame.
  frame->clear();
  EncodeFrame(&p, 1, frame);
  return s;
}

// Needs kMaxReport + 1 bytes. It writes "\n", each path number followed by a comma, then the value
// and a terminating NUL. It returns the length without the NUL, or 0 with *why set.
size_t FormatReport(const Param& param, char* buf, size_t size, const char** why) {
  if (param.IsQuery()) {
    *why = "a query carries no value";
    return 0;
  }
  if (size < kMaxReport + 1) {
    *why = "report buffer too small";
    return 0;
  }
  char* o = buf;
  *o++ = '\n';
  for (int i = 0; i < kPathDepth; i++) {
    o = WriteUnsigned(o, param.path[i]);
    *o++ = ',';
  }
  size_t room = kMaxReport - (size_t)(o - buf);  // at least 7: path numbers have at most 10 digits

  char num[40];
  size_t len = 0;
  const Value& v = param.value;
  switch (v.type) {
    case Type::Integer:
    case Type::Boolean:
      len = (size_t)(std::to_chars(num, num + sizeof num, v.integer).ptr - num);
      break;
    case Type::Real: {
      double r = v.real;
      if (std::isnan(r)) {
        len = 3;
        memcpy(num, "nan", 3);
      } else if (std::isinf(r)) {
        len = r > 0 ? 3 : 4;
        memcpy(num, r > 0 ? "inf" : "-inf", len);
      } else if (r == std::floor(r) && r >= -9223372036854775808.0 && r < 9223372036854775808.0) {
        len = (size_t)(std::to_chars(num, num + sizeof num, (int64_t)r).ptr - num);
      } else {
        len = (size_t)(std::to_chars(num, num + sizeof num, r).ptr - num);
      }
      break;
    }
    case Type::Text: {
      size_t n = v.text.size();
      if (n > room) {
        // Cut, but never inside a UTF-8 sequence (at most four bytes long;
        // text that is not UTF-8 is simply cut).
        n = room;
        // text[n] is the first byte left out. The loop steps back over continuation bytes up to
        // it. With room 10, text[10] a continuation and text[9] a lead byte, back is 1 and n
        // becomes 9. Four continuations in a row are not UTF-8 and keep the cut at room.
        size_t back = 0;
        while (back < 3 && n - back > 0 && ((unsigned char)v.text[n - back] & 0xC0) == 0x80) back++;
        if (back < 3 || ((unsigned char)v.text[n - back] & 0xC0) != 0x80) n -= back;
      }
      // Spaces go out as '~', the reverse of what ParseRequest does.
      for (size_t i = 0; i < n; i++) *o++ = v.text[i] == ' ' ? '~' : v.text[i];
      *o = 0;
      return (size_t)(o - buf);
    }
    case Type::None: break;
  }
  // A number too long for the room left fails rather than being cut.
  if (len > room) {
    *why = "the number does not fit in a report";
    return 0;
  }
  memcpy(o, num, len);
  o += len;
  *o = 0;
  return (size_t)(o - buf);
}

// ---------------------------------------------------------------------------
// The companion's decoding side

namespace {

// Turns each decoded parameter into a report. Queries and values that cannot be formatted become
// trace lines that name the path.
class ReportFormatter : public ParamSink {
 public:
  explicit ReportFormatter(ReportSink& out) : out_(out) {}
  void OnParam(const Param& param) override {
    if (param.IsQuery()) {
      Trace("query in a frame from the console ignored", param);
      return;
    }
    char text[kMaxReport + 1];
    const char* why = nullptr;
    size_t n = FormatReport(param, text, sizeof text, &why);
    if (n)
      out_.OnReport(text, n);
    else
      Trace(why, param);
  }
  void OnSkipped(const char* why) override { out_.OnTrace(why); }

 private:
  void Trace(const char* why, const Param& p) {
    char line[160];
    snprintf(line, sizeof line, "%u,%u,%u,%u,%u not reported: %s", p.path[0], p.path[1], p.path[2], p.path[3],
             p.path[4], why);
    out_.OnTrace(line);
  }
  ReportSink& out_;
};

// Receives the reassembler's output. Each whole frame is decoded straight into report lines.
// Skipped bytes, dropped frames and frames that fail to decode become trace lines.
class FrameDecoder : public FrameSink {
 public:
  explicit FrameDecoder(ReportSink& out) : out_(out), reports_(out) {}
  void OnFrame(const uint8_t* frame, size_t size) override {
    Status s = DecodeFrame(frame, size, reports_);
    if (!s) {
      char line[200];
      snprintf(line, sizeof line, "frame of %zu bytes not decoded: %s", size, s.reason.c_str());
      out_.OnTrace(line);
    }
  }
  void OnJunk(size_t bytes) override {
    char line[80];
    snprintf(line, sizeof line, "%zu bytes outside a frame skipped", bytes);
    out_.OnTrace(line);
  }
  void OnBadFrame(const char* why) override {
    char line[120];
    snprintf(line, sizeof line, "frame dropped: %s", why);
    out_.OnTrace(line);
  }

 private:
  ReportSink& out_;
  ReportFormatter reports_;
};

}  // namespace

void Decoder::Feed(const uint8_t* data, size_t size, ReportSink& sink) {
  // Built on each call and holding only references. Any partial frame stays in reassembler_, so a
  // frame split across calls is reported by the call that completes it.
  FrameDecoder frames(sink);
  reassembler_.Feed(data, size, frames);
}

}  // namespace ember
