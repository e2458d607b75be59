/*
** The C run-time's file and folder calls with Windows paths: fopen, remove,
** rename, _mkdir, _rmdir, _access, _stat and the _findfirst listing. Each
** maps its path (winpath.cpp) and then behaves, results and errno included,
** as the Windows run-time does where that differs from POSIX: opening a
** folder fails, remove does not delete folders, rename never replaces.
*/
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "windows.h"
#include "winpath.h"

namespace {

// ---- Text-mode reading ------------------------------------------------------
//
// A stream opened for reading in text mode delivers "\r\n" as "\n", as the
// Windows run-time does, so a file written by a Windows tool reads the same
// line by line. Seeks go to the file's byte positions; ftell, which glibc
// derives from the buffered (translated) bytes, is exact only in binary mode.

struct TextReader {
  int fd;
  bool bPendingCR;  // a '\r' at the end of the last read, not yet delivered
};

ssize_t TextRead(void* cookie, char* buf, size_t size) {
  TextReader* r = static_cast<TextReader*>(cookie);
  if (size == 0) return 0;
  for (;;) {
    // Leave room for a held-back '\r' that turns out to stand alone.
    size_t want = r->bPendingCR ? size - 1 : size;
    if (want == 0) {
      buf[0] = '\r';
      r->bPendingCR = false;
      return 1;
    }
    ssize_t n = read(r->fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      if (r->bPendingCR) {
        r->bPendingCR = false;
        buf[0] = '\r';
        return 1;
      }
      return 0;
    }
    // Translate in place; out never passes in (one byte more only when a
    // held '\r' is released, for which room was left).
    std::string chunk(buf, (size_t)n);
    size_t out = 0;
    for (char c : chunk) {
      if (r->bPendingCR) {
        r->bPendingCR = false;
        if (c != '\n') buf[out++] = '\r';
      }
      if (c == '\r') {
        r->bPendingCR = true;
      } else {
        buf[out++] = c;
      }
    }
    if (out > 0) return (ssize_t)out;
  }
}

int TextSeek(void* cookie, off64_t* pos, int whence) {
  TextReader* r = static_cast<TextReader*>(cookie);
  off64_t at = lseek64(r->fd, *pos, whence);
  if (at < 0) return -1;
  r->bPendingCR = false;
  *pos = at;
  return 0;
}

int TextClose(void* cookie) {
  TextReader* r = static_cast<TextReader*>(cookie);
  int rc = close(r->fd);
  delete r;
  return rc;
}

FILE* OpenTextReader(int fd) {
  TextReader* r = new TextReader{fd, false};
  cookie_io_functions_t io = {TextRead, nullptr, TextSeek, TextClose};
  FILE* f = fopencookie(r, "r", io);
  if (!f) {
    int err = errno;
    close(fd);
    delete r;
    errno = err;
  }
  return f;
}

// ---- Listings ---------------------------------------------------------------

struct Listing {
  std::vector<_finddata_t> entries;
  size_t next = 0;
};

std::mutex g_findMutex;
std::map<intptr_t, Listing> g_listings;  // guarded by g_findMutex
intptr_t g_nextHandle = 0x1000;

bool FillFindData(const std::string& folder, const std::string& name, _finddata_t* fd) {
  std::string full = folder + "/" + name;
  struct stat st;
  if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) return false;
  memset(fd, 0, sizeof *fd);
  if (name.size() >= sizeof fd->name) return false;
  memcpy(fd->name, name.c_str(), name.size() + 1);
  if (S_ISDIR(st.st_mode)) {
    fd->attrib = _A_SUBDIR;
  } else {
    fd->attrib = _A_ARCH;
    fd->size = (_fsize_t)st.st_size;
  }
  if (!(st.st_mode & S_IWUSR)) fd->attrib |= _A_RDONLY;
  if (name[0] == '.' && name != "." && name != "..") fd->attrib |= _A_HIDDEN;
  fd->time_create = st.st_ctime;
  fd->time_access = st.st_atime;
  fd->time_write = st.st_mtime;
  return true;
}

