// The Ember codec on tables of frames and texts: what the decoder reports for
// each frame (fed whole and byte by byte), how the reassembler copes with
// junk, broken and endless frames, the BER primitives, request texts to
// frames and parameters to report texts.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "embercodec.h"
#include "embertest.h"

using namespace et;

namespace {

// A whole console frame: the nine-byte frame begin, the nested body and four closing bytes. It
// decodes to the report "\n4,1,1,6,1,1000", and EncodeRequest of that text must reproduce it byte
// for byte. Many stream tests append it as the good frame after bad input.
const Bytes kCapture = Hex(
    "7f 8f ff fe d9 5c 80 30 80"
    "a4 18 31 16 a1 14 31 12 a1 10 31 0e a6 0c 31 0a e1 08 31 06 63 04 02 02 03 e8"
    "00 00 00 00");

// Cue 1 of bus 303 on, written out by hand: [CONTEXT 303] is bf 82 2f.
const Bytes kBus303 = Hex(
    "7f 8f ff fe d9 5c 80 30 80"
    "a4 19 31 17 a2 15 31 13 bf 82 2f 0f 31 0d b9 0b 31 09 eb 07 31 05 63 03 02 01 01"
    "00 00 00 00");

// Drops the nine frame-begin bytes and the four closing bytes. The "CRC element after the
// SEQUENCE" row rebuilds the frame around it with a "0000" on each side of the CRC element, so
// those four bytes are two end-of-contents pairs.
const Bytes kCaptureBody = Bytes(kCapture.begin() + 9, kCapture.end() - 4);

// One row of the frame table. `reports` lists the expected report texts in order, and an empty
// list means the frame must yield no report.
struct FrameCase {
  const char* name;
  Bytes bytes;
  std::vector<std::string> reports;
  const char* trace;  // a trace line must contain this (nullptr: no trace at all)
};

// gtest finds this overload by argument-dependent lookup and uses it to print a failing parameter,
// so messages show the case name instead of its raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// The table is built when the suite is instantiated. In the long-text row, the report
// "\n4,6,1,0,0," is 11 bytes and the text is cut to 52 x's, giving the 63-byte report limit also
// used in the report tests.
std::vector<FrameCase> FrameCases() {
  // 200 bytes, so the text needs a long-form length and is far longer than a report can carry.
  const Bytes label200(200, 'x');
  return {
      {"keep-alive frame", Hex("7f8ffffed95c80308000000000"), {}, nullptr},
      {"captured console frame", kCapture, {"\n4,1,1,6,1,1000"}, nullptr},
      {"bus 303 in multi-byte tag form", kBus303, {"\n4,2,303,25,11,1"}, nullptr},
      {"path number 512", Frame(P("a4", "bf8400", "a7", "bf62", "e1", Hex("02020384"))), {"\n4,512,7,98,1,900"}, nullptr},
      {"channel 255", Frame(P("a4", "a1", "bf817f", "b3", "e3", Hex("020101"))), {"\n4,1,255,19,3,1"}, nullptr},
      {"long-form lengths, long text cut to fit",
       Frame(P("a4", "a6", "a1", "a0", "e0", T("0c", label200))),
       {"\n4,6,1,0,0," + std::string(52, 'x')},
       nullptr},
      {"non-minimal long-form length", Frame(P("a4", "a1", "a2", "a8", "e1", Hex("02 84 00000001 07"))), {"\n4,1,2,8,1,7"}, nullptr},
      {"indefinite lengths at every level",
       Frame(TI("a4", TI("31", TI("a1", TI("31", TI("a3", TI("31", TI("aa", TI("31", TI("e1", TI("31", TI("63", Hex("020105"))))))))))))),
       {"\n4,1,3,10,1,5"},
       nullptr},
      {"three parameters in sibling containers",
       Frame(C("a4", C("a1", C("a1", C("b3", C("e8", V(Hex("020101"))) + C("e2", V(Hex("020100")))))) +
                         C("a7", C("a2", C("bf62", C("e1", V(Hex("02020384")))))))),
       {"\n4,1,1,19,8,1", "\n4,1,1,19,2,0", "\n4,7,2,98,1,900"},
       nullptr},
      {"two top-level trees", Frame(P("a4", "a1", "a1", "b3", "e3", Hex("020101")) + P("a6", "bf817d", "bf822f", "a4", "e0", Hex("020101"))),
       {"\n4,1,1,19,3,1", "\n6,253,303,4,0,1"}, nullptr},
      {"REAL in binary form", Frame(P("a4", "a1", "a2", "a8", "e1", Hex("0903 80ff01"))), {"\n4,1,2,8,1,0.5"}, nullptr},
      {"whole REAL as an integer", Frame(P("a4", "a1", "a2", "a8", "e1", Hex("0903 80037d"))), {"\n4,1,2,8,1,1000"}, nullptr},
      {"REAL in decimal form", Frame(P("a4", "a1", "a2", "a8", "e1", Hex("0905 02 2d 32 2c 35"))), {"\n4,1,2,8,1,-2.5"}, nullptr},
      {"BOOLEAN true", Frame(P("a4", "a1", "a5", "b3", "e3", Hex("0101ff"))), {"\n4,1,5,19,3,1"}, nullptr},
      {"negative INTEGER", Frame(P("a4", "a1", "a2", "a8", "e1", Hex("0201fb"))), {"\n4,1,2,8,1,-5"}, nullptr},
      {"UTF8String with spaces", Frame(P("a4", "a1", "a4", "a1", "e1", T("0c", "Main Vocal"))), {"\n4,1,4,1,1,Main~Vocal"}, nullptr},
      {"value at depth 4", Frame(C("a4", C("a1", C("a1", C("a6", V(Hex("020101"))))))), {}, "depth 4"},
      {"value at depth 6", Frame(C("a4", C("a1", C("a1", C("a6", C("e1", C("a2", V(Hex("020101"))))))))), {}, "depth 6"},
      {"depth-6 value beside a depth-5 value",
       Frame(C("a4", C("a1", C("a1", C("a6", C("e1", V(Hex("020105")) + C("a7", V(Hex("020106"))))))))),
       {"\n4,1,1,6,1,5"},
       "depth 6"},
      {"CRC element in the SEQUENCE", Frame(kCaptureBody + Hex("5f8ffffed95d 02 1d0f")), {"\n4,1,1,6,1,1000"}, nullptr},
      {"CRC element after the SEQUENCE",
       Hex("7f8ffffed95c80 3080") + kCaptureBody + Hex("0000") + Hex("5f8ffffed95d 02 1d0f") + Hex("0000"),
       {"\n4,1,1,6,1,1000"},
       nullptr},
      {"query in a console frame", Frame(P("a4", "a1", "a1", "b3", "e3", Bytes())), {}, "query"},
      {"value of a type the driver does not read", Frame(P("a4", "a1", "a1", "b3", "e3", Hex("0401ff"))), {}, "not reported"},
      {"unknown element beside a parameter", Frame(T("67", Hex("020101")) + kCaptureBody), {"\n4,1,1,6,1,1000"}, "skipped"},
  };
}

class EmberFrames : public ::testing::TestWithParam<FrameCase> {};

// Reports must match in both feeding modes. Traces are checked only for the whole feed.
TEST_P(EmberFrames, ReportsTheSameWhetherFedWholeOrByteByByte) {
  const FrameCase& c = GetParam();
  // Each pass gets its own decoder, so no partial state carries from one pass into the other.
  ember::Decoder whole;
  Reports a;
  Feed(whole, c.bytes, a);
  EXPECT_EQ(a.reports, c.reports);
  // With a trace text set, at least one trace line must contain it. Without one, any trace line
  // fails the case, so clean frames must decode silently.
  if (c.trace)
    EXPECT_TRUE(a.Traced(c.trace)) << "traces: " << ::testing::PrintToString(a.traces);
  else
    EXPECT_TRUE(a.traces.empty()) << "traces: " << ::testing::PrintToString(a.traces);

  // Fed one byte per call, every header, length and content is split across Feed calls, so the
  // decoder must keep its partial state between calls.
  ember::Decoder bytewise;
  Reports b;
  for (char ch : c.bytes) Feed(bytewise, Bytes(1, ch), b);
  EXPECT_EQ(b.reports, c.reports);
}

// gtest test names may hold only letters, digits and underscores, so every other character becomes
// '_'. For example, "keep-alive frame" becomes "keep_alive_frame".
INSTANTIATE_TEST_SUITE_P(Table, EmberFrames, ::testing::ValuesIn(FrameCases()),
                         [](const ::testing::TestParamInfo<FrameCase>& i) {
                           std::string n;
                           // The cast to unsigned char keeps isalnum away from negative char
                           // values, which it does not accept.
                           for (const char* p = i.param.name; *p; p++) n += isalnum((unsigned char)*p) ? *p : '_';
                           return n;
                         });

// ---------------------------------------------------------------------------
// Streams

TEST(EmberStream, FrameSplitOverThreeChunksIsReportedOnceComplete) {
  ember::Decoder d;
  Reports r;
  // The first chunk ends inside the nine-byte frame begin. The second chunk covers bytes 5 to 19
  // and ends inside the body.
  Feed(d, kCapture.substr(0, 5), r);
  Feed(d, kCapture.substr(5, 15), r);
  // Nothing may be reported before the closing bytes arrive.
  EXPECT_TRUE(r.reports.empty());
  Feed(d, kCapture.substr(20), r);
  EXPECT_EQ(r.reports, std::vector<std::string>{"\n4,1,1,6,1,1000"});
}

// "hello" and "00 ff 7f 8f ff" are both five bytes long, and "tail" is four.
TEST(EmberStream, JunkAroundFramesIsSkippedAndTraced) {
  ember::Decoder d;
  Reports r;
  // The junk before the second frame ends with the first bytes of a frame begin.
  Feed(d, "hello" + kCapture + Hex("00 ff 7f 8f ff") + kBus303 + "tail", r);
  EXPECT_EQ(r.reports, (std::vector<std::string>{"\n4,1,1,6,1,1000", "\n4,2,303,25,11,1"}));
  size_t fives = 0;
  // Counting exactly two five-byte skips shows that the partial begin "7f 8f ff" is skipped
  // together with the junk before it, not on its own.
  for (const auto& t : r.traces) fives += t == "5 bytes outside a frame skipped";
  EXPECT_EQ(fives, 2u) << ::testing::PrintToString(r.traces);
}

// `broken` holds a bad frame. `why` is text that some trace line must contain.
struct BrokenCase {
  const char* name;
  Bytes broken;
  const char* why;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class EmberBrokenFrames : public ::testing::TestWithParam<BrokenCase> {};

// Whatever is wrong with the first frame, the good one after it is reported.
TEST_P(EmberBrokenFrames, GoodFrameAfterABrokenOneIsReported) {
  const BrokenCase& c = GetParam();
  // Both feeding modes run in one test. SCOPED_TRACE labels any failure with the mode that
  // produced it.
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "byte by byte" : "whole");
    ember::Decoder d;
    Reports r;
    // The only report allowed is the capture's, so no parameter from the broken frame may be
    // reported, even partly.
    Bytes stream = c.broken + kCapture;
    if (split)
      for (char ch : stream) Feed(d, Bytes(1, ch), r);
    else
      Feed(d, stream, r);
    // For the cut-short case, kBus303.substr(0, 21) ends inside the body, so the capture's frame
    // begin arrives while that frame is still open.
    EXPECT_EQ(r.reports, std::vector<std::string>{"\n4,1,1,6,1,1000"});
    EXPECT_TRUE(r.Traced(c.why)) << ::testing::PrintToString(r.traces);
  }
}

