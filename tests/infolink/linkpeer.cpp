// linkpeer DEVICE: a driver as the infodriver host sees it, in a process of
// its own (so that a test can stop it): registers a slot link for DEVICE,
// takes every change request as it comes (and publishes it, as a driver
// does) and answers the host's requests with 1. Prints "ready" once
// registered; runs until it is killed.
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>

#include "libinfolink.h"

namespace {

struct Driver : ccallback {
  cinfolink* link = nullptr;
  int Callback(int, int iMsg, int wParam, int, int, unsigned char* lParam) override {
    if (iMsg == CINFOLINK_SLOTREQUEST && link) {
      link->UpdateSlot(wParam, reinterpret_cast<const char*>(lParam));
      return 1;
    }
    return 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int device = argc == 2 ? atoi(argv[1]) : 0;
  if (device < 1 || device > 999) {
    fprintf(stderr, "usage: linkpeer DEVICE\n");
    return 2;
  }
  Driver driver;
  cinfolink link(&driver, device);
  driver.link = &link;
  if (link.Initialise() != 1) {
    fprintf(stderr, "linkpeer: no infodriver answered\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  return 0;
}
