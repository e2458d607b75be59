/*
** Internal: the desktop's window directory and the identity and liveness of
** the processes that own windows.
**
** The directory is a table in shared memory, mapped by every process of the
** desktop. Writers (window creation, destruction, a new title, the removal of
** a dead process's windows) hold a file lock; readers (FindWindowA, every
** send) read without locking under a per-entry sequence counter. The memory
** is a sealed memory file that no process can shorten or grow (a mapped
** file cut short would kill its readers with SIGBUS); it has no name in the
** desktop folder: each process that holds it says under which descriptor
** in its lock file, and a process joins through /proc/<pid>/fd/<n> of a
** live one, or makes a new table when none lives. The table's first page
** also holds the debug-string channel's shared state.
**
** A window handle is (generation << 16) | index: at least 65536 (never 0 or
** HWND_BROADCAST), below 2^30 (fits the 32-bit integers components keep
** handles in), and a handle of a destroyed window never names a later one.
**
** Each process holds an exclusive lock on its own file proc/<pid>-<token> for
** its lifetime; when that lock can be taken the process is gone, and its
** windows, endpoints and files are cleaned away by whoever notices.
*/
#ifndef TARVIK_PLATFORM_DIRECTORY_H
#define TARVIK_PLATFORM_DIRECTORY_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

constexpr int kDirEntries = 4096;
constexpr size_t kDirNameSize = 256;  // class and title, with the NUL

// Directory flags.
constexpr uint32_t kWinTopLevel = 1;  // found by FindWindowA, reached by broadcasts

// Which thread of which process owns a window; also names that thread's endpoint.
struct WinAddr {
  uint32_t pid = 0;
  uint32_t tid = 0;
  uint64_t token = 0;
  bool operator<(const WinAddr& o) const {
    if (pid != o.pid) return pid < o.pid;
    if (token != o.token) return token < o.token;
    return tid < o.tid;
  }
  bool operator==(const WinAddr& o) const { return pid == o.pid && tid == o.tid && token == o.token; }
};

// One entry as readers see it.
struct DirInfo {
  uint32_t state;  // 0 free, 1 window
  uint32_t gen;
  uint32_t pid;
  uint32_t tid;
  uint64_t token;
  uint64_t createSeq;
  uint32_t flags;
  uint32_t reserved;
  char cls[kDirNameSize];
  char title[kDirNameSize];
};

// The debug-string channel's state, shared by every process of the desktop.
struct DebugShared {
  std::atomic<uint32_t> listening;   // a viewer is attached
  std::atomic<uint32_t> viewerPid;   // its process
  std::atomic<uint32_t> generation;  // changes with every viewer that attaches
};

// This process on the desktop: its pid and the random token that tells it
// from an earlier process with the same pid.
struct Identity {
  uint32_t pid = 0;
  uint64_t token = 0;
  int lockFd = -1;
};

class Directory {
 public:
  // The directory of this process's desktop, or null when the desktop is
  // not usable. Made (and the desktop swept of dead processes) on first use.
  static Directory* Get();

  const Identity& Self() const { return self_; }
  // The debug-string channel's shared state (in the table's first page).
  DebugShared* Debug() const;
  // The descriptor of the shared table and its size (tests damage it
  // through this): a page, then kDirEntries entries of equal size.
  int TableFd() const { return tableFd_; }
  static size_t TableSize();
  // The endpoint socket path of a thread.
  std::string EndpointPath(const WinAddr& a) const;

  // Enters a window of this process; returns its handle or 0 when the table is full.
  uint32_t Add(uint32_t tid, const char* cls, const char* title, uint32_t flags);
  void Remove(uint32_t hwnd);
  void SetTitle(uint32_t hwnd, const char* title);

  // Lock-free reads. False for a free entry or a handle of an older window.
  bool Read(uint32_t hwnd, DirInfo* out) const;
  bool ReadAddr(uint32_t hwnd, WinAddr* out) const;

  // The newest top-level window matching class and title (either may be
  // null: any), skipping and cleaning windows of dead processes.
  uint32_t Find(const char* cls, const char* title);
  // Up to max such windows, newest first.
  std::vector<uint32_t> FindAll(const char* cls, const char* title, size_t max);
  // Every top-level window in creation order, windows of dead processes
  // skipped and cleaned.
  std::vector<uint32_t> TopLevel();

  // True while the process holds its lock (always true for this process).
  bool ProcessAlive(uint32_t pid, uint64_t token) const;
  // Frees a dead process's windows and removes its files.
  void CleanDeadProcess(uint32_t pid, uint64_t token);
  // Removes this process's windows and files (at exit).
  void RemoveSelf();

 private:
  Directory() = default;
  bool Open();
  int JoinTable();
  int NewTable();
  void SweepDead();
  bool CreateLockFile();

  struct Entry;
  struct Header;
  struct WriteLock;
  Entry* EntryAt(uint32_t index) const;

  Identity self_;
  std::string dir_, procDir_, epDir_;
  int tableFd_ = -1;
  Header* header_ = nullptr;
  mutable std::mutex writers_;  // threads of this process share the file lock

  // The lock files of the processes last found alive, kept open: a process
  // looked at again (a driver checks its host every second) costs one
  // flock instead of opening its file afresh.
  struct AliveFd {
    uint32_t pid = 0;
    uint64_t token = 0;
    int fd = -1;
  };
  static constexpr int kAliveFds = 8;
  mutable std::mutex aliveMtx_;
  mutable AliveFd aliveFds_[kAliveFds];
  mutable unsigned aliveNext_ = 0;
};

// Splits a handle value into its parts; false for values that cannot be handles.
inline bool SplitHandle(uint32_t hwnd, uint32_t* index, uint32_t* gen) {
  uint32_t i = hwnd & 0xFFFF, g = hwnd >> 16;
  if (i >= (uint32_t)kDirEntries || g == 0 || g >= (1u << 14)) return false;
  *index = i;
  *gen = g;
  return true;
}

}  // namespace plat

#endif
