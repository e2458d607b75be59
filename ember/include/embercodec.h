/*
** The Ember frame codec: BER primitives, the frame header and terminator,
** a reassembler for byte streams, and the mapping between frames and the
** comma-separated path texts the driver speaks ("4,1,12,19,3,1").
**
** Plain C++ with no platform dependency, so the codec companion, the console
** simulator, the tests and the fuzzers all share it. Nothing here throws on
** bad input: problems come back as values (a Status, or a call on a sink)
** with a reason short enough for a debug line.
**
** The coding, in short. A frame is
**     7F 8F FF FE D9 5C 80     [APPLICATION 0xFFFFACDC], constructed, indefinite
**     30 80                    SEQUENCE, indefinite
**     ...elements...
**     00 00 00 00              end of the SEQUENCE, end of the frame
** and a parameter p1,p2,p3,p4,p5 inside it is
**     [CONTEXT p1] SET { [CONTEXT p2] SET { [CONTEXT p3] SET {
**       [CONTEXT p4] SET { [PRIVATE p5] SET { [APPLICATION 3] value } } } } }
** with an empty [PRIVATE p5] SET for a query. Only values at depth five
** are reported; a deeper or shallower path is never misread as a five-number
** path.
*/
#ifndef TARVIK_EMBERCODEC_H
#define TARVIK_EMBERCODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

// ---------------------------------------------------------------------------
// Results

// Ok, or a failure with a reason for the debug line.
struct Status {
  bool ok = true;
  std::string reason;

  static Status Ok() { return Status(); }
  static Status Fail(std::string why) {
    Status s;
    s.ok = false;
    s.reason = std::move(why);
    return s;
  }
  explicit operator bool() const { return ok; }
};

// ---------------------------------------------------------------------------
// BER primitives (X.690)

namespace ber {

enum TagClass : uint8_t { kUniversal = 0, kApplication = 1, kContext = 2, kPrivate = 3 };

// Universal tag numbers the codec meets.
constexpr uint32_t kEndOfContents = 0;
constexpr uint32_t kBoolean = 1;
constexpr uint32_t kInteger = 2;
constexpr uint32_t kOctetString = 4;
constexpr uint32_t kReal = 9;
constexpr uint32_t kUtf8String = 12;
constexpr uint32_t kSequence = 16;
constexpr uint32_t kSet = 17;

// Identifier and length octets of one element.
struct Header {
  uint8_t tagClass = 0;      // TagClass
  bool constructed = false;
  uint32_t tag = 0;          // tag number, one- or multi-byte form
  bool indefinite = false;   // length octet 0x80 (constructed only)
  uint32_t length = 0;       // content length when definite
  uint8_t size = 0;          // bytes taken by identifier and length octets

  bool IsEndOfContents() const { return tagClass == kUniversal && !constructed && tag == kEndOfContents; }
};

enum class Read { Ok, NeedMore, Bad };

// Reads the identifier and length octets at p, with n bytes available.
// NeedMore: the header continues past n. Bad: malformed, *why says how
// (a static text). Tag numbers up to 32 bits, lengths short, long (up to
// four octets) or indefinite. It does not check that the content fits.
Read ReadHeader(const uint8_t* p, size_t n, Header* h, const char** why);

// Bytes that WriteTag and WriteLength produce.
size_t TagSize(uint32_t tag);
size_t LengthSize(size_t length);

// Writers into a buffer the caller has sized (TagSize/LengthSize and the
// content sizes below); each returns the position after what it wrote.
uint8_t* WriteTag(uint8_t* p, TagClass tagClass, bool constructed, uint32_t tag);
uint8_t* WriteLength(uint8_t* p, size_t length);

// Content octets of the primitive types: how many, and writing them.
size_t IntegerContentSize(int64_t v);  // minimal two's complement, 1 to 8
uint8_t* WriteIntegerContent(uint8_t* p, int64_t v);
size_t RealContentSize(double v);      // binary form, base 2; special values in one octet
uint8_t* WriteRealContent(uint8_t* p, double v);

// Content decoders. On failure they return false and set *why (static text).
// INTEGER: two's complement of up to 8 significant octets (redundant
// leading sign octets are accepted).
bool DecodeInteger(const uint8_t* p, size_t n, int64_t* v, const char** why);
// BOOLEAN: one octet, any non-zero value is true.
bool DecodeBoolean(const uint8_t* p, size_t n, bool* v, const char** why);
// REAL: zero (no octets), the special values (plus and minus infinity,
// not-a-number, minus zero), the binary form in base 2, 8 or 16 with any
// scale factor and exponent length (values out of the double's range become
// an infinity or zero), and the decimal forms NR1, NR2 and NR3.
bool DecodeReal(const uint8_t* p, size_t n, double* v, const char** why);

}  // namespace ber

