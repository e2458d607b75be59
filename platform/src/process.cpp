/*
** Process start: CreateProcessA with the Windows command-line rules and
** program search, process handles (wait, exit code, terminate, close),
** reaping of children whose handles were closed while they ran, and
** WaitForInputIdle.
**
** The child learns from its environment (TARVIK_IDLE_FD=<fd>:<parent pid>)
** which pipe to tell its first idle moment on: the layer in the child writes
** one byte there the first time a thread waits for messages with an empty
** queue, and the parent's WaitForInputIdle waits for that byte or for the
** child's end.
*/
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msgcore.h"
#include "timeutil.h"

extern char** environ;

namespace plat {

namespace {

constexpr char kIdleEnv[] = "TARVIK_IDLE_FD";
constexpr uint32_t kHandleMagic = 0x50524F43;  // "PROC"

// --- the child's side of WaitForInputIdle ---------------------------------

int g_idleFd = -1;
std::atomic<bool> g_idleDone{false};

// Runs before main: takes the idle pipe from the environment (and removes
// the variable, so this program's own children do not see it), but only
// from the parent that set it.
struct IdleSetup {
  IdleSetup() {
    const char* v = getenv(kIdleEnv);
    if (!v) return;
    int fd = -1;
    long parent = -1;
    bool parsed = sscanf(v, "%d:%ld", &fd, &parent) == 2;
    unsetenv(kIdleEnv);
    struct stat st;
    if (!parsed || fd <= 2 || parent != (long)getppid() || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_idleFd = fd;
  }
} g_idleSetup;

// --- handles ---------------------------------------------------------------

struct ProcRecord {
  pid_t pid = -1;
  int pidfd = -1;   // readable once the child has ended (-1 where the kernel has none)
  int idleFd = -1;  // read end of the idle pipe
  std::mutex lock;
  int handles = 0;
  bool idleSeen = false;
  bool reaped = false;
  bool terminated = false;
  DWORD terminateCode = 0;
  DWORD exitCode = 0;
};

struct KHandle {
  uint32_t magic = kHandleMagic;
  bool thread = false;
  std::shared_ptr<ProcRecord> rec;
};

struct Handles {
  std::mutex lock;
  std::set<KHandle*> live;
};

Handles& TheHandles() {
  static Handles* h = new Handles();
  return *h;
}

std::shared_ptr<ProcRecord> Lookup(HANDLE h, bool processOnly) {
  Handles& all = TheHandles();
  std::lock_guard<std::mutex> guard(all.lock);
  auto it = all.live.find(static_cast<KHandle*>(h));
  if (it == all.live.end() || (processOnly && (*it)->thread)) return nullptr;
  return (*it)->rec;
}

HANDLE NewHandle(const std::shared_ptr<ProcRecord>& rec, bool thread) {
  auto* h = new KHandle();
  h->thread = thread;
  h->rec = rec;
  rec->handles++;
  Handles& all = TheHandles();
  std::lock_guard<std::mutex> guard(all.lock);
  all.live.insert(h);
  return h;
}

// Collects the child's status once it has ended (rec->lock held).
bool TryReap(ProcRecord& rec) {
  if (rec.reaped) return true;
  int status = 0;
  pid_t r = waitpid(rec.pid, &status, WNOHANG);
  if (r == rec.pid) {
    rec.reaped = true;
    if (WIFEXITED(status))
      rec.exitCode = (DWORD)WEXITSTATUS(status);
    else if (rec.terminated)
      rec.exitCode = rec.terminateCode;
    else
      rec.exitCode = 128u + (DWORD)WTERMSIG(status);
  } else if (r < 0 && errno == ECHILD) {
    rec.reaped = true;  // collected elsewhere; the status is lost
    rec.exitCode = rec.terminated ? rec.terminateCode : 0;
  }
  return rec.reaped;
}

bool WaitExit(ProcRecord& rec, int64_t deadline) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(rec.lock);
      if (TryReap(rec)) return true;
    }
    int wait = plat::MsUntil(deadline);
    if (wait == 0) return false;
    if (rec.pidfd >= 0) {
      pollfd p = {rec.pidfd, POLLIN, 0};
      poll(&p, 1, wait);
    } else {
      usleep((useconds_t)(wait < 0 || wait > 5 ? 5 : wait) * 1000u);
    }
  }
}

