// The general file and folder functions on the test's own drive: existence,
// numbered file sequences, key=value lines, copying, the embedded version
// record, creating a folder path and removing a whole tree.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "libgeneral.h"
#include "testsupport.h"

namespace {

void Put(const std::string& winPath, const std::string& content) {
  FILE* f = win_fopen(winPath.c_str(), "wb");
  ASSERT_NE(f, nullptr) << winPath;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

std::string Get(const std::string& winPath) { return tt::ReadWinFile(winPath); }

bool IsDir(const std::string& winPath) {
  struct _stat st;
  return _stat(winPath.c_str(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
}

bool Exists(const std::string& winPath) {
  struct _stat st;
  return _stat(winPath.c_str(), &st) == 0;
}

std::string Cwd() {
  char buf[1024];
  return _getcwd(buf, sizeof buf) ? buf : "<error>";
}

// Every test starts on an empty drive C with C:\ as the current folder
// (the tests of one process share the drive).
class Drive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string c = std::string(PlatDrivesRoot()) + "/c";
    if (std::filesystem::exists(c))
      for (const auto& e : std::filesystem::directory_iterator(c)) std::filesystem::remove_all(e.path());
    ASSERT_EQ(_chdir("c:\\"), 0);
  }
};

TEST_F(Drive, FileExistsOnlyForReadableFiles) {
  Put("c:\\f.txt", "x");
  ASSERT_EQ(_mkdir("c:\\dir"), 0);
  EXPECT_TRUE(FileExists("c:\\f.txt"));
  EXPECT_TRUE(FileExists("C:\\F.TXT"));
  EXPECT_FALSE(FileExists("c:\\missing.txt"));
  EXPECT_FALSE(FileExists("c:\\dir"));
  EXPECT_FALSE(FileExists(""));
}

TEST_F(Drive, NextFileInSequenceIsTheFirstFreeNumber) {
  ASSERT_EQ(_mkdir("c:\\seq"), 0);
  Put("c:\\seq\\log0000.txt", "");
  Put("c:\\seq\\log0001.txt", "");
  Put("c:\\seq\\log0003.txt", "");
  char base[64] = "c:\\seq\\log";
  EXPECT_EQ(GetNextFileInSequence(base, "txt"), 1);
  EXPECT_STREQ(base, "c:\\seq\\log0002.txt");
  char other[64] = "c:\\seq\\log";
  EXPECT_EQ(GetNextFileInSequence(other, "dat"), 1);
  EXPECT_STREQ(other, "c:\\seq\\log0000.dat");
}

TEST_F(Drive, NextFileInSequenceWhenAllTenThousandExist) {
  ASSERT_EQ(_mkdir("c:\\full"), 0);
  std::string native = std::string(PlatDrivesRoot()) + "/c/full/";
  for (int i = 0; i < 10000; i++) {
    char name[32];
    snprintf(name, sizeof name, "f%04d.x", i);
    FILE* f = fopen((native + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  char base[64] = "c:\\full\\f";
  EXPECT_EQ(GetNextFileInSequence(base, "x"), 0);
  EXPECT_STREQ(base, "c:\\full\\f");
}

TEST_F(Drive, GetValReadsKeyValueLines) {
  // Binary writing keeps the CR; the last line has no line end at all.
  Put("c:\\vals.txt", "Id=12\nab\nName=Tarvik\r\nnovalue\nx=\n=-5\nLast=7");
  FILE* f = win_fopen("c:\\vals.txt", "rb");
  ASSERT_NE(f, nullptr);
  struct {
    int result;
    const char* value;
  } expect[] = {
      {12, "12"},        // Id=12
      {12, ""},          // ab: too short, the previous result
      {0, "Tarvik"},     // the CR goes with the line end
      {0, ""},           // no '='
      {0, ""},           // x= is three characters and its line end
      {-5, "-5"},        // =-5
      {7, "7"},          // the last line keeps its last character
      {7, ""},           // end of the file
  };
  for (const auto& e : expect) {
    char value[256];
    memset(value, '#', sizeof value);
    EXPECT_EQ(GetVal(f, value), e.result) << e.value;
    EXPECT_STREQ(value, e.value);
  }
  fclose(f);
  EXPECT_EQ(GetVal(nullptr, nullptr), 7);
}

TEST_F(Drive, FileCopyCopiesEveryByteAndReportsWhatFailed) {
  std::string data;
  for (int i = 0; i < 1300; i++) data += (char)(i * 7);  // binary, not a whole number of blocks
  Put("c:\\src.bin", data);
  Put("c:\\empty.bin", "");
  EXPECT_EQ(FileCopy("c:\\src.bin", "c:\\dst.bin"), 0);
  EXPECT_EQ(Get("c:\\dst.bin"), data);
  Put("c:\\old.bin", std::string(5000, 'o'));
  EXPECT_EQ(FileCopy("c:\\src.bin", "c:\\old.bin"), 0);  // an existing target is replaced whole
  EXPECT_EQ(Get("c:\\old.bin"), data);
  EXPECT_EQ(FileCopy("c:\\empty.bin", "c:\\e2.bin"), 0);
  EXPECT_EQ(Get("c:\\e2.bin"), "");
  EXPECT_EQ(FileCopy("c:\\missing.bin", "c:\\x.bin"), 1);
  EXPECT_FALSE(Exists("c:\\x.bin"));
  EXPECT_EQ(FileCopy("c:\\src.bin", "c:\\nofolder\\x.bin"), 2);
  // Copying a file onto itself, under any spelling, must not empty it.
  EXPECT_EQ(FileCopy("c:\\src.bin", "C:\\SRC.BIN"), 2);
  EXPECT_EQ(Get("c:\\src.bin"), data);
}

struct VersionCase {
  const char* name;
  std::string content;
  int length;
  bool found;
  std::string record;  // the bytes read; the rest of the buffer stays '#'
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionRecord : public Drive, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionRecord, IsReadAfterTheMarker) {
  const VersionCase& c = GetParam();
  Put("c:\\prog.exe", c.content);
  char record[64];
  memset(record, '#', sizeof record);
  EXPECT_EQ(GetQBFileVersionInfo("c:\\prog.exe", record, c.length), c.found);
  EXPECT_EQ(std::string(record, c.record.size()), c.record);
  EXPECT_EQ(record[c.record.size()], '#');  // not terminated
}

INSTANTIATE_TEST_SUITE_P(
    GetQBFileVersionInfo, VersionRecord,
    ::testing::Values(
        VersionCase{"MarkerInBinary", std::string("MZ\0\x90", 4) + "QUENBRY_SIG,1.0.39.2\0tail", 8, true, "1.0.39.2"},
        VersionCase{"RecordShorterThanAsked", "xxQUENBRY_SIG,1.2", 10, true, "1.2"},
        VersionCase{"MarkerAtTheEnd", "xxQUENBRY_SIG,", 10, true, ""},
        VersionCase{"NoMarker", "plain text without it", 10, false, ""},
        VersionCase{"NearMissInTheSuffix", "QUENBRY_SIX,1.0", 10, false, ""},
        VersionCase{"CutShort", "QUENBRY_SIG", 10, false, ""},
        VersionCase{"FirstPartOnly", "QUENBRY,1.0", 10, false, ""},
        VersionCase{"RestartAfterAMismatch", "QUENBRQUENBRY_SIG,abc", 3, true, "abc"},
        VersionCase{"DoubledFirstLetter", "QQUENBRY_SIG,abc", 3, true, "abc"},
        VersionCase{"SecondMarkerIsRecordText", "QUENBRY_SIG,QUENBRY_SIG,x", 12, true, "QUENBRY_SIG,"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST_F(Drive, VersionRecordOfAMissingFile) {
  char record[8];
  EXPECT_FALSE(GetQBFileVersionInfo("c:\\missing.exe", record, (int)sizeof record));
}

struct PathCase {
  const char* name;
  const char* start;  // current folder before the call
  const char* path;
  bool ok;
  const char* cwd;                    // current folder afterwards
  std::vector<std::string> folders;   // must exist as folders afterwards
  std::vector<std::string> absent;    // must not exist afterwards
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class DirectoryPath : public Drive, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DirectoryPath, CreatesAndEntersEveryFolder) {
  const PathCase& c = GetParam();
  ASSERT_EQ(_mkdir("c:\\start"), 0);
  Put("c:\\afile.txt", "x");
  ASSERT_EQ(_chdir(c.start), 0);
  EXPECT_EQ(CreateDirectoryPath(c.path), c.ok);
  EXPECT_EQ(Cwd(), c.cwd);
  for (const auto& f : c.folders) EXPECT_TRUE(IsDir(f)) << f;
  for (const auto& f : c.absent) EXPECT_FALSE(Exists(f)) << f;
}

INSTANTIATE_TEST_SUITE_P(
    CreateDirectoryPath, DirectoryPath,
    ::testing::Values(
        PathCase{"Absolute", "c:\\start", "C:\\a\\b\\c", true, "C:\\a\\b\\c", {"c:\\a", "c:\\a\\b", "c:\\a\\b\\c"}, {}},
        PathCase{"Slashes", "c:\\start", "c:/a/b", true, "C:\\a\\b", {"c:\\a\\b"}, {}},
        PathCase{"LastNameWithDotIsAFile", "c:\\", "c:\\logs\\trace.txt", true, "C:\\logs", {"c:\\logs"},
                 {"c:\\logs\\trace.txt"}},
        PathCase{"TrailingSeparatorMakesAFolder", "c:\\", "c:\\logs\\Tarvik.005\\", true, "C:\\logs\\Tarvik.005",
                 {"c:\\logs\\Tarvik.005"}, {}},
        PathCase{"DottedFolderInTheMiddle", "c:\\", "c:\\p.d\\q", true, "C:\\p.d\\q", {"c:\\p.d\\q"}, {"c:\\q"}},
        PathCase{"Relative", "c:\\start", "rel\\sub", true, "C:\\start\\rel\\sub", {"c:\\start\\rel\\sub"}, {}},
        PathCase{"RootOfTheCurrentDrive", "c:\\start", "\\top\\inner", true, "C:\\top\\inner", {"c:\\top\\inner"},
                 {"c:\\start\\top"}},
        PathCase{"DotsAndDoubledSeparators", "c:\\start", "c:\\a\\.\\b\\\\..\\c", true, "C:\\a\\c",
                 {"c:\\a\\b", "c:\\a\\c"}, {}},
        PathCase{"ExistingFolders", "c:\\", "c:\\start", true, "C:\\start", {"c:\\start"}, {}},
        PathCase{"OtherDrive", "c:\\", "d:\\x", true, "D:\\x", {"d:\\x"}, {"c:\\x"}},
        PathCase{"SingleName", "c:\\start", "a", true, "C:\\start\\a", {"c:\\start\\a"}, {}},
        // A file in the way: nothing of the rest is built anywhere else.
        PathCase{"FileInTheWay", "c:\\", "c:\\afile.txt\\sub", false, "C:\\", {}, {"c:\\sub", "c:\\afile.txt\\sub"}},
        PathCase{"BadName", "c:\\start", "c:\\bad|name\\x", false, "C:\\", {}, {"c:\\x", "c:\\start\\x"}},
        PathCase{"BadDrive", "c:\\start", "cc:\\x", false, "C:\\start", {}, {"c:\\start\\x"}},
        PathCase{"Empty", "c:\\start", "", false, "C:\\start", {}, {}}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST_F(Drive, DirectoryPathLongerThanTheTokeniserTakesIsRefusedWhole) {
  std::string path = "c:";
  while (path.size() < 520) path += "\\abcdefghij";
  EXPECT_FALSE(CreateDirectoryPath(path.c_str()));
  EXPECT_FALSE(Exists("c:\\abcdefghij"));
  std::string longName = "c:\\" + std::string(299, 'n') + "\\x";
  EXPECT_FALSE(CreateDirectoryPath(longName.c_str()));
}

TEST_F(Drive, RemoveFolderDeletesAWholeTree) {
  for (const char* d : {"c:\\tree", "c:\\tree\\sub", "c:\\tree\\sub\\deep", "c:\\tree\\sub.d", "c:\\tree\\empty",
                        "c:\\treeX"})
    ASSERT_EQ(_mkdir(d), 0) << d;
  for (const char* f : {"c:\\tree\\a.txt", "c:\\tree\\README", "c:\\tree\\.hidden", "c:\\tree\\sub\\deep\\y",
                        "c:\\tree\\sub.d\\x.txt", "c:\\treeX\\keep.txt"})
    Put(f, "data");
  EXPECT_TRUE(RemoveFolder("c:\\tree"));
  EXPECT_FALSE(Exists("c:\\tree"));
  // A neighbour whose name starts the same is left alone.
  EXPECT_EQ(Get("c:\\treeX\\keep.txt"), "data");

  ASSERT_EQ(_mkdir("c:\\t2"), 0);
  Put("c:\\t2\\f", "x");
  EXPECT_TRUE(RemoveFolder("C:\\T2\\"));
  EXPECT_FALSE(Exists("c:\\t2"));
}

TEST_F(Drive, RemoveFolderFailures) {
  EXPECT_FALSE(RemoveFolder("c:\\missing"));
  // An empty path would be the root of the current drive: refused, nothing removed.
  Put("c:\\keep.txt", "x");
  EXPECT_FALSE(RemoveFolder(""));
  EXPECT_EQ(Get("c:\\keep.txt"), "x");
  // A file is not a folder.
  EXPECT_FALSE(RemoveFolder("c:\\keep.txt"));
  EXPECT_EQ(Get("c:\\keep.txt"), "x");
}

}  // namespace
