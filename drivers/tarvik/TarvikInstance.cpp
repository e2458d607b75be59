/*
** The single-instance guard shared by the windowed and the headless driver
** (see TarvikInstance.h).
*/
#include "TarvikInstance.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

std::string TarvikInstanceLock::FileName(const char* name) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name ? name : ""); *p; p++) {
    unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
        c == '_' || c == '-') {
      out += (char)c;
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out + ".lock";
}

TarvikInstanceLock::Result TarvikInstanceLock::Claim(const char* folder, const char* name) {
  Release();
  std::string path = std::string(folder ? folder : ".") + "/" + FileName(name);
  // The holder removes the file as it gives the name up; a process that
  // opened the old file just before may lock it after that, so a lock is only
  // good when the file locked is still the one of that name. A few rounds
  // settle any such race.
  for (int round = 0; round < 8; round++) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return kFailed;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      // Not a plain file of ours: never written to, never taken for a lock.
      close(fd);
      errno = EPERM;
      return kFailed;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
      int err = errno;
      close(fd);
      if (err == EACCES || err == EAGAIN) return kHeld;
      errno = err;
      return kFailed;
    }
    struct stat now;
    if (stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      close(fd);  // locked a file that is no longer the name's: again
      continue;
    }
    // Ours: the process id in the file, for whoever looks.
    char pid[24];
    int n = snprintf(pid, sizeof pid, "%d\n", (int)getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, (size_t)n, 0) != n) {
      // The lock holds without the id in it.
    }
    fchmod(fd, 0600);
    iFd = fd;
    szPath = path;
    return kClaimed;
  }
  errno = EAGAIN;
  return kFailed;
}

void TarvikInstanceLock::Release() {
  if (iFd < 0) return;
  // Removed while still locked, so nobody can take the old file for the
  // name's after the lock is gone.
  unlink(szPath.c_str());
  close(iFd);
  iFd = -1;
  szPath.clear();
}