// ---------------------------------------------------------------------------
// Frames

constexpr uint32_t kFrameTag = 0xFFFFACDC;  // [APPLICATION] tag of a frame
constexpr uint32_t kCrcTag = 0xFFFFACDD;    // [APPLICATION] tag of the optional CRC element
constexpr uint32_t kValueTag = 3;           // [APPLICATION 3] holds a value

// The nine bytes every frame begins with, and the four it ends with.
extern const uint8_t kFrameBegin[9];
extern const uint8_t kFrameEnd[4];
// The driver's keep-alive: a frame with nothing in it.
extern const uint8_t kKeepAlive[13];

constexpr int kPathDepth = 5;          // numbers in a path
constexpr int kMaxNesting = 64;        // open constructed elements in a frame, frame levels included
constexpr size_t kDefaultMaxFrame = 256 * 1024;
constexpr size_t kMaxReport = 63;      // a report text stays under 64 characters

enum class Type : uint8_t { None, Integer, Boolean, Real, Text };

// A parameter value. Text is a view (into the frame, or into a Request);
// in it a space is a space.
struct Value {
  Type type = Type::None;
  int64_t integer = 0;  // Integer; Boolean as 1 or 0
  double real = 0.0;    // Real
  std::string_view text;
};

// One parameter of a frame: a five-number path and a value, or a query
// (type None).
struct Param {
  uint32_t path[kPathDepth] = {0, 0, 0, 0, 0};
  Value value;

  bool IsQuery() const { return value.type == Type::None; }
};

// Appends one whole frame holding the parameters in order to *out. Runs of
// parameters that share their first path numbers share those containers
// (a set of equaliser values is one [CONTEXT 4] tree); each parameter keeps
// its own [PRIVATE p5] SET. With no parameters it is the keep-alive frame.
void EncodeFrame(const Param* params, size_t count, std::vector<uint8_t>* out);

// Receives what a frame holds, in frame order.
class ParamSink {
 public:
  virtual ~ParamSink() = default;
  // A value at depth five, or a query (an empty SET at depth five).
  virtual void OnParam(const Param& param) = 0;
  // Something valid but not reported: a value at another depth, a value of
  // a type the driver does not read, an element the codec does not know.
  virtual void OnSkipped(const char* why) {}
};

// Decodes one whole frame (from kFrameBegin to kFrameEnd inclusive, nothing
// after). Fails only when the bytes are not a well-formed frame; a frame
// that the Reassembler yields always passes this check. Parameters found
// before a failure have been delivered.
Status DecodeFrame(const uint8_t* frame, size_t size, ParamSink& sink);

// Receives what a Reassembler finds in a byte stream.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // A whole frame; the bytes stay valid only during the call.
  virtual void OnFrame(const uint8_t* frame, size_t size) = 0;
  // Bytes outside any frame that were skipped.
  virtual void OnJunk(size_t bytes) {}
  // A frame that began but was broken or too long; the reader resynchronises
  // on the next frame begin after its first byte.
  virtual void OnBadFrame(const char* why) {}
};

// Turns a byte stream cut anywhere into whole frames. It synchronises on the
// nine frame-begin bytes, follows the BER structure to find the frame's end
// (indefinite lengths included), skips anything between frames, and after an
// error resynchronises on the next frame begin. It never holds more than
// maxFrame bytes: a frame that grows past that is dropped.
//
// Resynchronising costs at most a few times the bytes it gets past: after a
// frame fails, the frame begins inside the stretch its scan covered are
// tried in turn (a frame cut short may hide whole frames in what looked
// like its contents), but together they may scan only as much again as that
// stretch, and no more than 64 KiB; once that is spent, the reader goes on
// from the end of the stretch.
class Reassembler {
 public:
  explicit Reassembler(size_t maxFrame = kDefaultMaxFrame);

