/*
** Windows paths on POSIX: the drive root, parsing of Windows paths against
** the process's current folder, and their mapping onto native paths with
** names resolved without regard to letter case. Also the current-folder
** calls (_chdir, _getcwd, _fullpath) and GetWindowsDirectoryA.
*/
#include "winpath.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "asciicase.h"
#include "windows.h"

namespace plat {

namespace {

constexpr size_t kMaxName = 255;

std::once_flag g_rootOnce;
std::string g_root;      // as configured, absolute, no trailing slash
std::string g_realRoot;  // the same through realpath, when it exists

std::mutex g_cwdMutex;
bool g_cwdReady = false;
WinPath g_cwd;  // guarded by g_cwdMutex

bool IsSep(char c) { return c == '\\' || c == '/'; }

void TrimTrailingSlashes(std::string* s) {
  while (s->size() > 1 && s->back() == '/') s->pop_back();
}

void InitRoot() {
  const char* env = getenv(PLAT_DRIVES_ENV);
  if (env && *env) {
    g_root = env;
  } else {
    const char* data = getenv("XDG_DATA_HOME");
    if (data && *data == '/') {
      g_root = std::string(data) + "/tarvik/drives";
    } else {
      const char* home = getenv("HOME");
      std::string homeDir = (home && *home) ? home : "";
      if (homeDir.empty()) {
        struct passwd* pw = getpwuid(getuid());
        homeDir = (pw && pw->pw_dir) ? pw->pw_dir : "/tmp";
      }
      g_root = homeDir + "/.local/share/tarvik/drives";
    }
  }
  if (g_root[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) g_root = std::string(cwd) + "/" + g_root;
  }
  TrimTrailingSlashes(&g_root);
}

const std::string& Root() {
  std::call_once(g_rootOnce, InitRoot);
  return g_root;
}

// mkdir -p for the root (private to the user when this creates it).
int MakeFolders(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
    }
  }
  return 0;
}

// A name that Windows accepts: no control characters and none of <>:"|
// (nor * and ? outside a listing pattern); '\\' can only come from a native
// name, where it is no separator.
bool ValidName(std::string_view name, bool wild) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '\\') return false;
    if ((c == '*' || c == '?') && !wild) return false;
  }
  return true;
}

const std::string& RealRoot() {
  Root();
  static std::once_flag once;
  std::call_once(once, [] {
    char buf[PATH_MAX];
    if (realpath(g_root.c_str(), buf)) g_realRoot = buf;
  });
  return g_realRoot;
}

// The Windows path of a native path under the root, through either spelling
// of the root. Returns 0 or an errno value.
int WindowsOfNative(const std::string& native, WinPath* out) {
  const std::string* roots[2] = {&Root(), &RealRoot()};
  for (const std::string* root : roots) {
    if (root->empty() || native.compare(0, root->size(), *root) != 0) continue;
    std::string_view rest(native);
    rest.remove_prefix(root->size());
    // "/c" or "/c/..."
    if (rest.size() < 2 || rest[0] != '/' || rest[1] < 'a' || rest[1] > 'z') continue;
    if (rest.size() > 2 && rest[2] != '/') continue;
    WinPath wp;
    wp.cDrive = rest[1];
    rest.remove_prefix(2);
    while (!rest.empty()) {
      while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
      size_t end = rest.find('/');
      std::string_view name = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (!wp.names.empty()) wp.names.pop_back();
        continue;
      }
      if (!ValidName(name, false)) return EINVAL;
      wp.names.emplace_back(name);
    }
    *out = std::move(wp);
    return 0;
  }
  return EINVAL;
}

// Called with g_cwdMutex held. A process whose native current folder lies
// under the drive root (a child started in a folder of a drive) starts
// there; any other starts at C:\.
void InitCwdLocked() {
  if (g_cwdReady) return;
  g_cwdReady = true;
  g_cwd = WinPath();
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return;
  WinPath wp;
  if (WindowsOfNative(buf, &wp) == 0) g_cwd = std::move(wp);
}

WinPath CurrentFolder() {
  std::lock_guard<std::mutex> lock(g_cwdMutex);
  InitCwdLocked();
  return g_cwd;
}