// Cases are named by index. The first case declares five content bytes, but its child then
// declares 0x10 = 16, which is how it runs past its container.
INSTANTIATE_TEST_SUITE_P(
    Table, EmberBrokenFrames,
    ::testing::Values(
        BrokenCase{"container longer than its parent", Frame(Hex("a4 05 31 10 02 01 01")), "runs past its container"},
        BrokenCase{"frame cut short by a new frame", kBus303.substr(0, 21), "frame begin inside a frame"},
        BrokenCase{"end-of-contents in a definite element", Frame(Hex("a4 04 00 00 00 00")), "end-of-contents inside"},
        BrokenCase{"indefinite primitive", Frame(Hex("04 80 00 00")), "indefinite length on a primitive"},
        BrokenCase{"reserved length octet", Frame(Hex("04 ff")), "reserved length"},
        BrokenCase{"indefinite element outliving its definite container", Frame(Hex("a4 04 31 80 04 00") + Hex("0000")),
                   "runs past its container"},
        BrokenCase{"end-of-contents in long form", Frame(Hex("31 80 00 81 00")), "malformed end-of-contents"},
        BrokenCase{"tag number beyond 32 bits", Frame(Hex("bf 90 80 80 80 00 00")), "longer than 32 bits"}),
    [](const ::testing::TestParamInfo<BrokenCase>& i) { return "Case" + std::to_string(i.index); });

