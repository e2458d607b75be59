/*
** DIVeviv: the Ember codec companion of the driver.
**
**   DIVeviv NNN
**
** A number below 1000 makes the encoder (window "DIVeviv_%03d"), 1000 and
** above the decoder (window "DIVeviv_%04d"); the driver starts one of each
** per device ("DIVeviv.exe 005" and "DIVeviv.exe 1005") and talks to them
** through the window-message data channel. The program runs until it is sent
** WM_CLOSE, or gets SIGTERM or SIGINT.
**
** Threads: the main thread owns the window and makes every send to the
** driver; a ticker thread posts it a tick about once a second (the sign of
** life is sent when the loop takes the tick, so never while another send of
** the companion waits) and turns the stop signals into a posted stop.
*/
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <windows.h>

#include "companion.h"
#include "libdebug.h"

namespace {

// Thread messages from the ticker to the main thread. Thread messages reach
// threads of this process only, so no other process can post them.
constexpr UINT kMsgTick = WM_APP + 1;
constexpr UINT kMsgStop = WM_APP + 2;  // wParam: the signal

constexpr int kTickMs = 1000;
// How long a stop signal waits for the main thread (which may be inside a
// send to a driver that does not answer) before the process ends anyway.
constexpr int kStopGraceMs = 3000;

const char kUsage[] =
    "usage: DIVeviv NNN\n"
    "The driver's Ember codec companion. NNN is a number from 0 to 9999:\n"
    "below 1000 the encoder, window DIVeviv_%03d; 1000 and above the decoder,\n"
    "window DIVeviv_%04d. It runs until its window gets WM_CLOSE, or SIGTERM.\n";

class Ticker {
 public:
  Ticker(DWORD mainThread, const sigset_t& stops) : main_(mainThread), stops_(stops) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Ticker() { Stop(); }

  // The main thread has taken the tick: the next one may be posted.
  void Taken() { pending_ = false; }

  void Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);  // wakes sigtimedwait; stopping_ says why
    thread_.join();
  }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMs);
    while (!stopping_) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      timespec ts;
      ts.tv_sec = (time_t)(left.count() / 1000000000);
      ts.tv_nsec = (long)(left.count() % 1000000000);
      int sig = sigtimedwait(&stops_, nullptr, &ts);
      if (stopping_) return;
      if (sig > 0) {
        OnStopSignal(sig);
        return;
      }
      if (errno == EINTR) continue;
      // One tick waits at a time: a main thread held up in a send gets one
      // when it is free, not a pile of them.
      if (!pending_.exchange(true)) PostThreadMessageA(main_, kMsgTick, 0, 0);
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMs);
    }
  }

  void OnStopSignal(int sig) {
    PostThreadMessageA(main_, kMsgStop, (WPARAM)sig, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    while (!stopping_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        static const char msg[] = "DIVeviv: the window thread did not stop in time; ending now\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(128 + sig);
      }
      timespec ts = {(time_t)(left.count() / 1000), (long)(left.count() % 1000) * 1000000L};
      int again = sigtimedwait(&stops_, nullptr, &ts);
      if (again > 0 && !stopping_) _exit(128 + again);  // a second signal: no more waiting
    }
  }

  DWORD main_;
  sigset_t stops_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> pending_{false};
};

int AlreadyRunning(const diveviv::Identity& id) {
  fprintf(stderr, "DIVeviv: %s is already running; this second instance ends\n", id.title.c_str());
  ODS("%s: already running; a second instance (pid %lu) ends", id.title.c_str(), (unsigned long)getpid());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are blocked before any thread exists, so every thread
  // (ours and the platform layer's) inherits the mask and only the ticker
  // takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  int number = -1;
  if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || !diveviv::ParseInstanceNumber(argv[1], &number)) {
    const char* given = argc >= 2 ? argv[1] : "";
    fprintf(stderr, "DIVeviv: needs one instance number from 0 to 9999%s%s%s\n\n%s", argc >= 2 ? " (got \"" : "",
            given, argc >= 2 ? "\")" : "", kUsage);
    ODS("DIVeviv: bad command line (%d arguments, first \"%s\"); not started", argc - 1, given);
    return 2;
  }

  diveviv::Identity id = diveviv::IdentityFor(number);
  if (FindWindowA(nullptr, id.title.c_str())) return AlreadyRunning(id);
  // Two instances started at the same moment both pass that look: the title
  // is claimed on the desktop before the window is made, and of several
  // claims at once exactly one succeeds.
  if (!PlatClaimName(id.title.c_str())) {
    if (GetLastError() == ERROR_ALREADY_EXISTS) return AlreadyRunning(id);
    fprintf(stderr, "DIVeviv: cannot claim %s on desktop %s\n", id.title.c_str(), PlatDesktopPath());
    return 1;
  }
  diveviv::Companion companion(id);
  if (!companion.Create()) {
    fprintf(stderr, "DIVeviv: cannot create the window %s (error %lu)\n", id.title.c_str(),
            (unsigned long)GetLastError());
    ODS("%s: cannot create the window; not started", id.title.c_str());
    return 1;
  }

  Ticker ticker(GetCurrentThreadId(), stops);
  ODS("%s: %s ready (pid %lu), serving %s", id.title.c_str(), id.encoder ? "encoder" : "decoder",
      (unsigned long)getpid(), id.driverTitle.c_str());

  int code = 0;
  MSG msg;
  for (;;) {
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) break;  // WM_QUIT: the window was asked to close
    if (got < 0) {
      fprintf(stderr, "DIVeviv: %s: the message loop failed (error %lu)\n", id.title.c_str(),
              (unsigned long)GetLastError());
      code = 1;
      break;
    }
    if (!msg.hwnd && msg.message == kMsgTick) {
      ticker.Taken();
      companion.SignOfLife();
      continue;
    }
    if (!msg.hwnd && msg.message == kMsgStop) {
      ODS("%s: stopping on signal %d", id.title.c_str(), (int)msg.wParam);
      break;
    }
    DispatchMessageA(&msg);
  }
  ticker.Stop();
  ODS("%s: ends", id.title.c_str());
  return code;
}
