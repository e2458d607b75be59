// Private profile files: lookups with defaults, letter case, blanks, quotes,
// truncation and name lists; writes that change one line and keep the rest
// of the file byte for byte; refused names; files without a folder in the
// Windows folder; and writers in two processes and a thread at once.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "testsupport.h"

namespace {

// Most tests here rewrite this one profile; each case first writes it with Put or removes it, so
// no case depends on what an earlier one left.
const char* const kFile = "c:\\tolvan_config.ini";

// Maps through PlatPathToNative so a test can read or stat the bytes without going through the
// profile functions. A failed mapping is recorded as a test failure, but the test goes on.
std::string Native(const char* winPath) {
  char buf[4096];
  EXPECT_TRUE(PlatPathToNative(winPath, buf, sizeof buf)) << winPath;
  return buf;
}

// Mode 0 asks only whether the name exists, not for any access right.
bool Exists(const char* winPath) { return _access(winPath, 0) == 0; }

// Binary mode, so CRs and byte-order marks reach the file as given. A failing ASSERT returns from
// Put only, not from the calling test.
void Put(const char* winPath, const std::string& content) {
  FILE* f = win_fopen(winPath, "wb");
  ASSERT_NE(f, nullptr) << winPath;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

// Reads the raw bytes, so write tests compare exact line ends and spacing.
std::string Content(const char* winPath) { return tt::ReadFile(Native(winPath)); }

struct ReadCase {
  const char* what;
  const char* content;  // nullptr: no file
  const char* section;
  const char* key;
  const char* def;
  // The nSize handed to the call. It is at most 64, the size of the buffer the loop passes.
  DWORD size;
  const char* expect;
  // The count the call returns, which excludes the closing NUL.
  DWORD result;
};

TEST(ProfileRead, LookupsDefaultsAndTruncation) {
  const ReadCase cases[] = {
      {"missing file gives the default", nullptr, "S", "k", "dflt", 64, "dflt", 4},
      {"names ignore letter case", "[Tarvik]\r\nPort=7800\r\n", "TARVIK", "port", "x", 64, "7800", 4},
      {"blanks around names and value", "[ Sec ]\n  Key \t=   some value  \n", "sec", "KEY", "x", 64, "some value", 10},
      {"double quotes removed", "[s]\nk=\"quoted text\"\n", "s", "k", "", 64, "quoted text", 11},
      {"single quotes removed", "[s]\nk='a'\n", "s", "k", "", 64, "a", 1},
      {"unmatched quotes stay", "[s]\nk=\"a'\n", "s", "k", "", 64, "\"a'", 3},
      {"missing key, default's trailing blanks go", "[s]\nother=1\n", "s", "k", "def  \t", 64, "def", 3},
      {"null default", "[s]\n", "s", "k", nullptr, 64, "", 0},
      {"empty value is a value", "[s]\nk=\n", "s", "k", "def", 64, "", 0},
      {"cut to the buffer", "[s]\nk=abcdef\n", "s", "k", "", 4, "abc", 3},
      {"default cut too", nullptr, "s", "k", "abcdef", 3, "ab", 2},
      {"commented key is no key", "[s]\n;k=1\n", "s", "k", "none", 64, "none", 4},
      {"key of another section", "[a]\nk=1\n[s]\nj=2\n", "s", "k", "none", 64, "none", 4},
      {"key before any section", "k=1\n[s]\n", "s", "k", "none", 64, "none", 4},
      {"first of two headers", "[s]\nk=1\n[t]\n[S]\nk=2\nm=3\n", "s", "k", "", 64, "1", 1},
      {"second header of a section", "[s]\nk=1\n[t]\n[S]\nk=2\nm=3\n", "s", "m", "", 64, "3", 1},
      {"value holds '=' and ';'", "[s]\nk = a=b ; c\n", "s", "k", "", 64, "a=b ; c", 7},
      {"header with text after it", "[s] ; note\nk=1\n", "s", "k", "", 64, "1", 1},
      {"byte-order mark", "\xEF\xBB\xBF[s]\r\nk=1\r\n", "s", "k", "", 64, "1", 1},
      {"last line without line end", "[s]\r\nk=last", "s", "k", "", 64, "last", 4},
  };
  for (const ReadCase& c : cases) {
    if (c.content) {
      Put(kFile, c.content);
    } else {
      win_remove(kFile);
    }
    // Filling with '#' makes a missing terminator show as stray characters in the string
    // comparison.
    char buf[64];
    memset(buf, '#', sizeof buf);
    // With size 4 and value "abcdef", only 3 characters fit before the NUL, so the result is "abc"
    // and 3. A default is cut the same way: size 3 gives "ab" and 2.
    DWORD n = GetPrivateProfileStringA(c.section, c.key, c.def, buf, c.size, kFile);
    EXPECT_EQ(n, c.result) << c.what;
    EXPECT_STREQ(buf, c.expect) << c.what;
  }
}

TEST(ProfileRead, MissingFileReportsFileNotFound) {
  char buf[16];
  // Cleared first, so the check sees the code this call set. The second lookup shows that a
  // successful read sets ERROR_SUCCESS rather than leaving an older code.
  SetLastError(0);
  GetPrivateProfileStringA("s", "k", "d", buf, sizeof buf, "c:\\none.ini");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  Put(kFile, "[s]\nk=1\n");
  GetPrivateProfileStringA("s", "k", "d", buf, sizeof buf, kFile);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
}

// Walks NUL-separated strings until n bytes are used or an empty string, the double NUL, is met.
// For "One\0two\0" with n = 8, it yields One and two.
std::vector<std::string> Split(const char* buf, DWORD n) {
  std::vector<std::string> items;
  for (const char* p = buf; p < buf + n && *p; p += strlen(p) + 1) items.emplace_back(p);
  return items;
}

TEST(ProfileRead, SectionAndKeyListsEndInTwoNuls) {
  // "[One]" and "[ONE]" are one section, listed once in its first spelling. Its key list drops b
  // because B came first, so it gives a, B, d and n = 6 for "a\0B\0d\0".
  Put(kFile, "[One]\na=1\nB=2\n[two]\nc=3\n[ONE]\nb=4\nd=5\n");
  using V = std::vector<std::string>;
  char buf[64];
  DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "x", buf, sizeof buf, kFile);
  EXPECT_EQ(n, 8u);  // "One\0two\0"
  EXPECT_EQ(buf[n], 0);
  EXPECT_EQ(Split(buf, n), (V{"One", "two"}));
  n = GetPrivateProfileStringA("one", nullptr, "x", buf, sizeof buf, kFile);
  EXPECT_EQ(Split(buf, n), (V{"a", "B", "d"}));
  EXPECT_EQ(n, 6u);

  // Cut: nSize - 2 returned, two NULs at the end.
  memset(buf, '#', sizeof buf);
  // Seven bytes hold "One\0t\0\0", and 5 comes back, which is nSize - 2. The eighth byte is still
  // '#', so nothing is written past nSize.
  n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, buf, 7, kFile);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buf, 8), std::string("One\0t\0\0#", 8));

  // A section read gathers key lines from both headers as they stand, so b=4 appears even though
  // the key list left it out.
  n = GetPrivateProfileSectionA("ONE", buf, sizeof buf, kFile);
  EXPECT_EQ(Split(buf, n), (V{"a=1", "B=2", "b=4", "d=5"}));
  // A missing section gives 0 and an empty list, not the default.
  n = GetPrivateProfileStringA("missing", nullptr, "x", buf, sizeof buf, kFile);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], 0);
}

