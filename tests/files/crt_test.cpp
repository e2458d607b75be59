// The run-time file wrappers on a real tree: fopen's modes, text-mode
// reading of CRLF files, remove, rename, _mkdir, _rmdir, _access, _stat,
// and the _findfirst listing with wildcards.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <windows.h>

#include "testsupport.h"

namespace {

// Used where a check goes around the wrappers to the real file under its native path.
std::string Native(const char* winPath) {
  char buf[4096];
  EXPECT_TRUE(PlatPathToNative(winPath, buf, sizeof buf)) << winPath;
  return buf;
}

void Put(const char* winPath, const std::string& content) {
  // "wb" so the content lands byte for byte, creating or truncating the file.
  FILE* f = win_fopen(winPath, "wb");
  ASSERT_NE(f, nullptr) << winPath << ": " << strerror(errno);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

std::string Get(const char* winPath, const char* mode = "rb") {
  FILE* f = win_fopen(winPath, mode);
  // A failed open returns the error text in angle brackets, so a comparison that fails shows why.
  if (!f) return "<" + std::string(strerror(errno)) + ">";
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

TEST(Fopen, FindsFilesInAnyCaseAndCreatesNewOnesAsNamed) {
  ASSERT_EQ(_mkdir("c:\\Quenbry"), 0);
  // Created through an upper-case spelling; the native path shows that the existing folder keeps
  // its spelling and the new file gets its name as given.
  Put("C:\\QUENBRY\\Install.SQL", "data");
  EXPECT_EQ(tt::ReadFile(PlatDrivesRoot() + std::string("/c/Quenbry/Install.SQL")), "data");
  // Writing through another spelling replaces the same file, never a twin.
  Put("c:\\quenbry\\install.sql", "new");
  EXPECT_EQ(Get("C:\\Quenbry\\INSTALL.sql"), "new");
  struct _finddata_t fd;
  intptr_t h = _findfirst("c:\\quenbry\\*", &fd);
  ASSERT_NE(h, -1);
  int files = 0;
  do {
    if (!(fd.attrib & _A_SUBDIR)) files++;
  } while (_findnext(h, &fd) == 0);
  _findclose(h);
  // One entry only: the second Put found the existing file instead of creating a twin.
  EXPECT_EQ(files, 1);
}

TEST(Fopen, ModesAndErrors) {
  Put("c:\\f.txt", "abc");
  ASSERT_EQ(_mkdir("c:\\dir"), 0);
  struct {
    const char* path;
    const char* mode;
    int err;  // 0: opens
  } cases[] = {
      {"c:\\f.txt", "r", 0},
      {"c:\\f.txt", "rb", 0},
      {"c:\\f.txt", "r+b", 0},
      {"c:\\f.txt", "rt", 0},
      {"c:\\f.txt", "a", 0},
      {"c:\\f.txt", "rbN", 0},
      {"c:\\f.txt", "r, ccs=UTF-8", 0},
      {"c:\\missing.txt", "r", ENOENT},
      {"c:\\nofolder\\x.txt", "w", ENOENT},
      {"c:\\f.txt\\x.txt", "w", ENOENT},
      {"c:\\dir", "r", EACCES},
      {"c:\\DIR", "w", EACCES},
      {"c:\\f.txt", "wx", EEXIST},
      {"c:\\f.txt", "q", EINVAL},
      {"c:\\f.txt", "rz", EINVAL},
      {"c:\\f.txt", "rx", EINVAL},
      {"c:\\bad|name", "w", EINVAL},
  };
  for (const auto& c : cases) {
    // errno is cleared before each open so that a value left by an earlier case cannot match.
    errno = 0;
    FILE* f = win_fopen(c.path, c.mode);
    if (c.err == 0) {
      EXPECT_NE(f, nullptr) << c.path << " " << c.mode << ": " << strerror(errno);
    } else {
      EXPECT_EQ(f, nullptr) << c.path << " " << c.mode;
      EXPECT_EQ(errno, c.err) << c.path << " " << c.mode;
    }
    if (f) fclose(f);
  }
  EXPECT_EQ(Get("c:\\f.txt"), "abc");  // nothing above truncated it
  Put("c:\\new.txt", "");
  FILE* a = win_fopen("c:\\new.txt", "a");
  ASSERT_NE(a, nullptr);
  fputs("one\n", a);
  fclose(a);
  // Appending through another spelling reaches the same file, after what the first append wrote.
  a = win_fopen("C:\\NEW.TXT", "a");
  ASSERT_NE(a, nullptr);
  fputs("two\n", a);
  fclose(a);
  EXPECT_EQ(Get("c:\\new.txt"), "one\ntwo\n");
}

TEST(Fopen, TextModeReadingDeliversCrLfAsLf) {
  struct {
    const char* content;
    const char* text;
  } cases[] = {
      {"a=1\r\nb=2\r\n", "a=1\nb=2\n"},
      {"a\rb\n", "a\rb\n"},            // a lone CR stays
      {"x\r", "x\r"},                  // also at the end
      {"\r\r\n\r\n", "\r\n\n"},
      {"plain\nlines\n", "plain\nlines\n"},
      {"", ""},
  };
  // Buffer sizes of 1 and 2 bytes put every CR on a read boundary.
  const size_t buffers[] = {1, 2, 0};
  for (const auto& c : cases) {
    Put("c:\\t.txt", c.content);
    // A size of 0 skips setvbuf and keeps the default buffering.
    for (size_t size : buffers) {
      FILE* f = win_fopen("c:\\t.txt", "r");
      ASSERT_NE(f, nullptr);
      if (size) setvbuf(f, nullptr, _IOFBF, size);
      std::string got;
      int ch;
      while ((ch = fgetc(f)) != EOF) got += (char)ch;
      fclose(f);
      // For "\r\r\n\r\n" the first CR is lone and stays, and each CR LF becomes LF, giving
      // "\r\n\n".
      EXPECT_EQ(got, c.text) << "buffer " << size;
    }
    // Read in binary, the same file gives its bytes unchanged, so the translation happens only
    // when reading in text mode.
    EXPECT_EQ(Get("c:\\t.txt", "rb"), c.content);
  }
  // Line-wise reading, and rewinding.
  Put("c:\\t.txt", "key=value\r\nnext=2\r\n");
  FILE* f = win_fopen("c:\\t.txt", "r");
  ASSERT_NE(f, nullptr);
  char line[64];
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "key=value\n");
  // After rewind the same line is read again, with the same translation.
  rewind(f);
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "key=value\n");
  fclose(f);
}

TEST(Files, RemoveRenameMkdirRmdir) {
  ASSERT_EQ(_mkdir("c:\\Logs"), 0);
  errno = 0;
  EXPECT_EQ(_mkdir("C:\\LOGS"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(_mkdir("c:\\none\\sub"), -1);
  EXPECT_EQ(errno, ENOENT);
  // A drive root counts as an existing folder.
  EXPECT_EQ(_mkdir("c:\\"), -1);
  EXPECT_EQ(errno, EEXIST);

  Put("c:\\logs\\a.log", "A");
  Put("c:\\logs\\b.log", "B");

  // remove: files only.
  EXPECT_EQ(win_remove("c:\\logs"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(win_remove("c:\\logs\\zzz.log"), -1);
  EXPECT_EQ(errno, ENOENT);

  // rename never replaces; a change of case is allowed.
  EXPECT_EQ(win_rename("c:\\logs\\a.log", "c:\\LOGS\\B.LOG"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(Get("c:\\logs\\a.log"), "A");
  EXPECT_EQ(Get("c:\\logs\\b.log"), "B");
  EXPECT_EQ(win_rename("c:\\logs\\missing", "c:\\logs\\x"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(win_rename("c:\\logs\\a.log", "c:\\logs\\nofolder\\a.log"), -1);
  EXPECT_EQ(errno, ENOENT);
  // Renaming a file to a case variant of its own name is no replace; the native name afterwards
  // carries the new spelling, A.Log, in the folder still spelt Logs.
  ASSERT_EQ(win_rename("c:\\LOGS\\A.LOG", "c:\\logs\\A.Log"), 0);
  EXPECT_EQ(tt::ReadFile(Native("c:\\Logs") + "/A.Log"), "A");
  ASSERT_EQ(win_rename("c:\\logs\\a.log", "c:\\c.log"), 0);  // and moves between folders
  EXPECT_EQ(Get("c:\\C.LOG"), "A");

  // _rmdir: empty folders only, never a drive root.
  EXPECT_EQ(_rmdir("c:\\logs"), -1);
  // It still holds b.log.
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(_rmdir("c:\\"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(_rmdir("c:\\c.log"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  ASSERT_EQ(_unlink("c:\\logs\\B.LOG"), 0);
  ASSERT_EQ(_rmdir("C:\\LOGS"), 0);
  EXPECT_EQ(_rmdir("C:\\LOGS"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Files, AccessAndStat) {
  Put("c:\\data.bin", std::string(1234, 'x'));
  ASSERT_EQ(_mkdir("c:\\Sub"), 0);
  EXPECT_EQ(_access("C:\\DATA.BIN", 0), 0);
  EXPECT_EQ(_access("c:\\data.bin", 6), 0);
  EXPECT_EQ(_access("c:\\sub", 2), 0);
  EXPECT_EQ(_access("c:\\nothing", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // Mode 1 is refused with EINVAL; 0 asks for existence, 2 for write, 4 for read and 6 for both.
  EXPECT_EQ(_access("c:\\data.bin", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(chmod(Native("c:\\data.bin").c_str(), 0444), 0);
  // Root is not refused by permission bits, so the write check holds only for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(_access("c:\\data.bin", 2), -1);
    EXPECT_EQ(errno, EACCES);
  }

  struct _stat st;
  ASSERT_EQ(_stat("c:\\Data.Bin", &st), 0);
  EXPECT_EQ(st.st_size, 1234);
  EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFREG);
  EXPECT_GT(st.st_mtime, 0);
  ASSERT_EQ(_stat("c:\\SUB", &st), 0);
  EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFDIR);
  EXPECT_EQ(_stat("c:\\nothing", &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// errno is cleared first so that err reflects this search only; a listing that ends normally must
// end with ENOENT from _findnext.
std::vector<std::string> List(const char* pattern, int* err = nullptr) {
  std::vector<std::string> names;
  struct _finddata_t fd;
  errno = 0;
  intptr_t h = _findfirst(pattern, &fd);
  if (err) *err = h == -1 ? errno : 0;
  if (h == -1) return names;
  do {
    names.emplace_back(fd.name);
  } while (_findnext(h, &fd) == 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(_findclose(h), 0);
  return names;
}

TEST(Listing, WildcardsMatchWithoutRegardToCase) {
  ASSERT_EQ(_mkdir("c:\\Cfg"), 0);
  ASSERT_EQ(_mkdir("c:\\Cfg\\sub"), 0);
  Put("c:\\cfg\\A.ini", "1");
  Put("c:\\cfg\\b.INI", "22");
  Put("c:\\cfg\\c.txt", "333");
  Put("c:\\cfg\\noext", "");
  Put("c:\\cfg\\.dev_001.ini.lock", "");
  Put("c:\\top.ini", "");
  using V = std::vector<std::string>;
  const struct {
    const char* pattern;
    V names;
  } cases[] = {
      {"c:\\cfg\\*.ini", V{"A.ini", "b.INI"}},
      {"C:\\CFG\\*.INI", V{"A.ini", "b.INI"}},
      {"c:\\cfg\\*", V{".", "..", ".dev_001.ini.lock", "A.ini", "b.INI", "c.txt", "noext", "sub"}},
      {"c:\\cfg\\*.*", V{".", "..", ".dev_001.ini.lock", "A.ini", "b.INI", "c.txt", "noext", "sub"}},
      {"c:\\cfg\\noext.*", V{"noext"}},
      {"c:\\cfg\\?.TXT", V{"c.txt"}},
      {"c:\\cfg\\B*", V{"b.INI"}},
      {"c:\\CFG", V{"Cfg"}},
      {"c:\\*.ini", V{"top.ini"}},  // a drive root lists no "." and ".."
  };
  // The expected lists are compared as ordered vectors, so each listing must come in the order
  // given; "*.*" also matches names with no dot, such as noext and sub, and a pattern with no
  // wildcard lists the folder itself under its stored spelling, Cfg.
  for (const auto& c : cases) EXPECT_EQ(List(c.pattern), c.names) << c.pattern;

  int err = 0;
  EXPECT_TRUE(List("c:\\cfg\\*.zzz", &err).empty());
  EXPECT_EQ(err, ENOENT);
  EXPECT_TRUE(List("c:\\nofolder\\*", &err).empty());
  EXPECT_EQ(err, ENOENT);
  // "|" cannot be in a name, so the pattern is refused with EINVAL rather than matching nothing.
  EXPECT_TRUE(List("c:\\cfg\\a|b*", &err).empty());
  EXPECT_EQ(err, EINVAL);
}

TEST(Listing, EntriesCarryAttributesAndSizes) {
  ASSERT_EQ(_mkdir("c:\\d"), 0);
  ASSERT_EQ(_mkdir("c:\\d\\sub"), 0);
  Put("c:\\d\\f.bin", std::string(300, 'z'));
  Put("c:\\d\\.hidden", "");
  struct _finddata_t fd;
  intptr_t h = _findfirst("c:\\d\\*", &fd);
  ASSERT_NE(h, -1);
  int seen = 0;
  do {
    std::string name = fd.name;
    if (name == "." || name == ".." || name == "sub") {
      EXPECT_TRUE(fd.attrib & _A_SUBDIR) << name;
      seen++;
    } else if (name == "f.bin") {
      EXPECT_FALSE(fd.attrib & _A_SUBDIR);
      EXPECT_EQ(fd.size, 300u);
      EXPECT_GT(fd.time_write, 0);
      seen++;
    } else if (name == ".hidden") {
      // A leading dot is reported as hidden.
      EXPECT_TRUE(fd.attrib & _A_HIDDEN);
      seen++;
    }
  } while (_findnext(h, &fd) == 0);
  // Five: ".", "..", sub, f.bin and .hidden.
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(_findclose(h), 0);
  // A closed handle is refused with EINVAL, by _findclose and _findnext alike.
  EXPECT_EQ(_findclose(h), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_findnext(h, &fd), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A folder emptied the way components do it on Windows: list, skip the
// first two entries (the folder's own), delete, then remove the folder.
bool RemoveTree(const std::string& folder) {
  struct _finddata_t fd;
  intptr_t h = _findfirst((folder + "\\*").c_str(), &fd);
  if (h == -1) return false;
  int index = 0;
  do {
    // The first two entries are skipped without a look, so this relies on "." and ".." being
    // listed first, as the listing tests expect for folders.
    if (index++ < 2) continue;
    std::string full = folder + "\\" + fd.name;
    if (fd.attrib & _A_SUBDIR) {
      // The result of the inner call is not checked; only the outer _rmdir decides the return
      // value, and it fails if anything remains.
      RemoveTree(full);
    } else {
      // Entries are deleted while the listing is still open.
      win_remove(full.c_str());
    }
  } while (_findnext(h, &fd) == 0);
  _findclose(h);
  return _rmdir(folder.c_str()) == 0;
}

TEST(Listing, AFolderTreeRemovedEntryByEntry) {
  ASSERT_EQ(_mkdir("c:\\tree"), 0);
  ASSERT_EQ(_mkdir("c:\\tree\\a"), 0);
  ASSERT_EQ(_mkdir("c:\\tree\\a\\b"), 0);
  Put("c:\\tree\\a\\b\\deep.txt", "x");
  Put("c:\\tree\\a\\mid.txt", "x");
  Put("c:\\tree\\top.txt", "x");
  EXPECT_TRUE(RemoveTree("c:\\tree"));
  // The tree root is gone, so every level below it was emptied first.
  EXPECT_EQ(_access("c:\\tree", 0), -1);
}

}  // namespace
