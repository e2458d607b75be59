/*
** Stop signals as window messages.
**
** SIGTERM and SIGINT are caught by a handler that only writes the signal's
** number into a pipe (all a handler may safely do). A thread of the layer
** reads the pipe and posts the program's stop message to its window or
** thread, so the program ends the way it ends on WM_CLOSE: on its own
** thread, in its own order. A program that does not get there (stuck in a
** send to a peer that never answers) is ended after its grace period, and a
** second signal ends it at once; both exit with 128 + the signal, as a
** signal would have.
*/
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "msgcore.h"
#include "timeutil.h"
#include "windows.h"

namespace {

struct Target {
  HWND hwnd = nullptr;
  DWORD tid = 0;  // for a thread message
  UINT msg = 0;
  DWORD graceMs = INFINITE;
};

std::mutex g_mtx;
Target g_target;
int g_pipe[2] = {-1, -1};
pid_t g_pid = 0;

void OnStopSignal(int sig) {
  // A child between fork and exec still has this handler; the signal is its own.
  if (getpid() != g_pid) return;
  int saved = errno;
  unsigned char b = (unsigned char)sig;
  (void)!write(g_pipe[1], &b, 1);
  errno = saved;
}

// Reads one signal number from the pipe, waiting at most timeoutMs (-1: for
// ever); 0 when none came.
int NextSignal(int timeoutMs) {
  for (;;) {
    struct pollfd p = {g_pipe[0], POLLIN, 0};
    int n = poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    unsigned char b = 0;
    ssize_t r = read(g_pipe[0], &b, 1);
    if (r == 1) return b;
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

[[noreturn]] void EndNow(int sig, const char* why) {
  char line[160];
  int n = snprintf(line, sizeof line, "stopped by signal %d: %s\n", sig, why);
  if (n > 0) (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  _exit(128 + sig);
}

void Watch() {
  for (;;) {
    int sig = NextSignal(-1);
    if (!sig) continue;
    Target t;
    {
      std::lock_guard<std::mutex> lock(g_mtx);
      t = g_target;
    }
    BOOL posted =
        t.hwnd ? PostMessageA(t.hwnd, t.msg, (WPARAM)sig, 0) : PostThreadMessageA(t.tid, t.msg, (WPARAM)sig, 0);
    if (!posted) EndNow(sig, "nobody to tell");
    // Waits out the grace period; another signal in it ends the process.
    int64_t deadline = t.graceMs == INFINITE ? -1 : plat::NowMs() + t.graceMs;
    for (;;) {
      int again = NextSignal(plat::MsUntil(deadline));
      if (again) EndNow(again, "a second stop signal");
      if (deadline >= 0 && plat::NowMs() >= deadline) EndNow(sig, "the program did not stop in time");
    }
  }
}

bool Install() {
  if (pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  g_pid = getpid();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) return false;
  // Stop signals that a parent had blocked must reach the handler.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  std::thread(Watch).detach();
  return true;
}

}  // namespace

extern "C" BOOL PlatPostOnStopSignal(HWND hWnd, UINT uMsg, DWORD dwGraceMs) {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] { installed = Install(); });
  if (!installed) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // The calling thread's queue exists from now on, so the post finds it
  // (without the thread having waited for messages yet).
  if (!hWnd) plat::Current();
  std::lock_guard<std::mutex> lock(g_mtx);
  g_target.hwnd = hWnd;
  g_target.tid = hWnd ? 0 : GetCurrentThreadId();
  g_target.msg = uMsg;
  g_target.graceMs = dwGraceMs;
  return TRUE;
}