TEST(ProfileRead, Integers) {
  // Leading digits are read and the rest ignored, as in 12abc → 12. No digits gives 0, not the
  // default. After trimming, "-5" gives 0 while "+7" gives 7. Quotes are removed. Too large a
  // number gives 0xFFFFFFFF. Only a missing key gives the default, 31.
  Put(kFile, "[s]\na=12abc\nb=abc\nc=  -5\nd=+7\ne=\"42\"\nf=99999999999\n");
  const struct {
    const char* key;
    UINT value;
  } cases[] = {{"a", 12}, {"b", 0}, {"c", 0}, {"d", 7}, {"e", 42}, {"f", 0xFFFFFFFFu}, {"missing", 31}};
  for (const auto& c : cases) EXPECT_EQ(GetPrivateProfileIntA("s", c.key, 31, kFile), c.value) << c.key;
}

struct WriteCase {
  const char* what;
  const char* before;  // nullptr: no file
  const char* section;
  const char* key;
  const char* value;
  const char* after;  // nullptr: still no file
};

TEST(ProfileWrite, ChangesOneLineAndKeepsTheRest) {
  // A new file gets CRLF, while an existing file keeps its own line ends. A value equal after
  // trimming, "k = 1 " against "1", leaves the line untouched.
  const WriteCase cases[] = {
      {"new file", nullptr, "Tarvik", "Port", "7800", "[Tarvik]\r\nPort=7800\r\n"},
      {"change in place, CRLF kept", "; settings\r\n[A]\r\nx = 1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n", "a", "X", "5",
       "; settings\r\n[A]\r\nx=5\r\ny=2\r\n\r\n[B]\r\nz=3\r\n"},
      {"new key after the section's last key, LF kept", "[A]\nx=1\n\n; about B\n[B]\nz=3\n", "A", "new", "v",
       "[A]\nx=1\nnew=v\n\n; about B\n[B]\nz=3\n"},
      {"new key in a header-only section", "[A]\n[B]\n", "a", "k", "v", "[A]\nk=v\n[B]\n"},
      {"new section after a last line without line end", "[A]\nx=1", "S", "k", "v", "[A]\nx=1\n[S]\nk=v\n"},
      {"first of duplicate keys changes", "[A]\nk=1\nk=2\n", "A", "k", "3", "[A]\nk=3\nk=2\n"},
      {"same value leaves the file alone", "[A]\nk = 1 \n", "A", "k", "1", "[A]\nk = 1 \n"},
      {"value written as given", "[A]\n", "A", "k", " padded ", "[A]\nk= padded \n"},
      {"empty value", "[A]\nk=1\n", "A", "k", "", "[A]\nk=\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF[A]\r\nk=1\r\n", "A", "k", "2", "\xEF\xBB\xBF[A]\r\nk=2\r\n"},
      {"delete a key", "[A]\r\nx=1\r\ny=2\r\n", "A", "x", nullptr, "[A]\r\ny=2\r\n"},
      {"delete a missing key", "[A]\nx=1\n", "A", "q", nullptr, "[A]\nx=1\n"},
      {"delete a section", "[A]\nx=1\n; a's note\n[B]\nz=3\n[a]\ny=2\n", "A", nullptr, nullptr, "[B]\nz=3\n"},
      {"delete from a missing file creates none", nullptr, "A", "x", nullptr, nullptr},
  };
  for (const WriteCase& c : cases) {
    if (c.before) {
      Put(kFile, c.before);
    } else {
      win_remove(kFile);
    }
    // Deleting a missing key or from a missing file still counts as success.
    EXPECT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, kFile)) << c.what;
    if (c.after) {
      EXPECT_EQ(Content(kFile), c.after) << c.what;
    } else {
      EXPECT_FALSE(Exists(kFile)) << c.what;
    }
  }
}

