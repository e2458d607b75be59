/*
** Windows paths, the C run-time's file and folder calls, and private profile
** (INI) files, on POSIX.
**
** Paths. Components name files the Windows way ("c:\\tolvan_config.ini",
** "\\quenbry\\databases\\global.sql", "logs\\x.001"). Each drive letter is a
** folder under one drive root: $TARVIK_DRIVES when set, else
** $XDG_DATA_HOME/tarvik/drives, else ~/.local/share/tarvik/drives; drive C:
** is <root>/c. The root and the drive folders are created on first use.
**   - '\\' and '/' both separate names; doubled separators count as one.
**   - "." is dropped; ".." goes up one folder and stops at the drive root.
**   - Trailing dots and spaces of a name are dropped, as Windows does.
**   - A name that exists with exactly the given spelling is used; otherwise
**     an existing name that differs only in letter case is used (ASCII
**     case); a name that does not exist keeps the spelling given.
**   - "X:\\..." is absolute on drive X. A path that starts with one
**     separator (or several) starts at the root of the current drive.
**     Anything else is relative to the current folder (_chdir), and "X:name"
**     is relative to the current folder when X is the current drive, else to
**     the root of X. Network names (\\server\share) do not exist here: a
**     leading doubled separator is read as a single one.
**   - Native absolute paths are NOT accepted: "/tmp/x" is "\\tmp\\x" on the
**     current drive, as on Windows. Code that must hand a path to a POSIX
**     library (sqlite3_open, for example) maps it with PlatPathToNative.
**   - Characters Windows forbids in names (< > : " | ? * and control
**     characters) make a path invalid (errno EINVAL), except the drive
**     colon and the wildcards of a _findfirst pattern's last name.
**
** The current folder is one per process, "C:\\" by default. _chdir also
** moves the native current folder, so a child process inherits it; a process
** whose native current folder lies under the drive root starts there.
**
** Calls that glibc has under the same name (fopen, remove, rename) carry the
** prefix win_ here; the others keep their Windows names. Results and errno
** are those of the Windows C run-time (errno holds the POSIX constants of the
** same names).
*/
#ifndef TARVIK_PLATFORM_WINFILES_H
#define TARVIK_PLATFORM_WINFILES_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the file calls that winerror.h does not name yet. */
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_SHARING_VIOLATION
#define ERROR_SHARING_VIOLATION 32L
#endif
#ifndef ERROR_LOCK_VIOLATION
#define ERROR_LOCK_VIOLATION 33L
#endif
#ifndef ERROR_HANDLE_DISK_FULL
#define ERROR_HANDLE_DISK_FULL 39L
#endif
#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif

/* ---- The mapping itself ------------------------------------------------ */

/* Environment variable that names the drive root. */
#define PLAT_DRIVES_ENV "TARVIK_DRIVES"

/* The drive root this process uses (native path, static storage). */
const char* PlatDrivesRoot(void);

/* Maps a Windows path to the native path of the same file or folder, with
** existing names resolved as above; the file itself need not exist. Writes
** at most size bytes including the NUL. Returns TRUE, or FALSE with errno
** (EINVAL bad name, ENAMETOOLONG no room in the buffer, or the error that
** prevented creating the drive folder). */
BOOL PlatPathToNative(LPCSTR lpWindowsPath, char* pNative, size_t size);

/* The other way: the Windows path ("C:\\dir\\file") of a native path that
** lies under the drive root. FALSE with errno EINVAL for a path outside it,
** ENAMETOOLONG when the buffer is too small. */
BOOL PlatNativeToPath(const char* pNative, LPSTR lpWindowsPath, size_t size);

/* "C:\\Windows" in this mapping (the folder is created when missing).
** Returns the length without the NUL; when uSize is too small, the size
** needed including the NUL, and the buffer is left alone. */
UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);

/* ---- Current folder ------------------------------------------------------ */

/* Makes an existing folder the current folder (and its drive the current
** drive). 0, or -1 with errno ENOENT (missing, or not a folder). */
int _chdir(const char* path);
/* The current folder as "C:\\dir" (the root is "C:\\"). buf NULL: a buffer
** of max(size, length + 1) bytes is allocated with malloc. NULL with errno
** ERANGE when size is too small. */
char* _getcwd(char* buf, int size);
/* The absolute Windows form of a path (no file-system access beyond the
** current folder). absPath NULL: allocated with malloc (maxLength ignored).
** NULL with errno ERANGE or EINVAL. */
char* _fullpath(char* absPath, const char* relPath, size_t maxLength);

/* ---- Files and folders ---------------------------------------------------- */

/* fopen with a Windows path. Modes r, w, a with + and b or t; x (exclusive
** create) and the run-time's other letters (c, n, S, R, T, D, N) are
** accepted. In text mode (no b) a stream opened only for reading delivers
** "\r\n" as "\n", as on Windows (such a stream has no descriptor: fileno
** gives -1; rewind and fseek to 0 or the end work, but only binary mode
** gives exact ftell positions); writing streams store "\n" as given.
** Opening a folder fails with EACCES; a missing folder on the way gives
** ENOENT; a bad mode EINVAL. The stream is closed with fclose. */
FILE* win_fopen(const char* path, const char* mode);
/* Deletes a file (not a folder: EACCES). 0 or -1 with errno. */
int win_remove(const char* path);
int _unlink(const char* path);
/* Renames or moves a file or folder. Never replaces an existing target
** (EACCES, as the run-time does); a change of letter case only is allowed.
** 0 or -1 with errno (ENOENT when the source is missing). */
int win_rename(const char* oldName, const char* newName);
/* Creates one folder: 0, or -1 with EEXIST (any name, in any letter case,
** already exists) or ENOENT (the folder above is missing). */
int _mkdir(const char* path);
/* Removes an empty folder: 0, or -1 with ENOTEMPTY, ENOENT, ENOTDIR. */
int _rmdir(const char* path);