// Children whose handles were all closed while they ran are collected here,
// so none stays a zombie. The reaper thread sleeps until one of them ends:
// it waits on their pidfds (and on an eventfd that tells it of a new one), so
// a driver whose companions run for months pays nothing for them. Where the
// kernel gives no pidfd it looks once a second.
struct Reaper {
  std::mutex lock;
  std::vector<std::pair<pid_t, int>> children;  // pid, its pidfd or -1
  bool running = false;
  int wakeFd = -1;
};

Reaper& TheReaper() {
  static Reaper* r = new Reaper();
  return *r;
}

std::atomic<unsigned long> g_reaperRounds{0};

void ReaperMain() {
  Reaper& r = TheReaper();
  std::vector<pollfd> fds;
  for (;;) {
    bool blind = false;
    {
      std::lock_guard<std::mutex> guard(r.lock);
      g_reaperRounds.fetch_add(1, std::memory_order_relaxed);
      for (size_t i = 0; i < r.children.size();) {
        pid_t pid = r.children[i].first;
        pid_t got = waitpid(pid, nullptr, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) {
          if (r.children[i].second >= 0) close(r.children[i].second);
          r.children.erase(r.children.begin() + (long)i);
        } else {
          i++;
        }
      }
      if (r.children.empty()) {
        r.running = false;
        return;
      }
      fds.assign(1, pollfd{r.wakeFd, POLLIN, 0});
      blind = r.wakeFd < 0;
      for (const auto& c : r.children) {
        if (c.second >= 0)
          fds.push_back(pollfd{c.second, POLLIN, 0});
        else
          blind = true;
      }
    }
    if (poll(fds.data(), (nfds_t)fds.size(), blind ? 1000 : -1) > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      (void)!read(r.wakeFd, &v, sizeof v);
    }
  }
}

void ReapLater(pid_t pid) {
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
#endif
  Reaper& r = TheReaper();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.wakeFd < 0) r.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  r.children.emplace_back(pid, pidfd);
  if (!r.running) {
    r.running = true;
    std::thread(ReaperMain).detach();
  } else if (r.wakeFd >= 0) {
    uint64_t one = 1;
    (void)!write(r.wakeFd, &one, sizeof one);
  }
}

}  // namespace

unsigned long ReaperRounds() { return g_reaperRounds.load(std::memory_order_relaxed); }

namespace {

// --- command line and program search ----------------------------------------

// Splits a command line as the Windows C run-time does. The program name
// ends at white space outside quotes and knows no escapes; in the other
// arguments 2n backslashes before a quote give n backslashes and the quote
// opens or closes a quoted part, 2n+1 give n backslashes and a literal
// quote, backslashes elsewhere are literal, and "" inside quotes is a quote.
std::vector<std::string> SplitCommandLine(const char* s) {
  std::vector<std::string> args;
  const char* p = s;
  while (*p == ' ' || *p == '\t') p++;
  if (!*p) return args;
  std::string program;
  bool quoted = false;
  for (; *p; p++) {
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (*p == ' ' || *p == '\t')) break;
    program += *p;
  }
  args.push_back(program);
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    std::string arg;
    quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        size_t n = 0;
        while (*p == '\\') {
          n++;
          p++;
        }
        if (*p == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            p++;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (*p == '"') {
        if (quoted && p[1] == '"') {
          arg += '"';
          p += 2;
        } else {
          quoted = !quoted;
          p++;
        }
        continue;
      }
      arg += *p++;
    }
    args.push_back(arg);
  }
  return args;
}

bool EndsWithExe(const std::string& s) { return s.size() > 4 && strcasecmp(s.c_str() + s.size() - 4, ".exe") == 0; }

bool Runnable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The name as given, then (our programs carry no extension) without ".exe".
std::string TryNames(const std::string& dir, const std::string& name) {
  std::string base = dir.empty() ? name : dir + "/" + name;
  if (Runnable(base)) return base;
  if (EndsWithExe(base) && Runnable(base.substr(0, base.size() - 4))) return base.substr(0, base.size() - 4);
  return "";
}

