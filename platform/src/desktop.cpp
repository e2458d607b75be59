/*
** The desktop: the private folder (mode 0700, one user) where the windows of
** one user's processes meet. It holds the window directory, one endpoint per
** thread that owns windows, and the debug-string channel.
*/
#include "desktop.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "forksafe.h"
#include "windows.h"

namespace plat {

namespace {

std::string g_path;
bool g_ok = false;
std::once_flag g_once;

// A folder that was open to others may hold anything they left: whatever in
// it is not this user's goes (with what is inside), so that nothing of theirs
// is ever used. What is ours stays: programs of ours may be running on it.
void RemoveForeign(const std::string& dir, int depth) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    bool ours = st.st_uid == getuid();
    if (S_ISDIR(st.st_mode)) {
      if (depth < 4) RemoveForeign(path, depth + 1);
      if (!ours && rmdir(path.c_str()) != 0) {
        fprintf(stderr, "tarvik platform: cannot remove %s, left in the desktop by another user\n", path.c_str());
      }
    } else if (!ours) {
      unlink(path.c_str());
    }
  }
  closedir(d);
}

// Creates DIR with mode 0700 if missing; an existing folder must be ours, and
// is made private if it is not, and cleared of what others left in it.
bool MakePrivateDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != getuid()) return false;
  if ((st.st_mode & 0777) != 0700) {
    if (chmod(dir.c_str(), 0700) != 0) return false;
    if (st.st_mode & 0077) RemoveForeign(dir, 0);
  }
  return true;
}

void Init() {
  const char* env = getenv(PLAT_DESKTOP_ENV);
  if (env && *env) {
    g_path = env;
  } else {
    const char* run = getenv("XDG_RUNTIME_DIR");
    if (run && *run) {
      g_path = std::string(run) + "/tarvik-desktop";
    } else {
      g_path = "/tmp/tarvik-desktop-" + std::to_string(getuid());
    }
  }
  while (g_path.size() > 1 && g_path.back() == '/') g_path.pop_back();
  g_ok = MakePrivateDir(g_path);
  if (!g_ok) {
    fprintf(stderr, "tarvik platform: desktop folder %s is not usable (must be a folder of this user)\n",
            g_path.c_str());
  }
}

}  // namespace

const std::string& DesktopDir() {
  std::call_once(g_once, Init);
  return g_path;
}

bool DesktopUsable() {
  std::call_once(g_once, Init);
  return g_ok;
}

bool EnsureDesktopSubdir(const char* name, std::string* out) {
  if (!DesktopUsable()) return false;
  std::string dir = DesktopDir() + "/" + name;
  if (!MakePrivateDir(dir)) return false;
  if (out) *out = dir;
  return true;
}

namespace {

// Opens PATH when it is a regular file of this user; -1 otherwise, with errno
// EPERM when something else stands under the name (a link, a pipe, a folder,
// another user's file) and the open's own errno for any other failure.
int OpenOwnFile(const std::string& path, int flags, mode_t mode) {
  // Non-blocking open: a pipe under the name must not stop us.
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid()) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    close(fd);
  } else if (errno != ELOOP && errno != ENXIO && errno != EACCES && errno != EPERM && errno != EISDIR) {
    return -1;
  }
  errno = EPERM;
  return -1;
}

}  // namespace

int OpenDesktopFile(const std::string& path, int flags, mode_t mode) {
  int fd = OpenOwnFile(path, flags, mode);
  if (fd >= 0 || errno != EPERM || !(flags & O_CREAT)) return fd;
  // Something else stands under the name and it is to be made afresh. Two
  // processes starting together may both find it so; the folder's lock makes
  // them take turns, and each looks again under it, so that the second never
  // removes the file the first has just made (they would then lock two
  // different files and each believe itself alone).
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return -1;
  while (flock(dirFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  for (int attempt = 0; attempt < 3; attempt++) {
    fd = OpenOwnFile(path, flags, mode);
    if (fd >= 0 || errno != EPERM) break;
    fprintf(stderr, "tarvik platform: %s is not a file of this user; it is made afresh\n", path.c_str());
    if (remove(path.c_str()) != 0 && errno != ENOENT) {
      fd = -1;
      break;
    }
    errno = EPERM;
  }
  int saved = errno;
  close(dirFd);  // also lets the lock go
  errno = saved;
  return fd;
}

bool IsOwnSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid();
}

}  // namespace plat

extern "C" BOOL PlatClaimName(LPCSTR name) {
  std::string dir;
  if (!name || !*name || strlen(name) > 200 || !plat::EnsureDesktopSubdir("names", &dir)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // One file per name, its lock held for the process's life: flock is
  // atomic and goes with the process however it ends.
  std::string file;
  for (const char* p = name; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
    if (isalnum(c) || c == '_' || c == '-' || c == '.') {
      file += (char)c;
    } else {
      char esc[4];
      snprintf(esc, sizeof esc, "%%%02X", c);
      file += esc;
    }
  }
  int fd = plat::OpenDesktopFile(dir + "/" + file, O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  plat::TrackFd(fd);  // a forked child does not keep the claim
  return TRUE;
}

extern "C" const char* PlatDesktopPath(void) { return plat::DesktopDir().c_str(); }
