// Windows paths onto the drive root: drive letters, names resolved without
// regard to letter case, the root of the current drive, "..", relative names
// after _chdir, doubled separators, bad names; the current folder and its
// inheritance by a child process; the Windows folder.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <windows.h>

#include "testsupport.h"

namespace {

std::string Root() { return PlatDrivesRoot(); }

void MakeDirs(const std::string& rel) {
  std::string path = Root();
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string::npos) end = rel.size();
    path += "/" + rel.substr(pos, end - pos);
    mkdir(path.c_str(), 0777);
    pos = end + 1;
  }
}

// The native path of a Windows path, relative to the drive root ("" on failure).
std::string Mapped(const char* winPath) {
  char buf[4096];
  if (!PlatPathToNative(winPath, buf, sizeof buf)) return "";
  std::string s(buf);
  std::string root = Root() + "/";
  return s.compare(0, root.size(), root) == 0 ? s.substr(root.size()) : "outside:" + s;
}

struct MappingCase {
  const char* cwd;  // nullptr: the default current folder
  const char* path;
  const char* native;  // relative to the drive root
};

TEST(PathMapping, WindowsPathsLandUnderTheDriveRoot) {
  // Existing folders in mixed case; the tests write in other cases.
  MakeDirs("c/Quenbry/Databases");
  MakeDirs("c/Work");
  const MappingCase cases[] = {
      {nullptr, "c:\\tolvan_config.ini", "c/tolvan_config.ini"},
      {nullptr, "C:\\TOLVAN_CONFIG.INI", "c/TOLVAN_CONFIG.INI"},  // a new name keeps its case
      {nullptr, "C:/quenbry/databases/global.sql", "c/Quenbry/Databases/global.sql"},
      {nullptr, "\\quenbry\\databases\\x", "c/Quenbry/Databases/x"},
      {nullptr, "\\QUENBRY\\DataBases\\New\\Sub", "c/Quenbry/Databases/New/Sub"},
      {nullptr, "d:\\cfg\\\\DEV_001.INI", "d/cfg/DEV_001.INI"},
      {nullptr, "c:\\\\quenbry\\\\\\x", "c/Quenbry/x"},
      {nullptr, "c:\\a\\.\\b\\..\\c", "c/a/c"},
      {nullptr, "c:\\quenbry\\..\\..\\..\\etc\\passwd", "c/etc/passwd"},
      {nullptr, "..\\..\\x", "c/x"},
      {nullptr, "c:\\file. ", "c/file"},
      {nullptr, "c:\\", "c"},
      {nullptr, "/tmp/x", "c/tmp/x"},  // a native-looking path is a Windows path
      {nullptr, "\\\\server\\share\\f", "c/server/share/f"},
      {"c:\\QUENBRY\\databases", "local.sql", "c/Quenbry/Databases/local.sql"},
      {"c:\\QUENBRY\\databases", "..\\x", "c/Quenbry/x"},
      {"c:\\QUENBRY\\databases", ".\\logs\\x.001", "c/Quenbry/Databases/logs/x.001"},
      {"c:\\QUENBRY\\databases", "\\work\\y", "c/Work/y"},
      {"c:\\QUENBRY\\databases", "c:rel", "c/Quenbry/Databases/rel"},
      {"c:\\QUENBRY\\databases", "d:rel", "d/rel"},
      {"D:\\", "\\x", "d/x"},
      {"D:\\", "c:y", "c/y"},
  };
  for (const MappingCase& c : cases) {
    ASSERT_EQ(_chdir(c.cwd ? c.cwd : "C:\\"), 0) << c.cwd;
    EXPECT_EQ(Mapped(c.path), c.native) << "path " << c.path << " in " << (c.cwd ? c.cwd : "C:\\");
  }
}

TEST(PathMapping, OfSeveralSpellingsTheExactOneWinsThenTheSmallest) {
  MakeDirs("c/Foo");
  MakeDirs("c/FOO");
  EXPECT_EQ(Mapped("c:\\Foo\\x"), "c/Foo/x");
  EXPECT_EQ(Mapped("c:\\FOO\\x"), "c/FOO/x");
  EXPECT_EQ(Mapped("c:\\foo\\x"), "c/FOO/x");
}