std::string CurrentFolder() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// A program named with a folder part is a Windows path in the drive mapping
// ("C:\\tools\\x.exe", "tools\\x.exe" relative to the current folder); a
// native absolute path of an existing program is taken as it is, so tools
// and tests can start a program by its real location. Our programs carry no
// extension, so "x.exe" is also tried as "x" (each resolved with the
// mapping's case rules).
std::string FindByPath(const std::string& name) {
  if (name[0] == '/') {
    std::string found = TryNames("", name);
    if (!found.empty()) return found;
  }
  char native[PATH_MAX];
  if (PlatPathToNative(name.c_str(), native, sizeof native) && Runnable(native)) return native;
  if (EndsWithExe(name) && PlatPathToNative(name.substr(0, name.size() - 4).c_str(), native, sizeof native) &&
      Runnable(native))
    return native;
  return "";
}

// Finds the program: a name with a folder part as above; a bare name is
// looked for in the application's own folder, the current folder and PATH.
std::string FindProgram(std::string name, bool search) {
  if (name.empty()) return "";
  if (name.find_first_of("/\\:") != std::string::npos || !search) return FindByPath(name);
  std::vector<std::string> dirs;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::string exe(self);
    dirs.push_back(exe.substr(0, exe.rfind('/')));
  }
  dirs.push_back(CurrentFolder());
  if (const char* path = getenv("PATH")) {
    std::string all(path);
    size_t start = 0;
    for (;;) {
      size_t colon = all.find(':', start);
      std::string d = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      dirs.push_back(d.empty() ? CurrentFolder() : d);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    std::string found = TryNames(d, name);
    if (!found.empty()) return found;
  }
  return "";
}

DWORD SpawnError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case ENOEXEC:
    case ELIBBAD:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

}  // namespace

void SignalInputIdle() {
  if (g_idleDone.load(std::memory_order_relaxed) || g_idleDone.exchange(true)) return;
  int fd = g_idleFd;
  g_idleFd = -1;
  if (fd >= 0) {
    // The parent stops reading when its wait is over (about a second): a
    // child that first idles later finds the pipe without a reader, and the
    // write must not end it with SIGPIPE. The signal is held off for this
    // thread around the write, and one that came is taken away unseen.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    char c = 'i';
    bool broken = write(fd, &c, 1) < 0 && errno == EPIPE;
    if (broken) {
      struct timespec none = {0, 0};
      while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(fd);
  }
}

}  // namespace plat

using namespace plat;

