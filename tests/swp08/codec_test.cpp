// The SW-P-08 codec on its own: decoding of received blocks (framing, DLE
// handling, bounds, splits, coalesced frames, mode changes), the encoders
// byte for byte, the round trip of every encoder through the decoder, and
// the trace lines a viewer sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>

#include "libdebug.h"
#include "libqbrtrprotocolswp08.h"
#include "swp08_test_util.h"
#include "testsupport.h"
#include "tracecapture.h"

namespace {

using namespace swp08test;

// One row of the table-driven decode test. The blocks go, in order, to a single codec, so any
// partial frame, half-seen DLE or protocol mode left by one block carries into the next. The
// events must match exactly, including order and count; an empty list means nothing may be
// reported.
struct DecodeCase {
  const char* name;
  std::vector<const char*> blocks;  // each handed to DecodeDataPW in one call
  std::vector<Event> events;        // every event, in order (the codec starts in extended mode)
};

// Frames used below (byte count and checksum correct unless said otherwise).
#define CONNECTED_5_6 "10 02 04 10 10 00 05 06 05 DC 10 03"
#define CONNECTED_7_8 "10 02 04 10 10 00 07 08 05 D8 10 03"
// Command 84, matrix 01, level 00, destination 01 02 (258), source 00 07, byte count 7. The
// checksum is 0x100 minus the sum 0x96, which is 6A.
#define EXTCONNECTED_258_7 "10 02 84 01 00 01 02 00 07 07 6A 10 03"
#define EXTCONNECTED_1_2 "10 02 84 01 00 00 01 00 02 07 71 10 03"
// Cases put their own 10 02 before this, or split it so that the DLE STX falls across two blocks.
#define EXTCONNECTED_4_5 "84 01 00 00 04 00 05 07 6B 10 03"  // without its DLE STX

// Reported numbers are the wire values, with no offset applied. Mode(0) appears before the first
// normal-form report because the codec starts in extended mode. Mode(1) appears again only when an
// extended frame follows a normal one.
const DecodeCase kDecodeCases[] = {
    {"ConnectedWithDoubledMatrixLevel", {CONNECTED_5_6}, {Mode(0), Tally(5, 6)}},
    {"ExtendedConnected", {EXTCONNECTED_258_7}, {Tally(258, 7)}},
    {"TallyAndExtendedTallyReportLikeConnected",
     {"10 02 03 10 10 00 05 06 05 DD 10 03 10 02 83 01 00 01 02 00 07 07 6B 10 03"},
     {Mode(0), Tally(5, 6), Mode(1), Tally(258, 7)}},
    {"ChecksumSentAsDoubledDle", {"10 02 83 01 00 00 32 00 33 07 10 10 10 03"}, {Tally(50, 51)}},
    {"DoubledDleInsideTheNumbers", {"10 02 84 01 00 00 10 10 00 05 07 5F 10 03"}, {Tally(16, 5)}},
    {"WrongChecksumAndByteCountAreNotChecked", {"10 02 84 01 00 01 02 00 07 99 00 10 03"}, {Tally(258, 7)}},
    {"MultiplierNibblesExtendBothNumbers", {"10 02 04 10 10 21 03 04 05 BF 10 03"}, {Mode(0), Tally(259, 132)}},
    {"SplitAfterFifthByteIsLost", {"10 02 04 10 10", "00 05 06 05 DC 10 03"}, {}},
    {"SplitInsideTheStartIsLost", {EXTCONNECTED_1_2 " 10", "02 " EXTCONNECTED_4_5}, {Tally(1, 2)}},
    {"FrameAfterASplitOneIsDecoded", {"10 02 04 10 10", "00 05 06 05 DC 10 03 " EXTCONNECTED_258_7}, {Tally(258, 7)}},
    {"TwoFramesInOneBlockInOrder", {CONNECTED_5_6 " " CONNECTED_7_8}, {Mode(0), Tally(5, 6), Tally(7, 8)}},
    {"ManyFramesInOneBlockInOrder",
     {EXTCONNECTED_1_2 " " EXTCONNECTED_258_7 " 10 02 " EXTCONNECTED_4_5 " " EXTCONNECTED_1_2},
     {Tally(1, 2), Tally(258, 7), Tally(4, 5), Tally(1, 2)}},
    {"FrameEndMissingNextStartStillDecodes", {"10 02 84 01 00 00 01 00 02 07 71 10 02 " EXTCONNECTED_4_5},
     {Tally(1, 2), Tally(4, 5)}},
    {"AckAndNakAreSilent", {"10 06", "10 15", "10 06 10 15 10 06"}, {}},
    {"AckBetweenFrames", {EXTCONNECTED_1_2 " 10 06 10 02 " EXTCONNECTED_4_5}, {Tally(1, 2), Tally(4, 5)}},
    {"AckInsideAFrameAbandonsIt", {"10 02 84 01 00 00 10 06 01 00 02 07 71 10 03"}, {}},
    {"GarbageBetweenFrames",
     {"55 AA 00 FF 84 03 " EXTCONNECTED_1_2 " 84 01 00 00 09 00 03 07 68 13 37 10 10 10 07 10 02 " EXTCONNECTED_4_5},
     {Tally(1, 2), Tally(4, 5)}},
    {"LoneDleAtTheEndOfABlock", {EXTCONNECTED_1_2 " 10", "10 02 " EXTCONNECTED_4_5 " 10"}, {Tally(1, 2), Tally(4, 5)}},
    {"LoneDleAloneInABlock", {"10", EXTCONNECTED_1_2}, {Tally(1, 2)}},
    {"StrayDleInsideAFrameDropsOnlyItself", {"10 02 84 01 00 00 10 01 00 02 07 71 10 03"}, {Tally(1, 2)}},
    {"UnstuffedDleLosesAByteAndTheFrame", {"10 02 84 01 00 00 10 00 05 07 5F 10 03"}, {}},
    {"StartInsideAFrameRestartsIt", {"10 02 84 01 00 00 10 02 " EXTCONNECTED_4_5}, {Tally(4, 5)}},
    {"UnknownCommandThenGoodFrame", {"10 02 7F 01 02 03 04 05 06 07 08 09 0A 0B F1 10 03 " EXTCONNECTED_1_2},
     {Tally(1, 2)}},
    {"AliveFrameIsDiscarded", {"10 02 08 01 02 03 04 05 06 07 DC 10 03", "10 02 08 01 00 10 03"}, {}},
    // A frame of more than 32 bytes is lost whole: the bytes after the 32nd
    // (here laid out like a tally) must not be decoded as a frame.
    {"FrameOver32BytesIsLostWhole",
     {"10 02 7F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "AA BB 84 01 00 00 09 00 03 07 68 10 03 " EXTCONNECTED_1_2},
     {Tally(1, 2)}},
    {"ThirtyTwoByteUnknownFrameFitsThenGoodFrame",
     {"10 02 7F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 10 03 " EXTCONNECTED_1_2},
     {Tally(1, 2)}},
    // Bytes between a complete frame and its DLE ETX do not form a frame.
    {"TrailingBytesAfterACompleteFrameAreDropped",
     {"10 02 84 01 00 00 01 00 02 07 71 EE EE 84 01 00 00 09 00 03 07 68 10 03"},
     {Tally(1, 2)}},
    {"DestinationBound65335IsReported", {"10 02 83 01 00 FF 37 00 01 07 3E 10 03"}, {Tally(65335, 1)}},
    {"DestinationAbove65335IsNotReported", {"10 02 83 01 00 FF 38 00 01 07 3D 10 03 10 02 83 01 00 FF FF 00 01 07 76 10 03"},
     {}},
    {"HighestSourceIsReported", {"10 02 83 01 00 00 01 FF FF 07 77 10 03"}, {Tally(1, 65535)}},
    {"ModeEventOncePerChange",
     {EXTCONNECTED_1_2 " " EXTCONNECTED_258_7 " " CONNECTED_5_6 " " CONNECTED_7_8, CONNECTED_5_6 " " EXTCONNECTED_1_2,
      EXTCONNECTED_258_7},
     {Tally(1, 2), Tally(258, 7), Mode(0), Tally(5, 6), Tally(7, 8), Tally(5, 6), Mode(1), Tally(1, 2),
      Tally(258, 7)}},
    // Extended tally dump: count 3 from destination 5 (a source byte 10 sent
    // doubled); every tally reported in order, the frame then done.
    {"ExtendedTallyDumpReportsEachTally",
     {"10 02 97 01 00 03 00 05 00 07 01 02 00 10 10 0C 3A 10 03 " EXTCONNECTED_1_2},
     {Tally(5, 7), Tally(6, 258), Tally(7, 16), Tally(1, 2)}},
    {"ExtendedTallyDumpAfterANormalTallySetsTheMode", {CONNECTED_5_6 " 10 02 97 01 00 01 01 02 00 09 08 53 10 03"},
     {Mode(0), Tally(5, 6), Mode(1), Tally(258, 9)}},
    {"SplitTallyDumpIsLost", {"10 02 97 01 00 03 00 05 00 07", "01 02 00 10 10 0C 3A 10 03"}, {}},
    // Router-bound commands, in the layout the encoders write.
    {"RouterBoundCommands",
     {"10 02 01 10 10 20 2A 04 A1 10 03", "10 02 02 10 10 12 47 2B 05 65 10 03", "10 02 81 01 00 01 02 05 74 10 03",
      "10 02 82 01 00 01 01 00 06 07 6E 10 03"},
     {Mode(0), Interrogate(298), Connect(199, 299), Mode(1), Interrogate(258), Connect(257, 6)}},
};

// Gives gtest the case name to print instead of the struct's bytes, so a failing case is easy to
// spot in the output.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, EventsInOrderAndReceiverIdleAfterwards) {
  const DecodeCase& c = GetParam();
  Recorder owner;
  // Owner id 0, so every recorded event carries id 0, matching the Tally/Mode helpers used in the
  // table.
  crtrprotocolswp08 codec(&owner, 0);
  for (const char* block : c.blocks) {
    Bytes b = Hex(block);
    // Each call returns 0, whether it completes a frame, leaves one half-received or discards
    // garbage.
    EXPECT_EQ(codec.DecodeDataPW(b.data(), (int)b.size()), 0);
  }
  EXPECT_EQ(owner.events, c.events);
  // A case that ends with a frame end, ACK or NAK leaves nothing held.
  Bytes last = Hex(c.blocks.back());
  bool endsCleanly = last.size() >= 2 && last[last.size() - 2] == 0x10 &&
                     (last.back() == 0x03 || last.back() == 0x06 || last.back() == 0x15);
  if (endsCleanly) {
    EXPECT_EQ(codec.iRevDataPtr, 0);
    EXPECT_EQ(codec.iExpMsgLen, 0);
    // The receive buffer is 32 bytes, and a reset zeroes all of it as well as both counters.
    EXPECT_EQ(Bytes(codec.acRevData, codec.acRevData + 32), Bytes(32, 0));
  }
}

// The generator turns each case name into the test name, so names must stay unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Blocks, Decode, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// The id given at construction, 7 here, is copied into every event the codec reports.
TEST(DecodeEvents, CarryTheOwnersIdAndStopWithoutAnOwner) {
  Recorder owner;
  crtrprotocolswp08 codec(&owner, 7);
  Bytes b = Hex(CONNECTED_5_6);
  codec.DecodeDataPW(b.data(), (int)b.size());
  EXPECT_EQ(owner.events, (std::vector<Event>{{7, CRTRPROTOCOL_PROTOCOLMODE, 0, 0}, {7, CRTRPROTOCOL_TALLY, 5, 6}}));

  // No owner: events are dropped, the mode still follows the frames.
  crtrprotocolswp08 orphan(nullptr, 0);
  // With no owner the frame is still parsed: the mode moves to 0 even though no Mode event can be
  // delivered.
  orphan.DecodeDataPW(b.data(), (int)b.size());
  EXPECT_EQ(orphan.GetProtocolMode(), 0);
  // A null block pointer or a negative length is rejected with 0 and leaves the codec unchanged.
  EXPECT_EQ(orphan.DecodeDataPW(nullptr, 5), 0);
  EXPECT_EQ(orphan.DecodeDataPW(b.data(), -1), 0);
}

// SetProtocolMode returns the resulting mode and reports only an actual change. Of the four calls,
// only 1→0 and 0→1 produce events; setting 1 while already 1 and 0 while already 0 are silent.
TEST(ProtocolMode, StartsExtendedAndReportsOnlyChanges) {
  Recorder owner;
  crtrprotocolswp08 codec(&owner, 3);
  EXPECT_EQ(codec.GetProtocolMode(), 1);
  EXPECT_EQ(codec.SetProtocolMode(1), 1);
  EXPECT_EQ(codec.SetProtocolMode(0), 0);
  EXPECT_EQ(codec.SetProtocolMode(0), 0);
  EXPECT_EQ(codec.SetProtocolMode(1), 1);
  EXPECT_EQ(owner.events, (std::vector<Event>{{3, CRTRPROTOCOL_PROTOCOLMODE, 0, 0}, {3, CRTRPROTOCOL_PROTOCOLMODE, 1, 0}}));
}

// A destination above 65335 drops the event entirely, for tallies, connects and both interrogate
// kinds. A source above 65535 is reported as -1. Both interrogate emitters produce the same
// Interrogate event.
TEST(EventEmitters, ApplyTheNumberBounds) {
  Recorder owner;
  crtrprotocolswp08 codec(&owner, 0);
  codec.ProcessTally(65335, 65535);
  codec.ProcessTally(65336, 1);
  codec.ProcessTally(4, 65536);
  codec.ProcessConnect(65336, 1);
  codec.ProcessConnect(9, 70000);
  codec.ProcessInterrogate(65336);
  codec.ProcessExtInterrogate(65336);
  codec.ProcessInterrogate(65335);
  codec.ProcessExtInterrogate(0);
  EXPECT_EQ(owner.events, (std::vector<Event>{Tally(65335, 65535), Tally(4, -1), Connect(9, -1), Interrogate(65335),
                                              Interrogate(0)}));
}

// In the normal form the multiplier's high nibble times 128 is added to the destination and its
// low nibble times 128 to the source. So 0x21 with 3 gives 2·128+3 = 259, and with 4 gives 1·128+4
// = 132. Extended numbers are high·256+low.
TEST(NumberHelpers, NormalAndExtendedForms) {
  EXPECT_EQ(crtrprotocolswp08::MakeDestination(0x21, 3), 259);
  EXPECT_EQ(crtrprotocolswp08::MakeSource(0x21, 4), 132);
  EXPECT_EQ(crtrprotocolswp08::MakeDestination(0xF0, 127), 2047);
  EXPECT_EQ(crtrprotocolswp08::MakeSource(0x0F, 127), 2047);
  EXPECT_EQ(crtrprotocolswp08::MakeExtDestination(0xFF, 0xFF), 65535);
  EXPECT_EQ(crtrprotocolswp08::MakeExtSource(0x01, 0x02), 258);
  const unsigned char data[] = {0x81, 0x01, 0x00, 0x00, 0x00, 0x05};
  // Sum 81+01+05 = 0x87, and 0x100-0x87 = 0x79. With no bytes the sum is 0 and the result stays
  // 0x00.
  EXPECT_EQ(crtrprotocolswp08::GetCheckSum(data, 6), 0x79);
  EXPECT_EQ(crtrprotocolswp08::GetCheckSum(data, 0), 0x00);
}

// ---- Encoders ----

struct EncodeCase {
  const char* name;
  // Calls exactly one encoder on the codec and passes back what that encoder returned.
  int (*send)(crtrprotocolswp08&);
  // The complete frame expected on the wire, after DLE stuffing.
  const char* wire;
};

// Each argument goes on the wire minus one: GetExtDestination(17) sends 16 (0x10, doubled). For
// 106 the 105 itself is plain, but the checksum 0x100-0xF0 = 0x10 is doubled. An argument of 0
// becomes -1, sent as 00 FF, FF or FF FF. 65536 is sent as FF FF. In the normal form 199 is
// 1·128+0x47 and 299 is 2·128+0x2B, giving multiplier 0x12.
const EncodeCase kEncodeCases[] = {
    {"GetExtDestination1", [](crtrprotocolswp08& c) { return c.GetExtDestination(1); }, "10 02 81 01 00 00 00 05 79 10 03"},
    {"SetExtDestination258_7", [](crtrprotocolswp08& c) { return c.SetExtDestination(258, 7); },
     "10 02 82 01 00 01 01 00 06 07 6E 10 03"},
    {"GetExtDestination17DoublesTheDle", [](crtrprotocolswp08& c) { return c.GetExtDestination(17); },
     "10 02 81 01 00 00 10 10 05 69 10 03"},
    {"GetExtDestination106DoublesTheChecksum", [](crtrprotocolswp08& c) { return c.GetExtDestination(106); },
     "10 02 81 01 00 00 69 05 10 10 10 03"},
    {"GetDestination1DoublesMatrixLevel", [](crtrprotocolswp08& c) { return c.GetDestination(1); },
     "10 02 01 10 10 00 00 04 EB 10 03"},
    {"GetDestination299", [](crtrprotocolswp08& c) { return c.GetDestination(299); },
     "10 02 01 10 10 20 2A 04 A1 10 03"},
    {"SetDestination200_300", [](crtrprotocolswp08& c) { return c.SetDestination(200, 300); },
     "10 02 02 10 10 12 47 2B 05 65 10 03"},
    {"SetExtDestination1_0SendsSource00FF", [](crtrprotocolswp08& c) { return c.SetExtDestination(1, 0); },
     "10 02 82 01 00 00 00 00 FF 07 77 10 03"},
    {"SetDestination0_0SendsFF", [](crtrprotocolswp08& c) { return c.SetDestination(0, 0); },
     "10 02 02 10 10 00 FF FF 05 EB 10 03"},
    {"SetExtDestination65536_65536", [](crtrprotocolswp08& c) { return c.SetExtDestination(65536, 65536); },
     "10 02 82 01 00 FF FF FF FF 07 7A 10 03"},
    {"SendAliveMsg", [](crtrprotocolswp08& c) { return c.SendAliveMsg(); }, "10 02 08 01 00 10 03"},
    {"GetExtTallyDump", [](crtrprotocolswp08& c) { return c.GetExtTallyDump(); }, "10 02 95 01 00 03 67 10 03"},
};

// A dump of 64 tallies, as a router sends its table in chunks: far longer
// than the 32 bytes of any other frame, every tally reported.
TEST(TallyDump, SixtyFourTalliesInOneFrame) {
  // Fields are command, matrix 01, level 00, a count of 64, then the first destination as two
  // bytes.
  std::vector<unsigned char> msg = {SWP08_EXTTALLYDUMP, 0x01, 0x00, 64, 0x01, 0x00};  // from destination 256
  for (int k = 0; k < 64; k++) {
    // Source k is k·300. Its largest value, 18900, still fits in two bytes, so some high and low
    // bytes hit 0x10 and exercise stuffing.
    msg.push_back((unsigned char)((k * 300) >> 8));
    msg.push_back((unsigned char)(k * 300));
  }
  // Byte count = 6 header bytes + 128 source bytes = 134, which fits the one byte.
  msg.push_back((unsigned char)msg.size());
  // The checksum covers the byte count as well, because the count was pushed first.
  msg.push_back(crtrprotocolswp08::GetCheckSum(msg.data(), (int)msg.size()));
  std::vector<unsigned char> wire = {SWP08_DLE, SWP08_STX};
  // Only the message bytes are stuffed; the DLE STX before them and the DLE ETX after them are
  // not.
  for (unsigned char b : msg) {
    wire.push_back(b);
    if (b == SWP08_DLE) wire.push_back(b);
  }
  wire.push_back(SWP08_DLE);
  wire.push_back(SWP08_ETX);
  Recorder owner;
  crtrprotocolswp08 codec(&owner, 0);
  codec.DecodeDataPW(wire.data(), (int)wire.size());
  std::vector<Event> want;
  for (int k = 0; k < 64; k++) want.push_back(Tally(256 + k, (k * 300) & 0xFFFF));
  EXPECT_EQ(owner.events, want);
  // Although the frame is far beyond 32 bytes, the receiver is back at the start afterwards.
  EXPECT_EQ(codec.iRevDataPtr, 0);
}

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, OneSendEventWithTheFrameByteForByte) {
  const EncodeCase& c = GetParam();
  Recorder owner;
  // The encoder's return value is whatever the owner's callback returned for the send event, so 42
  // must come back.
  owner.iResult = 42;
  // Id 9 is set at construction, yet the send event is checked below for id 0: send events do not
  // carry the codec's id.
  crtrprotocolswp08 codec(&owner, 9);
  EXPECT_EQ(c.send(codec), 42);
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(ToHex(owner.sent[0]), ToHex(Hex(c.wire)));
  // The send event carries id 0 and the length on the wire.
  ASSERT_EQ(owner.events.size(), 1u);
  EXPECT_EQ(owner.events[0], (Event{0, CRTRPROTOCOL_SEND, (int)owner.sent[0].size(), 0}));
  // Sending never touches the receiver.
  EXPECT_EQ(codec.GetProtocolMode(), 1);

  crtrprotocolswp08 orphan(nullptr, 0);
  // Without an owner nothing can be sent, and the encoder returns 0.
  EXPECT_EQ(c.send(orphan), 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, Encode, ::testing::ValuesIn(kEncodeCases),
                         [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// Each of the four calls must still send a frame beginning with DLE STX and ending with DLE ETX,
// whatever the extreme arguments become.
TEST(Encoders, ArgumentsAtTheLimitsOfIntDoNotOverflow) {
  Recorder owner;
  crtrprotocolswp08 codec(&owner, 0);
  codec.SetExtDestination(INT32_MIN, INT32_MIN);
  codec.SetDestination(INT32_MIN, INT32_MAX);
  codec.GetDestination(INT32_MIN);
  codec.GetExtDestination(INT32_MAX);
  ASSERT_EQ(owner.sent.size(), 4u);
  for (const Bytes& f : owner.sent) {
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(ToHex(Bytes(f.begin(), f.begin() + 2)), "10 02");
    EXPECT_EQ(ToHex(Bytes(f.end() - 2, f.end())), "10 03");
  }
}

// What the encoders send, the decoder reads back as the numbers sent (the
// router simulator relies on this).
TEST(RoundTrip, EveryEncoderIsReadBackExactly) {
  struct Case {
    int d, s;
  };
  // 17 and 2 become 16 (DLE) on the wire. 129 and 128 cross the 128 step into the multiplier
  // nibbles. 2048 becomes 2047, the largest normal-form number. A source of 0 becomes -1.
  const Case cases[] = {{1, 1}, {2, 17}, {17, 2}, {128, 129}, {129, 128}, {258, 7}, {2048, 2048}, {2047, 300}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("d=" + std::to_string(c.d) + " s=" + std::to_string(c.s));
    Recorder tx, rx;
    crtrprotocolswp08 sender(&tx, 0), receiver(&rx, 0);
    // The five frames are sent by one codec and read by a second codec in a single block. The
    // receiver starts extended, so its mode changes only at the first normal frame and again at
    // the last extended one.
    sender.GetExtDestination(c.d);
    sender.SetExtDestination(c.d, c.s);
    sender.GetDestination(c.d);
    sender.SetDestination(c.d, c.s);
    sender.SetExtDestination(c.d, c.s);
    Bytes all;
    for (const Bytes& f : tx.sent) all.insert(all.end(), f.begin(), f.end());
    receiver.DecodeDataPW(all.data(), (int)all.size());
    // A source of 0 is carried as -1: 00 FF in extended form and FF with a
    // zero multiplier nibble in normal form, both read back as 255.
    int src = c.s >= 1 ? c.s - 1 : 255;
    EXPECT_EQ(rx.events, (std::vector<Event>{Interrogate(c.d - 1), Connect(c.d - 1, src), Mode(0),
                                             Interrogate(c.d - 1), Connect(c.d - 1, src), Mode(1),
                                             Connect(c.d - 1, src)}));
  }
}

// ---- Trace lines ----


bool IsDumpLine(const std::string& s) {
  // Matches hex-dump lines such as "0010: ...". The first four characters must be lowercase hex
  // digits, and the first non-hex character, at index 4, must be the colon, followed by a space.
  return s.size() >= 6 && s[4] == ':' && s[5] == ' ' && s.find_first_not_of("0123456789abcdef") == 4;
}

// ODHLines hands each formatted line to a callback along with the context pointer. Here the
// context is the vector, and the lambda captures nothing so it can be passed as a plain function
// pointer.
std::vector<std::string> DumpOf(const Bytes& b) {
  std::vector<std::string> lines;
  ODHLines(
      b.data(), (unsigned)b.size(),
      [](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); }, &lines);
  return lines;
}

TEST(Trace, DecodingWritesEveryStepAndDumpsPerByte) {
  Recorder owner;
  crtrprotocolswp08 codec(&owner, 0);
  // Capture starts after construction, so the constructor's reset line is not among the captured
  // lines.
  tt::TraceCapture capture;
  ASSERT_TRUE(capture.Listening());
  // 14 bytes: an ACK pair, then CONNECTED_5_6, matching "length=14" in the expected trace.
  Bytes block = Hex("10 06 " CONNECTED_5_6);
  codec.DecodeDataPW(block.data(), (int)block.size());
  std::vector<std::string> lines = capture.Finish();

  std::vector<std::string> text;
  for (const std::string& l : lines)
    if (!IsDumpLine(l)) text.push_back(l);
  const std::string kReset = "RESET BUFFER iRevDataPtr=0;iExpMsgLen=0;memset(acRevData, 0, )";
  // The second DLE of the doubled pair, pData[6], gets no per-byte line, only the data line
  // reporting index 6. The frame is dispatched as soon as the checksum byte arrives, before DLE
  // ETX. The ACK and both bytes of the frame end each trigger a reset.
  const std::vector<std::string> expected = {
      "Decode data",
      "Hex Data in     pData[0]=10   iRevDataPtr=0",
      "ACK ACK ACK ACK Rx'd length=14 i=0",
      kReset,
      "Hex Data in     pData[1]=6   iRevDataPtr=0",
      kReset,
      "Hex Data in     pData[2]=10   iRevDataPtr=0",
      "SOM Rx'd length=14",
      "Hex Data in     pData[3]=2   iRevDataPtr=1",
      "Data Rx'd = 2 i is-- 3  iRevDataPtr=1",
      "Hex Data in     pData[4]=4   iRevDataPtr=2",
      "Data Rx'd = 4 i is-- 4  iRevDataPtr=2",
      "Probel Commnand Rx'd = 4 i is-- 4",
      "SWP08_CONNECTED",
      "Hex Data in     pData[5]=10   iRevDataPtr=3",
      "DLE DUAL DLE  Rx'd length=14 i=5",
      "Data Rx'd = 10 i is-- 6  iRevDataPtr=3",
      "Hex Data in     pData[7]=0   iRevDataPtr=4",
      "Data Rx'd = 0 i is-- 7  iRevDataPtr=4",
      "Hex Data in     pData[8]=5   iRevDataPtr=5",
      "Data Rx'd = 5 i is-- 8  iRevDataPtr=5",
      "Hex Data in     pData[9]=6   iRevDataPtr=6",
      "Data Rx'd = 6 i is-- 9  iRevDataPtr=6",
      "Hex Data in     pData[10]=5   iRevDataPtr=7",
      "Data Rx'd = 5 i is-- 10  iRevDataPtr=7",
      "Hex Data in     pData[11]=dc   iRevDataPtr=8",
      "Data Rx'd = dc i is-- 11  iRevDataPtr=8",
      "Switch on Probel Commnand Rx'd = acRevData[2] is 4",
      "#SWP08_CONNECTED",
      "ProcessTally dest=5 sce=6",
      kReset,
      "Hex Data in     pData[12]=10   iRevDataPtr=0",
      "EOM Rx'd length=14",
      kReset,
      "Hex Data in     pData[13]=3   iRevDataPtr=0",
      kReset,
  };
  EXPECT_EQ(text, expected);

  // The block's dump follows the call's first line and every byte's line,
  // then a two-line dump of the 32-byte receive buffer.
  std::vector<std::string> blockDump = DumpOf(block);
  // 14 bytes fit on one dump line, and the buffer's 32 bytes take two lines, so 16 bytes go on
  // each line.
  ASSERT_EQ(blockDump.size(), 1u);
  int perByte = 0;
  // After "Decode data" the whole block is dumped. After each per-byte line come the block dump
  // again and then both lines of the receive buffer.
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i] == "Decode data") {
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(lines[i + 1], blockDump[0]);
    }
    if (lines[i].rfind("Hex Data in", 0) == 0) {
      perByte++;
      ASSERT_LT(i + 3, lines.size());
      EXPECT_EQ(lines[i + 1], blockDump[0]);
      EXPECT_EQ(lines[i + 2].substr(0, 6), "0000: ");
      EXPECT_EQ(lines[i + 3].substr(0, 6), "0010: ");
    }
  }
  // 14 bytes minus one makes 13.
  EXPECT_EQ(perByte, 13);  // every byte but the second of the doubled DLE
  // The buffer dump before the frame's checksum shows the frame so far.
  auto at = std::find(lines.begin(), lines.end(), "Hex Data in     pData[11]=dc   iRevDataPtr=8");
  ASSERT_NE(at, lines.end());
  // The buffer holds the frame unstuffed and keeps its DLE STX at the front, so the command sits
  // at index 2. The 8 bytes received so far are followed by zeros.
  EXPECT_EQ(*(at + 2), DumpOf(Hex("10 02 04 10 00 05 06 05 00 00 00 00 00 00 00 00"))[0]);
}

