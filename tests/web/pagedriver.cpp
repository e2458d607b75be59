/*
** pagedriver: a stand-in driver for the browser tests of the infodriver
** host's page. It registers devices with the host through the real slot link
** and does what its standard input tells it, one command a line:
**
**   register D          registers device D (again: registers the same link anew)
**   publish D S TEXT    publishes TEXT in slot S of device D (UpdateSlot)
**   fill D              stores "t<S>" in every slot S and publishes them all at once
**   answer NAME N       answers N to the host's request NAME from now on
**                       (gorxonly, gotxrx, inqgotxrx, deviceidinuse)
**   drop D              deregisters device D; its link window goes
**   status D K=V|K=V..  sends the status lines K=V (the host shows them as the driver's own)
**   line D TEXT         sends TEXT as one of the driver's list lines
**   lines D N TEXT      sends N list lines "TEXT 1" to "TEXT N"
**   quit
**
** It announces nothing itself: status and list lines go only to a host that
** said it takes them (the link's HostCaps). As a driver does, it tells its
** own mode in its status when a request changes it (go RxOnly or TxRx
** answered 1, device in use), and lists each request it answers.
**
** It tells on standard output what it did and what it was asked, one line
** each: "registered D R", "published D S R", "filled D", "dropped D",
** "request D S TEXT" for a slot request from the host (which it answers as a
** driver does: it publishes the text back, in capitals), "asked D NAME" for a
** control request, "status D R" / "line D R" / "lines D R" (R 0 sent, 1 not
** sent), "error ..." for a command it cannot read.
*/
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <windows.h>

#include "libcopydata.h"
#include "libinfolink.h"

namespace {

constexpr UINT WM_COMMANDS = WM_APP + 7;

std::mutex gMtx;
std::deque<std::string> gCommands;
std::map<std::string, long> gAnswers = {{"gorxonly", 1}, {"gotxrx", 1}, {"inqgotxrx", 1}, {"deviceidinuse", 0}};

struct Device : ccallback {
  int number = 0;
  int mode = 0;
  std::unique_ptr<cinfolink> link;

  // The driver's own mode in its status, as the driver tells it.
  void SetMode(int m) {
    mode = m;
    char text[32];
    snprintf(text, sizeof text, "mode=%d", m);
    link->SendDriverStatus(text);
  }