/* _access modes: 0 existence, 2 write, 4 read, 6 read and write; 0, or -1
** with errno ENOENT, EACCES, or EINVAL for another mode. */
int _access(const char* path, int mode);

/* File information. The CRT's field names, with 64-bit sizes. The time fields
** read st_atime, st_mtime and st_ctime, as in the run-time (glibc spells
** them as members of timespec fields). */
#ifndef _S_IFMT
#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFREG 0x8000
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IEXEC 0x0040
#endif
struct _stat {
  uint64_t st_dev;
  uint64_t st_ino;
  unsigned short st_mode; /* _S_IFDIR or _S_IFREG, with the permission bits */
  short st_nlink;
  short st_uid;
  short st_gid;
  uint64_t st_rdev;
  int64_t st_size;
#ifdef st_mtime
  struct timespec st_atim;
  struct timespec st_mtim;
  struct timespec st_ctim;
#else
  /* The same layout where the headers do not spell st_mtime as st_mtim.tv_sec. */
  union {
    struct timespec st_atim;
    time_t st_atime;
  };
  union {
    struct timespec st_mtim;
    time_t st_mtime;
  };
  union {
    struct timespec st_ctim;
    time_t st_ctime;
  };
#endif
};
/* 0, or -1 with errno ENOENT (or EINVAL for a bad name). */
int _stat(const char* path, struct _stat* buffer);

/* Directory listing. The pattern's last name may hold * (any run of
** characters) and ? (one character), matched without regard to letter case;
** "*.*" matches every name, and "name.*" also matches "name". Entries come
** sorted by name; "." and ".." come first in every folder but a drive root,
** as on Windows. A listing is a snapshot taken by _findfirst. */
#define _A_NORMAL 0x00
#define _A_RDONLY 0x01
#define _A_HIDDEN 0x02 /* names that start with a dot */
#define _A_SYSTEM 0x04
#define _A_SUBDIR 0x10
#define _A_ARCH 0x20
typedef unsigned long _fsize_t;
struct _finddata_t {
  unsigned attrib;
  time_t time_create; /* the status-change time; POSIX keeps no creation time */
  time_t time_access;
  time_t time_write;
  _fsize_t size;
  char name[260];
};
/* A handle for _findnext and _findclose, or -1 with errno ENOENT (nothing
** matches, or the folder is missing) or EINVAL. */
intptr_t _findfirst(const char* pattern, struct _finddata_t* data);
/* 0 with the next entry, or -1 with errno ENOENT at the end (EINVAL for a bad
** handle). */
int _findnext(intptr_t handle, struct _finddata_t* data);
/* 0, or -1 with errno EINVAL for a bad handle. */
int _findclose(intptr_t handle);

/* ---- Private profile (INI) files ------------------------------------------ */
/*
** A file name without any folder ("CSI.INI") lives in the Windows folder;
** every other name is a path as above. Sections and keys are compared
** without regard to letter case; blanks around names and values are ignored
** on reading; a value enclosed in a pair of matching quotes (' or ") is read
** without them. Lines that start with ';' are comments. A UTF-8 byte-order
** mark at the start of a file is kept and otherwise ignored.
**
** Writes change one line in place (or add one at the end of its section, or
** a new section at the end of the file) and keep every other byte of the
** file, including its line-end style; a new file gets "\r\n" line ends. The
** file is replaced atomically (a temporary file beside it, then a rename),
** so readers never see half a file; writers of one file, in any process or
** thread, take turns on an advisory lock on the hidden file ".<name>.lock"
** beside it and re-read the file under the lock, so no write is lost.
** Section names, keys and values that would change the file's structure
** (line ends anywhere, '=' or a leading ';' or '[' in a key, ']' in a
** section name) are refused with ERROR_INVALID_PARAMETER.
*/

/* Copies the value of the key into the buffer, cut to nSize - 1 characters,
** and returns its length. Missing file, section or key: the default (NULL
** counts as "", trailing blanks dropped). lpAppName NULL: every section
** name; lpKeyName NULL: every key name of the section; each name is
** NUL-terminated and the list ends with one more NUL; when the list does not
** fit it is cut, ends in two NULs and nSize - 2 is returned. A missing file
** sets GetLastError() to ERROR_FILE_NOT_FOUND. */
DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
/* The key's value as a decimal integer (leading blanks and sign allowed;
** digits up to the first other character); nDefault when the key is
** missing; 0 for a value without digits or below zero. */
UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
/* Sets one key ("key=value"), creating file and section as needed.
** lpString NULL deletes the key; lpKeyName NULL deletes the whole section.
** TRUE on success; FALSE with GetLastError() (ERROR_PATH_NOT_FOUND when the
** folder is missing, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER). */
BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                       LPCSTR lpFileName);
/* The lines of a section ("key=value", comments and blank lines left out),
** each NUL-terminated, with one more NUL at the end; cut as the name lists
** above (returns nSize - 2 then). */
DWORD WINAPI GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize,
                                       LPCSTR lpFileName);
/* Replaces the key lines of a section with the given NUL-separated lines
** ("key=value\0key2=value2\0\0"), keeping its comments; creates the section
** (and file) as needed. */
BOOL WINAPI WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName);

#ifdef __cplusplus
}
#endif

#endif
