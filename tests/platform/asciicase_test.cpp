// The shared ASCII letter-case helper: only A to Z fold, whichever way a
// text is given, and the bytes next to the letters and beyond ASCII (UTF-8,
// Latin-1) stay themselves.
#include <gtest/gtest.h>

#include <string>

#include "asciicase.h"

namespace {

TEST(AsciiCase, OnlyTheLettersAToZFoldAndEveryOtherByteStaysItself) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } const cases[] = {
      {"INFOLINK", "infolink", true},
      {"TOLVAN Infodriver", "tolvan INFODRIVER", true},
      {"Content-Length", "content-length", true},
      {"C:\\Windows\\Tarvik.INI", "c:\\windows\\tarvik.ini", true},
      {"", "", true},
      {"a", "", false},
      {"abc", "abd", false},
      {"abc", "abcd", false},  // a prefix is not the same
      {"AZ", "az", true},      // both ends of the range
      {"@", "`", false},       // the bytes before A and a: no fold by one bit
      {"[", "{", false},       // and after Z and z
      {"0", "P", false},
      {"\xC3\x84", "\xC3\xA4", false},  // UTF-8 capital and small A with diaeresis
      {"\xC4", "\xE4", false},          // the same in Latin-1, in any locale
      {"\xC3\x84x", "\xC3\x84X", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.a + "\" / \"" + c.b + "\"");
    EXPECT_EQ(plat::AsciiSameNoCase(c.a, c.b), c.same);  // NUL-terminated
    EXPECT_EQ(plat::AsciiSameNoCase(c.b, c.a), c.same);
    EXPECT_EQ(plat::AsciiSameNoCase(std::string(c.a), std::string(c.b)), c.same);  // counted
    EXPECT_EQ(plat::AsciiLower(std::string(c.a)) == plat::AsciiLower(std::string(c.b)), c.same);
  }

  EXPECT_EQ(plat::AsciiLower("Keep-Alive, UPGRADE: \xC3\x84@[`{ 09"), "keep-alive, upgrade: \xC3\x84@[`{ 09");
  for (int i = 0; i < 256; i++) {
    char c = (char)i;
    char want = (i >= 'A' && i <= 'Z') ? (char)(i + 32) : c;
    EXPECT_EQ(plat::AsciiLower(c), want) << i;
  }
  // A counted text is compared whole; a NUL-terminated one up to its NUL,
  // and a null pointer is an empty text.
  EXPECT_FALSE(plat::AsciiSameNoCase(std::string("a\0b", 3), std::string("A\0C", 3)));
  EXPECT_TRUE(plat::AsciiSameNoCase(static_cast<const char*>(nullptr), ""));
  EXPECT_FALSE(plat::AsciiSameNoCase("x", static_cast<const char*>(nullptr)));
}

}  // namespace
