/*
** The desktop's window directory (see directory.h): a table mapped shared by
** every process of the desktop, written under a file lock and read without
** one under per-entry sequence counters; and the liveness of the processes
** that own its windows, each holding a lock on its own file for its lifetime.
*/
#include "directory.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "asciicase.h"
#include "desktop.h"
#include "forksafe.h"

namespace plat {

namespace {

constexpr uint32_t kTableMagic = 0x54444E57;  // "WNDT"
constexpr uint32_t kTableVersion = 2;
constexpr char kJoinLockName[] = "windows.lock";  // held while a process joins the table
constexpr unsigned kTableSeals = F_SEAL_SHRINK | F_SEAL_GROW;
constexpr size_t kInfoWords = sizeof(DirInfo) / 8;
constexpr size_t kAddrWords = 3;  // state, gen, pid, tid, token
static_assert(sizeof(DirInfo) % 8 == 0, "directory entry is copied in 64-bit words");

void CopyName(char* dst, const char* src) {
  size_t n = src ? strnlen(src, kDirNameSize - 1) : 0;
  memset(dst, 0, kDirNameSize);
  if (n) memcpy(dst, src, n);
}

std::string ProcName(uint32_t pid, uint64_t token) {
  char buf[48];
  snprintf(buf, sizeof buf, "%" PRIu32 "-%016" PRIx64, pid, token);
  return buf;
}

// Reads "<pid>-<16 hex digits>" from the front of a file name; returns the
// characters used, 0 when the name does not start that way.
size_t ParseProcName(const char* name, uint32_t* pid, uint64_t* token) {
  char* end = nullptr;
  errno = 0;
  unsigned long p = strtoul(name, &end, 10);
  if (errno || end == name || *end != '-' || p == 0 || p > 0xFFFFFFFFul) return 0;
  const char* hex = end + 1;
  for (int i = 0; i < 16; i++) {
    if (!isxdigit((unsigned char)hex[i])) return 0;
  }
  char digits[17];
  memcpy(digits, hex, 16);
  digits[16] = 0;
  *pid = (uint32_t)p;
  *token = strtoull(digits, nullptr, 16);
  return (size_t)(hex + 16 - name);
}

uint64_t RandomToken() {
  uint64_t t = 0;
  if (getrandom(&t, sizeof t, GRND_NONBLOCK) != (ssize_t)sizeof t) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    t = ((uint64_t)ts.tv_sec << 32) ^ (uint64_t)ts.tv_nsec ^ ((uint64_t)getpid() << 17);
  }
  return t ? t : 1;
}

}  // namespace

struct Directory::Header {
  uint32_t magic;
  uint32_t version;
  uint32_t entrySize;
  uint32_t entries;
  std::atomic<uint64_t> nextSeq;   // creation order, for "newest wins"
  std::atomic<uint32_t> highWater; // entries beyond this were never used
  std::atomic<uint32_t> hint;      // where the next allocation starts looking
  DebugShared debug;
  char pad[4096 - 32 - sizeof(DebugShared)];
};


// The entry's DirInfo is kept as 64-bit words, each read and written
// atomically, so readers never race with writers of other processes.
struct Directory::Entry {
  std::atomic<uint32_t> seq;  // odd while a writer changes the entry
  uint32_t pad;
  uint64_t words[kInfoWords];
};

static_assert(sizeof(std::atomic<uint64_t>) == 8 && sizeof(std::atomic<uint32_t>) == 4, "shared layout");

size_t Directory::TableSize() {
  static_assert(sizeof(Header) == 4096, "the table's first page");
  return sizeof(Header) + (size_t)kDirEntries * sizeof(Entry);
}