TEST(ProfileWrite, AFileFromAWindowsToolReadsAndKeepsItsLines) {
  const std::string original =
      "; Tarvik device 7\r\n"
      "; written by hand\r\n"
      "\r\n"
      "[Tarvik]\r\n"
      "RouterAddress = 127.0.0.1\r\n"
      "RouterPort = 7800\r\n"
      "\r\n"
      "; Ember link\r\n"
      "ParamPort=7600\r\n"
      "\r\n"
      "[Logging]\r\n"
      "  LoggingMode =  0\r\n";
  Put("c:\\DEV_007.INI", original);
  char buf[64];
  // The file name and section are spelled in other cases than on disk; the lookup still finds
  // them.
  GetPrivateProfileStringA("tarvik", "routeraddress", "", buf, sizeof buf, "C:\\dev_007.ini");
  EXPECT_STREQ(buf, "127.0.0.1");
  EXPECT_EQ(GetPrivateProfileIntA("TARVIK", "ParamPort", 0, "c:\\DEV_007.INI"), 7600u);
  EXPECT_EQ(GetPrivateProfileIntA("logging", "LOGGINGMODE", 9, "c:\\DEV_007.INI"), 0u);

  ASSERT_TRUE(WritePrivateProfileStringA("LOGGING", "loggingmode", "1", "c:\\dev_007.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("Tarvik", "DebugMode", "1", "c:\\dev_007.ini"));
  std::string expected = original;
  // 18 is the length of "  LoggingMode =  0". The rewritten line keeps the key's spelling in the
  // file, not the caller's, and loses its blanks.
  expected.replace(expected.find("  LoggingMode =  0"), 18, "LoggingMode=1");
  // The new key goes after ParamPort, the section's last key, even though a comment precedes it.
  // The +2 lands just after ParamPort's CRLF, before the blank line that ends the section.
  expected.insert(expected.find("\r\n\r\n[Logging]") + 2, "DebugMode=1\r\n");
  EXPECT_EQ(Content("c:\\DEV_007.INI"), expected);
}

TEST(ProfileWrite, NamesThatWouldBreakTheFileAreRefused) {
  Put(kFile, "[A]\r\nk=1\r\n");
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"A", "k", "two\r\nlines"}, {"A", "k", "x\ny"},  {"A", "a=b", "1"},  {"A", "; c", "1"},
      {"A", "[X]", "1"},          {"A]", "k", "1"},    {"A\n", "k", "1"},  {nullptr, "k", "1"},
  };
  // The refused inputs are values with line breaks, keys holding '=', starting with ';' or
  // bracketed, section names with ']' or a line end, and a null section. Each is rejected with
  // ERROR_INVALID_PARAMETER.
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, kFile)) << c.key << " " << c.value;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
  // One bad line refuses the whole section, so "ok=1" is not written either. The file stays byte
  // for byte as it was.
  EXPECT_FALSE(WritePrivateProfileSectionA("A", "ok=1\0[B]\0", kFile));
  EXPECT_EQ(Content(kFile), "[A]\r\nk=1\r\n");
}