TEST(EmberStream, FrameBeginBytesInsideATextDoNotConfuseTheReader) {
  // 11 bytes: the full frame begin between "a" and "b".
  Bytes text = "a" + Hex("7f8ffffed95c803080") + "b";
  ember::Decoder d;
  Reports r;
  Bytes f = Frame(P("a4", "a6", "a1", "a0", "e0", T("0c", text)));
  // Fed byte by byte, the reader must follow the text's declared length so that the begin inside
  // its contents is not taken as a new frame.
  for (char ch : f) Feed(d, Bytes(1, ch), r);
  ASSERT_EQ(r.reports.size(), 1u);
  // 11 text bytes fit well within the 52 left for the value, so the bytes come back whole and
  // unescaped.
  EXPECT_EQ(r.reports[0], "\n4,6,1,0,0," + text);
}

TEST(EmberReassembler, FrameThatNeverEndsStaysWithinTheLimitAndIsDropped) {
  // The buffer limit is 1024 bytes.
  ember::Reassembler re(1024);
  Frames got;
  Bytes header = Hex("7f8ffffed95c803080");
  re.Feed(reinterpret_cast<const uint8_t*>(header.data()), header.size(), got);
  Bytes empties;
  // "0400" is a header of length zero, so these are 100 complete empty elements. That makes 200
  // bytes per Feed and 20,000 bytes over the 100 rounds, none of which close the frame.
  for (int i = 0; i < 100; i++) empties += Hex("0400");
  for (int round = 0; round < 100; round++) {
    re.Feed(reinterpret_cast<const uint8_t*>(empties.data()), empties.size(), got);
    // Checked after every Feed, not only at the end.
    ASSERT_LE(re.Buffered(), 1024u);
  }
  // The endless frame is dropped exactly once. The bytes fed after the drop add no further bad
  // entry.
  ASSERT_EQ(got.bad.size(), 1u);
  EXPECT_NE(got.bad[0].find("longer than the buffer limit"), std::string::npos);
  // After the drop, a following whole frame is still reassembled byte for byte.
  re.Feed(reinterpret_cast<const uint8_t*>(kCapture.data()), kCapture.size(), got);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0], kCapture);
}

// A frame that never ends, made of small elements that each hold a frame
// begin in their contents, aligned so that each hidden begin starts a frame
// of the same kind: resynchronising tries a few of them, not every one (each
// would scan a whole buffer again), and the good frame after them is found.
// Frames hidden whole in a failed frame's contents are still found.
TEST(EmberReassembler, FrameBeginsHiddenEveryFewBytesCostAFewResynchronisations) {
  const Bytes begin = Hex("7f8ffffed95c803080");
  // Each "0409" header declares nine bytes, whose contents are exactly a frame begin. The 11-byte
  // step gives 9 + 11 × 5957 = 65536, so the loop stops at exactly 64 KiB.
  Bytes crafted = begin;
  while (crafted.size() < 64 * 1024) crafted += Hex("0409") + begin;
  // Three chunk sizes: the whole crafted run at once, 6511 bytes (not a multiple of the 11-byte
  // step, so chunk edges fall at varying points in the pattern), and 7 bytes (shorter than a frame
  // begin).
  for (size_t chunk : {crafted.size(), (size_t)6511, (size_t)7}) {
    SCOPED_TRACE(chunk);
    ember::Reassembler re(4096);
    Frames got;
    Bytes stream = crafted + kCapture;
    for (size_t at = 0; at < stream.size(); at += chunk)
      re.Feed(reinterpret_cast<const uint8_t*>(stream.data() + at), std::min(chunk, stream.size() - at), got);
    // With 65536 crafted bytes and a 4096-byte limit, at most 2 × 16 + 2 = 34 bad frames are
    // allowed, against about 5958 hidden begins.
    EXPECT_LE(got.bad.size(), 2 * crafted.size() / 4096 + 2);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], kCapture);
  }
  // A frame cut short inside a text, whose declared length swallows two
  // good frames: both are found.
  Bytes cut = begin + Hex("0c 82 0100") + "abc";
  ember::Reassembler re(4096);
  Frames got;
  Bytes stream = cut + kCapture + kBus303 + Bytes(300, 'x') + kCapture;
  re.Feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), got);
  // Three frames are expected: the two swallowed by the cut text and the capture after the x's.
  // Only the first two are compared by content.
  ASSERT_EQ(got.frames.size(), 3u);
  EXPECT_EQ(got.frames[0], kCapture);
  EXPECT_EQ(got.frames[1], kBus303);
}

TEST(EmberReassembler, ElementLongerThanTheLimitIsDroppedWithoutWaiting) {
  ember::Reassembler re(4096);
  Frames got;
  // The text declares 0x40000000 bytes, about a gigabyte, which the header alone shows is beyond a
  // 4096-byte limit.
  Bytes f = Hex("7f8ffffed95c803080 0c 84 40000000 41");
  re.Feed(reinterpret_cast<const uint8_t*>(f.data()), f.size(), got);
  // The frame is refused as soon as the header is read, without waiting for its contents.
  ASSERT_EQ(got.bad.size(), 1u);
  EXPECT_NE(got.bad[0].find("longer than the frame limit"), std::string::npos);
  // Fewer than the nine frame-begin bytes remain buffered, so the refused frame's bytes are not
  // kept.
  EXPECT_LT(re.Buffered(), 9u);
}