// Threads of this process share one open file and so one file lock; the
// mutex keeps them apart, the lock keeps other processes out.
struct Directory::WriteLock {
  const Directory* d;
  explicit WriteLock(const Directory* dir) : d(dir) {
    d->writers_.lock();
    while (flock(d->tableFd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~WriteLock() {
    flock(d->tableFd_, LOCK_UN);
    d->writers_.unlock();
  }
};

namespace {

// Writers: the whole entry is written between two counter steps. A writer
// that died halfway left the counter odd; the next writer carries on from it.
void StoreInfo(std::atomic<uint32_t>& seq, uint64_t* dst, const DirInfo& src) {
  uint64_t from[kInfoWords];
  memcpy(from, &src, sizeof from);
  uint32_t s = seq.load(std::memory_order_relaxed);
  if (s & 1) s++;
  seq.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < kInfoWords; i++) __atomic_store_n(&dst[i], from[i], __ATOMIC_RELAXED);
  seq.store(s + 2, std::memory_order_release);
}

// How long readers wait for entries that writers are changing, in tries: a
// writer holds an entry for a moment, but one that died (or a damaged table)
// leaves it odd for good, so one look-up waits that long in all, however
// many such entries it meets; they are cleared by the next process to start.
constexpr int kEntryPatience = 5000;
constexpr int kScanPatience = 20000;

// Readers copy the first `words` words and retry while a writer is busy,
// spending tries from *budget.
bool LoadInfo(const std::atomic<uint32_t>& seq, const uint64_t* src, DirInfo* out, size_t words, int* budget) {
  uint64_t to[kInfoWords] = {};
  for (int tries = 0;; tries++) {
    uint32_t s1 = seq.load(std::memory_order_acquire);
    if (s1 & 1) {
      if (*budget <= 0) return false;
      --*budget;
      if (tries > 50) sched_yield();
      continue;
    }
    for (size_t i = 0; i < words; i++) to[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == s1) {
      memcpy(out, to, sizeof to);
      return true;
    }
    if (*budget <= 0) return false;
    --*budget;
  }
}

// Writers look at entries under the lock, where nothing changes them.
DirInfo Peek(const uint64_t* src) {
  uint64_t to[kInfoWords];
  for (size_t i = 0; i < kInfoWords; i++) to[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
  DirInfo info;
  memcpy(&info, to, sizeof info);
  return info;
}

uint32_t StateOf(const uint64_t* src) {
  uint64_t w = __atomic_load_n(&src[0], __ATOMIC_RELAXED);
  uint32_t state;
  memcpy(&state, &w, sizeof state);  // state is the entry's first field
  return state;
}

DirInfo Freed(uint32_t gen) {
  DirInfo none;
  memset(&none, 0, sizeof none);
  none.gen = gen;
  return none;
}

}  // namespace

namespace {

std::atomic<Directory*> g_current{nullptr};
std::atomic<uint64_t> g_madeIn{0};
std::mutex g_making;

// A process that ends normally takes its windows and files with it; one
// that is killed leaves them to be cleaned by the next process that notices.
void RemoveSelfAtExit() {
  if (g_madeIn.load(std::memory_order_acquire) != ForkEpoch()) return;
  if (Directory* d = g_current.load(std::memory_order_acquire)) d->RemoveSelf();
}

}  // namespace

Directory* Directory::Get() {
  uint64_t epoch = ForkEpoch();
  if (g_madeIn.load(std::memory_order_acquire) == epoch) return g_current.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> guard(g_making);
  if (g_madeIn.load(std::memory_order_acquire) == epoch) return g_current.load(std::memory_order_acquire);
  // A directory made before a fork stays allocated and untouched; the child
  // opens its own, with its own file lock.
  Directory* d = new Directory();
  if (!d->Open()) {
    delete d;
    d = nullptr;
  }
  static bool atExitSet = false;
  if (d && !atExitSet) {
    atexit(RemoveSelfAtExit);
    atExitSet = true;
  }
  g_current.store(d, std::memory_order_release);
  g_madeIn.store(epoch, std::memory_order_release);
  return d;
}

namespace {

// A table another process holds is joined when it is what this layer makes:
// a sealed memory file of this user, of the table's size. A damaged first
// page is written anew (the entries stay, readers cope with any content).
bool UsableTable(int fd, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) return false;
  if ((size_t)st.st_size != size) return false;
  int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && ((unsigned)seals & kTableSeals) == kTableSeals;
}

// "seg <fd>" from a process's lock file: the descriptor it holds the table under.
int AdvertisedFd(const std::string& lockPath) {
  int fd = OpenDesktopFile(lockPath, O_RDONLY, 0);
  if (fd < 0) return -1;
  char text[64];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  int number = -1;
  if (sscanf(text, "seg %d", &number) != 1 || number < 0) return -1;
  return number;
}

}  // namespace

int Directory::JoinTable() {
  DIR* d = opendir(procDir_.c_str());
  if (!d) return -1;
  int found = -1;
  while (found < 0) {
    struct dirent* de = readdir(d);
    if (!de) break;
    uint32_t pid;
    uint64_t token;
    size_t used = ParseProcName(de->d_name, &pid, &token);
    if (!used || de->d_name[used] != 0 || pid == (uint32_t)getpid()) continue;
    if (!ProcessAlive(pid, token)) continue;
    int number = AdvertisedFd(procDir_ + "/" + de->d_name);
    if (number < 0) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%" PRIu32 "/fd/%d", pid, number);
    int fd = open(path, O_RDWR | O_CLOEXEC);  // a link of /proc by nature

    if (fd < 0) continue;
    if (UsableTable(fd, TableSize())) {
      found = fd;
    } else {
      close(fd);
    }
  }
  closedir(d);
  return found;
}

int Directory::NewTable() {
  int fd = memfd_create("tarvik-windows", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, (off_t)TableSize()) != 0 || fcntl(fd, F_ADD_SEALS, kTableSeals | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Directory::Open() {
  if (!DesktopUsable()) return false;
  dir_ = DesktopDir();
  if (!EnsureDesktopSubdir("proc", &procDir_) || !EnsureDesktopSubdir("ep", &epDir_)) return false;
  std::string lockPath = dir_ + "/" + kJoinLockName;
  int joinLock = OpenDesktopFile(lockPath, O_RDWR | O_CREAT, 0600);
  if (joinLock < 0) {
    fprintf(stderr, "tarvik platform: cannot open %s: %s\n", lockPath.c_str(), strerror(errno));
    return false;
  }
  // One process joins at a time, so two first processes never make two tables.
  while (flock(joinLock, LOCK_EX) != 0 && errno == EINTR) {
  }
  bool fresh = false;
  int fd = JoinTable();
  if (fd < 0) {
    fd = NewTable();
    fresh = true;
  }
  void* p = fd >= 0 ? mmap(nullptr, TableSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (p == MAP_FAILED) {
    fprintf(stderr, "tarvik platform: cannot make the window directory: %s\n", strerror(errno));
    if (fd >= 0) close(fd);
    close(joinLock);
    return false;
  }
  tableFd_ = fd;
  TrackFd(fd);
  header_ = static_cast<Header*>(p);
  {
    WriteLock lock(this);
    Header* h = header_;
    if (fresh || h->magic != kTableMagic || h->version != kTableVersion || h->entrySize != sizeof(Entry) ||
        h->entries != (uint32_t)kDirEntries) {
      if (!fresh) fprintf(stderr, "tarvik platform: the window directory's first page was damaged; it is written anew\n");
      h->version = kTableVersion;
      h->entrySize = sizeof(Entry);
      h->entries = kDirEntries;
      h->highWater.store(fresh ? 0 : (uint32_t)kDirEntries);
      h->hint.store(0);
      std::atomic_thread_fence(std::memory_order_release);
      h->magic = kTableMagic;
    }
  }
  bool made = CreateLockFile();
  close(joinLock);
  if (!made) {
    fprintf(stderr, "tarvik platform: cannot create the process lock in %s\n", procDir_.c_str());
    return false;
  }
  SweepDead();
  return true;
}

// The lock file is created and locked under a temporary name and then
// renamed, so nobody ever sees it unlocked while this process lives.
bool Directory::CreateLockFile() {
  self_.pid = (uint32_t)getpid();
  for (int attempt = 0; attempt < 4; attempt++) {
    self_.token = RandomToken();
    std::string name = procDir_ + "/" + ProcName(self_.pid, self_.token);
    std::string tmp = name + ".tmp";
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) continue;
    // Where this process holds the table, for processes that join later.
    char seg[32];
    int n = snprintf(seg, sizeof seg, "seg %d\n", tableFd_);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || write(fd, seg, (size_t)n) != n || rename(tmp.c_str(), name.c_str()) != 0) {
      close(fd);
      unlink(tmp.c_str());
      continue;
    }
    TrackFd(fd);
    self_.lockFd = fd;
    return true;
  }
  return false;
}

Directory::Entry* Directory::EntryAt(uint32_t index) const {
  char* base = reinterpret_cast<char*>(header_) + sizeof(Header);
  return reinterpret_cast<Entry*>(base + (size_t)index * sizeof(Entry));
}

std::string Directory::EndpointPath(const WinAddr& a) const {
  char tid[16];
  snprintf(tid, sizeof tid, "-%" PRIu32, a.tid);
  return epDir_ + "/" + ProcName(a.pid, a.token) + tid;
}

DebugShared* Directory::Debug() const { return &header_->debug; }

bool Directory::ProcessAlive(uint32_t pid, uint64_t token) const {
  if (pid == self_.pid && token == self_.token) return true;
  std::lock_guard<std::mutex> guard(aliveMtx_);
  for (AliveFd& a : aliveFds_) {
    if (a.fd < 0 || a.pid != pid || a.token != token) continue;
    // The owner holds its lock for as long as it lives.
    int r = flock(a.fd, LOCK_SH | LOCK_NB);
    if (r != 0 && (errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (r == 0) flock(a.fd, LOCK_UN);
    CloseTrackedFd(a.fd);
    a = AliveFd();
    if (r == 0) return false;  // it let its lock go: it has ended
    break;                     // the kept file failed: it is opened afresh
  }
  std::string path = procDir_ + "/" + ProcName(pid, token);
  // Only a regular file of ours is a process's lock; anything else under the
  // name (a link, a pipe) stands for no process.
  int fd = OpenDesktopFile(path, O_RDONLY, 0);
  if (fd < 0) return errno != ENOENT && errno != EPERM;
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);  // nobody holds the owner's lock any more
    close(fd);
    return false;
  }
  // Alive: kept open for the next look, in place of the oldest kept.
  TrackFd(fd);
  AliveFd& slot = aliveFds_[aliveNext_++ % kAliveFds];
  if (slot.fd >= 0) CloseTrackedFd(slot.fd);
  slot.pid = pid;
  slot.token = token;
  slot.fd = fd;
  return true;
}

uint32_t Directory::Add(uint32_t tid, const char* cls, const char* title, uint32_t flags) {
  WriteLock lock(this);
  for (int attempt = 0; attempt < 2; attempt++) {
    uint32_t start = header_->hint.load(std::memory_order_relaxed) % (uint32_t)kDirEntries;
    for (uint32_t k = 0; k < (uint32_t)kDirEntries; k++) {
      uint32_t i = (start + k) % (uint32_t)kDirEntries;
      Entry* e = EntryAt(i);
      DirInfo old = Peek(e->words);
      if (old.state != 0 && !(e->seq.load(std::memory_order_relaxed) & 1)) continue;
      DirInfo info;
      memset(&info, 0, sizeof info);
      info.state = 1;
      info.gen = old.gen % ((1u << 14) - 1) + 1;
      info.pid = self_.pid;
      info.tid = tid;
      info.token = self_.token;
      info.createSeq = header_->nextSeq.fetch_add(1, std::memory_order_relaxed) + 1;
      info.flags = flags;
      CopyName(info.cls, cls);
      CopyName(info.title, title);
      StoreInfo(e->seq, e->words, info);
      if (header_->highWater.load(std::memory_order_relaxed) <= i) header_->highWater.store(i + 1);
      header_->hint.store(i + 1, std::memory_order_relaxed);
      return (info.gen << 16) | i;
    }
    // Full: free the entries of dead processes and look once more.
    std::map<std::pair<uint32_t, uint64_t>, bool> checked;
    for (uint32_t i = 0; i < (uint32_t)kDirEntries; i++) {
      Entry* e = EntryAt(i);
      DirInfo info = Peek(e->words);
      if (info.state == 0) continue;
      auto key = std::make_pair(info.pid, info.token);
      auto it = checked.find(key);
      bool alive = it != checked.end() ? it->second : (checked[key] = ProcessAlive(key.first, key.second));
      if (!alive) StoreInfo(e->seq, e->words, Freed(info.gen));
    }
  }
  return 0;
}

void Directory::Remove(uint32_t hwnd) {
  uint32_t index, gen;
  if (!SplitHandle(hwnd, &index, &gen)) return;
  WriteLock lock(this);
  Entry* e = EntryAt(index);
  DirInfo info = Peek(e->words);
  if (info.state != 1 || info.gen != gen || info.pid != self_.pid || info.token != self_.token) return;
  StoreInfo(e->seq, e->words, Freed(gen));
}

void Directory::SetTitle(uint32_t hwnd, const char* title) {
  uint32_t index, gen;
  if (!SplitHandle(hwnd, &index, &gen)) return;
  WriteLock lock(this);
  Entry* e = EntryAt(index);
  DirInfo info = Peek(e->words);
  if (info.state != 1 || info.gen != gen || info.pid != self_.pid || info.token != self_.token) return;
  CopyName(info.title, title);
  StoreInfo(e->seq, e->words, info);
}

bool Directory::Read(uint32_t hwnd, DirInfo* out) const {
  uint32_t index, gen;
  if (!SplitHandle(hwnd, &index, &gen)) return false;
  Entry* e = EntryAt(index);
  int budget = kEntryPatience;
  if (!LoadInfo(e->seq, e->words, out, kInfoWords, &budget)) return false;
  out->cls[kDirNameSize - 1] = 0;
  out->title[kDirNameSize - 1] = 0;
  return out->state == 1 && out->gen == gen;
}

bool Directory::ReadAddr(uint32_t hwnd, WinAddr* out) const {
  uint32_t index, gen;
  if (!SplitHandle(hwnd, &index, &gen)) return false;
  Entry* e = EntryAt(index);
  DirInfo info;
  int budget = kEntryPatience;
  if (!LoadInfo(e->seq, e->words, &info, kAddrWords, &budget)) return false;
  if (info.state != 1 || info.gen != gen) return false;
  out->pid = info.pid;
  out->tid = info.tid;
  out->token = info.token;
  return true;
}

std::vector<uint32_t> Directory::FindAll(const char* cls, const char* title, size_t max) {
  struct Candidate {
    uint64_t seq;
    uint32_t hwnd, pid;
    uint64_t token;
  };
  std::vector<Candidate> found;
  int budget = kScanPatience;
  uint32_t high = std::min<uint32_t>(header_->highWater.load(std::memory_order_acquire), kDirEntries);
  for (uint32_t i = 0; i < high; i++) {
    Entry* e = EntryAt(i);
    if (StateOf(e->words) == 0) continue;
    DirInfo info;
    if (!LoadInfo(e->seq, e->words, &info, kInfoWords, &budget) || info.state != 1) continue;
    info.cls[kDirNameSize - 1] = 0;
    info.title[kDirNameSize - 1] = 0;
    if (!(info.flags & kWinTopLevel)) continue;
    if (cls && !AsciiSameNoCase(info.cls, cls)) continue;
    if (title && !AsciiSameNoCase(info.title, title)) continue;
    found.push_back({info.createSeq, (info.gen << 16) | i, info.pid, info.token});
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.seq > b.seq; });
  // Only the matches' processes are checked, each once.
  std::vector<uint32_t> out;
  std::map<std::pair<uint32_t, uint64_t>, bool> alive;
  for (const Candidate& c : found) {
    if (out.size() >= max) break;
    auto key = std::make_pair(c.pid, c.token);
    auto it = alive.find(key);
    if (it == alive.end()) {
      it = alive.emplace(key, ProcessAlive(c.pid, c.token)).first;
      if (!it->second) CleanDeadProcess(c.pid, c.token);
    }
    if (it->second) out.push_back(c.hwnd);
  }
  return out;
}

uint32_t Directory::Find(const char* cls, const char* title) {
  std::vector<uint32_t> found = FindAll(cls, title, 1);
  return found.empty() ? 0 : found[0];
}

std::vector<uint32_t> Directory::TopLevel() {
  std::vector<std::pair<uint64_t, uint32_t>> found;
  std::map<std::pair<uint32_t, uint64_t>, bool> alive;
  int budget = kScanPatience;
  uint32_t high = std::min<uint32_t>(header_->highWater.load(std::memory_order_acquire), kDirEntries);
  for (uint32_t i = 0; i < high; i++) {
    Entry* e = EntryAt(i);
    if (StateOf(e->words) == 0) continue;
    DirInfo info;
    if (!LoadInfo(e->seq, e->words, &info, kInfoWords, &budget) || info.state != 1) continue;
    if (!(info.flags & kWinTopLevel)) continue;
    auto key = std::make_pair(info.pid, info.token);
    auto it = alive.find(key);
    if (it == alive.end()) it = alive.emplace(key, ProcessAlive(info.pid, info.token)).first;
    if (it->second) found.emplace_back(info.createSeq, (info.gen << 16) | i);
  }
  for (const auto& a : alive) {
    if (!a.second) CleanDeadProcess(a.first.first, a.first.second);
  }
  std::sort(found.begin(), found.end());
  std::vector<uint32_t> out;
  out.reserve(found.size());
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

void Directory::CleanDeadProcess(uint32_t pid, uint64_t token) {
  if (pid == self_.pid && token == self_.token) return;
  {
    WriteLock lock(this);
    for (uint32_t i = 0; i < (uint32_t)kDirEntries; i++) {
      Entry* e = EntryAt(i);
      DirInfo info = Peek(e->words);
      if (info.state == 0 || info.pid != pid || info.token != token) continue;
      StoreInfo(e->seq, e->words, Freed(info.gen));
    }
  }
  std::string prefix = ProcName(pid, token) + "-";
  if (DIR* d = opendir(epDir_.c_str())) {
    while (struct dirent* de = readdir(d)) {
      if (strncmp(de->d_name, prefix.c_str(), prefix.size()) == 0) unlink((epDir_ + "/" + de->d_name).c_str());
    }
    closedir(d);
  }
  unlink((procDir_ + "/" + ProcName(pid, token)).c_str());
}

void Directory::RemoveSelf() {
  {
    WriteLock lock(this);
    for (uint32_t i = 0; i < (uint32_t)kDirEntries; i++) {
      Entry* e = EntryAt(i);
      DirInfo info = Peek(e->words);
      if (info.state == 0 || info.pid != self_.pid || info.token != self_.token) continue;
      StoreInfo(e->seq, e->words, Freed(info.gen));
    }
  }
  std::string prefix = ProcName(self_.pid, self_.token) + "-";
  if (DIR* d = opendir(epDir_.c_str())) {
    while (struct dirent* de = readdir(d)) {
      if (strncmp(de->d_name, prefix.c_str(), prefix.size()) == 0) unlink((epDir_ + "/" + de->d_name).c_str());
    }
    closedir(d);
  }
  // The lock stays held until the process ends; without its file others
  // already take the process for gone.
  unlink((procDir_ + "/" + ProcName(self_.pid, self_.token)).c_str());
}

// Run once per process: whatever processes that died (killed, crashed) left
// behind is removed, so the directory never fills with their windows.
void Directory::SweepDead() {
  std::map<std::pair<uint32_t, uint64_t>, bool> alive;
  auto isAlive = [&](uint32_t pid, uint64_t token) {
    auto key = std::make_pair(pid, token);
    auto it = alive.find(key);
    if (it == alive.end()) it = alive.emplace(key, ProcessAlive(pid, token)).first;
    return it->second;
  };
  {
    // Entries left half-written (odd) by a writer that died, or by damage:
    // under the lock nobody is writing. The window of a live process is
    // kept (written again, whole); anything else is freed.
    WriteLock lock(this);
    for (uint32_t i = 0; i < (uint32_t)kDirEntries; i++) {
      Entry* e = EntryAt(i);
      if (!(e->seq.load(std::memory_order_relaxed) & 1)) continue;
      DirInfo info = Peek(e->words);
      bool keep = info.state == 1 && isAlive(info.pid, info.token);
      if (keep) {
        info.cls[kDirNameSize - 1] = 0;
        info.title[kDirNameSize - 1] = 0;
      }
      StoreInfo(e->seq, e->words, keep ? info : Freed(info.gen));
    }
  }
  int budget = kScanPatience;
  uint32_t high = std::min<uint32_t>(header_->highWater.load(std::memory_order_acquire), kDirEntries);
  for (uint32_t i = 0; i < high; i++) {
    Entry* e = EntryAt(i);
    DirInfo info;
    if (!LoadInfo(e->seq, e->words, &info, kAddrWords, &budget) || info.state != 1) continue;
    isAlive(info.pid, info.token);
  }
  if (DIR* d = opendir(procDir_.c_str())) {
    while (struct dirent* de = readdir(d)) {
      uint32_t pid;
      uint64_t token;
      size_t used = ParseProcName(de->d_name, &pid, &token);
      if (!used) continue;
      if (strcmp(de->d_name + used, ".tmp") == 0) {
        // A process that died between creating and publishing its lock.
        std::string path = procDir_ + "/" + de->d_name;
        int fd = OpenDesktopFile(path, O_RDONLY, 0);
        if (fd >= 0) {
          if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
          close(fd);
        }
      } else if (de->d_name[used] == 0) {
        isAlive(pid, token);
      }
    }
    closedir(d);
  }
  if (DIR* d = opendir(epDir_.c_str())) {
    while (struct dirent* de = readdir(d)) {
      uint32_t pid;
      uint64_t token;
      if (ParseProcName(de->d_name, &pid, &token)) isAlive(pid, token);
    }
    closedir(d);
  }
  for (const auto& a : alive) {
    if (!a.second) CleanDeadProcess(a.first.first, a.first.second);
  }
}

}  // namespace plat
