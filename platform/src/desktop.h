/* Internal: the desktop folder shared by the parts of the platform layer. */
#ifndef TARVIK_PLATFORM_DESKTOP_H
#define TARVIK_PLATFORM_DESKTOP_H

#include <sys/types.h>

#include <string>

namespace plat {

// The desktop folder (native path, no trailing slash). Created on first use.
const std::string& DesktopDir();
// False when the folder could not be created or belongs to another user.
bool DesktopUsable();
// Creates (mode 0700) and returns a sub-folder of the desktop.
bool EnsureDesktopSubdir(const char* name, std::string* out);

// Opens a file of the desktop: never through a link, only a regular file of
// this user. With O_CREAT in flags, anything else found under the name (a
// link, a pipe, another user's file) is removed and the file made afresh.
// Returns the descriptor (close-on-exec, blocking), or -1 with errno set.
int OpenDesktopFile(const std::string& path, int flags, mode_t mode);
// True when path is a socket of this user (not a link to one).
bool IsOwnSocket(const std::string& path);

}  // namespace plat

#endif
