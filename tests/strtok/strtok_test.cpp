// cstrtok: splitting, empty fields, limits, protection of quoted spaces and
// the three ways of reading a field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libstrtok.h"

namespace {

// One table row: the text, the separator, what Tokenise should return (the index of the last
// field, so "a b c" gives 2) and the fields expected from index 0 on.
struct SplitCase {
  const char* name;
  std::string text;
  char separator;
  int last;
  std::vector<std::string> fields;
};

// gtest prints a parameter with this in failure messages, so a failing row shows only its name
// instead of its raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, GivesTheExpectedFields) {
  const SplitCase& c = GetParam();
  cstrtok tok;
  EXPECT_EQ(tok.Tokenise(c.text.c_str(), c.separator), c.last);
  // Only the listed fields are checked; Read(int) hands back the stored text.
  for (size_t i = 0; i < c.fields.size(); i++) EXPECT_EQ(std::string(tok.Read((int)i)), c.fields[i]) << "field " << i;
}

// The last argument names each instance after its row, so the names must stay distinct and contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tokenise, Split,
    ::testing::Values(SplitCase{"ThreeLetters", "a b c", ' ', 2, {"a", "b", "c"}},
                      SplitCase{"DoubleSpaceGivesEmptyField", "a  b", ' ', 2, {"a", "", "b"}},
                      SplitCase{"TrailingSeparatorGivesEmptyLastField", "ab,", ',', 1, {"ab", ""}},
                      SplitCase{"NothingTrimmed", " x , y ", ',', 1, {" x ", " y "}},
                      SplitCase{"SingleCharacterStoresNothing", "a", ' ', 0, {""}},
                      SplitCase{"EmptyText", "", ' ', 0, {""}},
                      SplitCase{"PathAtSlashes", "c:/a/bb/ccc", '/', 3, {"c:", "a", "bb", "ccc"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// The first field is cut at 299 characters and nothing after it is stored, so Tokenise returns 0
// and field 1 stays empty.
TEST(Tokenise, AFieldOf299CharactersEndsTheWalk) {
  cstrtok tok;
  std::string text = std::string(320, 'x') + " tail";
  EXPECT_EQ(tok.Tokenise(text.c_str(), ' '), 0);
  EXPECT_EQ(std::string(tok.Read(0)), std::string(299, 'x'));
  EXPECT_EQ(std::string(tok.Read(1)), "");
}

// 130 fields of one digit each; at most 128 fields (0 to 127) are kept, and field 127 holds 127 %
// 10, that is "7".
TEST(Tokenise, TextAfterThe128thSeparatorIsDropped) {
  cstrtok tok;
  std::string text;
  for (int i = 0; i < 130; i++) text += std::to_string(i % 10) + ",";
  EXPECT_EQ(tok.Tokenise(text.c_str(), ','), 127);
  EXPECT_EQ(std::string(tok.Read(127)), "7");
}

// 602 characters in all; a takes 0-249, b 251-500 and c starts at 502, so only 9 c's fall inside
// the first 511.
TEST(Tokenise, InputBeyond511CharactersIsIgnored) {
  cstrtok tok;
  std::string text = std::string(250, 'a') + " " + std::string(250, 'b') + " " + std::string(100, 'c');
  EXPECT_EQ(tok.Tokenise(text.c_str(), ' '), 2);
  EXPECT_EQ(std::string(tok.Read(2)), std::string(511 - 502, 'c'));
}

// Tokenise does not clear fields above its new last index, so field 3 still holds "d".
TEST(Tokenise, AShorterSplitLeavesEarlierHigherFields) {
  cstrtok tok;
  tok.Tokenise("a b c d", ' ');
  tok.Tokenise("x y", ' ');
  EXPECT_EQ(std::string(tok.Read(1)), "y");
  EXPECT_EQ(std::string(tok.Read(3)), "d");
}

// Inside quotes the space is stored as the replacement byte, which keeps "'x y'" in one field.
TEST(Protect, QuotedSpacesStayInOneField) {
  cstrtok tok;
  tok.StringProtect('\'', (char)0xAC);
  ASSERT_EQ(tok.Tokenise("1 'x y' 2", ' '), 2);
  // Read as a number first: the stored field still holds the replacement byte.
  char raw[CSTRTOK_FIELD_SIZE];
  tok.ReadFloat(raw, 1);
  EXPECT_EQ(std::string(raw), "'x\xACy'");
  char text[CSTRTOK_FIELD_SIZE];
  tok.Read(text, 1);
  EXPECT_EQ(std::string(text), "'x y'");
  // Reading as text restored the stored field too.
  tok.ReadFloat(raw, 1);
  EXPECT_EQ(std::string(raw), "'x y'");
  // Read with a null destination returns the field's value as an integer.
  EXPECT_EQ(tok.Read(nullptr, 2), 2);
}

TEST(Protect, AnOddQuoteProtectsToTheEnd) {
  cstrtok tok;
  tok.StringProtect('\'', (char)0xAC);
  // With no closing quote the rest of the text is protected, so only fields 0 and 1 exist.
  EXPECT_EQ(tok.Tokenise("a 'b c d", ' '), 1);
  EXPECT_EQ(std::string(tok.Read(1)), "'b c d");
}

TEST(Read, NumbersAndBadIndexes) {
  cstrtok tok;
  tok.Tokenise("x y z 42abc -7 2.5", ' ');
  // Leading digits are read ("42abc" gives 42); a field with none, such as "x", gives 0.
  EXPECT_EQ(tok.Read(nullptr, 3), 42);
  EXPECT_EQ(tok.Read(nullptr, 4), -7);
  EXPECT_EQ(tok.Read(nullptr, 0), 0);
  EXPECT_FLOAT_EQ(tok.ReadFloat(nullptr, 5), 2.5f);
  char dst[CSTRTOK_FIELD_SIZE] = "junk";
  // An index past 127 returns 0 and leaves the destination empty, overwriting what it held.
  EXPECT_EQ(tok.Read(dst, 128), 0);
  EXPECT_EQ(std::string(dst), "");
  EXPECT_EQ(std::string(tok.Read(-1)), "");
  EXPECT_EQ(tok.ReadFloat(nullptr, 500), 0.0f);
}

}  // namespace
