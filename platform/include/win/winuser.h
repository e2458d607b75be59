/*
** Windows and window messages: classes, hidden top-level windows, sent and
** posted messages between threads and processes of one desktop.
*/
#ifndef TARVIK_PLATFORM_WINUSER_H
#define TARVIK_PLATFORM_WINUSER_H

#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

/* Message numbers. */
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_SHOWWINDOW 0x0018
#define WM_COPYDATA 0x004A
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define WM_APP 0x8000

/* Class styles (recorded, no visual meaning here). */
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008

/* Window styles and ShowWindow commands (hidden windows only; recorded). */
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_VISIBLE 0x10000000L
#define WS_OVERLAPPEDWINDOW 0x00CF0000L
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_RESTORE 9
#define CW_USEDEFAULT ((int)0x80000000)

/* GetWindowLongPtr indexes beside the extra-byte offsets 0, 8, ... */
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_ID (-12)
#define GWLP_USERDATA (-21)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)

/* PeekMessage options. */
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

/* SendMessageTimeout flags. */
#define SMTO_NORMAL 0x0000
#define SMTO_BLOCK 0x0001
#define SMTO_ABORTIFHUNG 0x0002

#define HWND_BROADCAST ((HWND)(uintptr_t)0xFFFF)
#define HWND_MESSAGE ((HWND)(intptr_t)-3)

#define COLOR_BTNFACE 15
#define COLOR_WINDOW 5

typedef struct tagWNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
} WNDCLASSA;

typedef struct tagWNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXA;

typedef struct tagCREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *LPMSG;

typedef struct tagCOPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  PVOID lpData;
} COPYDATASTRUCT, *PCOPYDATASTRUCT;

/* Classes are per process. A second registration of a name fails with
** ERROR_CLASS_ALREADY_EXISTS and returns 0. */
ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass);
ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* lpWndClass);
BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);

/* Creates a top-level window owned by the calling thread and entered in the
** desktop's directory, so FindWindowA finds it from any process. WM_NCCREATE
** and WM_CREATE are sent with a CREATESTRUCTA whose lpCreateParams is
** lpParam; WM_CREATE returning -1 (or WM_NCCREATE returning 0) fails the
** creation. */
HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName,
                            DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                            HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
#define CreateWindowA(cls, name, style, x, y, w, h, parent, menu, inst, param) \
  CreateWindowExA(0, cls, name, style, x, y, w, h, parent, menu, inst, param)
/* Sends WM_DESTROY and WM_NCDESTROY, then removes the window. Only the
** owning thread may destroy a window. */
BOOL WINAPI DestroyWindow(HWND hWnd);
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
BOOL WINAPI UpdateWindow(HWND hWnd);
/* True while the window exists (in any process of the desktop). */
BOOL WINAPI IsWindow(HWND hWnd);

/* Extra bytes (offsets 0 .. cbWndExtra - size) and the GWLP_ indexes; only
** for windows of the calling process. */
LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex);
LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong);

/* Titles of windows of any process can be read; only windows of this process
** can be renamed. */
int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString);
int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount);
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

/* Focus and placement calls: accepted for existing windows, no visual effect
** for hidden windows. */
BOOL WINAPI SetForegroundWindow(HWND hWnd);
HWND WINAPI SetFocus(HWND hWnd);
BOOL WINAPI BringWindowToTop(HWND hWnd);
HWND WINAPI GetForegroundWindow(void);

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

/* Finds a top-level window by title (and class when given) in any process of
** the desktop; of several matches the most recently created. Either name may
** be null (matches any). Names are compared ignoring case; the desktop keeps
** the first 255 characters of a title. */
HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
/* The next top-level window after hWndChildAfter (null: the first) that
** matches, in the order FindWindowA prefers them (newest first), so that a
** loop visits every window of a title. Only top-level windows: hWndParent
** must be null. */
HWND WINAPI FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow);

/* Synchronous send to a window of this thread (direct call), another thread
** or another process. While waiting, the calling thread handles messages
** sent to its own windows. Returns 0 at once for a window that is gone or
** whose process died (GetLastError ERROR_INVALID_WINDOW_HANDLE). With
** HWND_BROADCAST every top-level window of the desktop receives the message,
** one after another, and the result is 1.
** Across processes wParam and lParam travel as plain numbers, except that
** WM_COPYDATA carries its COPYDATASTRUCT and bytes (the receiver gets its own
** copy, valid during the handler). Messages from another process whose
** numbers could carry a pointer are answered 0 without reaching the window
** (see PlatKeepMessagesLocal in winplat.h for the rule). SendMessageTimeoutA gives up after
** uTimeout ms (ERROR_TIMEOUT) and withdraws the message: a receiver that
** has not started handling it by the time it hears of that drops it (a
** stopped process that goes on later never handles it); a reply that comes
** later is dropped. */
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam,
                                   UINT fuFlags, UINT uTimeout, DWORD_PTR* lpdwResult);
/* Posts to the owning thread's queue (any process of the desktop). WM_COPYDATA
** cannot be posted (ERROR_MESSAGE_SYNC_ONLY). A post to a process that does
** not read waits at most a second for room (then ERROR_NOT_ENOUGH_QUOTA).
** The receiver drops posts from another process that the rule for sends
** would refuse. PostThreadMessageA reaches threads of this process only. */
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
/* Handles sent messages while waiting; returns the next posted message of
** the calling thread (0 for WM_QUIT, -1 on error). */
BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL WINAPI TranslateMessage(const MSG* lpMsg);
LRESULT WINAPI DispatchMessageA(const MSG* lpMsg);
void WINAPI PostQuitMessage(int nExitCode);
/* Waits until one of nCount events made by WSACreateEvent is raised
** (WAIT_OBJECT_0 + its index), or the calling thread has input to handle: a
** posted message, WM_QUIT or a message sent to one of its windows
** (WAIT_OBJECT_0 + nCount; take it with PeekMessageA), or dwMilliseconds
** pass (WAIT_TIMEOUT). nCount may be 0. Every kind of input ends the wait,
** whatever dwWakeMask says, and input already waiting ends it at once;
** fWaitAll must be FALSE. Sockets selected on the events are watched as
** WSAWaitForMultipleEvents watches them. */
#define QS_POSTMESSAGE 0x0008
#define QS_SENDMESSAGE 0x0040
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_ALLINPUT 0x04FF
DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask);

/* True while the calling thread is handling a message sent by another thread. */
BOOL WINAPI InSendMessage(void);

HBRUSH WINAPI GetSysColorBrush(int nIndex);

#ifdef __cplusplus
}
#endif

#endif