  int Callback(int, int iMsg, int wParam, int, int, unsigned char* lParam) override {
    const char* name = nullptr;
    switch (iMsg) {
      case CINFOLINK_SLOTREQUEST: {
        // The block holds up to 255 characters and its NUL.
        char* text = reinterpret_cast<char*>(lParam);
        printf("request %d %d %s\n", number, wParam, text);
        // A text starting with "!" is refused, as a driver refuses a text it
        // cannot act on: nothing published.
        if (text[0] == '!') return CINFOLINK_SLOTREQUEST_REFUSED;
        for (char* p = text; *p; p++) *p = (char)toupper((unsigned char)*p);
        link->UpdateSlot(wParam, text);
        return 1;
      }
      case CINFOLINK_REQDEVCLOSE: name = "close"; break;
      case CINFOLINK_REQDEVGORXONLY: name = "gorxonly"; break;
      case CINFOLINK_REQDEVGOTXRX: name = "gotxrx"; break;
      case CINFOLINK_INQGOTXRX: name = "inqgotxrx"; break;
      case CINFOLINK_DEVICEIDINUSE: name = "deviceidinuse"; break;
      default: return 0;
    }
    printf("asked %d %s\n", number, name);
    auto it = gAnswers.find(name);
    int answer = it == gAnswers.end() ? 0 : (int)it->second;
    char line[96];
    snprintf(line, sizeof line, "Request %s answered %d", name, answer);
    link->SendDriverLine(line);
    if (iMsg == CINFOLINK_REQDEVGORXONLY && answer == 1) SetMode(1);
    if (iMsg == CINFOLINK_REQDEVGOTXRX && answer == 1) SetMode(2);
    if (iMsg == CINFOLINK_DEVICEIDINUSE) SetMode(1);
    return answer;
  }
};

std::map<int, std::unique_ptr<Device>> gDevices;

bool ReadNumber(std::istringstream& in, long lo, long hi, long* out) {
  std::string word;
  if (!(in >> word)) return false;
  char* end = nullptr;
  long v = strtol(word.c_str(), &end, 10);
  if (*end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

Device* Find(long number) {
  auto it = gDevices.find((int)number);
  return it == gDevices.end() ? nullptr : it->second.get();
}

// Runs one command; false on "quit".
bool Run(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  long d = 0, s = 0, n = 0;
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  if (verb == "register" && ReadNumber(in, 1, 999, &d)) {
    Device* dev = Find(d);
    if (!dev) {
      auto made = std::make_unique<Device>();
      made->number = (int)d;
      made->link = std::make_unique<cinfolink>(made.get(), (int)d);
      dev = made.get();
      gDevices[(int)d] = std::move(made);
    }
    printf("registered %ld %d\n", d, dev->link->Initialise());
  } else if (verb == "publish" && ReadNumber(in, 1, 999, &d) && ReadNumber(in, 1, CINFOLINK_SLOTS, &s) && Find(d)) {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    printf("published %ld %ld %d\n", d, s, Find(d)->link->UpdateSlot((int)s, text.c_str()));
  } else if (verb == "fill" && ReadNumber(in, 1, 999, &d) && Find(d)) {
    cinfolink* link = Find(d)->link.get();
    char text[32];
    for (int slot = 1; slot <= CINFOLINK_SLOTS; slot++) {
      snprintf(text, sizeof text, "t%d", slot);
      link->SetSlot(slot, text);
    }
    link->SendSlotRange(1, CINFOLINK_SLOTS, 0, 0);
    printf("filled %ld\n", d);
  } else if (verb == "answer") {
    std::string name;
    if (!(in >> name) || !gAnswers.count(name) || !ReadNumber(in, -1000, 1000, &n)) {
      printf("error %s\n", line.c_str());
    } else {
      gAnswers[name] = n;
      printf("answering %s %ld\n", name.c_str(), n);
    }
  } else if (verb == "status" && ReadNumber(in, 1, 999, &d) && Find(d)) {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    for (char& c : text)
      if (c == '|') c = '\n';
    printf("status %ld %d\n", d, Find(d)->link->SendDriverStatus(text.c_str()));
  } else if (verb == "line" && ReadNumber(in, 1, 999, &d) && Find(d)) {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    printf("line %ld %d\n", d, Find(d)->link->SendDriverLine(text.c_str()));
  } else if (verb == "lines" && ReadNumber(in, 1, 999, &d) && ReadNumber(in, 1, 100000, &n) && Find(d)) {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    int r = 0;
    for (long i = 1; i <= n; i++) r |= Find(d)->link->SendDriverLine((text + " " + std::to_string(i)).c_str());
    printf("lines %ld %d\n", d, r);
  } else if (verb == "drop" && ReadNumber(in, 1, 999, &d) && Find(d)) {
    gDevices.erase((int)d);  // the link deregisters and destroys its window
    printf("dropped %ld\n", d);
  } else {
    printf("error %s\n", line.c_str());
  }
  return true;
}

LRESULT CALLBACK CommandProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_COMMANDS) return DefWindowProcA(hwnd, msg, wParam, lParam);
  for (;;) {
    std::string line;
    {
      std::lock_guard<std::mutex> lock(gMtx);
      if (gCommands.empty()) break;
      line = gCommands.front();
      gCommands.pop_front();
    }
    if (!Run(line)) {
      gDevices.clear();
      PostQuitMessage(0);
      break;
    }
  }
  return 0;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  HWND commands = CDCreateHiddenWindow("PageDriverCommands", "PageDriverCommands", CommandProc, nullptr);
  if (!commands) {
    fprintf(stderr, "pagedriver: cannot create its window\n");
    return 1;
  }
  // Standard input is read on a thread of its own; the commands run on this
  // one, which owns the links' windows.
  std::thread reader([commands] {
    std::string line;
    bool open = true;
    while (open) {
      open = (bool)std::getline(std::cin, line);
      {
        std::lock_guard<std::mutex> lock(gMtx);
        gCommands.push_back(open ? line : "quit");
      }
      PostMessageA(commands, WM_COMMANDS, 0, 0);
    }
  });
  reader.detach();
  printf("ready\n");
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  DestroyWindow(commands);
  return 0;
}
