// cparamvalue: reads and writes of single parameters checked byte for byte
// against the expected files: sections, the end of a section, comments,
// names taken as they are, line ends, duplicates, refused input, and edits
// running side by side.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "libparamvalue.h"
#include "qbenv.h"

namespace {

// The path is in the Windows form that cparamvalue takes; the directory check below reaches the
// same folder through qb::Native.
const std::string kFile = "C:\\pv\\params.ini";

enum Op { GET, SET };

// Each row drives one Get or Set and then compares the whole file byte for byte, so `after` must
// spell out every rewrite the call does, such as turning "\n" into "\r\n".
struct Case {
  const char* what;
  const char* before;  // nullptr: no file
  Op op;
  const char* section;
  const char* name;
  // A nullptr default is allowed for Get and stores an empty value, as in
  // GetWithANullDefaultStoresEmpty.
  const char* value;  // Set: the value; Get: the default
  int result;
  const char* got;    // Get: the value returned
  const char* after;  // the whole file afterwards
};

// gtest calls this to show a failing parameter by its `what` text instead of dumping the struct's
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class File : public ::testing::TestWithParam<Case> {};

// The file is written only when `before` is set, which is how the missing-file cases get no file.
// Get's buffer starts as "unchanged", so a refused Get can prove it left the buffer alone, as
// ADefaultTooLongToStoreLeavesTheValue expects.
TEST_P(File, EndsExactlyAsExpected) {
  const Case& c = GetParam();
  qb::MakeFolders("C:\\pv");
  if (c.before) qb::Put(kFile, c.before);
  cparamvalue pv;
  if (c.op == GET) {
    char value[CPARAMVALUE_VALUE_SIZE] = "unchanged";
    EXPECT_EQ(pv.Get(kFile.c_str(), c.section, c.name, value, c.value), c.result);
    EXPECT_STREQ(value, c.got);
  } else {
    EXPECT_EQ(pv.Set(kFile.c_str(), c.section, c.name, c.value), c.result);
  }
  // A nullptr `after` means the call must not create the file; SetOnAMissingFileFails relies on
  // this, since its Set returns 0.
  if (c.after) {
    EXPECT_EQ(qb::Content(kFile), c.after);
  } else {
    EXPECT_FALSE(qb::Exists(kFile));
  }
  // Nothing is left beside the file.
  std::vector<std::string> names;
  // Any temporary or backup file that a rewrite leaves behind shows up here as an extra name.
  // Names starting with '.' are skipped, which drops "." and "..".
  DIR* d = opendir(qb::Native("C:\\pv").c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  // The only name expected is params.ini, or none when no file should exist, so any leftover file
  // fails the comparison.
  EXPECT_EQ(names, c.after ? std::vector<std::string>{"params.ini"} : std::vector<std::string>{});
}

// At 130 characters this line is longer than the 127 that Decode examines. The
// ALongLineIsCopiedWhole case shows that Set still copies such a line intact.
const std::string kLong(130, 'x');
// These strings live at namespace scope because Case holds raw pointers, and their c_str() must
// stay valid for the whole suite.
const std::string kLongLineBefore = "[A]\r\n" + kLong + "\r\nk=1\r\n";
const std::string kLongLineAfter = "[A]\r\n" + kLong + "\r\nk=2\r\n";

// The last argument names each instance after `what`, so every `what` must be unique and contain
// only characters allowed in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, File,
    ::testing::Values(
        Case{"GetOnAMissingFileCreatesIt", nullptr, GET, "Audio", "Gain", "5", 1, "5",
             "; C:\\pv\\params.ini\r\n\r\n[Audio]\r\nGain=5\r\n"},
        Case{"GetOfAnExistingParameterChangesNothing", "[Audio]\nGain=7\n", GET, "Audio", "Gain", "5", 1, "7",
             "[Audio]\nGain=7\n"},
        Case{"GetOfAParameterOfAnotherSectionOnly", "[Video]\nGain=7\n", GET, "Audio", "Gain", "5", 1, "5",
             "[Video]\r\nGain=7\r\n\r\n[Audio]\r\nGain=5\r\n"},
        Case{"GetOnAnEmptyFile", "", GET, "A", "k", "d", 1, "d", "\r\n[A]\r\nk=d\r\n"},
        Case{"GetWithANullDefaultStoresEmpty", "[A]\r\n", GET, "A", "k", nullptr, 1, "", "[A]\r\nk=\r\n"},
        Case{"SpacesAroundTheEqualsSignBelongToNameAndValue", "[Audio]\r\nGain = 5\r\n", GET, "Audio", "Gain", "3", 1,
             "3", "[Audio]\r\nGain = 5\r\nGain=3\r\n"},
        Case{"SpacedNameFoundOnlyWithItsSpace", "[Audio]\r\nGain = 5\r\n", GET, "Audio", "Gain ", "3", 1, " 5",
             "[Audio]\r\nGain = 5\r\n"},
        Case{"ACommentIsNeverTheParameter", "[Audio]\r\n;Gain=5\r\n", GET, "Audio", "Gain", "3", 1, "3",
             "[Audio]\r\n;Gain=5\r\nGain=3\r\n"},
        Case{"AHeaderWithTextAroundIt", "[Audio] ; main bus\r\nGain=4\r\n", GET, "Audio", "Gain", "3", 1, "4",
             "[Audio] ; main bus\r\nGain=4\r\n"},
        Case{"TheValueRunsToTheLineEnd", "[A]\r\nk=a=b ; c\r\n", GET, "A", "k", "", 1, "a=b ; c",
             "[A]\r\nk=a=b ; c\r\n"},
        Case{"ASectionMetTwiceIsSearchedInBoth", "[A]\r\nx=1\r\n[B]\r\n[A]\r\nk=2\r\n", GET, "A", "k", "0", 1, "2",
             "[A]\r\nx=1\r\n[B]\r\n[A]\r\nk=2\r\n"},
        Case{"AStoredValueIsCutTo63Characters",
             "[A]\r\nk=0123456789012345678901234567890123456789012345678901234567890123456789\r\n", GET, "A", "k", "",
             1, "012345678901234567890123456789012345678901234567890123456789012",
             "[A]\r\nk=0123456789012345678901234567890123456789012345678901234567890123456789\r\n"},
        Case{"SetChangesOneLineAndKeepsTheRest", "; top\r\n[Audio]\r\n;Gain=1\r\nGain=7\r\nTrim=2\r\n", SET, "Audio",
             "Gain", "9", 1, "", "; top\r\n[Audio]\r\n;Gain=1\r\nGain=9\r\nTrim=2\r\n"},
        Case{"SetOfANewParameterGoesBeforeTheNextHeader", "[Audio]\r\nTrim=2\r\n[Video]\r\nX=1\r\n", SET, "Audio",
             "Gain", "9", 1, "", "[Audio]\r\nTrim=2\r\nGain=9\r\n[Video]\r\nX=1\r\n"},
        Case{"SetInTheLastSectionAppends", "[Video]\r\nX=1\r\n[Audio]\r\nTrim=2", SET, "Audio", "Gain", "9", 1, "",
             "[Video]\r\nX=1\r\n[Audio]\r\nTrim=2\r\nGain=9\r\n"},
        Case{"SetMakesEveryLineEndCrLf", "a\n[Audio]\nGain=1\nlast", SET, "Audio", "Gain", "2", 1, "",
             "a\r\n[Audio]\r\nGain=2\r\nlast\r\n"},
        Case{"AStrayCarriageReturnIsSkipped", "[A]\r\nNa\rme=1\r\n", SET, "A", "Name", "2", 1, "", "[A]\r\nName=2\r\n"},
        Case{"OnlyTheFirstOfTwoDuplicatesChanges", "[A]\r\nk=1\r\nk=2\r\n", SET, "A", "k", "3", 1, "",
             "[A]\r\nk=3\r\nk=2\r\n"},
        Case{"AnEmptyValueIsWritten", "[A]\r\nk=1\r\n", SET, "A", "k", "", 1, "", "[A]\r\nk=\r\n"},
        Case{"ALongLineIsCopiedWhole", kLongLineBefore.c_str(), SET, "A", "k", "2", 1, "", kLongLineAfter.c_str()},
        Case{"SetOnAMissingFileFails", nullptr, SET, "A", "k", "1", 0, "", nullptr},
        Case{"AValueWithALineEndIsRefused", "[A]\r\nk=1\r\n", SET, "A", "k", "2\r\n[B]", 0, "", "[A]\r\nk=1\r\n"},
        Case{"ANameWithAnEqualsSignIsRefused", "[A]\r\n", SET, "A", "k=x", "2", 0, "", "[A]\r\n"},
        Case{"ANameStartingLikeACommentIsRefused", "[A]\r\n", SET, "A", ";k", "2", 0, "", "[A]\r\n"},
        Case{"ASectionNameWithABracketIsRefused", "[A]\r\n", SET, "A]x", "k", "2", 0, "", "[A]\r\n"},
        Case{"AValueOf64CharactersIsRefused", "[A]\r\n", SET, "A", "k",
             "0123456789012345678901234567890123456789012345678901234567890123", 0, "", "[A]\r\n"},
        Case{"AValueOf63CharactersIsStored", "[A]\r\n", SET, "A", "k",
             "012345678901234567890123456789012345678901234567890123456789012", 1, "",
             "[A]\r\nk=012345678901234567890123456789012345678901234567890123456789012\r\n"},
        Case{"ADefaultTooLongToStoreLeavesTheValue", "[A]\r\n", GET, "A", "k",
             "0123456789012345678901234567890123456789012345678901234567890123", 0, "unchanged", "[A]\r\n"},
        Case{"ASectionNameOf62CharactersIsRefused", "[A]\r\n", GET,
             "A12345678901234567890123456789012345678901234567890123456789012", "k", "1", 0, "unchanged", "[A]\r\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

// Decode looks at no more than the first 127 characters and splits them at the first '='. It keeps
// spaces on both sides and stops at the line end. When there is no '=', it returns 0 and leaves
// both buffers untouched.
TEST(Decode, SplitsTheFirst127CharactersAtTheFirstEqualsSign) {
  cparamvalue pv;
  // CPARAMVALUE_LINE_MAX + 1 bytes hold the longest name or value Decode can produce plus its NUL.
  char name[CPARAMVALUE_LINE_MAX + 1] = "n";
  char value[CPARAMVALUE_LINE_MAX + 1] = "v";
  EXPECT_EQ(pv.Decode("no equals sign", name, value), 0);
  EXPECT_STREQ(name, "n");
  EXPECT_STREQ(value, "v");
  // The value comes back as " 5", not " 5\r\nnext", because decoding ends at "\r\n".
  EXPECT_EQ(pv.Decode("Gain = 5\r\nnext", name, value), 1);
  EXPECT_STREQ(name, "Gain ");
  EXPECT_STREQ(value, " 5");
  // An '=' beyond the 127th character is not seen.
  std::string late = std::string(127, 'n') + "=v";
  // The 127 'n's fill the window, so the '=' at index 127 is never seen and the result is 0.
  EXPECT_EQ(pv.Decode(late.c_str(), name, value), 0);
  std::string full = std::string(100, 'n') + "=" + std::string(100, 'v');
  EXPECT_EQ(pv.Decode(full.c_str(), name, value), 1);
  EXPECT_EQ(std::string(name), std::string(100, 'n'));
  // Of the first 127 characters, 100 are the name and 1 is the '='. That leaves 127 - 100 - 1 = 26
  // 'v's for the value.
  EXPECT_EQ(std::string(value), std::string(26, 'v'));
}

// Create truncates existing content to a single comment line naming the path. In a folder that
// does not exist it returns 0. A Get on such a path also returns 0 and leaves the value unchanged,
// because it cannot create the file.
TEST(Create, WritesTheCommentLineOrFails) {
  cparamvalue pv;
  qb::MakeFolders("C:\\pv");
  qb::Put(kFile, "old content");
  EXPECT_EQ(pv.Create(kFile.c_str()), 1);
  EXPECT_EQ(qb::Content(kFile), "; C:\\pv\\params.ini\r\n");
  EXPECT_EQ(pv.Create("C:\\no\\such\\folder\\x.ini"), 0);
  char value[CPARAMVALUE_VALUE_SIZE] = "unchanged";
  EXPECT_EQ(pv.Get("C:\\no\\such\\folder\\x.ini", "A", "k", value, "1"), 0);
  EXPECT_STREQ(value, "unchanged");
}

// Two threads add 40 keys each to one file while a third writes another file. The test passes only
// if no Set overwrites keys another thread added between its read and its write.
TEST(SideBySide, EditsOfOneFileAndOfTwoFilesLoseNothing) {
  qb::MakeFolders("C:\\pv");
  const std::string other = "C:\\pv\\other.ini";
  cparamvalue create;
  // Both files are made first because Set fails on a missing file.
  ASSERT_EQ(create.Create(kFile.c_str()), 1);
  ASSERT_EQ(create.Create(other.c_str()), 1);
  const int kKeys = 40;
  auto writer = [&](const std::string& file, char tag) {
    cparamvalue pv;
    for (int i = 0; i < kKeys; i++) {
      std::string key = std::string(1, tag) + std::to_string(i);
      EXPECT_EQ(pv.Set(file.c_str(), "S", key.c_str(), std::to_string(i).c_str()), 1);
    }
  };
  std::thread a(writer, kFile, 'a');
  std::thread b(writer, kFile, 'b');
  std::thread c(writer, other, 'c');
  a.join();
  b.join();
  c.join();
  cparamvalue pv;
  for (char tag : {'a', 'b'}) {
    for (int i = 0; i < kKeys; i++) {
      std::string key = std::string(1, tag) + std::to_string(i);
      char value[CPARAMVALUE_VALUE_SIZE];
      // If a key was lost, Get adds it with the default "lost", so the comparison below fails and
      // names the key.
      ASSERT_EQ(pv.Get(kFile.c_str(), "S", key.c_str(), value, "lost"), 1);
      EXPECT_EQ(std::string(value), std::to_string(i)) << key;
    }
  }
  // The other file is checked as raw text. Each "cN=N" must stand between "\r\n"s, so "c1=1"
  // cannot match inside "c10=10", and its line ends are checked as well.
  std::string content = qb::Content(other);
  for (int i = 0; i < kKeys; i++)
    EXPECT_NE(content.find("\r\nc" + std::to_string(i) + "=" + std::to_string(i) + "\r\n"), std::string::npos) << i;
}

}  // namespace
