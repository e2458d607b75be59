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
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <windows.h>

#include "infohost.h"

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
      char* end = nullptr;
      long v = strtol(argv[++i], &end, 10);
      if (*end || v < 0 || v > 65535) {
        fprintf(stderr, "infodriver: port must be a number from 0 (any free port) to 65535\n");
        return 2;
      }
      port = (int)v;
    } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }

  // Termination signals are taken by a thread of their own, which asks the
  // window thread to end.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  InfoHost host;
  HWND other = nullptr;
  if (!host.Create(&other)) {
    if (other) {
      fprintf(stderr, "infodriver: another infodriver already runs on desktop %s\n", PlatDesktopPath());
    } else {
      fprintf(stderr, "infodriver: cannot create the host window on desktop %s (GetLastError %u)\n",
              PlatDesktopPath(), (unsigned)GetLastError());
    }
    return 1;
  }
  InfoHttp http(host);
  std::string error;
  if (!http.Start(port, &error, &port)) {
    fprintf(stderr, "infodriver: %s\n", error.c_str());
    return 1;
  }
  printf("infodriver: serving desktop %s; HTTP on 127.0.0.1:%d\n", PlatDesktopPath(), port);
  fflush(stdout);

  HWND hwnd = host.Window();
  std::thread signals([hwnd, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
  });
  signals.detach();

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