TEST(PathMapping, BadNamesAndShortBuffersFail) {
  struct {
    const char* path;
    int err;
  } cases[] = {
      {"", ENOENT},          {"c:\\a<b", EINVAL},  {"c:\\a|b", EINVAL}, {"c:\\a*b", EINVAL},
      {"c:\\a?b", EINVAL},   {"c:\\x:y", EINVAL},  {"1:\\x", EINVAL},   {"c:\\a\"b", EINVAL},
      {"c:\\tab\there", EINVAL},
  };
  char buf[4096];
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(PlatPathToNative(c.path, buf, sizeof buf)) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  std::string longName(256, 'a');
  EXPECT_FALSE(PlatPathToNative(("c:\\" + longName).c_str(), buf, sizeof buf));
  EXPECT_EQ(errno, ENAMETOOLONG);

  std::string exact = Root() + "/c/x";
  std::string oneShort(exact.size(), '\0');  // no room for the NUL
  EXPECT_FALSE(PlatPathToNative("c:\\x", &oneShort[0], oneShort.size()));
  EXPECT_EQ(errno, ENAMETOOLONG);
  std::string fits(exact.size() + 1, '\0');
  EXPECT_TRUE(PlatPathToNative("c:\\x", &fits[0], fits.size()));
  EXPECT_EQ(std::string(fits.c_str()), exact);
}

TEST(PathMapping, NativeBackToWindows) {
  MakeDirs("c/Quenbry/Databases");
  char win[512];
  ASSERT_TRUE(PlatNativeToPath((Root() + "/c/Quenbry/Databases").c_str(), win, sizeof win));
  EXPECT_STREQ(win, "C:\\Quenbry\\Databases");
  ASSERT_TRUE(PlatNativeToPath((Root() + "/d").c_str(), win, sizeof win));
  EXPECT_STREQ(win, "D:\\");
  EXPECT_FALSE(PlatNativeToPath("/etc/passwd", win, sizeof win));
  EXPECT_FALSE(PlatNativeToPath((Root() + "/cc/x").c_str(), win, sizeof win));
}

TEST(CurrentFolder, ChdirGetcwdAndFullpath) {
  char buf[512];
  ASSERT_NE(_getcwd(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "C:\\");

  MakeDirs("c/Quenbry/Databases");
  ASSERT_EQ(_chdir("c:\\quenbry\\DATABASES\\"), 0);
  ASSERT_NE(_getcwd(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "C:\\Quenbry\\Databases");  // the names as they exist

  // Too small a buffer, and the allocating form.
  char tiny[8];
  errno = 0;
  EXPECT_EQ(_getcwd(tiny, sizeof tiny), nullptr);
  EXPECT_EQ(errno, ERANGE);
  char* owned = _getcwd(nullptr, 0);
  ASSERT_NE(owned, nullptr);
  EXPECT_STREQ(owned, "C:\\Quenbry\\Databases");
  free(owned);

  ASSERT_NE(_fullpath(buf, "..\\logs\\x.log", sizeof buf), nullptr);
  EXPECT_STREQ(buf, "C:\\Quenbry\\logs\\x.log");
  EXPECT_EQ(_fullpath(tiny, "..\\logs\\x.log", sizeof tiny), nullptr);
  EXPECT_EQ(errno, ERANGE);

  // Missing folders and files are no current folder; nothing changes.
  ASSERT_NE(win_fopen("c:\\plain.txt", "w"), nullptr);
  errno = 0;
  EXPECT_EQ(_chdir("c:\\missing"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(_chdir("c:\\plain.txt"), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_NE(_getcwd(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "C:\\Quenbry\\Databases");
}

TEST(CurrentFolder, AChildStartsInTheFolderItsParentChose) {
  MakeDirs("c/Quenbry/Drivers");
  ASSERT_EQ(_chdir("C:\\quenbry\\drivers"), 0);
  std::string out = tt::TestDir() + "/probe.out";
  tt::Child child = tt::Child::Start({"files_probe", "cwd"}, {}, out);
  int code = -1;
  ASSERT_TRUE(child.Wait(20000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(tt::ReadFile(out), "C:\\Quenbry\\Drivers\n");
}

TEST(WindowsFolder, AnswersCWindowsAndTheFolderExists) {
  char buf[MAX_PATH];
  UINT n = GetWindowsDirectoryA(buf, sizeof buf);
  EXPECT_EQ(n, 10u);
  EXPECT_STREQ(buf, "C:\\Windows");
  struct stat st;
  ASSERT_EQ(stat((Root() + "/c/Windows").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Too small: the size needed, NUL included, and the buffer untouched.
  char small[10] = "unchanged";
  EXPECT_EQ(GetWindowsDirectoryA(small, sizeof small), 11u);
  EXPECT_STREQ(small, "unchanged");
}

TEST(WindowsFolder, AnExistingFolderInAnotherCaseIsUsed) {
  MakeDirs("c/WINDOWS");
  char buf[MAX_PATH];
  GetWindowsDirectoryA(buf, sizeof buf);
  EXPECT_STREQ(buf, "C:\\WINDOWS");
  struct stat st;
  EXPECT_NE(stat((Root() + "/c/Windows").c_str(), &st), 0);
}

}  // namespace