// Sync after each block keeps every frame's lines together and in order. An ALIVE frame (08) gets
// only the "Switch on" line, with no command name. Tallies are dispatched through the connected
// handling, so "#SWP08_TALLY " is followed by "#SWP08_CONNECTED". The command in the "Switch on"
// line is printed in hex without a prefix.
TEST(Trace, CommandNamesAndDispatchLines) {
  Recorder owner;
  crtrprotocolswp08 codec(&owner, 0);
  tt::TraceCapture capture;
  ASSERT_TRUE(capture.Listening());
  // One frame per block, each taken by the viewer before the next.
  const char* frames[] = {"10 02 03 10 10 00 05 06 05 DD 10 03",    "10 02 83 01 00 01 02 00 07 07 6B 10 03",
                          "10 02 01 10 10 20 2A 04 A1 10 03",       "10 02 02 10 10 12 47 2B 05 65 10 03",
                          "10 02 81 01 00 01 02 05 74 10 03",       "10 02 82 01 00 01 01 00 06 07 6E 10 03",
                          "10 02 08 01 02 03 04 05 06 07 DC 10 03"};
  for (const char* f : frames) {
    Bytes block = Hex(f);
    codec.DecodeDataPW(block.data(), (int)block.size());
    ASSERT_TRUE(capture.Sync());
  }
  std::vector<std::string> lines = capture.Finish();
  std::vector<std::string> named;
  for (const std::string& l : lines)
    if (l.rfind("SWP08_", 0) == 0 || l.rfind("#SWP08_", 0) == 0 || l.rfind("Switch on", 0) == 0) named.push_back(l);
  EXPECT_EQ(named, (std::vector<std::string>{
                       "SWP08_TALLY ", "Switch on Probel Commnand Rx'd = acRevData[2] is 3", "#SWP08_TALLY ",
                       "#SWP08_CONNECTED", "SWP08_EXTTALLY", "Switch on Probel Commnand Rx'd = acRevData[2] is 83",
                       "#SWP08_EXTTALLY", "#SWP08_EXTCONNECTED", "SWP08_INTERROGATE",
                       "Switch on Probel Commnand Rx'd = acRevData[2] is 1", "#SWP08_INTERROGATE", "SWP08_CONNECT",
                       "Switch on Probel Commnand Rx'd = acRevData[2] is 2", "#SWP08_CONNECT", "SWP08_EXTINTERROGATE",
                       "Switch on Probel Commnand Rx'd = acRevData[2] is 81", "#SWP08_EXTINTERROGATE",
                       "SWP08_EXTCONNECT", "Switch on Probel Commnand Rx'd = acRevData[2] is 82", "#SWP08_EXTCONNECT",
                       "Switch on Probel Commnand Rx'd = acRevData[2] is 8"}));
}

