/*
** Private profile (INI) files: GetPrivateProfileStringA and its relatives.
**
** Reads take the file as it is on disk. Writes are read-modify-write under
** an advisory lock on a hidden lock file beside the INI file (one per file
** name, in any letter case), and replace the file by renaming a complete
** temporary copy over it: a reader sees the old file or the new one, never
** a part, and two writers of different keys both get their change in.
*/
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "asciicase.h"
#include "profiletext.h"
#include "windows.h"
#include "winpath.h"

namespace {

using plat::IniDoc;

// A name with no folder at all lives in the Windows folder.
int ProfilePath(const char* fileName, std::string* native) {
  if (!fileName) return EINVAL;
  bool bare = !strchr(fileName, '\\') && !strchr(fileName, '/') && !(fileName[0] && fileName[1] == ':');
  if (!bare) return plat::MapPath(fileName, native);
  if (!*fileName) return ENOENT;
  plat::WinPath folder;
  int err = plat::WindowsFolder(&folder, nullptr);
  if (err) return err;
  std::string full = plat::FormatWinPath(folder) + "\\" + fileName;
  return plat::MapPath(full.c_str(), native);
}

// The whole file, or an errno value (ENOENT for a missing file; a folder
// counts as unreadable).
int ReadWhole(const std::string& native, std::string* text) {
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR ? ENOENT : errno;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return EACCES;
  }
  text->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    text->append(buf, (size_t)n);
  }
  close(fd);
  return 0;
}

int WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += (size_t)n;
  }
  return 0;
}

std::string FolderOf(const std::string& native) { return native.substr(0, native.rfind('/')); }
std::string BaseOf(const std::string& native) { return native.substr(native.rfind('/') + 1); }

// True for the name of a temporary file that ReplaceFile makes for target:
// "." base "." pid "." thread "." counter ".tmp".
bool IsTemporaryOf(const char* name, const std::string& base) {
  size_t n = base.size();
  if (name[0] != '.' || strncmp(name + 1, base.c_str(), n) != 0 || name[n + 1] != '.') return false;
  const char* p = name + n + 2;
  for (int field = 0; field < 3; field++) {
    if (!isdigit((unsigned char)*p)) return false;
    while (isdigit((unsigned char)*p)) p++;
    if (*p++ != '.') return false;
  }
  return strcmp(p, "tmp") == 0;
}

// Temporary files of target that a writer left behind when it was killed
// between making and renaming one. Called under the file's lock, when no
// other writer is busy with one.
void RemoveLeftTemporaries(const std::string& target) {
  std::string folder = FolderOf(target), base = BaseOf(target);
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    if (IsTemporaryOf(e->d_name, base)) unlink((folder + "/" + e->d_name).c_str());
  }
  closedir(d);
}

// Writes text as the new content of target: a temporary file in the same
// folder, flushed to disk, then renamed over the target.
int ReplaceFile(const std::string& target, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  std::string folder = FolderOf(target);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = folder + "/." + BaseOf(target) + "." + std::to_string(getpid()) + "." +
          std::to_string(GetCurrentThreadId()) + "." + std::to_string(counter++) + ".tmp";
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    if (fchmod(fd, st.st_mode & 07777) != 0) {
      // The copy keeps the permissions the umask gave it.
    }
  }
  int err = WriteAll(fd, text);
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) unlink(tmp.c_str());
  return err;
}

// Read-modify-write of one profile file under its lock. edit returns true
// when it changed the document. Returns a Windows error code.
DWORD EditProfile(const char* fileName, const std::function<bool(IniDoc*)>& edit) {
  std::string native;
  int err = ProfilePath(fileName, &native);
  if (err) return plat::WinErrorOf(err, true);
  std::string folder = FolderOf(native);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;

  std::string lockPath = folder + "/." + plat::AsciiLower(BaseOf(native)) + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lockFd < 0) return plat::WinErrorOf(errno, true);
  while (flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      close(lockFd);
      return plat::WinErrorOf(e);
    }
  }

  DWORD result = ERROR_SUCCESS;
  // Under the lock: another writer may have created the file (in another
  // letter case) since the name was first resolved.
  err = ProfilePath(fileName, &native);
  std::string target = native;
  char real[PATH_MAX];
  if (!err && lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(native.c_str(), real)) {
    target = real;  // write through a link to its file, the link stays
  }
  std::string text;
  if (!err) {
    err = ReadWhole(target, &text);
    if (err == ENOENT) err = 0;  // a new file
  }
  if (err) {
    result = plat::WinErrorOf(err, true);
  } else {
    IniDoc doc = plat::IniParse(text);
    bool changed = edit(&doc);
    if (changed) {
      RemoveLeftTemporaries(target);
      err = ReplaceFile(target, plat::IniSerialise(doc));
      if (err) result = plat::WinErrorOf(err, true);
    }
  }
  close(lockFd);  // releases the lock
  return result;
}

