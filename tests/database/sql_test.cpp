// csql: quote escaping both ways, result lines with their NULLs, errors
// reported to the owner, opening and closing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libsql.h"
#include "qbenv.h"

namespace {

// Lines sorts each reported line by iMsg: lines with CSQL_RESULT go to results, and lines with any
// other message go to errors.
struct Lines : ccallback {
  std::vector<std::string> results, errors;
  int Callback(int, int iMsg, int, int, int, unsigned char* lParam) override {
    (iMsg == CSQL_RESULT ? results : errors).push_back(reinterpret_cast<char*>(lParam));
    return 0;
  }
};

// Without unescaping, each quote is doubled; with it, each pair is reduced to one quote. The
// return value counts changes: "'''" becomes "''" with a count of 1, because the leftover quote
// stays.
TEST(Escape, DoublesAndReducesQuotesInPlace) {
  struct {
    const char* text;
    bool unescape;
    const char* expect;
    int count;
  } const cases[] = {
      {"", false, "", 0},       {"abc", false, "abc", 0},        {"a'b", false, "a''b", 1},
      {"''", false, "''''", 2}, {"'x'y'", false, "''x''y''", 3}, {"a''b", true, "a'b", 1},
      {"'''", true, "''", 1},   {"''''", true, "''", 2},         {"a'b", true, "a'b", 0},
  };
  Lines owner;
  csql sql(&owner);
  for (const auto& c : cases) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.text);
    EXPECT_EQ(sql.Escape(buf, c.unescape), c.count) << c.text;
    EXPECT_STREQ(buf, c.expect) << c.text;
  }
  // With its size in hand it refuses to grow past the buffer.
  char small[6] = "a'b'c";
  // "a''b''c" needs 8 bytes with its terminator, so a 6-byte buffer is refused with -1 and left as
  // it was, while an 8-byte buffer just fits.
  EXPECT_EQ(sql.Escape(small, sizeof small, false), -1);
  EXPECT_STREQ(small, "a'b'c");
  char fits[8] = "a'b'c";
  EXPECT_EQ(sql.Escape(fits, sizeof fits, false), 2);
  EXPECT_STREQ(fits, "a''b''c");
}

TEST(Exec, ReportsEveryColumnOfEveryRowAndErrors) {
  qb::MakeFolders("C:\\db");
  Lines owner;
  csql sql(&owner);
  EXPECT_EQ(sql.Close(), 1);              // nothing open
  ASSERT_EQ(sql.Open("C:/db/t.sql"), 0);  // '/' counts as '\\'
  EXPECT_TRUE(qb::Exists("C:\\db\\t.sql"));
  ASSERT_EQ(sql.Exec("CREATE TABLE t (a TEXT, b TEXT); INSERT INTO t VALUES ('x', NULL), ('y = z', 'w');"), 0);
  EXPECT_EQ(sql.Exec("SELECT a, b FROM t ORDER BY rowid"), 0);
  // One line is reported per column per row, as "name = value", with NULL printed as the text
  // NULL.
  EXPECT_EQ(owner.results, (std::vector<std::string>{"a = x", "b = NULL", "a = y = z", "b = w"}));
  EXPECT_TRUE(owner.errors.empty());

  EXPECT_NE(sql.Exec("SELECT x FROM nowhere"), 0);
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_NE(owner.errors[0].find("no such table"), std::string::npos) << owner.errors[0];
  // Close returns 0 when it closed a file and 1 when nothing was open.
  EXPECT_EQ(sql.Close(), 0);
  EXPECT_NE(sql.Exec("SELECT 1"), 0);  // closed: an error, not a crash
}

TEST(Open, FailsWhereNoFolderIs) {
  Lines owner;
  csql sql(&owner);
  // Open creates no missing folders, and a '|' in the name makes it fail.
  EXPECT_NE(sql.Open("C:\\missing\\folder\\t.sql"), 0);
  EXPECT_FALSE(qb::Exists("C:\\missing"));
  EXPECT_NE(sql.Open("C:\\bad|name.sql"), 0);
}

}  // namespace
