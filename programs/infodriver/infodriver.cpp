/*
** infodriver: the control system's local slot host, for drivers that run
** without the control system, for tests and for the demo.
**
**   infodriver [--port N]
**
** Owns the window "TOLVAN Infodriver" on this desktop: drivers register
** with it and keep their 4096 slots per device in it. The slots, the
** drivers' requests and every publication are served over HTTP on
** 127.0.0.1 (default port 7780); see infoctl for a command-line client.
*/
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <windows.h>

#include "infohost.h"
#include "libgeneral.h"

// How long the window thread has to end after a stop signal before the
// process ends anyway.
static const DWORD kStopGraceMs = 10000;

static void Usage(FILE* out) {
  fprintf(out,
          "usage: infodriver [--port N]\n"
          "  Hosts the slots of the drivers on this desktop and serves them over\n"
          "  HTTP on 127.0.0.1:N (default 7780; 0 picks a free port and prints it).\n");
}

int main(int argc, char** argv) {
  int port = 7780;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--port") && i + 1 < argc) {
      if (!ParseWholeNumber(argv[++i], 0, 65535, &port)) {
        fprintf(stderr, "infodriver: port must be a number from 0 (any free port) to 65535\n");
        return 2;
      }
    } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }

  // The HTTP library writes to its sockets from a shared library of its own,
  // with the system's send: a client gone away must not end the host.
  signal(SIGPIPE, SIG_IGN);

  InfoHost host;
  HWND other = nullptr;
  bool claimed = false;
  if (!host.Create(&other, &claimed)) {
    if (other || claimed) {
      fprintf(stderr, "infodriver: another infodriver already runs on desktop %s\n", PlatDesktopPath());
    } else {
      fprintf(stderr, "infodriver: cannot create the host window on desktop %s (GetLastError %u)\n",
              PlatDesktopPath(), (unsigned)GetLastError());
    }
    return 1;
  }
  // A stop signal closes the host window, as the close of a window would.
  PlatPostOnStopSignal(host.Window(), WM_CLOSE, kStopGraceMs);
  InfoHttp http(host);
  std::string error;
  if (!http.Start(port, &error, &port)) {
    fprintf(stderr, "infodriver: %s\n", error.c_str());
    return 1;
  }
  printf("infodriver: serving desktop %s; HTTP on 127.0.0.1:%d\n", PlatDesktopPath(), port);
  fflush(stdout);

  HWND hwnd = host.Window();

  // Link supervision, on the window thread every quarter of a second. The
  // ticker only posts, so it never waits for the window thread.
  std::atomic<bool> running{true};
  std::thread ticker([&] {
    while (running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (running) PostMessageA(hwnd, INFOHOST_WM_SUPERVISE, 0, 0);
    }
  });

  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  running = false;
  ticker.join();
  // Network requests may be waiting for this thread: keep answering them
  // while the HTTP side shuts down.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    http.Stop();
    stopped = true;
  });
  while (!stopped) {
    PlatHandlePending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stopper.join();
  printf("infodriver: stopped\n");
  return 0;
}