TEST(EmberReassembler, NestingBeyondTheLimitIsDropped) {
  ember::Reassembler re;
  Frames got;
  Bytes f = Hex("7f8ffffed95c803080");
  // The frame begin already opens two indefinite elements. kMaxNesting more makes the depth
  // kMaxNesting + 2, two past the limit. No closing bytes are needed, because the frame is refused
  // while its elements are still open.
  for (int i = 0; i < ember::kMaxNesting; i++) f += Hex("3180");
  re.Feed(reinterpret_cast<const uint8_t*>(f.data()), f.size(), got);
  ASSERT_EQ(got.bad.size(), 1u);
  EXPECT_NE(got.bad[0].find("nested too deeply"), std::string::npos);
}

TEST(EmberReassembler, NestingUpToTheLimitDecodes) {
  // Sixty-two open elements inside the frame's two: the deepest allowed.
  Bytes body;
  // Together with the frame's own two, exactly kMaxNesting levels are open.
  for (int i = 0; i < ember::kMaxNesting - 2; i++) body += Hex("3180");
  // One end-of-contents pair for each element opened above.
  for (int i = 0; i < ember::kMaxNesting - 2; i++) body += Hex("0000");
  Bytes f = Frame(body);
  ember::Reassembler re;
  Frames got;
  re.Feed(reinterpret_cast<const uint8_t*>(f.data()), f.size(), got);
  ASSERT_EQ(got.frames.size(), 1u);
  Params ps;
  // DecodeFrame accepts the same depth, so the reassembler's limit and the decoder's limit agree
  // at the boundary.
  EXPECT_TRUE(ember::DecodeFrame(reinterpret_cast<const uint8_t*>(f.data()), f.size(), ps).ok);
}

// DecodeFrame takes exactly one complete frame. These cases cover no frame header, a frame missing
// its last two bytes, one extra byte after the frame, and an inner length of 0x10 that runs past
// the frame's end.
TEST(EmberDecodeFrame, RejectsWhatIsNotOneWholeFrame) {
  struct Case {
    Bytes bytes;
    const char* why;
  };
  const Case cases[] = {
      {Hex("3080 0000"), "frame header"},
      {kCapture.substr(0, kCapture.size() - 2), "frame ends inside"},
      {kCapture + Hex("00"), "bytes after the end"},
      {Frame(Hex("a4 10 31 00")), "frame ends inside"},
  };
  for (const Case& c : cases) {
    Params ps;
    ember::Status s = ember::DecodeFrame(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), ps);
    EXPECT_FALSE(s.ok) << ToHex(c.bytes);
    EXPECT_NE(s.reason.find(c.why), std::string::npos) << s.reason;
  }
}

// ---------------------------------------------------------------------------
// BER primitives

TEST(EmberBer, ReadHeaderTable) {
  // `size` is the number of header octets consumed. Fields are checked only when the result is Ok.
  struct Case {
    const char* hex;
    ember::ber::Read result;
    uint8_t tagClass;
    bool constructed;
    uint32_t tag;
    bool indefinite;
    uint32_t length;
    uint8_t size;
  };
  using R = ember::ber::Read;
  // NeedMore means the header is incomplete, for example "04 82 01" announces two length octets
  // but gives one. Bad means the header can never be valid. "bf 82 2f": class 2, constructed, tag
  // 2 × 128 + 47 = 303. In "bf 90 80 80 80 00", 0x10 shifted by 28 bits is 2^32, past 32 bits,
  // while "ff 8f ff ff ff 7f" yields 0xFFFFFFFF and fits.
  const Case cases[] = {
      {"02 01", R::Ok, 0, false, 2, false, 1, 2},
      {"bf 82 2f 05", R::Ok, 2, true, 303, false, 5, 4},
      {"7f 8f ff fe d9 5c 80", R::Ok, 1, true, 0xFFFFACDC, true, 0, 7},
      {"ff 8f ff ff ff 7f 00", R::Ok, 3, true, 0xFFFFFFFF, false, 0, 7},
      {"9f 1e 00", R::Ok, 2, false, 30, false, 0, 3},  // multi-byte form for a small number
      {"04 81 c8", R::Ok, 0, false, 4, false, 200, 3},
      {"04 84 00 00 01 00", R::Ok, 0, false, 4, false, 256, 6},
      {"bf 82", R::NeedMore, 0, false, 0, false, 0, 0},
      {"04 82 01", R::NeedMore, 0, false, 0, false, 0, 0},
      {"04", R::NeedMore, 0, false, 0, false, 0, 0},
      {"bf 90 80 80 80 00", R::Bad, 0, false, 0, false, 0, 0},
      {"bf 80 80 80 80 80 01", R::Bad, 0, false, 0, false, 0, 0},
      {"04 80", R::Bad, 0, false, 0, false, 0, 0},
      {"30 ff", R::Bad, 0, false, 0, false, 0, 0},
      {"04 85 00 00 00 00 01", R::Bad, 0, false, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes b = Hex(c.hex);
    ember::ber::Header h;
    const char* why = nullptr;
    ASSERT_EQ(ember::ber::ReadHeader(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &h, &why), c.result);
    // A Bad result must always come with a reason.
    if (c.result == R::Bad) {
      EXPECT_NE(why, nullptr);
    }
    if (c.result != R::Ok) continue;
    EXPECT_EQ(h.tagClass, c.tagClass);
    EXPECT_EQ(h.constructed, c.constructed);
    EXPECT_EQ(h.tag, c.tag);
    EXPECT_EQ(h.indefinite, c.indefinite);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.size, c.size);
  }
}