TEST(ProfileWrite, AMissingFolderIsPathNotFound) {
  SetLastError(0);
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", "c:\\nofolder\\x.ini"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  // The failed write does not create the folder.
  EXPECT_FALSE(Exists("c:\\nofolder"));
}

TEST(ProfileWrite, ABareNameLivesInTheWindowsFolder) {
  // A name without a folder resolves to c:\Windows, and a later read spelled "csi.ini" finds the
  // same file.
  ASSERT_TRUE(WritePrivateProfileStringA("Network", "Workstation", "3", "CSI.INI"));
  EXPECT_EQ(Content("c:\\Windows\\CSI.INI"), "[Network]\r\nWorkstation=3\r\n");
  EXPECT_EQ(GetPrivateProfileIntA("network", "workstation", 0, "csi.ini"), 3u);
  // A name with a folder is a path as any other.
  ASSERT_EQ(_mkdir("c:\\cfg"), 0);
  ASSERT_EQ(_chdir("c:\\cfg"), 0);
  // ".\" makes this a path relative to the current folder, c:\cfg, so the Windows folder is not
  // used.
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "v", ".\\local.ini"));
  EXPECT_TRUE(Exists("c:\\cfg\\local.ini"));
  EXPECT_FALSE(Exists("c:\\Windows\\local.ini"));
}

TEST(ProfileWrite, WholeSections) {
  Put(kFile, "[A]\nold=1\n; keep me\nother=2\n[B]\nz=3\n");
  // The new lines take the place of the old key lines. The comment "; keep me" stays after them.
  ASSERT_TRUE(WritePrivateProfileSectionA("a", "n1=x\0n2=y\0", kFile));
  EXPECT_EQ(Content(kFile), "[A]\nn1=x\nn2=y\n; keep me\n[B]\nz=3\n");
  // A section not in the file is appended at the end.
  ASSERT_TRUE(WritePrivateProfileSectionA("C", "k=v\0", kFile));
  EXPECT_EQ(Content(kFile), "[A]\nn1=x\nn2=y\n; keep me\n[B]\nz=3\n[C]\nk=v\n");
  // Null lines delete section B, header included.
  ASSERT_TRUE(WritePrivateProfileSectionA("B", nullptr, kFile));
  EXPECT_EQ(Content(kFile), "[A]\nn1=x\nn2=y\n; keep me\n[C]\nk=v\n");
}

