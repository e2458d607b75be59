/*
** Kernel services: last error, process and thread ids, sleeping, process
** start and the debug-string channel.
*/
#ifndef TARVIK_PLATFORM_WINBASE_H
#define TARVIK_PLATFORM_WINBASE_H

#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u

/* CreateProcessA creation flags; accepted and ignored where POSIX has no meaning for them. */
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NO_WINDOW 0x08000000u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_DEFAULT_ERROR_MODE 0x04000000u
#define NORMAL_PRIORITY_CLASS 0x00000020u

#define STARTF_USESHOWWINDOW 0x00000001u

DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

DWORD WINAPI GetCurrentProcessId(void);
DWORD WINAPI GetCurrentThreadId(void);
void WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI GetTickCount(void);

typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

/* Starts a program. The command line is split as Windows splits it; the
** program is searched in the application's own folder, the current folder
** and PATH; "name.exe" that does not exist is tried as "name". On failure
** returns FALSE with GetLastError() set (ERROR_FILE_NOT_FOUND for a missing
** program). hProcess is a handle for WaitForSingleObject, GetExitCodeProcess,
** TerminateProcess and CloseHandle; hThread ends with the process and must be
** closed too. Without bInheritHandles the child keeps only standard input,
** output and error; CREATE_NEW_PROCESS_GROUP gives it a process group of its
** own. A child ended by a signal exits with 128 + the signal, or with the
** code given to TerminateProcess. Children are reaped once their handles are
** closed. A program named with a folder part, and lpCurrentDirectory, are
** Windows paths in the drive mapping ("C:\\tools\\x.exe"); an existing
** native absolute path is also taken as it is. */
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);

/* Returns 0 once the child has first waited for messages with an empty
** queue (or has ended), WAIT_TIMEOUT after dwMilliseconds, WAIT_FAILED for a
** bad handle. */
DWORD WINAPI WaitForInputIdle(HANDLE hProcess, DWORD dwMilliseconds);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
BOOL WINAPI CloseHandle(HANDLE hObject);

/* The module handle of the program (never null); the file name of the
** running program as a native path. */
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

/* Sends text to the desktop's debug-string channel. Costs a cached check and
** nothing more while no viewer listens; never blocks on a slow viewer. */
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

#ifdef __cplusplus
}
#endif

#endif