TEST(EmberBer, TagsAndLengthsWrittenInTheirShortestForm) {
  struct Case {
    int tagClass;
    bool constructed;
    uint32_t tag;
    const char* hex;
  };
  // 30 still fits in the first octet ("be"). 31 needs the multi-byte form ("bf1f"), because 31 in
  // the low five bits marks a multi-byte tag.
  const Case tags[] = {{2, true, 4, "a4"},       {3, true, 1, "e1"},        {1, true, 3, "63"},
                       {2, true, 30, "be"},      {2, true, 31, "bf1f"},     {2, true, 303, "bf822f"},
                       {2, true, 512, "bf8400"}, {1, true, 0xFFFFACDC, "7f8ffffed95c"}};
  for (const Case& c : tags) {
    uint8_t buf[8];
    // WriteTag returns the end of what it wrote, and TagSize must predict that count so callers
    // can size buffers first.
    uint8_t* end = ember::ber::WriteTag(buf, (ember::ber::TagClass)c.tagClass, c.constructed, c.tag);
    EXPECT_EQ(ToHex(Bytes(buf, end)), c.hex);
    EXPECT_EQ((size_t)(end - buf), ember::ber::TagSize(c.tag));
  }
  // Up to 127 the short form is used. 128 needs "81 80", and 70000 = 0x011170 needs three length
  // octets.
  const std::pair<size_t, const char*> lengths[] = {{0, "00"}, {127, "7f"}, {128, "8180"}, {255, "81ff"}, {256, "820100"}, {70000, "83011170"}};
  for (const auto& l : lengths) {
    uint8_t buf[8];
    uint8_t* end = ember::ber::WriteLength(buf, l.first);
    EXPECT_EQ(ToHex(Bytes(buf, end)), l.second);
    EXPECT_EQ((size_t)(end - buf), ember::ber::LengthSize(l.first));
  }
}

TEST(EmberBer, IntegersInMinimalTwosComplement) {
  // A leading 00 keeps the sign bit clear for 128 and 32768, and a leading ff keeps it set for
  // -129. The extremes of int64_t take all eight octets, which is why buf[8] is enough.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00"},        {1, "01"},          {127, "7f"},     {128, "0080"},   {255, "00ff"},     {256, "0100"},
      {1000, "03e8"},   {-1, "ff"},         {-128, "80"},    {-129, "ff7f"},  {-32768, "8000"},  {32768, "008000"},
      {std::numeric_limits<int64_t>::max(), "7fffffffffffffff"},
      {std::numeric_limits<int64_t>::min(), "8000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    uint8_t buf[8];
    uint8_t* end = ember::ber::WriteIntegerContent(buf, c.first);
    EXPECT_EQ(ToHex(Bytes(buf, end)), c.second);
    EXPECT_EQ((size_t)(end - buf), ember::ber::IntegerContentSize(c.first));
    int64_t back = 0;
    const char* why = nullptr;
    // Each encoding must also decode back to the same value.
    ASSERT_TRUE(ember::ber::DecodeInteger(buf, (size_t)(end - buf), &back, &why));
    EXPECT_EQ(back, c.first);
  }
}

TEST(EmberBer, IntegerDecodingAcceptsRedundantSignOctetsOnly) {
  // Extra leading 00 or ff octets are accepted as long as the value still fits in 64 bits.
  const std::pair<const char*, int64_t> ok[] = {{"0000000001", 1}, {"ffffffff80", -128}, {"00 7fffffffffffffff", INT64_MAX}};
  for (const auto& c : ok) {
    Bytes b = Hex(c.first);
    int64_t v = 0;
    const char* why = nullptr;
    ASSERT_TRUE(ember::ber::DecodeInteger(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &v, &why)) << c.first;
    EXPECT_EQ(v, c.second);
  }
  // The refused cases are empty contents, nine octets whose first is not a sign octet, and 2^63,
  // which is past INT64_MAX even with a zero sign octet.
  for (const char* bad : {"", "01 0000000000000000", "00 8000000000000000"}) {
    Bytes b = Hex(bad);
    int64_t v = 0;
    const char* why = nullptr;
    EXPECT_FALSE(ember::ber::DecodeInteger(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &v, &why)) << bad;
    EXPECT_NE(why, nullptr);
  }
}

TEST(EmberBer, RealDecodingTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* hex;
    bool ok;
    double value;
  };
  // Binary form, first octet 0x80: "80 ff 01" is 1 × 2^-1 = 0.5, "80 03 7d" is 125 × 2^3 = 1000,
  // "a0 ff 03" is 3 × 16^-1, and "8c 00 01" is 1 × 2^3 through the scale factor. Empty contents
  // mean zero. Decimal forms start with 01, 02 or 03 and accept a comma as the decimal mark.
  const Case cases[] = {
      {"", true, 0.0},
      {"40", true, inf},
      {"41", true, -inf},
      {"43", true, -0.0},
      {"80 ff 01", true, 0.5},
      {"80 03 7d", true, 1000},
      {"c0 00 03", true, -3},
      {"90 01 01", true, 8},              // base 8
      {"a0 ff 03", true, 3.0 / 16},       // base 16, exponent -1
      {"84 00 01", true, 2},              // scale factor 1
      {"8c 00 01", true, 8},              // scale factor 3
      {"81 00 01 05", true, 10},          // two-octet exponent
      {"83 01 ff 01", true, 0.5},         // exponent length in its own octet
      {"80 00 00 00 00 00 00 00 00 00 01", true, 1},                // leading zero octets of the mantissa
      {"80 00 01 00 00 00 00 00 00 00 00", true, 18446744073709551616.0},  // nine-octet mantissa
      {"83 09 7f ff ff ff ff ff ff ff fb 05", true, inf},           // exponent beyond 64 bits
      {"c3 09 80 00 00 00 00 00 00 00 00 05", true, -0.0},
      {"80 7f 01", true, 1.7014118346046923e38},
      {"01 20 20 31 32 33", true, 123},   // NR1 with leading spaces
      {"02 2d 31 2c 35", true, -1.5},     // NR2 with a decimal comma
      {"03 31 2e 35 45 2d 32", true, 0.015},
      {"03 31 45 34 30 30", true, inf},   // 1E400
      {"03 31 45 2d 34 30 30", true, 0.0},
      {"02 2e 35", true, 0.5},
      {"44", false, 0},                   // reserved special value
      {"40 00", false, 0},                // special value longer than one octet
      {"b0 01 01", false, 0},             // reserved base
      {"83 00", false, 0},                // empty exponent
      {"81 00", false, 0},                // truncated exponent
      {"04 31", false, 0},                // unknown decimal form
      {"01 31 61", false, 0},
      {"01", false, 0},
      {"03 45 35", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes b = Hex(c.hex);
    // The preset 12345 catches a decode that reports success without writing a value.
    double v = 12345;
    const char* why = nullptr;
    bool ok = ember::ber::DecodeReal(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &v, &why);
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_NE(why, nullptr);
      continue;
    }
    EXPECT_EQ(v, c.value);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is checked separately.
    EXPECT_EQ(std::signbit(v), std::signbit(c.value));
  }
  // NaN is checked on its own because it never compares equal, even to itself.
  Bytes nan = Hex("42");
  double v = 0;
  const char* why = nullptr;
  ASSERT_TRUE(ember::ber::DecodeReal(reinterpret_cast<const uint8_t*>(nan.data()), 1, &v, &why));
  EXPECT_TRUE(std::isnan(v));
}

