/*
** Test support: per-process folders, child processes, a private X server.
*/
#include "testsupport.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Child::Start copies the inherited environment from here.
extern char** environ;

namespace tt {

namespace {

// The per-process folder made by Setup; empty until then.
std::string g_dir;
// The process that made the folder; Cleanup compares getpid() with it.
pid_t g_owner = 0;
// Pid of the Xvfb started by EnsureDisplay, or -1 when there is none.
pid_t g_xserver = -1;

// nftw callback; with FTW_DEPTH a folder comes after its contents, so remove() finds it empty.
// Returning 0 keeps the walk going even when one remove fails.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Registered with atexit. The X server is stopped before the folder goes; setting
// TARVIK_TEST_KEEP, to any value, keeps the folder. FTW_PHYS removes links themselves, not what
// they point to.
void Cleanup() {
  if (getpid() != g_owner) return;  // a forked child leaves the folder alone
  if (g_xserver > 0) {
    kill(g_xserver, SIGTERM);
    waitpid(g_xserver, nullptr, 0);
    g_xserver = -1;
  }
  if (!g_dir.empty() && !getenv("TARVIK_TEST_KEEP")) nftw(g_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Runs before main: the environment must name the private desktop before
// the platform layer is first used, and before any child is started.
struct Setup {
  Setup() {
    char tmpl[] = "/tmp/tvk-XXXXXX";
    // mkdtemp fills in the X's in tmpl in place; without the folder no test can run, so the
    // process aborts.
    if (!mkdtemp(tmpl)) {
      perror("mkdtemp");
      abort();
    }
    g_dir = tmpl;
    g_owner = getpid();
    std::string desktop = g_dir + "/desktop";
    std::string drives = g_dir + "/drives";
    mkdir(desktop.c_str(), 0700);
    mkdir(drives.c_str(), 0700);
    setenv("TARVIK_DESKTOP", desktop.c_str(), 1);
    setenv("TARVIK_DRIVES", drives.c_str(), 1);
    atexit(Cleanup);
  }
} g_setup;

}  // namespace

const std::string& TestDir() { return g_dir; }

// A non-empty TARVIK_BIN_DIR wins; otherwise the folder of the running executable, e.g.
// /b/bin/tests gives /b/bin. readlink writes no terminator, hence the one byte held back and
// buf[n] = 0.
std::string BinDir() {
  const char* env = getenv("TARVIK_BIN_DIR");
  if (env && *env) return env;
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string s(buf);
  return s.substr(0, s.rfind('/'));
}

std::string ProgramPath(const std::string& name) {
  // A name with a slash is used as it stands.
  if (name.find('/') != std::string::npos) return name;
  return BinDir() + "/" + name;
}

Child Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::string& stdoutPath, const std::string& stderrPath) {
  Child c;
  // An empty argv gives a Child with pid -1, which is never running.
  if (argv.empty()) return c;
  std::string path = ProgramPath(argv[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The pointers refer to argv's strings and to path, which outlive execve.
  args[0] = const_cast<char*>(path.c_str());
  args.push_back(nullptr);
  // An extra entry replaces an inherited one of the same name (getenv would
  // otherwise find the inherited one first); an entry without "=" removes it.
  std::vector<std::string> envStore;
  // Names are compared with their "=", so HOME does not match HOMEDIR. With "HOME=/x" in extraEnv,
  // the inherited HOME entry is skipped and "HOME=/x" is appended below.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extraEnv) {
      std::string xname = x.find('=') == std::string::npos ? x + "=" : x.substr(0, x.find('=') + 1);
      replaced = replaced || xname == name;
    }
    if (!replaced) envStore.push_back(entry);
  }
  for (const auto& e : extraEnv)
    if (e.find('=') != std::string::npos) envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The files are emptied here, before the child runs: a caller that reads
  // one at once for the child's first line must not find the line a child
  // of an earlier test left there.
  int out = stdoutPath.empty() ? -1 : open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // For the same path the file is opened once and stderr is duplicated from stdout, so both share
  // one offset and keep their order.
  int err = stderrPath.empty() || stderrPath == stdoutPath
                ? -1
                : open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid == 0) {
    if (out >= 0) dup2(out, 1);
    if (!stderrPath.empty()) {
      if (stderrPath == stdoutPath) {
        dup2(1, 2);
      } else if (err >= 0) {
        dup2(err, 2);
      }
    }
    // execve returns only on failure; _exit(127) skips the atexit handlers and the stdio buffers
    // copied from the parent.
    execve(path.c_str(), args.data(), envp.data());
    fprintf(stderr, "cannot start %s: %s\n", path.c_str(), strerror(errno));
    _exit(127);
  }
  // The parent's copies are closed; the child holds its own.
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  c.pid_ = pid;
  return c;
}

// The source is left at -1 so its destructor kills nothing.
Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A child already held is killed and reaped before it is replaced.
    Kill();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { Kill(); }

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status;
  // WNOHANG: 0 means still running; the child's pid means it ended and has now been reaped, so
  // pid_ is cleared.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

// Polls every 2 ms until the deadline. A child killed by SIGKILL gives 137 (128 + 9). When waitpid
// fails the child counts as ended and *code is left untouched.
bool Child::Wait(int timeoutMs, int* code) {
  if (pid_ <= 0) return true;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return true;
    }
    if (r < 0) {
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Child::Kill(int sig) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  // Only these two signals are followed by a blocking reap; after any other the pid stays, so
  // Running and Wait can still follow the child.
  if (sig == SIGKILL || sig == SIGTERM) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// A missing file and an empty one both give "".
std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

std::string ReadWinFile(const std::string& winPath) {
  FILE* f = win_fopen(winPath.c_str(), "rb");
  // Unlike ReadFile, a file that cannot be opened is told apart from an empty one.
  if (!f) return "<missing>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// The caller owns and closes the returned descriptor.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    // The predicate is tried once more at the deadline, so a condition met during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool EnsureDisplay() {
  // Once per process: a later call reuses the running server.
  if (g_xserver > 0) return true;
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char fdText[16];
    // With -displayfd, Xvfb writes its display number to this inherited write end of the pipe.
    snprintf(fdText, sizeof fdText, "%d", fds[1]);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // -noreset: the server does not start over each time its last client
    // leaves (tests that drive programs with short-lived clients such as
    // xdotool would otherwise connect while it resets).
    execlp("Xvfb", "Xvfb", "-displayfd", fdText, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
           (char*)nullptr);
    // Reached when Xvfb cannot be started.
    _exit(127);
  }
  // The parent drops its write end so that read sees end of file if Xvfb exits without writing.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return false;
  }
  // Xvfb writes its display number once it accepts clients.
  char buf[32] = {0};
  size_t got = 0;
  struct pollfd p = {fds[0], POLLIN, 0};
  // Reads until a newline, a full buffer, end of file or 20 seconds without data.
  while (got < sizeof buf - 1 && poll(&p, 1, 20000) > 0) {
    ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += (size_t)n;
    if (memchr(buf, '\n', got)) break;
  }
  close(fds[0]);
  // "5\n" gives 5, and DISPLAY becomes ":5".
  int display = atoi(buf);
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  // Kept so that Cleanup stops the server when the process exits.
  g_xserver = pid;
  char disp[16];
  snprintf(disp, sizeof disp, ":%d", display);
  setenv("DISPLAY", disp, 1);
  return true;
}

}  // namespace tt