// Capture starts before construction, so the constructor's reset line and its following line come
// first. GetDestination writes the same "get ext-destination" line as GetExtDestination.
// SetDestination's trace gives the frame length and dumps it before and after stuffing.
TEST(Trace, ConstructionAndEncoders) {
  tt::TraceCapture capture;
  ASSERT_TRUE(capture.Listening());
  Recorder owner;
  crtrprotocolswp08 codec(&owner, 0);
  codec.GetExtDestination(1);
  codec.SetExtDestination(258, 7);
  codec.SetDestination(200, 300);
  codec.GetDestination(1);
  std::vector<std::string> lines = capture.Finish();
  const std::string kReset = "RESET BUFFER iRevDataPtr=0;iExpMsgLen=0;memset(acRevData, 0, )";
  // The frames here are at most 13 bytes, so the first dump line holds the whole frame.
  auto dump = [](const char* hex) { return DumpOf(Hex(hex))[0]; };
  EXPECT_EQ(lines, (std::vector<std::string>{
                       kReset,
                       "set destination Callback here????",
                       "get ext-destination",
                       "set destination pCallback iResult=0",
                       "set destination",
                       "set destination pCallback iResult=0",
                       dump("10 02 82 01 00 01 01 00 06 07 6E 10 03"),
                       dump("10 02 82 01 00 01 01 00 06 07 6E 10 03"),
                       "set destination",
                       "set destination pCallback iResult=0 length=12",
                       dump("10 02 02 10 12 47 2B 05 65 10 03"),
                       dump("10 02 02 10 10 12 47 2B 05 65 10 03"),
                       "get ext-destination",
                       "set destination pCallback iResult=0",
                   }));
}

}  // namespace