// Looks for a name in a folder without regard to letter case; of several
// spellings the smallest (byte order), so the choice does not depend on the
// order of the folder.
bool FindNoCase(const std::string& folder, const std::string& name, std::string* found) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool any = false;
  while (struct dirent* e = readdir(dir)) {
    std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    if (AsciiSameNoCase(entry, name) && (!any || entry < *found)) {
      *found = std::string(entry);
      any = true;
    }
  }
  closedir(dir);
  return any;
}

}  // namespace

namespace {

bool Glob(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starN = ni;
    } else if (pi < p.size() && (p[pi] == '?' || AsciiLower(p[pi]) == AsciiLower(n[ni]))) {
      pi++;
      ni++;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      ni = ++starN;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view name) {
  if (Glob(pattern, name)) return true;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
    return Glob(pattern.substr(0, pattern.size() - 2), name);
  }
  return false;
}

int ParseWinPath(const char* path, WinPath* out, int flags) {
  if (!path) return EINVAL;
  if (!*path) return ENOENT;
  const char* p = path;
  WinPath r;
  if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') {
    r.cDrive = AsciiLower(p[0]);
    p += 2;
    if (!IsSep(*p)) {
      // "X:name": relative to the current folder when X is the current drive.
      WinPath cwd = CurrentFolder();
      if (cwd.cDrive == r.cDrive) r.names = std::move(cwd.names);
    }
  } else if (IsSep(*p)) {
    r.cDrive = CurrentFolder().cDrive;
  } else {
    r = CurrentFolder();
  }

  std::vector<std::string_view> segments;
  std::string_view rest(p);
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size() && !IsSep(rest[i])) i++;
    if (i > 0) segments.push_back(rest.substr(0, i));
    rest.remove_prefix(i < rest.size() ? i + 1 : i);
  }
  for (size_t s = 0; s < segments.size(); s++) {
    std::string_view seg = segments[s];
    if (seg == ".") continue;
    if (seg == "..") {
      if (!r.names.empty()) r.names.pop_back();  // stays at the drive root
      continue;
    }
    bool wild = (flags & PATH_WILD_LAST) && s + 1 == segments.size();
    if (!wild) {
      // Windows drops trailing dots and spaces of a name ("a." is "a").
      while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
      if (seg.empty()) continue;
    }
    if (!ValidName(seg, wild)) return EINVAL;
    if (seg.size() > kMaxName) return ENAMETOOLONG;
    r.names.emplace_back(seg);
  }
  *out = std::move(r);
  return 0;
}

std::string FormatWinPath(const WinPath& path) {
  std::string s;
  s += (char)(path.cDrive - 'a' + 'A');
  s += ":\\";
  for (size_t i = 0; i < path.names.size(); i++) {
    if (i) s += '\\';
    s += path.names[i];
  }
  return s;
}

int DriveFolder(char drive, std::string* native) {
  if (drive < 'a' || drive > 'z') return EINVAL;
  std::string folder = Root() + "/" + drive;
  if (mkdir(folder.c_str(), 0777) != 0) {
    int err = errno;
    if (err == ENOENT) {
      err = MakeFolders(Root(), 0700);
      if (err) return err;
      if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    } else if (err != EEXIST) {
      return err;
    }
  }
  *native = std::move(folder);
  return 0;
}

int NativeOf(const WinPath& path, std::string* native, std::vector<std::string>* pResolved) {
  std::string cur;
  int err = DriveFolder(path.cDrive, &cur);
  if (err) return err;
  if (pResolved) pResolved->clear();
  bool exists = true;  // false once a name is missing: nothing below it can exist
  for (const std::string& name : path.names) {
    std::string use = name;
    if (exists) {
      std::string candidate = cur + "/" + name;
      struct stat st;
      if (lstat(candidate.c_str(), &st) != 0) {
        std::string found;
        if (errno == ENOENT && FindNoCase(cur, name, &found)) {
          use = found;
        } else {
          exists = false;
        }
      }
    }
    cur += '/';
    cur += use;
    if (pResolved) pResolved->push_back(use);
  }
  if (cur.size() >= PATH_MAX) return ENAMETOOLONG;
  *native = std::move(cur);
  return 0;
}

int MapPath(const char* path, std::string* native, WinPath* parsed, int flags) {
  WinPath wp;
  int err = ParseWinPath(path, &wp, flags);
  if (err) return err;
  err = NativeOf(wp, native);
  if (err) return err;
  if (parsed) *parsed = std::move(wp);
  return 0;
}

