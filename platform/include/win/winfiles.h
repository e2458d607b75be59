/*
** Windows paths, file wrappers and private profile files on POSIX.
** (Filled in by the files part of the platform layer.)
*/
#ifndef TARVIK_PLATFORM_WINFILES_H
#define TARVIK_PLATFORM_WINFILES_H

#include "wintypes.h"

#endif