// Reads the file for a lookup. Returns false (with the error set) when it
// cannot be read.
bool ReadProfile(const char* fileName, std::string* text) {
  std::string native;
  int err = ProfilePath(fileName, &native);
  if (!err) err = ReadWhole(native, text);
  if (err) {
    SetLastError(plat::WinErrorOf(err));
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

DWORD CopyString(std::string_view s, LPSTR buf, DWORD size) {
  if (s.size() < size) {
    memcpy(buf, s.data(), s.size());
    buf[s.size()] = 0;
    return (DWORD)s.size();
  }
  memcpy(buf, s.data(), size - 1);
  buf[size - 1] = 0;
  return size - 1;
}

// A list of NUL-terminated strings ending in one more NUL. When it does not
// fit: cut, two NULs at the end, size - 2 returned.
DWORD CopyList(const std::vector<std::string>& items, LPSTR buf, DWORD size) {
  std::string all;
  for (const std::string& s : items) {
    all += s;
    all += '\0';
  }
  if (all.empty()) all += '\0';
  all += '\0';
  if (all.size() <= size) {
    memcpy(buf, all.data(), all.size());
    return items.empty() ? 0 : (DWORD)(all.size() - 1);
  }
  if (size < 2) {
    buf[0] = 0;
    return 0;
  }
  memcpy(buf, all.data(), size - 2);
  buf[size - 2] = 0;
  buf[size - 1] = 0;
  return size - 2;
}

}  // namespace

extern "C" {

DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
  if (!lpReturnedString || nSize == 0) return 0;
  std::string text;
  bool readable = ReadProfile(lpFileName, &text);
  if (!lpAppName) {
    return CopyList(readable ? plat::IniSectionNames(text) : std::vector<std::string>(), lpReturnedString, nSize);
  }
  if (!lpKeyName) {
    std::vector<std::string> names;
    if (readable) plat::IniKeyNames(text, lpAppName, &names);
    return CopyList(names, lpReturnedString, nSize);
  }
  std::string value;
  if (readable && plat::IniFind(text, lpAppName, lpKeyName, &value)) {
    return CopyString(plat::IniUnquote(value), lpReturnedString, nSize);
  }
  std::string_view def = lpDefault ? lpDefault : "";
  while (!def.empty() && (def.back() == ' ' || def.back() == '\t')) def.remove_suffix(1);
  return CopyString(def, lpReturnedString, nSize);
}

UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
  std::string text, value;
  if (!lpAppName || !lpKeyName || !ReadProfile(lpFileName, &text) ||
      !plat::IniFind(text, lpAppName, lpKeyName, &value)) {
    return (UINT)nDefault;
  }
  std::string_view v = plat::IniUnquote(value);
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
  bool negative = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
  unsigned long long n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
    n = n * 10 + (unsigned)(v[i] - '0');
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;  // saturate rather than wrap
  }
  if (negative && n != 0) return 0;
  return (UINT)n;
}

BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                       LPCSTR lpFileName) {
  if (!lpAppName) {
    // All null asks to flush a cache; there is none.
    if (!lpKeyName && !lpString) return TRUE;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!lpFileName || !plat::IniValidSection(lpAppName) || (lpKeyName && !plat::IniValidKey(lpKeyName)) ||
      (lpString && !plat::IniValidValue(lpString))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string section(lpAppName);
  DWORD err = EditProfile(lpFileName, [&](IniDoc* doc) {
    return plat::IniSet(doc, section, lpKeyName, lpKeyName ? lpString : nullptr);
  });
  SetLastError(err);
  return err == ERROR_SUCCESS;
}

DWORD WINAPI GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize,
                                       LPCSTR lpFileName) {
  if (!lpReturnedString || nSize == 0) return 0;
  std::string text;
  std::vector<std::string> lines;
  if (lpAppName && ReadProfile(lpFileName, &text)) plat::IniSectionLines(text, lpAppName, &lines);
  return CopyList(lines, lpReturnedString, nSize);
}

BOOL WINAPI WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName) {
  if (!lpAppName || !lpFileName || !plat::IniValidSection(lpAppName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string section(lpAppName);
  if (!lpString) {
    // As WritePrivateProfileStringA with no key: the section goes.
    DWORD err = EditProfile(lpFileName, [&](IniDoc* doc) { return plat::IniSet(doc, section, nullptr, nullptr); });
    SetLastError(err);
    return err == ERROR_SUCCESS;
  }
  std::vector<std::string> lines;
  for (const char* p = lpString; *p; p += strlen(p) + 1) {
    if (!plat::IniValidLine(p)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    lines.emplace_back(p);
  }
  DWORD err = EditProfile(lpFileName, [&](IniDoc* doc) { return plat::IniReplaceSection(doc, section, lines); });
  SetLastError(err);
  return err == ERROR_SUCCESS;
}

}  // extern "C"
