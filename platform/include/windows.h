/*
** The Windows services the components are written against, provided on POSIX
** by this platform layer: hidden top-level windows and window messages
** between threads and processes, process start, the debug-string channel,
** Windows paths and private profile files. Components include this header
** exactly as they would include the system's own on Windows.
**
** The declarations are ours, written from what the components use; message
** numbers, error codes and structure layouts follow the documented values.
*/
#ifndef TARVIK_PLATFORM_WINDOWS_H
#define TARVIK_PLATFORM_WINDOWS_H

#include "win/wintypes.h"
#include "win/winerror.h"
#include "win/winbase.h"
#include "win/winuser.h"
#include "win/winfiles.h"
#include "win/winplat.h"

#endif
