// The general text functions: in-place string and file-name edits, unit
// conversions, hexadecimal text both ways, the name-only folder test, the
// API version, the serial-port settings and the whole-number parser.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "libgeneral.h"
#include "qbtoldev.h"

namespace {

// One in-place edit: the text before, the text after, and the result.
struct EditCase {
  const char* name;
  std::function<int(char*)> edit;
  std::string before;
  std::string after;
  int result;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class Edit : public ::testing::TestWithParam<EditCase> {};

TEST_P(Edit, ChangesTheTextInPlace) {
  // Each case gets a fresh buffer, so one case's edit never shows up in the next.
  const EditCase& c = GetParam();
  // Exactly the room the text needs, or the room a unit result needs: any
  // write past it is seen by the address sanitiser.
  size_t room = c.before.size() + 1;
  // Unit conversions write their result back into the same buffer, and the result can be longer
  // than the input: "1 GHz" takes 6 bytes but "1000000" takes 8. Every buffer therefore has at
  // least UNIT_TEXT_SIZE bytes. Longer inputs get exactly their own length plus the NUL.
  if (room < UNIT_TEXT_SIZE) room = UNIT_TEXT_SIZE;
  std::vector<char> buf(room);
  // The copy includes the terminating NUL, so the edit sees a proper C string. Any bytes after it
  // stay zero from the vector's construction.
  memcpy(buf.data(), c.before.c_str(), c.before.size() + 1);
  EXPECT_EQ(c.edit(buf.data()), c.result);
  EXPECT_EQ(std::string(buf.data()), c.after);
}

// Adapts a void(char*) edit to the int(char*) shape that EditCase holds. Cases built this way
// therefore always expect a result of 0.
int Void(void (*f)(char*), char* t) {
  f(t);
  return 0;
}
// The function pointer is captured by value, so the returned std::function can outlive this call
// and be stored in the static test parameters.
std::function<int(char*)> Of(void (*f)(char*)) {
  return [f](char* t) { return Void(f, t); };
}
// Binds the quote character ahead of time. The lambda reports 0 and does not compare anything
// RemoveBookEndQuotes may return.
std::function<int(char*)> Quotes(char q) {
  return [q](char* t) {
    RemoveBookEndQuotes(t, q);
    return 0;
  };
}
// Same pattern as Quotes: binds the character to remove and reports 0 regardless of what
// RemoveChar does.
std::function<int(char*)> Remove(char ch) {
  return [ch](char* t) {
    RemoveChar(t, ch);
    return 0;
  };
}

// Six hundred characters, longer than the 511-character cut that GetFileName, NormaliseFilePath
// and ReplaceFileExtension are expected to apply below.
const std::string kLong(600, 'n');

// Remove_CRLF ends the text at the first CR or LF, so "\nabc" becomes empty. Quote removal takes
// at most one quote from each end, and a lone quote counts only once. Quotes inside the text stay.
INSTANTIATE_TEST_SUITE_P(
    Strings, Edit,
    ::testing::Values(
        EditCase{"CrlfCutsAtTheFirstLineEnd", Of(Remove_CRLF), "abc\r\ndef\n", "abc", 0},
        EditCase{"CrlfLoneLf", Of(Remove_CRLF), "\nabc", "", 0},
        EditCase{"CrlfNone", Of(Remove_CRLF), "abc", "abc", 0},
        EditCase{"RemoveCharEveryOne", Remove('-'), "-a-b--c-", "abc", 0},
        EditCase{"RemoveCharEmpty", Remove('-'), "", "", 0},
        EditCase{"QuotesBoth", Quotes('"'), "\"abc\"", "abc", 0},
        EditCase{"QuotesOnlyOpening", Quotes('"'), "\"abc", "abc", 0},
        EditCase{"QuotesOnlyClosing", Quotes('"'), "abc\"", "abc", 0},
        EditCase{"QuotesLoneQuoteGoesOnce", Quotes('"'), "\"", "", 0},
        EditCase{"QuotesPairOnly", Quotes('"'), "\"\"", "", 0},
        EditCase{"QuotesInsideStay", Quotes('"'), "a\"b", "a\"b", 0},
        EditCase{"QuotesOtherCharacter", Quotes('\''), "'x y'", "x y", 0}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

// Only a dot in the last name starts an extension, and only the last such dot. A name that begins
// with its dot, like ".profile", has none. GetFileName drops both the folder and the extension:
// "a/b.c.d" gives "b.c". A 600-character name is cut to 511.
INSTANTIATE_TEST_SUITE_P(
    FileNames, Edit,
    ::testing::Values(
        EditCase{"ExtensionCut", Of(RemoveFileExtension), "C:\\d\\f.txt", "C:\\d\\f", 0},
        EditCase{"ExtensionLastDotOnly", Of(RemoveFileExtension), "a.b.c", "a.b", 0},
        EditCase{"ExtensionLeadingDotIsNone", Of(RemoveFileExtension), ".profile", ".profile", 0},
        EditCase{"ExtensionNotInAFolderName", Of(RemoveFileExtension), "C:\\logs.old\\trace", "C:\\logs.old\\trace",
                 0},
        EditCase{"ExtensionNone", Of(RemoveFileExtension), "noext", "noext", 0},
        EditCase{"PathCutAtBackslash", Of(RemoveFilePath), "C:\\d\\f.txt", "f.txt", 0},
        EditCase{"PathCutAtSlash", Of(RemoveFilePath), "a\\b/c", "c", 0},
        EditCase{"PathNone", Of(RemoveFilePath), "name", "name", 0},
        EditCase{"PathEndingInSeparator", Of(RemoveFilePath), "C:\\d\\", "", 0},
        EditCase{"FileNameBare", Of(GetFileName), "file.txt", "file", 0},
        EditCase{"FileNameWithPath", Of(GetFileName), "C:\\d\\f.txt", "f", 0},
        EditCase{"FileNameFolderWithDot", Of(GetFileName), "C:\\d.x\\f", "f", 0},
        EditCase{"FileNameTwoDots", Of(GetFileName), "a/b.c.d", "b.c", 0},
        EditCase{"FileNameCutAt511", Of(GetFileName), "C:\\" + kLong + ".txt", std::string(511, 'n'), 0}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Units, Edit,
    ::testing::Values(
        EditCase{"KHzFromGHz", StringToKHz, "1 GHz", "1000000", 0},
        EditCase{"KHzFromMHz", StringToKHz, "100 MHz", "100000", 0},
        EditCase{"KHzPlain", StringToKHz, "455", "455", 0},
        EditCase{"KHzKilo", StringToKHz, "455 kHz", "455", 0},
        EditCase{"KHzLowerCaseUnit", StringToKHz, "2 mhz", "2000", 0},
        EditCase{"KHzFractionCut", StringToKHz, "1.2345 MHz", "1234", 0},
        // 1.005 * 1000 is 1004.9999999999999 in binary; the text means 1005.
        EditCase{"KHzDecimalExact", StringToKHz, "1.005 MHz", "1005", 0},
        EditCase{"KHzNegativeTowardZero", StringToKHz, "-2.5009 MHz", "-2500", 0},
        EditCase{"KHzKeptWithin32Bits", StringToKHz, "3000 GHz", "2147483647", 0},
        EditCase{"KHzNegativeKeptWithin32Bits", StringToKHz, "-3000 GHz", "-2147483648", 0},
        EditCase{"KHzHugeNumber", StringToKHz, "1e300 G", "2147483647", 0},
        EditCase{"KHzNotANumber", StringToKHz, "nan", "0", 0},
        EditCase{"KHzNoNumber", StringToKHz, "x", "0", 0},
        EditCase{"KHzEmpty", StringToKHz, "", "0", 0},
        EditCase{"MSsFromM", StringToMSs, "27.5 M", "27500000", 0},
        EditCase{"MSsFromG", StringToMSs, "1 G", "1000000000", 0},
        EditCase{"MSsUnitWords", StringToMSs, "6.9 Msym/s", "6900000", 0},
        EditCase{"MSsKeptWithin32Bits", StringToMSs, "3 G", "2147483647", 0},
        EditCase{"MSsPlain", StringToMSs, "6900", "6900", 0},
        EditCase{"MSsLongTextShorterResult", StringToMSs, "  27500000 baud", "27500000", 0}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

// The one number parser of the command lines, control lines and request paths.
TEST(ParseWholeNumber, TakesWholeDecimalNumbersInRangeAndNothingElse) {
  // lo and hi are inclusive bounds: "65535" passes with hi 65535, and "65536" fails. value is
  // checked only for cases where ok is true.
  struct Case {
    const char* text;
    long long lo, hi;
    bool ok;
    long long value;
  };
  // Only an optional leading minus followed by decimal digits is accepted. Leading zeros are
  // allowed, as in "005". Spaces, a plus sign, a hexadecimal prefix, a decimal point, and values
  // outside long long are all refused.
  const Case cases[] = {
      {"0", 0, 10, true, 0},
      {"005", 0, 999, true, 5},
      {"-7", -10, 10, true, -7},
      {"65535", 0, 65535, true, 65535},
      {"65536", 0, 65535, false, 0},
      {"-1", 0, 10, false, 0},
      {"9223372036854775807", 0, 9223372036854775807LL, true, 9223372036854775807LL},
      {"-9223372036854775808", -9223372036854775807LL - 1, 0, true, -9223372036854775807LL - 1},
      {"9223372036854775808", 0, 9223372036854775807LL, false, 0},
      {"99999999999999999999", 0, 9223372036854775807LL, false, 0},
      {"", 0, 10, false, 0},
      {"-", -10, 10, false, 0},
      {" 5", 0, 10, false, 0},
      {"5 ", 0, 10, false, 0},
      {"+5", 0, 10, false, 0},
      {"5x", 0, 10, false, 0},
      {"0x5", 0, 10, false, 0},
      {"1.5", 0, 10, false, 0},
  };
  for (const Case& c : cases) {
    // The sentinel shows that a refused text leaves the output untouched.
    long long v = -12345;
    EXPECT_EQ(ParseWholeNumber(c.text, c.lo, c.hi, &v), c.ok) << "\"" << c.text << "\"";
    EXPECT_EQ(v, c.ok ? c.value : -12345) << "\"" << c.text << "\"";
  }
  // The same call also fills an int output. Null text is refused.
  int i = 0;
  EXPECT_FALSE(ParseWholeNumber(nullptr, 0, 10, &i));
  EXPECT_TRUE(ParseWholeNumber("12", 0, 99, &i));
  EXPECT_EQ(i, 12);
}

TEST(StripString, KeepsTheOldTailBehindTheKeptText) {
  char text[] = "a b c";
  // Two spaces are removed, so the result is 2. The kept characters move down over the removed
  // ones.
  EXPECT_EQ(StripString(text, ' '), 2);
  // The kept text is "abc"; the terminating NUL did not move.
  EXPECT_EQ(std::string(text, 6), std::string("abc c\0", 6));
  // With no matching character, nothing is removed and the text is unchanged.
  char none[] = "abc";
  EXPECT_EQ(StripString(none, ' '), 0);
  EXPECT_STREQ(none, "abc");
  // Every character matches, so all three count as removed.
  char all[] = "   ";
  EXPECT_EQ(StripString(all, ' '), 3);
}

// In the second case the prefix is the buffer's own tail "ef", and the result "efabcdef" shows it
// is read before the text shifts right. The destination must have room for both parts.
TEST(StringPrepend, InsertsInFrontAndTakesAPrefixFromTheSameBuffer) {
  char text[32] = "world";
  StringPrepend(text, "hello ");
  EXPECT_STREQ(text, "hello world");
  char same[32] = "abcdef";
  StringPrepend(same, same + 4);
  EXPECT_STREQ(same, "efabcdef");
  char empty[8] = "";
  StringPrepend(empty, "xy");
  EXPECT_STREQ(empty, "xy");
}

// ---- Hexadecimal -------------------------------------------------------------

struct HexInCase {
  // result is the byte count, or -1 when a character is not a hexadecimal digit. Only the listed
  // leading bytes are compared.
  const char* name;
  std::string text;
  int result;
  std::vector<unsigned char> bytes;
};

void PrintTo(const HexInCase& c, std::ostream* os) { *os << c.name; }

class HexIn : public ::testing::TestWithParam<HexInCase> {};

TEST_P(HexIn, TurnsDigitsIntoBytesInPlace) {
  const HexInCase& c = GetParam();
  // The buffer holds exactly the text and its NUL, so reading past it is out of bounds.
  std::vector<char> buf(c.text.begin(), c.text.end());
  buf.push_back(0);
  // ASSERT stops the case here, so a wrong count skips the byte checks.
  ASSERT_EQ(CvtASCIItoHEX(buf.data()), c.result);
  for (size_t i = 0; i < c.bytes.size(); i++) EXPECT_EQ((unsigned char)buf[i], c.bytes[i]) << "byte " << i;
}

// An odd count of 511 digits gets a leading '0', making 512 digits and 256 bytes: 0x01 first, then
// 255 bytes of 0x11.
std::vector<unsigned char> Digits511() {
  // "0" + 511 digits "1": bytes 0x01, then 255 times 0x11.
  std::vector<unsigned char> b(256, 0x11);
  b[0] = 0x01;
  return b;
}

// The NotADigit case expects the text upper-cased in place as far as the failure: "12x4" reads
// back as "12X4".
INSTANTIATE_TEST_SUITE_P(
    Cvt, HexIn,
    ::testing::Values(HexInCase{"OddCountGetsALeadingZero", "abc", 2, {0x0A, 0xBC}},
                      HexInCase{"EvenCount", "0180", 2, {0x01, 0x80}},
                      HexInCase{"MixedCase", "FfeE", 2, {0xFF, 0xEE}},
                      HexInCase{"OneDigit", "f", 1, {0x0F}},
                      HexInCase{"Empty", "", 0, {}},
                      HexInCase{"NotADigit", "12x4", -1, {'1', '2', 'X', '4'}},
                      HexInCase{"SpacesAreNotDigits", "01 80", -1, {}},
                      HexInCase{"At511Digits", std::string(511, '1'), 256, Digits511()},
                      // Only the first 511 characters are read: what follows is not looked at.
                      HexInCase{"BeyondDigit511Ignored", std::string(511, '1') + "zz11", 256, Digits511()}),
    [](const ::testing::TestParamInfo<HexInCase>& info) { return info.param.name; });

// Each byte becomes two lower-case digits, with single spaces between bytes. A negative count
// gives empty text. Output stops at 300 bytes: 3 * 300 - 1 = 899 characters, the same for 300 or
// 400 input bytes.
TEST(CvtHEXtoASCII, TwoDigitsPerByteSpaceSeparatedCappedAt300Bytes) {
  EXPECT_STREQ(CvtHEXtoASCII("\x01\x80", 2), "01 80");
  EXPECT_STREQ(CvtHEXtoASCII("\xff", 1), "ff");
  EXPECT_STREQ(CvtHEXtoASCII("", 0), "");
  EXPECT_STREQ(CvtHEXtoASCII("ab", -1), "");
  std::vector<char> data(400, (char)0xA5);
  std::string expect = "a5";
  for (int i = 1; i < 300; i++) expect += " a5";
  ASSERT_EQ(expect.size(), 899u);
  EXPECT_EQ(std::string(CvtHEXtoASCII(data.data(), 300)), expect);
  EXPECT_EQ(std::string(CvtHEXtoASCII(data.data(), 400)), expect);
}

// size is the room for the text including its NUL. result is the number of digits written.
struct ToStringCase {
  const char* name;
  std::vector<unsigned char> data;
  int size;
  int result;
  std::string text;
};

void PrintTo(const ToStringCase& c, std::ostream* os) { *os << c.name; }

class ToString : public ::testing::TestWithParam<ToStringCase> {};

TEST_P(ToString, WritesWhatFitsAndTerminates) {
  const ToStringCase& c = GetParam();
  // The extra byte just past size must stay '#', which proves nothing is written beyond the stated
  // room.
  std::vector<char> text((size_t)c.size + 1, '#');  // one guard byte past size
  EXPECT_EQ(DataToString(c.data.data(), (int)c.data.size(), text.data(), c.size), c.result);
  // With no room at all, not even a NUL is written, so the text is checked only when there is
  // room.
  if (c.size > 0) {
    EXPECT_EQ(std::string(text.data()), c.text);
  }
  EXPECT_EQ(text[(size_t)c.size], '#');
}

// Whole bytes fit in (room - 1) / 2: room 7 gives 3 bytes and 6 digits. Room 6 gives only 2 bytes,
// 4 digits, because a half byte is never written.
INSTANTIATE_TEST_SUITE_P(DataToString, ToString,
                         ::testing::Values(ToStringCase{"AllFit", {0x01, 0x80, 0xff}, 7, 6, "0180ff"},
                                           ToStringCase{"OddRoomLeavesNoHalfByte", {0x01, 0x80, 0xff}, 6, 4, "0180"},
                                           ToStringCase{"RoomForTheNulOnly", {0x01}, 1, 0, ""},
                                           ToStringCase{"NoRoom", {0x01}, 0, 0, ""},
                                           ToStringCase{"NoData", {}, 5, 0, ""}),
                         [](const ::testing::TestParamInfo<ToStringCase>& info) { return info.param.name; });

// size is the byte capacity given to StringToData. result counts the pairs it consumed.
struct ToDataCase {
  const char* name;
  std::string text;
  int size;
  int result;
  std::vector<unsigned char> data;  // after the call; the buffer starts as 0xEE
};

void PrintTo(const ToDataCase& c, std::ostream* os) { *os << c.name; }

class ToData : public ::testing::TestWithParam<ToDataCase> {};

TEST_P(ToData, ReadsPairsIntoAtMostSizeBytes) {
  const ToDataCase& c = GetParam();
  // The byte at index size is a guard and must keep 0xEE after the call.
  std::vector<unsigned char> data((size_t)c.size + 1, 0xEE);
  EXPECT_EQ(StringToData(c.text.c_str(), data.data(), c.size), c.result);
  for (size_t i = 0; i < c.data.size(); i++) EXPECT_EQ(data[i], c.data[i]) << "byte " << i;
  EXPECT_EQ(data[(size_t)c.size], 0xEE);
}

// A final single character becomes a byte on its own: "c" gives 0x0c. A pair that starts with a
// non-digit still counts but leaves its byte at 0xEE. A pair is read only up to its first
// non-digit, so "1g" gives 0x01.
INSTANTIATE_TEST_SUITE_P(
    StringToData, ToData,
    ::testing::Values(ToDataCase{"Pairs", "0180ff", 3, 3, {0x01, 0x80, 0xff}},
                      ToDataCase{"FinalSingleCharacter", "abc", 2, 2, {0xab, 0x0c}},
                      ToDataCase{"StopsAtSize", "123456", 2, 2, {0x12, 0x34}},
                      ToDataCase{"BadPairLeavesItsByte", "zz12", 2, 2, {0xEE, 0x12}},
                      ToDataCase{"PairReadUpToItsFirstNonDigit", "1g", 1, 1, {0x01}},
                      ToDataCase{"Empty", "", 2, 0, {0xEE, 0xEE}}),
    [](const ::testing::TestParamInfo<ToDataCase>& info) { return info.param.name; });

TEST(Memmem, FindsTheFirstOccurrenceOfBytes) {
  const char data[] = "ab\0cdab\0cd";
  // sizeof includes the literal's own terminator, which is excluded here. The ten bytes searched
  // therefore hold two embedded NULs.
  const unsigned n = sizeof data - 1;
  EXPECT_EQ(memmem(data, n, "\0cd", 3u), data + 2);
  EXPECT_EQ(memmem(data, n, "cd", 2u), data + 3);
  EXPECT_EQ(memmem(data, n, "b\0cd", 4u), data + 1);
  EXPECT_EQ(memmem(data, n, "dab\0cd", 6u), data + 4);
  EXPECT_EQ(memmem(data, n, "ce", 2u), nullptr);
  EXPECT_EQ(memmem(data, 3u, "\0cd", 3u), nullptr);  // runs past the data
  // An empty pattern matches at the start of the data.
  EXPECT_EQ(memmem(data, n, "x", 0u), data);
}

// ---- Static results -----------------------------------------------------------

TEST(NormaliseFilePath, TurnsSlashesAndCutsAt511) {
  // Every '/' becomes '\\', and the result is cut at 511 characters.
  EXPECT_STREQ(NormaliseFilePath("a/b/c"), "a\\b\\c");
  EXPECT_STREQ(NormaliseFilePath("c:\\x/y\\"), "c:\\x\\y\\");
  EXPECT_STREQ(NormaliseFilePath(""), "");
  EXPECT_EQ(std::string(NormaliseFilePath((kLong + "/x").c_str())), std::string(511, 'n'));
}

// Only the last name's extension is replaced. A dot in a folder name is left alone, and an empty
// extension simply cuts. The result is cut at 511 characters: "a" plus a 600-character extension
// keeps "a" and 510 characters of it.
TEST(ReplaceFileExtension, CutsTheLastNamesExtensionAndAppends) {
  struct {
    const char* path;
    const char* ext;
    const char* result;
  } cases[] = {
      {"C:\\d\\f.txt", ".log", "C:\\d\\f.log"},
      {"name", ".txt", "name.txt"},
      {"a.b.c", ".x", "a.b.x"},
      {"C:\\logs.old\\trace", ".txt", "C:\\logs.old\\trace.txt"},
      {"f.txt", "", "f"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ReplaceFileExtension(c.path, c.ext), c.result) << c.path;
  EXPECT_EQ(std::string(ReplaceFileExtension(kLong.c_str(), ".txt")), std::string(511, 'n'));
  EXPECT_EQ(std::string(ReplaceFileExtension("a.b", kLong.c_str())), "a" + std::string(510, 'n'));
}

// Judged from the text alone. A path ending in a separator or a dot counts as a folder. A last
// name without a dot counts as a folder, but only when a separator comes before it. A bare "name"
// or an empty path does not count.
TEST(IsFolder, JudgesByNameOnly) {
  struct {
    const char* path;
    bool folder;
  } cases[] = {
      {"C:\\d\\.", true},     {"C:\\d\\f.txt", false}, {"C:\\d\\sub", true}, {"C:\\d\\", true},
      {"a/b", true},          {"C:\\d.x\\sub", true},  {"C:\\d\\sub.d", false}, {"name", false},
      {"file.", true},        {"..", true},            {"", false},          {"name.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFolder(c.path), c.folder) << c.path;
}

// 65632 is 0x10060, whose bytes 0x01, 0x00 and 0x60 read as "1.00.96". That text with its NUL is
// exactly eight bytes, and the ninth byte must stay 'x'.
TEST(GetAPIVersion, FillsTheTextWhenGivenAndAlwaysReturnsTheNumber) {
  char text[16];
  memset(text, 'x', sizeof text);
  EXPECT_EQ(GetAPIVersion(text), 65632);
  EXPECT_STREQ(text, "1.00.96");
  EXPECT_EQ(text[8], 'x');  // eight bytes written, no more
  EXPECT_EQ(GetAPIVersion(nullptr), 65632);
  EXPECT_EQ(QBTOLDEV_API_VERSION, 0x10060);
}

// Parity matches whole words: "e" and empty text give 0, the same as None. Stop-bit codes are 0
// for one, 1 for one and a half, 2 for two and 255 for anything else. By these cases, "1.50" reads
// as 1.5, "1." as one, and "20" as two.
TEST(SerialPort, ParityAndStopBitsFromText) {
  struct {
    const char* text;
    int parity;
  } parities[] = {{"Even", 2}, {"Mark", 3}, {"Odd", 1}, {"Space", 4}, {"None", 0}, {"e", 0}, {"", 0}};
  for (const auto& c : parities) EXPECT_EQ(GetComParityFromString(c.text), c.parity) << c.text;
  struct {
    const char* text;
    int stop;
  } stops[] = {{"1.5", 1}, {"1", 0}, {"2", 2}, {"x", 255}, {"1.50", 1}, {"1.", 0}, {"20", 2}, {"", 255}};
  for (const auto& c : stops) EXPECT_EQ(GetComStopBitsFromString(c.text), c.stop) << c.text;
}

}  // namespace