  void Feed(const uint8_t* data, size_t size, FrameSink& sink);
  // Forgets any partial frame (a new connection).
  void Reset();
  size_t Buffered() const { return buf_.size() - head_; }
  size_t MaxFrame() const { return maxFrame_; }

 private:
  enum class Scan { Complete, NeedMore, Bad };
  void Process(FrameSink& sink);
  Scan ScanFrame(const char** why);
  void BeginFrame();
  void Resync(FrameSink& sink);

  size_t maxFrame_;
  std::vector<uint8_t> buf_;
  uint64_t base_ = 0;        // stream offset of buf_[0]
  size_t head_ = 0;          // first byte not yet consumed
  uint64_t failedEnd_ = 0;   // stream offset where the last failed frame's scan stopped
  uint64_t budget_ = 0;      // bytes the frames begun before failedEnd_ may still scan
  size_t scanLimit_ = 0;     // the frame being read gives up past this (its share of budget_)
  bool inFrame_ = false;     // buf_[head_] starts a frame
  size_t scan_ = 0;          // next header to read, relative to head_
  int depth_ = 0;            // open constructed elements
  size_t ends_[kMaxNesting]; // their content ends relative to head_ (kOpen: indefinite)
  size_t limits_[kMaxNesting]; // the nearest definite end around each (kOpen: none)
};

// ---------------------------------------------------------------------------
// Texts

// A request text "p1,p2,p3,p4,p5,value" read into its parts.
struct Request {
  uint32_t path[kPathDepth] = {0, 0, 0, 0, 0};
  Type type = Type::None;  // None: a query ("-1" or "???"); else Integer or Text
  int64_t integer = 0;
  std::string text;        // a text value, "~" already turned into spaces

  // A view for EncodeFrame; valid while this Request lives unchanged.
  Param AsParam() const;
};

// True for the paths whose value is always text: strip label 4,6,n,0,0,
// input label 4,1,ch,1,1 and cue selection 4,33,k,0,0.
bool IsTextPath(const uint32_t path[kPathDepth]);

// Reads a request text. Path numbers are whole numbers from 0 to
// 2147483647; the value is everything after the fifth comma. A value of
// "-1" or "???" is a query. On a text path the value is always text; on any
// other path it is an INTEGER when it is a whole number, else text. A
// trailing line end is ignored.
Status ParseRequest(std::string_view line, Request* out);

// Request text to frame bytes (*frame is replaced).
Status EncodeRequest(std::string_view line, std::vector<uint8_t>* frame);

// Writes the report text of a parameter: "\n" then "p1,p2,p3,p4,p5,value",
// at most kMaxReport characters, NUL-terminated; buf needs kMaxReport + 1
// bytes. Integers and booleans in decimal (true 1, false 0); a whole REAL as
// an integer, any other finite REAL in its shortest exact form, the special
// values as "inf", "-inf" and "nan"; text with each space as "~", cut at a
// character boundary to fit. Returns the length, or 0 with *why set when
// there is nothing to report (a query) or a number would not fit.
size_t FormatReport(const Param& param, char* buf, size_t size, const char** why);

// ---------------------------------------------------------------------------
// The decoding side of the codec companion in one piece: console bytes in
// any split go in, report texts come out, in order.

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // One report text (length under 64), NUL-terminated.
  virtual void OnReport(const char* text, size_t length) = 0;
  // A line worth a debug trace: junk skipped, a frame dropped, a value not
  // reported. Never a format string.
  virtual void OnTrace(const char* line) {}
};

class Decoder {
 public:
  explicit Decoder(size_t maxFrame = kDefaultMaxFrame) : reassembler_(maxFrame) {}
  void Feed(const uint8_t* data, size_t size, ReportSink& sink);
  void Reset() { reassembler_.Reset(); }

 private:
  Reassembler reassembler_;
};

}  // namespace ember

#endif
