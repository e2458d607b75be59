/*
** The platform layer's own additions, with no Windows counterpart: the
** desktop that the windows of one user share, and the hooks that let a thread
** running a foreign event loop (the GUI toolkit's) receive sent messages.
*/
#ifndef TARVIK_PLATFORM_WINPLAT_H
#define TARVIK_PLATFORM_WINPLAT_H

#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Environment variable that names the desktop folder. Unset: the folder is
** "$XDG_RUNTIME_DIR/tarvik-desktop", or "/tmp/tarvik-desktop-<uid>". The
** folder is created with mode 0700 and must belong to the calling user. */
#define PLAT_DESKTOP_ENV "TARVIK_DESKTOP"

/* Environment variable with the time, in milliseconds, after which a
** WM_COPYDATA that has arrived only in part and has not grown since is
** dropped (default 10000). Such messages hold their bytes; the stalest are
** dropped too while a process's unfinished ones hold more than 256 MiB
** together. The sender's send then fails as for a window that went away. */
#define PLAT_MESSAGE_STALL_ENV "TARVIK_MESSAGE_STALL_MS"

/* The desktop folder this process uses (native path, static storage). */
const char* PlatDesktopPath(void);

/* A thread that runs another event loop registers a wake-up function. The
** layer calls it, from a watcher thread of its own, when a message arrives
** for the thread and the thread is not waiting inside the layer; the wake-up
** must not block and must arrange for PlatHandlePending to run soon on the
** registering thread (for example wxTheApp->CallAfter). It is not called
** again until that has happened. Pass NULL to unregister: once that returns
** the function is never called again, so unregister before pContext goes
** away. Returns FALSE on failure. */
typedef void (*PLATWAKEPROC)(void* pContext);
BOOL PlatSetWakeHook(PLATWAKEPROC pfnWake, void* pContext);

/* Messages from other processes. Across processes wParam and lParam are
** plain numbers, so the layer hands a window procedure only what cannot be
** taken for a pointer of this process. Sent or posted by another process:
**   - a thread message (no window) is dropped: thread messages are private
**     to their process;
**   - of the system's numbers (below WM_USER, and above 0xFFFF) only WM_NULL,
**     WM_CLOSE and a sent WM_COPYDATA with its bytes reach the window; the
**     rest (WM_CREATE, WM_SETTEXT, WM_GETTEXT, WM_TIMER, WM_DESTROY, WM_QUIT,
**     ...) are dropped;
**   - application numbers (WM_USER to 0xFFFF) reach the window unless it
**     keeps them local (below).
** A dropped send is answered 0. Messages of this process's own threads are
** never affected.
**
** PlatKeepMessagesLocal keeps messages uMsgFirst to uMsgLast of a window of
** this process to this process: mark every private message whose wParam or
** lParam carries a pointer, or that only the program itself may trigger.
** Call it right after CreateWindowExA, before the thread next waits for
** messages, and as often as needed; marks add up. Example: a hidden window
** that its own timer threads post a tick to:
**     hTick = CreateWindowExA(0, "TickWnd", "", 0, 0, 0, 0, 0, NULL, NULL, inst, this);
**     PlatKeepMessagesLocal(hTick, WM_APP_TICK, WM_APP_TICK);
** WSAAsyncSelect marks its notification message this way by itself.
** Returns FALSE for a window of another process.
**
** PlatForeignMessageAllowed says whether a message of that number from
** another process, with plain numbers for wParam and lParam, would reach the
** window. A component that passes on what peers ask for (the data channel
** re-sends a request to its own window) asks it first. */
BOOL PlatKeepMessagesLocal(HWND hWnd, UINT uMsgFirst, UINT uMsgLast);
BOOL PlatForeignMessageAllowed(HWND hWnd, UINT uMsg);

/* The calling thread's wait descriptor, for a thread whose event loop can
** watch descriptors itself (instead of a wake-up hook and its watcher
** thread): it is readable whenever PlatHandlePending has work for the
** thread (a message arrived, or one taken in during a wait inside the layer
** is still to be handled), and the loop calls PlatHandlePending then. Only
** watch it for readability; never read from it, and do not close it. The
** loop must not watch it while a handler run by PlatHandlePending is still
** running (a nested loop inside a handler must leave it alone), just as the
** wake-up hook is not called then. Stays the same for the thread's life.
** Returns -1 on failure. */
int PlatMessageFd(void);

/* Handles every message now pending for the calling thread: sent messages
** are answered, posted ones dispatched to their windows (WM_QUIT is kept for
** GetMessageA). Returns the number of messages handled. Never blocks. */
int PlatHandlePending(void);

/* Claims a name on the desktop for as long as the process lives: TRUE when
** this process now holds it, FALSE when another live process does
** (GetLastError ERROR_ALREADY_EXISTS) or the desktop is not usable. Of
** several processes that claim one name at once exactly one gets it; a
** process that ends, however it ends, gives its names up. Names are
** compared ignoring case. For programs that must run once per name. */
BOOL PlatClaimName(LPCSTR lpName);

/* Marks the process as waiting for input, for WaitForInputIdle of a parent,
** for threads whose idle moment the layer cannot see (a foreign loop). */
void PlatSignalInputIdle(void);

/* Stop signals as a message. From this call on, SIGTERM or SIGINT make the
** layer post uMsg, with wParam = the signal's number, to hWnd, or with hWnd
** NULL to the calling thread as a thread message, so the program stops the
** way it stops on WM_CLOSE, on its own thread. If the process still runs
** dwGraceMs after that (INFINITE: no limit), or a second stop signal
** comes, it ends at once with exit code 128 + the signal, saying so on
** standard error. A later call replaces the target. FALSE when the signals
** cannot be taken (GetLastError). Children started by CreateProcessA get
** the default handling back. */
BOOL PlatPostOnStopSignal(HWND hWnd, UINT uMsg, DWORD dwGraceMs);

/* True when a viewer listens on the debug-string channel. A cached check,
** cheap enough to ask before formatting every trace line. */
BOOL PlatDebugListening(void);

/* The viewer's side of the debug-string channel. PlatDebugViewerOpen makes
** the caller the desktop's viewer and returns the viewer's number (a
** descriptor that can be polled), or -1; while a viewer listens, another is
** refused (GetLastError ERROR_ALREADY_EXISTS; PlatDebugViewerProcess names
** the one listening, 0 for none). PlatDebugViewerRead takes one piece of
** text as it was sent, with its origin; returns its length, 0 when nothing
** is waiting, -1 on error. The text is NUL-terminated and cut to size - 1
** bytes. */
int PlatDebugViewerOpen(void);
int PlatDebugViewerRead(int fd, DWORD* pdwProcessId, DWORD* pdwThreadId, char* pText, int size);
/* Waits up to dwMilliseconds (INFINITE: without end) for text on the
** viewer's channel; TRUE when some waits to be read. */
BOOL PlatDebugViewerWait(int fd, DWORD dwMilliseconds);
void PlatDebugViewerClose(int fd);
DWORD PlatDebugViewerProcess(void);

#ifdef __cplusplus
}
#endif

#endif