TEST(EmberBer, RealsSurviveEncodingExactly) {
  // These cover both zeros, the smallest subnormal (5e-324), the largest finite double and both
  // infinities. Each must return with exact value and sign.
  const double values[] = {0.0,   -0.0, 1.0,   -1.0, 0.5,  0.1,    1000.0, -2.75,  1e300, -1e-300, 5e-324,
                           1.7976931348623157e308, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double x : values) {
    SCOPED_TRACE(x);
    uint8_t buf[16];
    uint8_t* end = ember::ber::WriteRealContent(buf, x);
    // RealContentSize must match the bytes WriteRealContent actually writes.
    ASSERT_EQ((size_t)(end - buf), ember::ber::RealContentSize(x));
    double back = 12345;
    const char* why = nullptr;
    ASSERT_TRUE(ember::ber::DecodeReal(buf, (size_t)(end - buf), &back, &why));
    EXPECT_EQ(back, x);
    EXPECT_EQ(std::signbit(back), std::signbit(x));
  }
  uint8_t buf[16];
  // 0.5 is written as "80 ff 01", the same bytes the decoding table reads as 0.5.
  EXPECT_EQ(ToHex(Bytes(buf, ember::ber::WriteRealContent(buf, 0.5))), "80ff01");
  // NaN is written as the single special-value octet that the decoder turns back into NaN.
  EXPECT_EQ(ToHex(Bytes(buf, ember::ber::WriteRealContent(buf, std::nan("")))), "42");
}

// ---------------------------------------------------------------------------
// Request texts

