/* Internal: the desktop folder shared by the parts of the platform layer. */
#ifndef TARVIK_PLATFORM_DESKTOP_H
#define TARVIK_PLATFORM_DESKTOP_H

#include <string>

namespace plat {

// The desktop folder (native path, no trailing slash). Created on first use.
const std::string& DesktopDir();
// False when the folder could not be created or belongs to another user.
bool DesktopUsable();
// Creates (mode 0700) and returns a sub-folder of the desktop.
bool EnsureDesktopSubdir(const char* name, std::string* out);

}  // namespace plat

#endif