bool LessNoCase(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    int ca = tolower((unsigned char)a[i]), cb = tolower((unsigned char)b[i]);
    if (ca != cb) return ca < cb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

int Fail(int err) {
  errno = err;
  return -1;
}

// Maps a path that must name an existing file or folder.
int MapExisting(const char* path, std::string* native, struct stat* st, plat::WinPath* parsed = nullptr) {
  int err = plat::MapPath(path, native, parsed);
  if (err) return err;
  if (lstat(native->c_str(), st) != 0) return errno == ENOTDIR ? ENOENT : errno;
  return 0;
}

}  // namespace

extern "C" {

FILE* win_fopen(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  int access;
  switch (mode[0]) {
    case 'r': access = 'r'; break;
    case 'w': access = 'w'; break;
    case 'a': access = 'a'; break;
    default: errno = EINVAL; return nullptr;
  }
  bool plus = false, binary = false, exclusive = false;
  for (const char* m = mode + 1; *m && *m != ','; m++) {
    switch (*m) {
      case '+': plus = true; break;
      case 'b': binary = true; break;
      case 't': binary = false; break;
      case 'x': exclusive = true; break;
      case 'c': case 'n': case 'S': case 'R': case 'T': case 'D': case 'N': break;
      default: errno = EINVAL; return nullptr;
    }
  }
  if (exclusive && access != 'w') {
    errno = EINVAL;
    return nullptr;
  }
  std::string native;
  int err = plat::MapPath(path, &native);
  if (err) {
    errno = err;
    return nullptr;
  }
  int flags = O_CLOEXEC | (plus ? O_RDWR : (access == 'r' ? O_RDONLY : O_WRONLY));
  if (access == 'w') flags |= O_CREAT | O_TRUNC | (exclusive ? O_EXCL : 0);
  if (access == 'a') flags |= O_CREAT | O_APPEND;
  int fd = open(native.c_str(), flags, 0666);
  if (fd < 0) {
    errno = (errno == EISDIR) ? EACCES : (errno == ENOTDIR ? ENOENT : errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EACCES;  // the run-time cannot open a folder as a file
    return nullptr;
  }
  if (access == 'r' && !plus && !binary) return OpenTextReader(fd);
  char fdMode[4] = {(char)access, 0, 0, 0};
  if (plus) fdMode[1] = '+';
  FILE* f = fdopen(fd, fdMode);
  if (!f) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

int win_remove(const char* path) {
  std::string native;
  struct stat st;
  int err = MapExisting(path, &native, &st);
  if (err) return Fail(err);
  if (S_ISDIR(st.st_mode)) return Fail(EACCES);
  if (unlink(native.c_str()) != 0) return Fail(errno);
  return 0;
}

int _unlink(const char* path) { return win_remove(path); }

int win_rename(const char* oldName, const char* newName) {
  std::string from, to;
  struct stat stFrom;
  plat::WinPath wpFrom, wpTo;
  int err = MapExisting(oldName, &from, &stFrom, &wpFrom);
  if (err) return Fail(err);
  err = plat::MapPath(newName, &to, &wpTo);
  if (err) return Fail(err);
  if (wpFrom.names.empty() || wpTo.names.empty()) return Fail(EACCES);  // drive roots stay
  struct stat stTo;
  if (lstat(to.c_str(), &stTo) == 0) {
    if (stTo.st_dev != stFrom.st_dev || stTo.st_ino != stFrom.st_ino) return Fail(EACCES);
    // The same file under another letter case: rename to the spelling given.
    to = to.substr(0, to.rfind('/') + 1) + wpTo.names.back();
    if (to == from) return 0;
    if (rename(from.c_str(), to.c_str()) != 0) return Fail(errno);
    return 0;
  }
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Fail(EACCES);
    if (errno != EINVAL && errno != ENOSYS) return Fail(errno == ENOTDIR ? ENOENT : errno);
    // A file system without no-replace renames: the check above has to do.
    if (rename(from.c_str(), to.c_str()) != 0) return Fail(errno);
  }
  return 0;
}

int _mkdir(const char* path) {
  std::string native;
  plat::WinPath wp;
  int err = plat::MapPath(path, &native, &wp);
  if (err) return Fail(err);
  if (wp.names.empty()) return Fail(EEXIST);
  if (mkdir(native.c_str(), 0777) != 0) return Fail(errno == ENOTDIR ? ENOENT : errno);
  return 0;
}

int _rmdir(const char* path) {
  std::string native;
  plat::WinPath wp;
  int err = plat::MapPath(path, &native, &wp);
  if (err) return Fail(err);
  if (wp.names.empty()) return Fail(EACCES);  // a drive root stays
  if (rmdir(native.c_str()) != 0) return Fail(errno == EEXIST ? ENOTEMPTY : errno);
  return 0;
}

int _access(const char* path, int mode) {
  if (mode & ~6) return Fail(EINVAL);
  std::string native;
  int err = plat::MapPath(path, &native);
  if (err) return Fail(err);
  int how = F_OK;
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  if (access(native.c_str(), how) != 0) return Fail(errno == ENOTDIR ? ENOENT : errno);
  return 0;
}

int _stat(const char* path, struct _stat* buffer) {
  if (!buffer) return Fail(EINVAL);
  std::string native;
  int err = plat::MapPath(path, &native);
  if (err) return Fail(err);
  struct stat st;
  if (stat(native.c_str(), &st) != 0) return Fail(ENOENT);
  memset(buffer, 0, sizeof *buffer);
  buffer->st_dev = st.st_dev;
  buffer->st_ino = st.st_ino;
  buffer->st_mode = (unsigned short)(st.st_mode & (S_IFMT | 0777));
  buffer->st_nlink = (short)st.st_nlink;
  buffer->st_uid = (short)st.st_uid;
  buffer->st_gid = (short)st.st_gid;
  buffer->st_rdev = st.st_rdev;
  buffer->st_size = S_ISDIR(st.st_mode) ? 0 : (int64_t)st.st_size;
  buffer->st_atime = st.st_atime;
  buffer->st_mtime = st.st_mtime;
  buffer->st_ctime = st.st_ctime;
  return 0;
}

intptr_t _findfirst(const char* pattern, struct _finddata_t* data) {
  if (!pattern || !data) return Fail(EINVAL);
  plat::WinPath wp;
  int err = plat::ParseWinPath(pattern, &wp, plat::PATH_WILD_LAST);
  if (err) return Fail(err);
  if (wp.names.empty()) return Fail(ENOENT);  // a drive root itself is no entry
  std::string wild = wp.names.back();
  wp.names.pop_back();
  bool atRoot = wp.names.empty();
  std::string folder;
  err = plat::NativeOf(wp, &folder);
  if (err) return Fail(err);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return Fail(errno == ENOTDIR ? ENOENT : errno);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    std::string name(e->d_name);
    if (name == "." || name == "..") continue;
    if (plat::WildMatch(wild, name)) names.push_back(std::move(name));
  }
  closedir(dir);
  std::sort(names.begin(), names.end(), LessNoCase);
  if (!atRoot) {
    // Windows lists a folder's own entries first (but not at a drive root).
    if (plat::WildMatch(wild, "..")) names.insert(names.begin(), "..");
    if (plat::WildMatch(wild, ".")) names.insert(names.begin(), ".");
  }
  Listing listing;
  for (const std::string& name : names) {
    _finddata_t fd;
    if (FillFindData(folder, name, &fd)) listing.entries.push_back(fd);
  }
  if (listing.entries.empty()) return Fail(ENOENT);
  *data = listing.entries[0];
  listing.next = 1;
  std::lock_guard<std::mutex> lock(g_findMutex);
  intptr_t handle = g_nextHandle++;
  g_listings.emplace(handle, std::move(listing));
  return handle;
}

int _findnext(intptr_t handle, struct _finddata_t* data) {
  if (!data) return Fail(EINVAL);
  std::lock_guard<std::mutex> lock(g_findMutex);
  auto it = g_listings.find(handle);
  if (it == g_listings.end()) return Fail(EINVAL);
  Listing& l = it->second;
  if (l.next >= l.entries.size()) return Fail(ENOENT);
  *data = l.entries[l.next++];
  return 0;
}

int _findclose(intptr_t handle) {
  std::lock_guard<std::mutex> lock(g_findMutex);
  if (g_listings.erase(handle) == 0) return Fail(EINVAL);
  return 0;
}

}  // extern "C"
