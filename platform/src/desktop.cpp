/*
** The desktop: the private folder (mode 0700, one user) where the windows of
** one user's processes meet. It holds the window directory, one endpoint per
** thread that owns windows, and the debug-string channel.
*/
#include "desktop.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "windows.h"

namespace plat {

namespace {

std::string g_path;
bool g_ok = false;
std::once_flag g_once;

// Creates DIR with mode 0700 if missing; an existing folder must be ours, and
// is made private if it is not.
bool MakePrivateDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != getuid()) return false;
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) return false;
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

}  // namespace plat

extern "C" const char* PlatDesktopPath(void) { return plat::DesktopDir().c_str(); }