TEST(EmberRequest, ParseTable) {
  using ember::Type;
  struct Case {
    const char* text;
    std::vector<uint32_t> path;
    Type type;
    int64_t integer;
    const char* value;
  };
  const Case cases[] = {
      {"4,1,12,19,3,1", {4, 1, 12, 19, 3}, Type::Integer, 1, ""},
      {"4,7,3,98,1,1020", {4, 7, 3, 98, 1}, Type::Integer, 1020, ""},
      {"4,1,3,9,2,+7", {4, 1, 3, 9, 2}, Type::Integer, 7, ""},
      {"4,1,3,9,2,-9223372036854775808", {4, 1, 3, 9, 2}, Type::Integer, INT64_MIN, ""},
      {"4,1,3,9,2,7\r\n", {4, 1, 3, 9, 2}, Type::Integer, 7, ""},
      {"4,1,12,19,3,-1", {4, 1, 12, 19, 3}, Type::None, 0, ""},
      {"4,7,5,98,1,???", {4, 7, 5, 98, 1}, Type::None, 0, ""},
      {"4,6,3,0,0,???", {4, 6, 3, 0, 0}, Type::None, 0, ""},
      {"4,6,3,0,0,-1", {4, 6, 3, 0, 0}, Type::None, 0, ""},
      {"4,1,4,1,1,Main~Vocal", {4, 1, 4, 1, 1}, Type::Text, 0, "Main Vocal"},
      {"4,6,3,0,0,42", {4, 6, 3, 0, 0}, Type::Text, 0, "42"},  // text paths always carry text
      {"4,1,4,1,1,-5", {4, 1, 4, 1, 1}, Type::Text, 0, "-5"},
      {"4,33,2,0,0,PFL~1", {4, 33, 2, 0, 0}, Type::Text, 0, "PFL 1"},
      {"4,6,3,0,0,", {4, 6, 3, 0, 0}, Type::Text, 0, ""},
      {"4,6,3,0,0,a,b", {4, 6, 3, 0, 0}, Type::Text, 0, "a,b"},
      {"4,1,3,9,2,1.5", {4, 1, 3, 9, 2}, Type::Text, 0, "1.5"},
      {"4,1,3,9,2,1e3", {4, 1, 3, 9, 2}, Type::Text, 0, "1e3"},
      {"4,2,303,25,11,0", {4, 2, 303, 25, 11}, Type::Integer, 0, ""},
      {"0,0,0,0,2147483647,0", {0, 0, 0, 0, 2147483647}, Type::Integer, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ember::Request r;
    ember::Status s = ember::ParseRequest(c.text, &r);
    ASSERT_TRUE(s.ok) << s.reason;
    EXPECT_EQ(std::vector<uint32_t>(r.path, r.path + 5), c.path);
    EXPECT_EQ(r.type, c.type);
    // The value field is compared only for the type that was parsed.
    if (c.type == Type::Integer) {
      EXPECT_EQ(r.integer, c.integer);
    }
    if (c.type == Type::Text) {
      EXPECT_EQ(r.text, c.value);
    }
  }
}

TEST(EmberRequest, BadRequestsAreRefusedWithAReason) {
  // Path numbers must be plain unsigned decimals below 2^31, with no sign and no leading space.
  // 2147483647 parses, but 2147483648 is refused. An integer past int64_t is refused rather than
  // kept as text.
  const std::pair<const char*, const char*> cases[] = {
      {"", "five path numbers"},
      {"4,1,3,19", "five path numbers"},
      {"4,1,3,19,8", "five path numbers"},
      {"4,1,x,19,3,1", "path number 3"},
      {"4,1,-3,9,1,5", "path number 3"},
      {"4,,3,9,1,5", "path number 2"},
      {" 4,1,3,9,1,5", "path number 1"},
      {"4,1,3,9,2147483648,5", "path number 5"},
      {"4,1,3,9,1,99999999999999999999", "out of the 64-bit range"},
  };
  for (const auto& c : cases) {
    ember::Request r;
    ember::Status s = ember::ParseRequest(c.first, &r);
    EXPECT_FALSE(s.ok) << c.first;
    EXPECT_NE(s.reason.find(c.second), std::string::npos) << s.reason;
    // EncodeRequest must refuse the same texts. The prefilled bytes are not checked.
    std::vector<uint8_t> frame{1, 2, 3};
    EXPECT_FALSE(ember::EncodeRequest(c.first, &frame).ok);
  }
  // Bytes of the text are shown escaped in the reason, never raw.
  ember::Request r;
  // The explicit length 8 keeps the control bytes. The reason must show \x01 escaped and %s
  // unchanged.
  ember::Status s = ember::ParseRequest(std::string("4,\x01%s\n,1", 8), &r);
  EXPECT_NE(s.reason.find("\\x01%s"), std::string::npos) << s.reason;
}

TEST(EmberRequest, EncodesTheCapturedFrameExactly) {
  std::vector<uint8_t> frame;
  // The same vector is reused, and the second result must equal kBus303 alone, so EncodeRequest
  // leaves none of the earlier frame in it.
  ASSERT_TRUE(ember::EncodeRequest("4,1,1,6,1,1000", &frame).ok);
  EXPECT_EQ(ToHex(FromVector(frame)), ToHex(kCapture));
  ASSERT_TRUE(ember::EncodeRequest("4,2,303,25,11,1", &frame).ok);
  EXPECT_EQ(ToHex(FromVector(frame)), ToHex(kBus303));
}

TEST(EmberRequest, QueryIsAnEmptyPrivateSet) {
  std::vector<uint8_t> frame;
  ASSERT_TRUE(ember::EncodeRequest("4,7,5,98,1,-1", &frame).ok);
  EXPECT_EQ(ToHex(FromVector(frame)), ToHex(Frame(P("a4", "a7", "a5", "bf62", "e1", Bytes()))));
  // "e1023100" sits 16 hex digits (eight bytes) from the end: the parameter element with an empty
  // set inside, followed by the four closing bytes.
  EXPECT_EQ(ToHex(FromVector(frame)).find("e1023100"), ToHex(FromVector(frame)).size() - 16);
}

TEST(EmberRequest, TextPathsAlwaysCarryUtf8Strings) {
  // Every text path is carried as a UTF8String (tag 0c), even "42". Path number 33 needs the
  // multi-byte tag "bf21".
  const std::pair<const char*, Bytes> cases[] = {
      {"4,1,4,1,1,Main~Vocal", Frame(P("a4", "a1", "a4", "a1", "e1", T("0c", "Main Vocal")))},
      {"4,6,3,0,0,42", Frame(P("a4", "a6", "a3", "a0", "e0", T("0c", "42")))},
      {"4,33,1,0,0,PFL~1", Frame(P("a4", "bf21", "a1", "a0", "e0", T("0c", "PFL 1")))},
      {"4,1,3,9,2,1.5", Frame(P("a4", "a1", "a3", "a9", "e2", T("0c", "1.5")))},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(ember::EncodeRequest(c.first, &frame).ok) << c.first;
    EXPECT_EQ(ToHex(FromVector(frame)), ToHex(c.second)) << c.first;
  }
}

TEST(EmberRequest, EveryRequestDecodesBackToItsParameter) {
  // The 300-byte text must decode back whole. Only reports are cut, not decoded parameters.
  // Queries compare only their type.
  const std::string texts[] = {"4,1,12,19,3,1",      "4,1,12,15,2,0",     "4,12,5,15,3,1",      "4,6,3,0,0,Strip~Three",
                         "4,2,303,25,11,1",    "4,2,348,25,20,0",   "4,2,301,6,2,1",      "6,253,303,4,0,1",
                         "4,33,1,0,0,PFL~1",   "4,1,255,1,1,Guest", "4,7,255,98,1,1020",  "4,512,12,98,1,0",
                         "4,1,7,9,13,120",     "4,1,7,10,1,-42",    "4,1,7,8,1,64",       "4,1,7,8,2,3",
                         "4,1,7,9,1,-1",       "4,6,1,0,0,???",     "4,6,1,0,0," + std::string(300, 'x')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ember::Request want;
    ASSERT_TRUE(ember::ParseRequest(text, &want).ok);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(ember::EncodeRequest(text, &frame).ok);
    Params got;
    ASSERT_TRUE(ember::DecodeFrame(frame.data(), frame.size(), got).ok);
    // Each single request encodes exactly one parameter.
    ASSERT_EQ(got.got.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>(got.got[0].path, got.got[0].path + 5), std::vector<uint32_t>(want.path, want.path + 5));
    EXPECT_EQ(got.got[0].type, want.type);
    if (want.type == ember::Type::Integer) {
      EXPECT_EQ(got.got[0].integer, want.integer);
    }
    if (want.type == ember::Type::Text) {
      EXPECT_EQ(got.got[0].text, want.text);
    }
  }
}

// ---------------------------------------------------------------------------
// Many parameters in one frame

ember::Param IntParam(std::vector<uint32_t> path, int64_t v) {
  ember::Param p;
  for (int i = 0; i < 5; i++) p.path[i] = path[i];
  p.value.type = ember::Type::Integer;
  p.value.integer = v;
  return p;
}

TEST(EmberEncodeFrame, NeighboursShareTheirCommonContainers) {
  // The three band settings of one equaliser band, then an output gain,
  // then the same channel again: only neighbours merge, order is kept.
  std::vector<ember::Param> ps = {IntParam({4, 1, 3, 9, 2}, 36), IntParam({4, 1, 3, 9, 3}, 12),
                                  IntParam({4, 1, 3, 9, 4}, 28), IntParam({4, 7, 1, 98, 1}, 900),
                                  IntParam({4, 1, 3, 9, 2}, 40)};
  std::vector<uint8_t> frame;
  ember::EncodeFrame(ps.data(), ps.size(), &frame);
  Bytes want = Frame(C("a4", C("a1", C("a3", C("a9", C("e2", V(Hex("020124"))) + C("e3", V(Hex("02010c"))) +
                                                         C("e4", V(Hex("02011c")))))) +
                                 C("a7", C("a1", C("bf62", C("e1", V(Hex("02020384")))))) +
                                 C("a1", C("a3", C("a9", C("e2", V(Hex("020128"))))))));
  EXPECT_EQ(ToHex(FromVector(frame)), ToHex(want));

  ember::Decoder d;
  Reports r;
  // Decoding gives the parameters back in the order they were encoded.
  d.Feed(frame.data(), frame.size(), r);
  EXPECT_EQ(r.reports, (std::vector<std::string>{"\n4,1,3,9,2,36", "\n4,1,3,9,3,12", "\n4,1,3,9,4,28",
                                                 "\n4,7,1,98,1,900", "\n4,1,3,9,2,40"}));
}

TEST(EmberEncodeFrame, NoParametersMakeTheKeepAliveAndFramesAppend) {
  // The leading 0xAA must survive, because EncodeFrame appends to the vector rather than replacing
  // its contents.
  std::vector<uint8_t> out{0xAA};
  // A null pointer with a count of zero is accepted and gives the keep-alive frame.
  ember::EncodeFrame(nullptr, 0, &out);
  EXPECT_EQ(ToHex(FromVector(out)), "aa7f8ffffed95c80308000000000");
}

// ---------------------------------------------------------------------------
// Report texts

TEST(EmberReport, FormatTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<uint32_t> path;
    ember::Type type;
    int64_t integer;
    double real;
    std::string text;
    // This is also what appears when the path alone leaves no room for the value.
    std::string want;  // "" when nothing is reported
  };
  using ember::Type;
  const std::string big = "2147483647";
  // Reports are at most 63 bytes. "\n4,6,1,0,0," takes 11, leaving 52 for a text. With é
  // straddling byte 52, the cut steps back to 51 y's, but a run of bare 0x8a bytes is cut at 52 as
  // it stands. The five-number path takes 1 + 50 + 5 = 56 bytes, leaving 7 for the text, while the
  // eight digits of 12345678 would need 64 and numbers are never cut, so nothing is reported.
  // Whole reals print as integers up to 1e18, and -0.0 prints as 0.
  const Case cases[] = {
      {"integer", {4, 1, 12, 19, 3}, Type::Integer, 1, 0, "", "\n4,1,12,19,3,1"},
      {"smallest integer", {4, 1, 1, 6, 1}, Type::Integer, INT64_MIN, 0, "", "\n4,1,1,6,1,-9223372036854775808"},
      {"boolean false", {4, 1, 1, 19, 8}, Type::Boolean, 0, 0, "", "\n4,1,1,19,8,0"},
      {"fractional real", {4, 1, 1, 8, 1}, Type::Real, 0, 0.1, "", "\n4,1,1,8,1,0.1"},
      {"large whole real", {4, 1, 1, 8, 1}, Type::Real, 0, 1e18, "", "\n4,1,1,8,1,1000000000000000000"},
      {"whole real beyond 64 bits", {4, 1, 1, 8, 1}, Type::Real, 0, 1e21, "", "\n4,1,1,8,1,1e+21"},
      {"tiny real", {4, 1, 1, 8, 1}, Type::Real, 0, 1e-7, "", "\n4,1,1,8,1,1e-07"},
      {"minus zero", {4, 1, 1, 8, 1}, Type::Real, 0, -0.0, "", "\n4,1,1,8,1,0"},
      {"negative infinity", {4, 1, 1, 8, 1}, Type::Real, 0, -inf, "", "\n4,1,1,8,1,-inf"},
      {"not a number", {4, 1, 1, 8, 1}, Type::Real, 0, std::nan(""), "", "\n4,1,1,8,1,nan"},
      {"text with spaces", {4, 1, 4, 1, 1}, Type::Text, 0, 0, "Main Vocal 2", "\n4,1,4,1,1,Main~Vocal~2"},
      {"empty text", {4, 6, 1, 0, 0}, Type::Text, 0, 0, "", "\n4,6,1,0,0,"},
      {"text cut to 63", {4, 6, 1, 0, 0}, Type::Text, 0, 0, std::string(80, 'y'), "\n4,6,1,0,0," + std::string(52, 'y')},
      // "é" is two bytes; the cut falls between them and moves back before it.
      {"text cut at a character boundary", {4, 6, 1, 0, 0}, Type::Text, 0, 0, std::string(51, 'y') + "\xc3\xa9zz",
       "\n4,6,1,0,0," + std::string(51, 'y')},
      {"text that is not UTF-8 cut at the limit", {4, 6, 1, 0, 0}, Type::Text, 0, 0, std::string(60, '\x8a'),
       "\n4,6,1,0,0," + std::string(52, '\x8a')},
      {"longest path, text cut", {2147483647u, 2147483647u, 2147483647u, 2147483647u, 2147483647u}, Type::Text, 0, 0,
       "abcdefghij", "\n" + big + "," + big + "," + big + "," + big + "," + big + ",abcdefg"},
      {"number that cannot fit", {2147483647u, 2147483647u, 2147483647u, 2147483647u, 2147483647u}, Type::Integer,
       12345678, 0, "", ""},
      {"query", {4, 1, 1, 19, 8}, Type::None, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ember::Param p;
    for (int i = 0; i < 5; i++) p.path[i] = c.path[i];
    p.value.type = c.type;
    p.value.integer = c.integer;
    p.value.real = c.real;
    p.value.text = c.text;
    // One byte more than kMaxReport, for the terminating NUL.
    char buf[ember::kMaxReport + 1];
    const char* why = nullptr;
    // Returns the report length, which is 0 when nothing is reported.
    size_t n = ember::FormatReport(p, buf, sizeof buf, &why);
    EXPECT_EQ(std::string(buf, n), c.want);
    EXPECT_LE(n, ember::kMaxReport);
    // A refused report must give a reason. A written one must be NUL-terminated right after its
    // last byte.
    if (c.want.empty())
      EXPECT_NE(why, nullptr);
    else
      EXPECT_EQ(buf[n], '\0');
  }
}

}  // namespace
