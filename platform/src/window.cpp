/*
** Window classes (per process) and hidden top-level windows: creation with
** WM_NCCREATE and WM_CREATE, destruction, extra bytes and the GWLP_ values,
** titles, and the look-ups that reach windows of every process of the
** desktop through its directory (FindWindowA, IsWindow, GetWindowTextA).
*/
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "asciicase.h"
#include "msgcore.h"

namespace plat {

namespace {

// Class names may be atoms on Windows; here only strings are registered.
bool IsString(const char* s) { return s && (uintptr_t)s >= 0x10000; }

// Class names are looked up in lower case, so any spelling of a registered name finds it; an atom
// (a value below 0x10000) finds nothing. The result is a shared pointer, so a window that holds
// the class keeps it alive even after its map entry is erased.
std::shared_ptr<WndClass> FindClass(const char* name) {
  if (!IsString(name)) return nullptr;
  Process& p = Proc();
  std::lock_guard<std::mutex> guard(p.lock);
  auto it = p.classes.find(AsciiLower(name));
  return it == p.classes.end() ? nullptr : it->second;
}

// Copies text into a caller's buffer of `size` bytes; returns the characters copied.
int CopyOut(const std::string& text, char* out, int size) {
  // Always leaves a terminated string and returns the count without the terminator. For example,
  // "abc" into 3 bytes gives "ab" and returns 2, and a null buffer or a size of 0 returns 0
  // without writing.
  if (!out || size <= 0) return 0;
  size_t n = std::min(text.size(), (size_t)size - 1);
  memcpy(out, text.data(), n);
  out[n] = 0;
  return (int)n;
}

std::shared_ptr<Window> LocalOrFail(HWND hWnd) {
  // A handle that is not in this process's table but names a live window elsewhere gets
  // ERROR_ACCESS_DENIED; anything else gets ERROR_INVALID_WINDOW_HANDLE.
  auto w = FindLocal(HandleValue(hWnd));
  if (!w) SetLastError(IsWindow(hWnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

void SetTitle(const std::shared_ptr<Window>& w, const char* text) {
  {
    // The local title is updated under its own lock first; the directory's copy, which other
    // processes read, follows outside that lock.
    std::lock_guard<std::mutex> guard(w->titleLock);
    w->title = text ? text : "";
  }
  if (Directory* d = Directory::Get()) d->SetTitle(w->hwnd, text ? text : "");
}

}  // namespace

// The rule for messages from other processes. Their wParam and lParam are
// only numbers here, so a message whose meaning involves a pointer must
// never reach a procedure that would follow it. The system's own numbers
// (below WM_USER, and 0x10000 up) mostly do (WM_CREATE, WM_SETTEXT,
// WM_GETTEXT, WM_TIMER's procedure, ...) or make no sense from outside
// (WM_DESTROY, WM_QUIT): of them only WM_NULL, WM_CLOSE and a WM_COPYDATA
// that carries its bytes pass. Application numbers pass unless the window
// keeps them local. Thread messages are private to their process.
bool ForeignMessageAllowed(const std::shared_ptr<Window>& w, uint32_t msg, bool hasCopyData) {
  if (!w) return false;
  // Below WM_USER only the three listed cases pass; the per-window ranges are never consulted for
  // them.
  if (msg < WM_USER) return msg == WM_NULL || msg == WM_CLOSE || (msg == WM_COPYDATA && hasCopyData);
  if (msg > 0xFFFF) return false;
  std::lock_guard<std::mutex> guard(w->localLock);
  for (const auto& r : w->localOnly) {
    // Ranges are inclusive. After PlatKeepMessagesLocal(w, WM_USER+1, WM_USER+5), WM_USER+3 is
    // refused and WM_USER+6 passes.
    if (msg >= r.first && msg <= r.second) return false;
  }
  return true;
}

void ForgetWindow(const std::shared_ptr<Window>& w) {
  // The directory entry goes first, so lookups from other processes stop finding the window before
  // the local table drops it.
  if (Directory* d = Directory::Get()) d->Remove(w->hwnd);
  Process& p = Proc();
  {
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.windows.find(w->hwnd);
    // The entry is erased only if it is this very object, so the class's window count drops once
    // even if this runs twice for one window.
    if (it != p.windows.end() && it->second == w) {
      p.windows.erase(it);
      w->cls->windows--;
    }
    // Foreground (per process) and focus (per owning thread) must not keep pointing at a handle
    // that no longer exists.
    if (p.foreground == MakeHwnd(w->hwnd)) p.foreground = nullptr;
  }
  if (auto owner = w->owner.lock()) {
    auto& v = owner->windows;
    v.erase(std::remove(v.begin(), v.end(), w->hwnd), v.end());
    if (owner->focus == MakeHwnd(w->hwnd)) owner->focus = nullptr;
  }
}

}  // namespace plat

using namespace plat;

extern "C" {

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* wc) {
  // The class name must fit the directory's name field, which is why its length is bounded by
  // kDirNameSize; cbWndExtra must lie in 0..40000.
  if (!wc || !wc->lpfnWndProc || !IsString(wc->lpszClassName) || wc->lpszClassName[0] == 0 ||
      strnlen(wc->lpszClassName, kDirNameSize) >= kDirNameSize || wc->cbWndExtra < 0 || wc->cbWndExtra > 40000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Process& p = Proc();
  std::lock_guard<std::mutex> guard(p.lock);
  std::string key = AsciiLower(wc->lpszClassName);
  if (p.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto cls = std::make_shared<WndClass>();
  cls->name = wc->lpszClassName;
  cls->proc = wc->lpfnWndProc;
  cls->style = wc->style;
  cls->cbWndExtra = wc->cbWndExtra;
  cls->instance = wc->hInstance;
  cls->background = wc->hbrBackground;
  p.classes[key] = cls;
  ATOM atom = p.nextAtom;
  // Atoms count up and wrap from 0xFFFF back to 0xC000, so the value after 0xFFFF is 0xC000. Atoms
  // are only returned; no lookup here uses them.
  p.nextAtom = (ATOM)(p.nextAtom == 0xFFFF ? 0xC000 : p.nextAtom + 1);
  return atom;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Only the fields that RegisterClassExA reads matter; the others are copied across for
  // completeness.
  WNDCLASSEXA ex{};
  ex.cbSize = sizeof ex;
  ex.style = wc->style;
  ex.lpfnWndProc = wc->lpfnWndProc;
  ex.cbClsExtra = wc->cbClsExtra;
  ex.cbWndExtra = wc->cbWndExtra;
  ex.hInstance = wc->hInstance;
  ex.hIcon = wc->hIcon;
  ex.hCursor = wc->hCursor;
  ex.hbrBackground = wc->hbrBackground;
  ex.lpszMenuName = wc->lpszMenuName;
  ex.lpszClassName = wc->lpszClassName;
  return RegisterClassExA(&ex);
}

BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance) {
  if (!IsString(lpClassName)) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  Process& p = Proc();
  std::lock_guard<std::mutex> guard(p.lock);
  auto it = p.classes.find(AsciiLower(lpClassName));
  if (it == p.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // The count is kept by CreateWindowExA and ForgetWindow; a class stays registered while any
  // window of it exists.
  if (it->second->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  p.classes.erase(it);
  return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
  auto cls = FindClass(lpClassName);
  if (!cls) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  ThreadState& ts = Current();
  Directory* d = Directory::Get();
  // A window needs a directory entry and a message endpoint for its thread, or other processes
  // could not reach it.
  if (!d || !EnsureEndpoint(ts)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const char* title = lpWindowName ? lpWindowName : "";
  auto w = std::make_shared<Window>();
  w->cls = cls;
  // The procedure is stored atomically because SetWindowLongPtrA(GWLP_WNDPROC) may swap it while
  // messages are dispatched.
  w->proc.store(cls->proc);
  w->ownerTid = ts.tid;
  w->owner = CurrentShared();
  // Message-only and child windows are not found by title nor reached by broadcasts.
  w->flags = hWndParent ? 0 : kWinTopLevel;
  w->style = dwStyle;
  w->exStyle = dwExStyle;
  w->instance = hInstance;
  w->id = (LONG_PTR)hMenu;
  // Components written for 32-bit pointers ask for 4 bytes and keep a
  // pointer at offset 0: every window gets room for at least one pointer.
  size_t extra = (size_t)std::max(cls->cbWndExtra, (int)sizeof(LONG_PTR));
  // Rounded up to a multiple of 8: cbWndExtra 4 gives max(4, 8) = 8 bytes, and 10 gives 16.
  w->extra.assign((extra + 7) & ~(size_t)7, 0);
  w->title = title;
  // The handle value is the directory's; 0 means the directory could not take the entry, so
  // nothing local has been recorded yet.
  uint32_t hv = d->Add(ts.tid, cls->name.c_str(), title, w->flags);
  if (!hv) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  w->hwnd = hv;
  {
    Process& p = Proc();
    std::lock_guard<std::mutex> guard(p.lock);
    p.windows[hv] = w;
    cls->windows++;
  }
  ts.windows.push_back(hv);
  HWND hwnd = MakeHwnd(hv);
  CREATESTRUCTA cs{};
  cs.lpCreateParams = lpParam;
  cs.hInstance = hInstance;
  cs.hMenu = hMenu;
  cs.hwndParent = hWndParent;
  cs.cy = nHeight;
  cs.cx = nWidth;
  cs.y = Y;
  cs.x = X;
  cs.style = (LONG)dwStyle;
  cs.lpszName = title;
  cs.lpszClass = lpClassName;
  cs.dwExStyle = dwExStyle;
  // When WM_NCCREATE refuses, the window only ever gets WM_NCDESTROY (no WM_DESTROY). It is marked
  // destroying first, so a DestroyWindow call from that procedure returns at once.
  if (!CallProc(w, WM_NCCREATE, 0, (LPARAM)&cs)) {
    w->destroying = true;
    CallProc(w, WM_NCDESTROY, 0, 0);
    ForgetWindow(w);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only -1 from WM_CREATE fails creation; then the full DestroyWindow sequence runs, WM_DESTROY
  // included.
  if (CallProc(w, WM_CREATE, 0, (LPARAM)&cs) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  auto w = FindLocal(HandleValue(hWnd));
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only the creating thread may destroy its window.
  if (w->ownerTid != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The flag is set before WM_DESTROY is sent, so a nested DestroyWindow does not send it twice.
  if (w->destroying) return TRUE;  // called again from its own WM_DESTROY
  w->destroying = true;
  CallProc(w, WM_DESTROY, 0, 0);
  CallProc(w, WM_NCDESTROY, 0, 0);
  ForgetWindow(w);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
  uint32_t v = HandleValue(hWnd);
  if (FindLocal(v)) return TRUE;
  Directory* d = Directory::Get();
  WinAddr a;
  if (!d || !d->ReadAddr(v, &a)) return FALSE;
  // An entry that names this process but is absent from the local table counts as no window.
  if (a.pid == d->Self().pid && a.token == d->Self().token) return FALSE;
  return d->ProcessAlive(a.pid, a.token) ? TRUE : FALSE;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  auto w = FindLocal(HandleValue(hWnd));
  if (!w) return FALSE;
  BOOL was = (w->style & WS_VISIBLE) ? TRUE : FALSE;
  if (nCmdShow == SW_HIDE)
    w->style &= ~(DWORD)WS_VISIBLE;
  else
    w->style |= (DWORD)WS_VISIBLE;
  // The result is the visibility before the call, not whether the call succeeded.
  return was;
}

// Nothing is drawn; the result only says whether the handle names a window.
BOOL WINAPI UpdateWindow(HWND hWnd) { return IsWindow(hWnd); }

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
  auto w = LocalOrFail(hWnd);
  if (!w) return 0;
  switch (nIndex) {
    case GWLP_WNDPROC:
      return (LONG_PTR)w->proc.load();
    case GWLP_HINSTANCE:
      return (LONG_PTR)w->instance;
    case GWLP_ID:
      return w->id;
    case GWLP_USERDATA:
      return w->userData.load();
    case GWL_STYLE:
      return (LONG_PTR)w->style;
    case GWL_EXSTYLE:
      return (LONG_PTR)w->exStyle;
  }
  // The bounds check keeps the pointer-sized read inside the extra bytes: with 8 bytes, index 0
  // passes and index 1 fails, since 1 + 8 > 8.
  if (nIndex < 0 || (size_t)nIndex + sizeof(LONG_PTR) > w->extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR v;
  memcpy(&v, w->extra.data() + nIndex, sizeof v);
  return v;
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  auto w = LocalOrFail(hWnd);
  if (!w) return 0;
  // Cleared so that a caller can tell a stored value of 0 from a failure.
  SetLastError(0);
  LONG_PTR old = 0;
  switch (nIndex) {
    case GWLP_WNDPROC:
      return (LONG_PTR)w->proc.exchange(reinterpret_cast<WNDPROC>(dwNewLong));
    case GWLP_HINSTANCE:
      old = (LONG_PTR)w->instance;
      w->instance = reinterpret_cast<HINSTANCE>(dwNewLong);
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = dwNewLong;
      return old;
    case GWLP_USERDATA:
      return w->userData.exchange(dwNewLong);
    case GWL_STYLE:
      old = (LONG_PTR)w->style;
      w->style = (DWORD)dwNewLong;
      return old;
    case GWL_EXSTYLE:
      old = (LONG_PTR)w->exStyle;
      w->exStyle = (DWORD)dwNewLong;
      return old;
  }
  if (nIndex < 0 || (size_t)nIndex + sizeof(LONG_PTR) > w->extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  memcpy(&old, w->extra.data() + nIndex, sizeof old);
  memcpy(w->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
  return old;
}

LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) {
  // Negative indices are the GWL_/GWLP_ fields and are truncated to LONG; non-negative ones read
  // only sizeof(LONG) bytes of the extra area.
  if (nIndex < 0) return (LONG)GetWindowLongPtrA(hWnd, nIndex);
  auto w = LocalOrFail(hWnd);
  if (!w) return 0;
  if ((size_t)nIndex + sizeof(LONG) > w->extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG v;
  memcpy(&v, w->extra.data() + nIndex, sizeof v);
  return v;
}

LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong) {
  if (nIndex < 0) return (LONG)SetWindowLongPtrA(hWnd, nIndex, dwNewLong);
  auto w = LocalOrFail(hWnd);
  if (!w) return 0;
  if ((size_t)nIndex + sizeof(LONG) > w->extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  SetLastError(0);
  LONG old;
  memcpy(&old, w->extra.data() + nIndex, sizeof old);
  memcpy(w->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
  return old;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  if (auto w = FindLocal(HandleValue(hWnd))) {
    std::lock_guard<std::mutex> guard(w->titleLock);
    return CopyOut(w->title, lpString, nMaxCount);
  }
  DirInfo info;
  Directory* d = Directory::Get();
  if (!d || !d->Read(HandleValue(hWnd), &info)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    // Even on failure, a buffer that was passed gets an empty string.
    CopyOut("", lpString, nMaxCount);
    return 0;
  }
  return CopyOut(info.title, lpString, nMaxCount);
}

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
  // A title lives with its process: only windows of this process change it.
  if (!LocalOrFail(hWnd)) return FALSE;
  // Routed through the procedure so that it sees WM_SETTEXT; the title changes only if the message
  // reaches DefWindowProcA (or code that stores it).
  return SendMessageA(hWnd, WM_SETTEXT, 0, (LPARAM)lpString) ? TRUE : FALSE;
}

int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
  if (auto w = FindLocal(HandleValue(hWnd))) return CopyOut(w->cls->name, lpClassName, nMaxCount);
  DirInfo info;
  Directory* d = Directory::Get();
  if (!d || !d->Read(HandleValue(hWnd), &info)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return CopyOut(info.cls, lpClassName, nMaxCount);
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  if (auto w = FindLocal(HandleValue(hWnd))) {
    // A local window reports this process's pid; remote ones report the pid recorded in the
    // directory.
    if (lpdwProcessId) *lpdwProcessId = (DWORD)getpid();
    return w->ownerTid;
  }
  WinAddr a;
  Directory* d = Directory::Get();
  if (!d || !d->ReadAddr(HandleValue(hWnd), &a)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (lpdwProcessId) *lpdwProcessId = a.pid;
  return a.tid;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
  if (!IsWindow(hWnd)) return FALSE;
  Process& p = Proc();
  std::lock_guard<std::mutex> guard(p.lock);
  // Just recorded, per process; no window is actually raised.
  p.foreground = hWnd;
  return TRUE;
}

HWND WINAPI GetForegroundWindow(void) {
  Process& p = Proc();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.foreground;
}

HWND WINAPI SetFocus(HWND hWnd) {
  // A null handle is allowed and clears the calling thread's focus.
  if (hWnd && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  ThreadState& ts = Current();
  HWND old = ts.focus;
  ts.focus = hWnd;
  return old;
}

BOOL WINAPI BringWindowToTop(HWND hWnd) { return IsWindow(hWnd); }

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    // TRUE lets CreateWindowExA continue past WM_NCCREATE.
    case WM_NCCREATE:
      return TRUE;
    case WM_SETTEXT: {
      auto w = FindLocal(HandleValue(hWnd));
      if (!w) return FALSE;
      SetTitle(w, reinterpret_cast<const char*>(lParam));
      return TRUE;
    }
    case WM_GETTEXT: {
      auto w = FindLocal(HandleValue(hWnd));
      if (!w || wParam == 0) return 0;
      std::lock_guard<std::mutex> guard(w->titleLock);
      // wParam is the buffer size, clamped to int; the return value excludes the terminator.
      return CopyOut(w->title, reinterpret_cast<char*>(lParam), wParam > 0x7FFFFFFF ? 0x7FFFFFFF : (int)wParam);
    }
    case WM_GETTEXTLENGTH: {
      auto w = FindLocal(HandleValue(hWnd));
      if (!w) return 0;
      std::lock_guard<std::mutex> guard(w->titleLock);
      return (LRESULT)w->title.size();
    }
    case WM_CLOSE:
      // The default for WM_CLOSE is destruction, which only works on the owner thread.
      DestroyWindow(hWnd);
      return 0;
  }
  return 0;
}

LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // A null previous procedure yields 0.
  return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

BOOL PlatKeepMessagesLocal(HWND hWnd, UINT uMsgFirst, UINT uMsgLast) {
  auto w = LocalOrFail(hWnd);
  if (!w) return FALSE;
  if (uMsgFirst > uMsgLast) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(w->localLock);
  for (const auto& r : w->localOnly) {
    // A range that is already covered is not added again; overlapping but uncovered ranges are
    // appended as they are.
    if (uMsgFirst >= r.first && uMsgLast <= r.second) return TRUE;  // marked already
  }
  w->localOnly.emplace_back(uMsgFirst, uMsgLast);
  return TRUE;
}

BOOL PlatForeignMessageAllowed(HWND hWnd, UINT uMsg) {
  auto w = FindLocal(HandleValue(hWnd));
  return ForeignMessageAllowed(w, uMsg, false) ? TRUE : FALSE;
}

HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  // An atom as class name matches nothing, while a null class matches any class.
  if (lpClassName && !IsString(lpClassName)) return nullptr;
  Directory* d = Directory::Get();
  if (!d) return nullptr;
  return MakeHwnd(d->Find(lpClassName, lpWindowName));
}

HWND WINAPI FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow) {
  if (hWndParent || (lpszClass && !IsString(lpszClass))) return nullptr;
  Directory* d = Directory::Get();
  if (!d) return nullptr;
  // Newest first, the order in which FindWindowA prefers its matches.
  std::vector<uint32_t> all = d->FindAll(lpszClass, lpszWindow, (size_t)-1);
  // With matches {7, 5, 3}: no start gives 7, after 5 gives 3, and after 3 or after an unknown
  // handle gives null.
  if (!hWndChildAfter) return all.empty() ? nullptr : MakeHwnd(all[0]);
  auto it = std::find(all.begin(), all.end(), HandleValue(hWndChildAfter));
  return it == all.end() || ++it == all.end() ? nullptr : MakeHwnd(*it);
}

// The brush handle is the index plus one, so index 0 is not a null handle.
HBRUSH WINAPI GetSysColorBrush(int nIndex) { return reinterpret_cast<HBRUSH>((uintptr_t)(nIndex + 1)); }

}  // extern "C"
