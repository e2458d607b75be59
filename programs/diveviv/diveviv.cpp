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
** One thread owns the window and makes every send to the driver. Its loop
** waits on the layer's message descriptor until the next sign of life is
** due (about every two seconds), so a companion at rest wakes only for that
** and for what it is sent; the sign of life is posted from the loop (the
** driver answers nothing for it), never while another send of the companion
** waits. The platform layer turns the stop signals into a posted stop, and
** ends the process if the main thread does not get to it (held up in a send
** to a driver that does not answer).
*/
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include <windows.h>

#include "companion.h"
#include "libdebug.h"

namespace {

// Posted to the main thread by the layer on SIGTERM or SIGINT (a thread
// message: no other process can post it).
constexpr UINT kMsgStop = WM_APP + 2;  // wParam: the signal

// The driver's link check (about every ten seconds) needs one sign of life
// since the check before; the start-up poll after a connection waits for the
// first. Every two seconds meets both with room to spare and halves what a
// companion at rest costs its driver and itself.
constexpr int kSignOfLifeMs = 2000;
// How long a stop signal waits for the main thread (which may be inside a
// send to a driver that does not answer) before the process ends anyway.
constexpr int kStopGraceMs = 3000;

const char kUsage[] =
    "usage: DIVeviv NNN\n"
    "The driver's Ember codec companion. NNN is a number from 0 to 9999:\n"
    "below 1000 the encoder, window DIVeviv_%03d; 1000 and above the decoder,\n"
    "window DIVeviv_%04d. It runs until its window gets WM_CLOSE, or SIGTERM.\n";

int AlreadyRunning(const diveviv::Identity& id) {
  fprintf(stderr, "DIVeviv: %s is already running; this second instance ends\n", id.title.c_str());
  ODS("%s: already running; a second instance (pid %lu) ends", id.title.c_str(),
      (unsigned long)GetCurrentProcessId());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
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

  // Stop signals come to this thread as kMsgStop from here on.
  PlatPostOnStopSignal(nullptr, kMsgStop, kStopGraceMs);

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

  ODS("%s: %s ready (pid %lu), serving %s", id.title.c_str(), id.encoder ? "encoder" : "decoder",
      (unsigned long)GetCurrentProcessId(), id.driverTitle.c_str());

  using clock = std::chrono::steady_clock;
  const int messageFd = PlatMessageFd();
  if (messageFd < 0) {
    fprintf(stderr, "DIVeviv: %s: the messages cannot be waited for\n", id.title.c_str());
    return 1;
  }
  clock::time_point due = clock::now() + std::chrono::milliseconds(kSignOfLifeMs);
  int code = 0;
  bool running = true;
  while (running) {
    // Everything that came: sends answered, posts dispatched.
    MSG msg;
    while (running && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        running = false;  // the window was asked to close
      } else if (!msg.hwnd && msg.message == kMsgStop) {
        ODS("%s: stopping on signal %d", id.title.c_str(), (int)msg.wParam);
        running = false;
      } else {
        DispatchMessageA(&msg);
      }
    }
    if (!running) break;
    clock::time_point now = clock::now();
    if (now >= due) {
      // One sign of life at a time: after a long send, the next is a
      // period after this one, not a pile of those missed.
      companion.SignOfLife();
      due = clock::now() + std::chrono::milliseconds(kSignOfLifeMs);
      continue;
    }
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
    struct pollfd p = {messageFd, POLLIN, 0};
    if (poll(&p, 1, (int)ms) < 0 && errno != EINTR) {
      fprintf(stderr, "DIVeviv: %s: the message loop failed (%s)\n", id.title.c_str(), strerror(errno));
      code = 1;
      break;
    }
  }
  ODS("%s: ends", id.title.c_str());
  return code;
}
