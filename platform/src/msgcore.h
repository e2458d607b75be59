/*
** Internal: the state behind windows and messages.
**
** Each process keeps its window classes and its windows (procedures, extra
** bytes, owning thread). Each thread that takes part keeps a ThreadState: an
** epoll set over its endpoint socket (where other threads and processes
** connect to send to its windows), the connections accepted on it, its own
** connections to other threads' endpoints (where its sends go and their
** replies come back), an eventfd for wake-ups from this process, and its
** queue of posted messages. Only the owning thread reads its sockets and
** handles what arrives; other threads only push to its queue and wake it.
*/
#ifndef TARVIK_PLATFORM_MSGCORE_H
#define TARVIK_PLATFORM_MSGCORE_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "directory.h"
#include "msgwire.h"
#include "windows.h"

namespace plat {

struct ThreadState;

struct WndClass {
  std::string name;
  WNDPROC proc = nullptr;
  UINT style = 0;
  int cbWndExtra = 0;
  HINSTANCE instance = nullptr;
  HBRUSH background = nullptr;
  int windows = 0;  // existing windows of the class (under the process lock)
};

struct Window {
  uint32_t hwnd = 0;
  std::shared_ptr<WndClass> cls;
  std::atomic<WNDPROC> proc{nullptr};
  DWORD ownerTid = 0;
  std::weak_ptr<ThreadState> owner;
  uint32_t flags = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  HINSTANCE instance = nullptr;
  LONG_PTR id = 0;
  std::atomic<LONG_PTR> userData{0};
  std::vector<unsigned char> extra;  // never resized after creation
  bool destroying = false;           // owner thread only
  std::mutex titleLock;
  std::string title;
  // Message ranges that only this process may send or post to the window
  // (PlatKeepMessagesLocal), under localLock.
  std::mutex localLock;
  std::vector<std::pair<UINT, UINT>> localOnly;
};

// The watcher that wakes a thread running a foreign event loop.
struct WakeHook {
  PLATWAKEPROC fn = nullptr;
  void* ctx = nullptr;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  int inLayer = 0;        // the owner is inside a layer wait and handles arrivals itself
  uint64_t progress = 0;  // steps of the owner that the watcher waits for
  int stopFd = -1;
};

struct Accepted {
  int fd = -1;
  uint32_t peerPid = 0;
  Assembler joiner;
  size_t held = 0;           // joiner.Held() as last counted in Process::heldBytes
  int64_t lastProgress = 0;  // when the message being joined last grew
};

struct Outgoing {
  int fd = -1;
  WinAddr to;
  std::vector<uint64_t> waiting;  // request ids sent on it and not yet answered
};

struct PendingSend {
  uint64_t connId = 0;  // accepted connection to answer on
  bool fromOtherProcess = false;
  Incoming msg;
};

struct ReplySlot {
  bool done = false;
  bool failed = false;
  LRESULT result = 0;
};

struct ThreadState {
  uint64_t epoch = 0;
  uint32_t pid = 0;  // of the process that made the state (a fork makes a new one)
  DWORD tid = 0;
  int epfd = -1;
  int evfd = -1;
  int listenFd = -1;
  std::string endpoint;
  uint64_t nextConnId = 1;
  std::map<uint64_t, Accepted> accepted;
  std::map<uint64_t, Outgoing> outgoing;
  std::map<WinAddr, uint64_t> outgoingTo;
  std::deque<PendingSend> sends;  // read and not yet handled
  std::unordered_map<uint64_t, ReplySlot> replies;
  uint64_t nextRequest = 1;
  int handlingForeign = 0;  // InSendMessage
  std::vector<uint8_t> rx;
  std::vector<uint32_t> windows;  // owned, in creation order
  HWND focus = nullptr;
  std::unique_ptr<WakeHook> hook;
  int layerDepth = 0;
  bool fdWatched = false;  // a loop of the thread's own watches epfd (PlatMessageFd)
  // Wakes the thread (through epfd) when a message being joined on one of
  // its connections may have stalled; made on first need.
  int stallTimerFd = -1;
  bool stallArmed = false;

  // Posted messages: other threads push under the lock and wake evfd.
  std::mutex qlock;
  std::deque<MSG> posted;
  bool quit = false;
  int quitCode = 0;
};

struct Process {
  uint64_t epoch = 0;
  std::mutex lock;  // classes, windows, threads
  std::map<std::string, std::shared_ptr<WndClass>> classes;  // by lower-case name
  std::unordered_map<uint32_t, std::shared_ptr<Window>> windows;
  std::unordered_map<DWORD, std::weak_ptr<ThreadState>> threads;
  ATOM nextAtom = 0xC000;
  HWND foreground = nullptr;
  // Bytes held by messages half-way through arriving, on every thread.
  std::atomic<size_t> heldBytes{0};
};

Process& Proc();
// The calling thread's state, made on first use (never null).
ThreadState& Current();
std::shared_ptr<ThreadState> CurrentShared();
// Opens the thread's endpoint so other threads and processes can send to
// its windows; false when the desktop is not usable.
bool EnsureEndpoint(ThreadState& ts);

std::shared_ptr<Window> FindLocal(uint32_t hwnd);
inline uint32_t HandleValue(HWND h) { return (uint32_t)(uintptr_t)h; }
inline HWND MakeHwnd(uint32_t v) { return reinterpret_cast<HWND>((uintptr_t)v); }

// Calls a window's procedure on the owning thread.
LRESULT CallProc(const std::shared_ptr<Window>& w, UINT msg, WPARAM wParam, LPARAM lParam);
// Whether another process may hand msg to the window's procedure (w null:
// a thread message). hasCopyData: a send carrying its WM_COPYDATA bytes.
bool ForeignMessageAllowed(const std::shared_ptr<Window>& w, uint32_t msg, bool hasCopyData);
// Removes a window from the directory and the process (no messages).
void ForgetWindow(const std::shared_ptr<Window>& w);

// True when the thread has something to handle: a posted message, WM_QUIT,
// or a message sent to one of its windows.
bool ThreadHasInput(ThreadState& ts);
// Takes in what has arrived for the thread (without handling it), so that
// ThreadHasInput sees it.
void TakeInput(ThreadState& ts);

// Marks the process as having waited for input (WaitForInputIdle of a parent).
void SignalInputIdle();
// How many times the reaper of children started and let go has woken up (for
// tests that check it sleeps while they run).
unsigned long ReaperRounds();

}  // namespace plat

#endif
