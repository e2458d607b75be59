/*
** Kernel basics: the per-thread last error, process and thread ids, sleeping,
** the tick count and the module's identity.
*/
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "timeutil.h"
#include "windows.h"

namespace {

thread_local DWORD t_lastError = 0;
thread_local DWORD t_tid = 0;

void ResetTidAfterFork() { t_tid = 0; }

struct AtForkSetup {
  AtForkSetup() { pthread_atfork(nullptr, nullptr, ResetTidAfterFork); }
} g_atForkSetup;

// Any non-null value serves as the module handle; components only pass it on.
char g_moduleTag;

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD code) { t_lastError = code; }

DWORD WINAPI GetCurrentProcessId(void) { return (DWORD)getpid(); }

DWORD WINAPI GetCurrentThreadId(void) {
  if (t_tid == 0) t_tid = (DWORD)syscall(SYS_gettid);
  return t_tid;
}

void WINAPI Sleep(DWORD ms) {
  if (ms == INFINITE) {
    for (;;) pause();
  }
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

DWORD WINAPI GetTickCount(void) { return (DWORD)plat::NowMs(); }

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  (void)name;
  return reinterpret_cast<HMODULE>(&g_moduleTag);
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR out, DWORD size) {
  (void)module;
  if (!out || size == 0) return 0;
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  buf[n] = 0;
  size_t len = (size_t)n;
  if (len >= size) {
    memcpy(out, buf, size - 1);
    out[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(out, buf, len + 1);
  return (DWORD)len;
}

}  // extern "C"
