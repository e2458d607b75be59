/*
** Internal: Windows paths taken apart and mapped onto native paths under the
** drive root. Shared by the run-time file wrappers and the profile files.
*/
#ifndef TARVIK_PLATFORM_WINPATH_H
#define TARVIK_PLATFORM_WINPATH_H

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// A Windows path after parsing: a drive letter ('a' to 'z') and the names
// below the drive's root, with ".", ".." and doubled separators resolved.
struct WinPath {
  char cDrive = 'c';
  std::vector<std::string> names;
};

enum : int {
  PATH_PLAIN = 0,
  PATH_WILD_LAST = 1,  // the last name may hold '*' and '?' (a listing pattern)
};

// Parses a Windows path against the current folder. Returns 0 or an errno
// value (ENOENT for an empty path, EINVAL for a bad name, ENAMETOOLONG).
int ParseWinPath(const char* path, WinPath* out, int flags = PATH_PLAIN);

// "C:\\a\\b" (the root is "C:\\").
std::string FormatWinPath(const WinPath& path);

// The native path of a parsed path: the drive folder (created when missing)
// and each name resolved against what exists (exact spelling first, then any
// letter case). pResolved, when given, receives the names as they exist on
// disk (the given spelling for those that do not). Returns 0 or an errno
// value.
int NativeOf(const WinPath& path, std::string* native, std::vector<std::string>* pResolved = nullptr);

// ParseWinPath and NativeOf in one.
int MapPath(const char* path, std::string* native, WinPath* parsed = nullptr, int flags = PATH_PLAIN);

// The native folder of a drive, "<root>/c", created (with the root) when
// missing. Returns 0 or an errno value.
int DriveFolder(char drive, std::string* native);

// The Windows folder, "C:\\Windows", created when missing.
int WindowsFolder(WinPath* path, std::string* native);

// Wildcard match ('*', '?'), ASCII letter case ignored, with the Windows
// rule that a pattern ending in ".*" also matches the name without it.
bool WildMatch(std::string_view pattern, std::string_view name);

// A Windows error code (GetLastError) for an errno value.
unsigned long WinErrorOf(int err, bool pathMissing = false);

}  // namespace plat

#endif