TEST(ProfileWrite, AWriteReplacesTheFileAndKeepsItsPermissions) {
  Put(kFile, "[A]\nk=1\n");
  std::string native = Native(kFile);
  ASSERT_EQ(chmod(native.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(stat(native.c_str(), &before), 0);
  ASSERT_TRUE(WritePrivateProfileStringA("A", "k", "2", kFile));
  struct stat after;
  ASSERT_EQ(stat(native.c_str(), &after), 0);
  // A changed inode shows the write built a new file and moved it over the name. The 0640 mode
  // still carries over.
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  // Nothing is left behind but the lock file.
  struct _finddata_t fd;
  intptr_t h = _findfirst("c:\\*", &fd);
  ASSERT_NE(h, -1);
  std::vector<std::string> names;
  do {
    names.emplace_back(fd.name);
  } while (_findnext(h, &fd) == 0);
  _findclose(h);
  // The drive root holds only the profile and its lock file, whose name is the profile's with a
  // leading dot and ".lock".
  EXPECT_EQ(names, (std::vector<std::string>{".tolvan_config.ini.lock", "tolvan_config.ini"}));
}

// A writer killed (kill -9) between making its temporary file and renaming
// it leaves the file behind; the next writer of the same profile removes it
// and leaves every other file alone.
TEST(ProfileWrite, TemporaryFilesLeftByAKilledWriterAreRemovedByTheNext) {
  Put(kFile, "[A]\nk=1\n");
  const char* left[] = {"c:\\.tolvan_config.ini.4242.4243.0.tmp", "c:\\.tolvan_config.ini.1.2.17.tmp"};
  // Each name here differs from the removed pattern: a non-numeric field, another profile's name,
  // no leading dot, or a suffix after ".tmp".
  const char* kept[] = {"c:\\.tolvan_config.ini.x.2.3.tmp", "c:\\.other.ini.1.2.3.tmp", "c:\\notes.tmp",
                        "c:\\.tolvan_config.ini.1.2.3.tmp.bak"};
  for (const char* f : left) Put(f, "[A]\nk=half");
  for (const char* f : kept) Put(f, "mine");
  ASSERT_TRUE(WritePrivateProfileStringA("A", "k", "2", kFile));
  for (const char* f : left) EXPECT_FALSE(Exists(f)) << f;
  for (const char* f : kept) EXPECT_TRUE(Exists(f)) << f;
  EXPECT_EQ(Content(kFile), "[A]\nk=2\n");
}

TEST(ProfileConcurrency, WritersInTwoProcessesAndAThreadLoseNothing) {
  const int kKeys = 150;
  const char* file = "c:\\shared.ini";
  // The marker is written before any writer starts. A reader that ever misses it has seen a
  // half-written file.
  ASSERT_TRUE(WritePrivateProfileStringA("Fixed", "Marker", "present", file));
  tt::Child a = tt::Child::Start({"files_probe", "write", file, "Keys", "a", std::to_string(kKeys)});
  // This child spells the file and section in other cases; all writers must still land in one file
  // and one section.
  tt::Child b = tt::Child::Start({"files_probe", "write", "C:\\SHARED.INI", "keys", "b", std::to_string(kKeys)});

  std::atomic<bool> threadOk{true};
  std::thread writer([&] {
    for (int i = 0; i < kKeys; i++) {
      std::string key = "t" + std::to_string(i), value = std::to_string(i);
      if (!WritePrivateProfileStringA("KEYS", key.c_str(), value.c_str(), file)) threadOk = false;
    }
  });
  // Meanwhile a reader never sees a half-written file: the marker is always there.
  int reads = 0, misses = 0, codeA = -1, codeB = -1;
  bool doneA = false, doneB = false;
  // Wait(0) only polls. The reads == 0 term forces at least one read even if both children finish
  // at once.
  while (!(doneA && doneB) || reads == 0) {
    char buf[16];
    GetPrivateProfileStringA("fixed", "marker", "", buf, sizeof buf, file);
    reads++;
    if (strcmp(buf, "present") != 0) misses++;
    doneA = doneA || a.Wait(0, &codeA);
    doneB = doneB || b.Wait(0, &codeB);
  }
  writer.join();
  EXPECT_EQ(codeA, 0);
  EXPECT_EQ(codeB, 0);
  EXPECT_TRUE(threadOk);
  EXPECT_EQ(misses, 0) << "of " << reads << " reads";

  std::vector<std::string> missing;
  // The 150 keys from each of the three writers are checked, 450 in all. A key lost to a lost
  // update shows up here.
  for (const char* prefix : {"a", "b", "t"}) {
    for (int i = 0; i < kKeys; i++) {
      std::string key = prefix + std::to_string(i);
      char buf[16];
      GetPrivateProfileStringA("Keys", key.c_str(), "", buf, sizeof buf, file);
      if (std::string(buf) != std::to_string(i)) missing.push_back(key);
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " keys lost, first " << missing[0];
}

}  // namespace