extern "C" {

BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
  if ((!lpApplicationName && !lpCommandLine) || !lpProcessInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> args = SplitCommandLine(lpCommandLine ? lpCommandLine : lpApplicationName);
  if (args.empty()) {
    if (!lpApplicationName) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    args.push_back(lpApplicationName);
  }
  std::string path = FindProgram(lpApplicationName ? lpApplicationName : args[0], !lpApplicationName);
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // The child's folder: a Windows path in the mapping, or an existing native
  // folder as it is.
  char childDir[PATH_MAX];
  if (lpCurrentDirectory) {
    struct stat st;
    bool native = lpCurrentDirectory[0] == '/' && stat(lpCurrentDirectory, &st) == 0 && S_ISDIR(st.st_mode);
    if (native) {
      snprintf(childDir, sizeof childDir, "%s", lpCurrentDirectory);
    } else if (!PlatPathToNative(lpCurrentDirectory, childDir, sizeof childDir) || stat(childDir, &st) != 0 ||
               !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    lpCurrentDirectory = childDir;
  }

  int idle[2];
  if (pipe2(idle, O_CLOEXEC) != 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  // Without inherited handles the child keeps standard input, output and
  // error and the idle pipe (as descriptor 3), nothing else.
  int childIdle = bInheritHandles ? idle[1] : 3;
  std::vector<std::string> env;
  if (lpEnvironment) {
    for (const char* e = static_cast<const char*>(lpEnvironment); *e; e += strlen(e) + 1) env.emplace_back(e);
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  std::string prefix = std::string(kIdleEnv) + "=";
  for (size_t i = 0; i < env.size();) {
    if (env[i].compare(0, prefix.size(), prefix) == 0)
      env.erase(env.begin() + (long)i);
    else
      i++;
  }
  env.push_back(prefix + std::to_string(childIdle) + ":" + std::to_string(getpid()));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  for (int s = 1; s < NSIG; s++) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&all, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (dwCreationFlags & CREATE_NEW_PROCESS_GROUP) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  if (lpCurrentDirectory) posix_spawn_file_actions_addchdir_np(&actions, lpCurrentDirectory);
  posix_spawn_file_actions_adddup2(&actions, idle[1], childIdle);
  if (!bInheritHandles) posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  pid_t pid = -1;
  int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(idle[1]);
  if (err != 0) {
    close(idle[0]);
    SetLastError(SpawnError(err));
    return FALSE;
  }

  auto rec = std::make_shared<ProcRecord>();
  rec->pid = pid;
  rec->idleFd = idle[0];
#ifdef SYS_pidfd_open
  rec->pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (rec->pidfd >= 0) fcntl(rec->pidfd, F_SETFD, FD_CLOEXEC);
#endif
  lpProcessInformation->hProcess = NewHandle(rec, false);
  lpProcessInformation->hThread = NewHandle(rec, true);
  lpProcessInformation->dwProcessId = (DWORD)pid;
  lpProcessInformation->dwThreadId = (DWORD)pid;
  return TRUE;
}

DWORD WINAPI WaitForInputIdle(HANDLE hProcess, DWORD dwMilliseconds) {
  auto rec = Lookup(hProcess, true);
  if (!rec) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  int64_t deadline = plat::DeadlineAfter(dwMilliseconds);
  for (;;) {
    int idleFd;
    {
      std::lock_guard<std::mutex> guard(rec->lock);
      if (rec->idleSeen || TryReap(*rec)) return 0;
      idleFd = rec->idleFd;
    }
    pollfd p[2];
    int n = 0;
    if (idleFd >= 0) p[n++] = {idleFd, POLLIN, 0};
    if (rec->pidfd >= 0) p[n++] = {rec->pidfd, POLLIN, 0};
    int wait = plat::MsUntil(deadline);
    if (rec->pidfd < 0 && (wait < 0 || wait > 5)) wait = 5;
    if (poll(p, (nfds_t)n, wait) > 0) {
      if (idleFd >= 0 && p[0].revents) {
        char c;
        ssize_t got = read(idleFd, &c, 1);
        // A byte: the child waits for input. End of file: it ended or
        // gave up the pipe; either way there is nothing more to wait for.
        if (got >= 0 || (errno != EAGAIN && errno != EINTR)) {
          std::lock_guard<std::mutex> guard(rec->lock);
          rec->idleSeen = true;
          return 0;
        }
      }
      if (rec->pidfd >= 0 && p[n - 1].revents) return 0;
    }
    if (plat::MsUntil(deadline) == 0) return WAIT_TIMEOUT;
  }
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto rec = Lookup(hHandle, false);
  if (!rec) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  int64_t deadline = plat::DeadlineAfter(dwMilliseconds);
  return WaitExit(*rec, deadline) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto rec = Lookup(hProcess, true);
  if (!rec || !lpExitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(rec->lock);
  *lpExitCode = TryReap(*rec) ? rec->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  auto rec = Lookup(hProcess, true);
  if (!rec) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(rec->lock);
  // Until it is reaped the child's pid cannot name another process.
  if (TryReap(*rec) || kill(rec->pid, SIGKILL) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  rec->terminated = true;
  rec->terminateCode = uExitCode;
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  std::shared_ptr<ProcRecord> rec;
  {
    Handles& all = TheHandles();
    std::lock_guard<std::mutex> guard(all.lock);
    auto it = all.live.find(static_cast<KHandle*>(hObject));
    if (it != all.live.end()) {
      rec = (*it)->rec;
      delete *it;
      all.live.erase(it);
    }
  }
  if (!rec) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(rec->lock);
  if (--rec->handles > 0) return TRUE;
  if (!TryReap(*rec)) ReapLater(rec->pid);
  if (rec->pidfd >= 0) close(rec->pidfd);
  if (rec->idleFd >= 0) close(rec->idleFd);
  rec->pidfd = rec->idleFd = -1;
  return TRUE;
}

void PlatSignalInputIdle(void) { SignalInputIdle(); }

}  // extern "C"
