/*
** windowfarm: a process that owns N hidden top-level windows on its main
** thread, as a driver owns its handful, so that a benchmark can fill the
** desktop. Titles are "farm_<pid>_<i>"; a window answers every message with
** 0. Prints "ready" once the windows exist and ends on SIGTERM or SIGINT,
** taking its windows out of the desktop's directory.
**
**   windowfarm N
*/
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <windows.h>

#include "libcopydata.h"

int main(int argc, char** argv) {
  int count = argc > 1 ? atoi(argv[1]) : 0;
  if (count < 1 || count > 4096) {
    fprintf(stderr, "usage: windowfarm N (1 to 4096 windows)\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<HWND> windows;
  char title[64];
  for (int i = 0; i < count; i++) {
    snprintf(title, sizeof title, "farm_%d_%d", (int)getpid(), i);
    HWND h = CDCreateHiddenWindow("WindowFarm", title, DefWindowProcA, nullptr);
    if (!h) {
      fprintf(stderr, "windowfarm: window %d could not be made\n", i);
      return 1;
    }
    windows.push_back(h);
  }
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    PostMessageA(windows[0], WM_QUIT, 0, 0);
  });
  waiter.detach();
  printf("ready\n");
  fflush(stdout);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  for (HWND h : windows) DestroyWindow(h);
  return 0;
}