int WindowsFolder(WinPath* path, std::string* native) {
  WinPath wp;
  wp.cDrive = 'c';
  wp.names.push_back("Windows");
  std::string n;
  std::vector<std::string> resolved;
  int err = NativeOf(wp, &n, &resolved);
  if (err) return err;
  if (mkdir(n.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  wp.names = resolved;
  if (path) *path = std::move(wp);
  if (native) *native = std::move(n);
  return 0;
}

unsigned long WinErrorOf(int err, bool pathMissing) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return pathMissing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EINVAL: return ERROR_INVALID_NAME;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EWOULDBLOCK: return ERROR_LOCK_VIOLATION;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace plat

using plat::WinPath;

extern "C" {

const char* PlatDrivesRoot(void) { return plat::Root().c_str(); }

BOOL PlatPathToNative(LPCSTR lpWindowsPath, char* pNative, size_t size) {
  std::string native;
  int err = plat::MapPath(lpWindowsPath, &native);
  if (err) {
    errno = err;
    return FALSE;
  }
  if (!pNative || native.size() + 1 > size) {
    errno = ENAMETOOLONG;
    return FALSE;
  }
  memcpy(pNative, native.c_str(), native.size() + 1);
  return TRUE;
}

BOOL PlatNativeToPath(const char* pNative, LPSTR lpWindowsPath, size_t size) {
  WinPath wp;
  int err = pNative ? plat::WindowsOfNative(pNative, &wp) : EINVAL;
  if (err) {
    errno = err;
    return FALSE;
  }
  std::string s = plat::FormatWinPath(wp);
  if (!lpWindowsPath || s.size() + 1 > size) {
    errno = ENAMETOOLONG;
    return FALSE;
  }
  memcpy(lpWindowsPath, s.c_str(), s.size() + 1);
  return TRUE;
}

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
  WinPath wp;
  if (plat::WindowsFolder(&wp, nullptr) != 0) {
    // The folder could not be created; the name is still the answer.
    wp.cDrive = 'c';
    wp.names = {"Windows"};
  }
  std::string s = plat::FormatWinPath(wp);
  if (!lpBuffer || s.size() + 1 > uSize) return (UINT)(s.size() + 1);
  memcpy(lpBuffer, s.c_str(), s.size() + 1);
  return (UINT)s.size();
}

int _chdir(const char* path) {
  WinPath wp;
  int err = plat::ParseWinPath(path, &wp);
  std::string native;
  std::vector<std::string> resolved;
  if (!err) err = plat::NativeOf(wp, &native, &resolved);
  if (err) {
    errno = err;
    return -1;
  }
  struct stat st;
  if (stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  wp.names = std::move(resolved);
  {
    std::lock_guard<std::mutex> lock(plat::g_cwdMutex);
    plat::InitCwdLocked();
    plat::g_cwd = std::move(wp);
  }
  // The native current folder follows, so that a child process starts here.
  if (chdir(native.c_str()) != 0) {
    // Only children see the native folder; the Windows one above is what counts here.
  }
  return 0;
}

char* _getcwd(char* buf, int size) {
  std::string s = plat::FormatWinPath(plat::CurrentFolder());
  if (!buf) {
    size_t n = s.size() + 1;
    if (size > 0 && (size_t)size > n) n = (size_t)size;
    buf = static_cast<char*>(malloc(n));
    if (!buf) {
      errno = ENOMEM;
      return nullptr;
    }
  } else if (size <= 0 || (size_t)size < s.size() + 1) {
    errno = ERANGE;
    return nullptr;
  }
  memcpy(buf, s.c_str(), s.size() + 1);
  return buf;
}

char* _fullpath(char* absPath, const char* relPath, size_t maxLength) {
  WinPath wp;
  if (!relPath || !*relPath) {
    wp = plat::CurrentFolder();
  } else {
    int err = plat::ParseWinPath(relPath, &wp);
    if (err) {
      errno = err;
      return nullptr;
    }
  }
  std::string s = plat::FormatWinPath(wp);
  if (!absPath) {
    absPath = static_cast<char*>(malloc(s.size() + 1));
    if (!absPath) {
      errno = ENOMEM;
      return nullptr;
    }
  } else if (s.size() + 1 > maxLength) {
    errno = ERANGE;
    return nullptr;
  }
  memcpy(absPath, s.c_str(), s.size() + 1);
  return absPath;
}

}  // extern "C"
