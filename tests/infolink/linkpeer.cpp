// linkpeer DEVICE [publish [PER_SECOND [SLOTS]]]: a driver as the
// infodriver host sees it, in a process of its own (so that a test can stop
// it): registers a slot link for DEVICE, takes every change request as it
// comes (and publishes it, as a driver does) and answers the host's
// requests with 1. Prints "ready" once registered; runs until it is killed.
// With "publish" it also publishes of its own, PER_SECOND times a second
// (0, the default: as fast as the host takes them): with SLOTS 1 (the
// default) one slot after another (1 to 4096, round and round) with a new
// text each time, as a busy console's driver does; with more, slots 1 to
// SLOTS in one publication of the range (their texts stored once at the
// start, one of them changed each time), as a driver that refreshes its
// whole block does.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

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

void Text(unsigned long n, char* text, size_t size) {
  snprintf(text, size, "fader %lu at -%lu.%lu dB", n % 48 + 1, n % 90, n % 10);
}

void Publish(cinfolink& link, int perSecond, int slots) {
  char text[64];
  for (int s = 1; slots > 1 && s <= slots; s++) {
    Text((unsigned long)s, text, sizeof text);
    link.SetSlot(s, text);
  }
  auto next = std::chrono::steady_clock::now();
  for (unsigned long n = 0;; n++) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    Text(n, text, sizeof text);
    if (slots > 1) {
      link.SetSlot((int)(n % (unsigned long)slots) + 1, text);
      link.SendSlotRange(1, slots, 0, 0);
    } else {
      link.UpdateSlot((int)(n % 4096) + 1, text);
    }
    if (perSecond > 0) {
      next += std::chrono::microseconds(1000000 / perSecond);
      std::this_thread::sleep_until(next);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int device = argc >= 2 ? atoi(argv[1]) : 0;
  bool publish = argc >= 3 && !strcmp(argv[2], "publish");
  int perSecond = argc >= 4 ? atoi(argv[3]) : 0;
  int slots = argc >= 5 ? atoi(argv[4]) : 1;
  if (device < 1 || device > 999 || (argc >= 3 && !publish) || argc > 5 || perSecond < 0 || slots < 1 ||
      slots > 4096) {
    fprintf(stderr, "usage: linkpeer DEVICE [publish [PER_SECOND [SLOTS]]]\n");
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
  if (publish) Publish(link, perSecond, slots);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  return 0;
}
