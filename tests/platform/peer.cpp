/*
** The peer program of the platform tests: another process of the desktop
** that the tests start (directly or through CreateProcessA) and talk to.
** Its first argument says what to do:
**   serve <title> [answer]   a window and a message loop; "ready <hwnd>" on
**                            standard output once the window exists; with
**                            "answer" it sends kMsgAnswer back during kMsgRegister
**   threadquit <title>       like serve, and ends (code 3) on a thread message kMsgQuit
**   forkserve <title>        like serve, after forking (without exec) a child
**                            that serves "<title>-child"; prints "ready <hwnd> <child pid>"
**   mutual <title> <other> <count>
**                            sends kMsgAdd to the window <other> <count> times
**                            while that side sends to it; exit code 0 when
**                            every result was right
**   find <title>             prints the handle FindWindowA gives
**   idle <ms> <title>        waits, makes a window, then waits for messages
**   args <file> ...          writes its further arguments to <file>, one a line
**   fds <file>               writes its open descriptors to <file>
**   poke <how> <hwnd> <msg> <wParam> <lParam> [text]
**                            what another process may do to a window: how is
**                            send, post, threadpost (a thread message for the
**                            window's thread, written by hand), channel (a
**                            data-channel request in numeric form) or block
**                            (in block form, with text); prints the result
**                            of a send; exit code 0 when it went out
**   ods <text>               sends text to the debug-string channel and ends
**   exit <code>              ends at once with that code
**   sleep <ms>               sleeps, then ends with 0
*/
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "peer_proto.h"
#include "rawpost.h"

namespace {

bool g_answer = false;
LRESULT g_registered = 0;

LRESULT CALLBACK PeerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case peer::kMsgAdd:
      return (LRESULT)(wParam + (WPARAM)lParam);
    case peer::kMsgBounce:
      return peer::Bounce(hwnd, wParam, lParam);
    case peer::kMsgWhere:
      return (LRESULT)GetCurrentThreadId();
    case peer::kMsgRegister:
      g_registered++;
      if (g_answer) SendMessageA(reinterpret_cast<HWND>(wParam), peer::kMsgAnswer, reinterpret_cast<WPARAM>(hwnd), 0);
      return 0;
    case peer::kMsgCount:
      return g_registered;
    case peer::kMsgBlock:
      printf("blocked\n");
      fflush(stdout);
      for (;;) pause();
    case peer::kMsgLocal:
      return 77;
    case peer::kMsgQuit:
      PostQuitMessage(0);
      return 0;
    case WM_COPYDATA: {
      // Echo: the same bytes go back to the sender's window (wParam) with
      // dwData + 1, sent while the sender still waits for this send.
      const COPYDATASTRUCT* in = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (!in) return 0;
      COPYDATASTRUCT out = *in;
      out.dwData = in->dwData + 1;
      SendMessageA(reinterpret_cast<HWND>(wParam), WM_COPYDATA, reinterpret_cast<WPARAM>(hwnd), (LPARAM)&out);
      return (LRESULT)in->cbData + 1;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND MakeWindow(const char* title) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = PeerProc;
  wc.cbWndExtra = 4;
  wc.lpszClassName = peer::kClass;
  RegisterClassExA(&wc);
  return CreateWindowExA(0, peer::kClass, title, 0, 0, 0, 100, 100, nullptr, nullptr, GetModuleHandleA(nullptr),
                         nullptr);
}

int Loop() {
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return 0;
}

int Serve(int argc, char** argv) {
  g_answer = std::string(peer::Arg(argc, argv, 3)) == "answer";
  HWND h = MakeWindow(peer::Arg(argc, argv, 2));
  if (!h) return 2;
  PlatKeepMessagesLocal(h, peer::kMsgLocal, peer::kMsgLocal);
  printf("ready %lu\n", (unsigned long)(uintptr_t)h);
  fflush(stdout);
  return Loop();
}

int ThreadQuit(int argc, char** argv) {
  HWND h = MakeWindow(peer::Arg(argc, argv, 2));
  if (!h) return 2;
  printf("ready %lu\n", (unsigned long)(uintptr_t)h);
  fflush(stdout);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    if (!m.hwnd && m.message == peer::kMsgQuit) return 3;
    DispatchMessageA(&m);
  }
  return 0;
}

int ForkServe(int argc, char** argv) {
  std::string title = peer::Arg(argc, argv, 2);
  HWND h = MakeWindow(title.c_str());
  if (!h) return 2;
  pid_t child = fork();
  if (child == 0) {
    if (!MakeWindow((title + "-child").c_str())) _exit(2);
    _exit(Loop());
  }
  printf("ready %lu %d\n", (unsigned long)(uintptr_t)h, (int)child);
  fflush(stdout);
  return Loop();
}

int Mutual(int argc, char** argv) {
  HWND self = MakeWindow(peer::Arg(argc, argv, 2));
  if (!self) return 2;
  int count = atoi(peer::Arg(argc, argv, 4, "0"));
  HWND other = nullptr;
  for (int i = 0; i < 10000 && !other; i++) {
    other = FindWindowA(nullptr, peer::Arg(argc, argv, 3));
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    if (!other) usleep(1000);
  }
  if (!other) return 3;
  int wrong = 0;
  for (int i = 0; i < count; i++) {
    if (SendMessageA(other, peer::kMsgAdd, (WPARAM)i, 1000) != i + 1000) wrong++;
  }
  Loop();  // keeps answering until the other side says it is done
  return wrong ? 1 : 0;
}

unsigned long long Number(const char* text) { return strtoull(text, nullptr, 0); }

int Poke(int argc, char** argv) {
  std::string how = peer::Arg(argc, argv, 2);
  HWND target = reinterpret_cast<HWND>((uintptr_t)Number(peer::Arg(argc, argv, 3, "0")));
  UINT msg = (UINT)Number(peer::Arg(argc, argv, 4, "0"));
  WPARAM w = (WPARAM)Number(peer::Arg(argc, argv, 5, "0"));
  LPARAM l = (LPARAM)Number(peer::Arg(argc, argv, 6, "0"));
  DWORD_PTR result = 0;
  if (how == "send") {
    if (!SendMessageTimeoutA(target, msg, w, l, SMTO_NORMAL, 20000, &result)) return 1;
  } else if (how == "post") {
    if (!PostMessageA(target, msg, w, l)) return 1;
  } else if (how == "threadpost") {
    if (!rawpost::PostToThreadOf(target, msg, w, l)) return 1;
  } else if (how == "channel" || how == "block") {
    char data[513] = {0};
    COPYDATASTRUCT cds;
    cds.dwData = ((ULONG_PTR)(msg & 0xFFFF) << 16) | (w & 0xFFFF);
    if (how == "channel") {
      snprintf(data, 16, "%08lx", (unsigned long)((unsigned long)l & 0xFFFFFFFFul));
      cds.cbData = 16;
    } else {
      snprintf(data, sizeof data, "%s", peer::Arg(argc, argv, 7));
      cds.cbData = sizeof data;
    }
    cds.lpData = data;
    if (!SendMessageTimeoutA(target, WM_COPYDATA, 0, (LPARAM)&cds, SMTO_NORMAL, 20000, &result)) return 1;
  } else {
    return 64;
  }
  printf("%ld\n", (long)result);
  return 0;
}

int WriteLines(const char* path, const std::vector<std::string>& lines) {
  FILE* f = fopen(path, "w");
  if (!f) return 2;
  for (const auto& l : lines) fprintf(f, "%s\n", l.c_str());
  fclose(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = peer::Arg(argc, argv, 1);
  if (cmd == "serve") return Serve(argc, argv);
  if (cmd == "forkserve") return ForkServe(argc, argv);
  if (cmd == "threadquit") return ThreadQuit(argc, argv);
  if (cmd == "mutual") return Mutual(argc, argv);
  if (cmd == "find") {
    printf("%lu\n", (unsigned long)(uintptr_t)FindWindowA(nullptr, peer::Arg(argc, argv, 2)));
    return 0;
  }
  if (cmd == "idle") {
    usleep((useconds_t)atoi(peer::Arg(argc, argv, 2, "0")) * 1000u);
    if (!MakeWindow(peer::Arg(argc, argv, 3))) return 2;
    return Loop();
  }
  if (cmd == "args") {
    std::vector<std::string> lines;
    for (int i = 3; i < argc; i++) lines.push_back(argv[i]);
    return WriteLines(peer::Arg(argc, argv, 2), lines);
  }
  if (cmd == "fds") {
    std::vector<std::string> lines;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 2;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) lines.push_back(e->d_name);
    }
    closedir(d);
    return WriteLines(peer::Arg(argc, argv, 2), lines);
  }
  if (cmd == "poke") return Poke(argc, argv);
  if (cmd == "ods") {
    OutputDebugStringA(peer::Arg(argc, argv, 2));
    return 0;
  }
  if (cmd == "exit") return atoi(peer::Arg(argc, argv, 2, "0"));
  if (cmd == "sleep") {
    usleep((useconds_t)atoi(peer::Arg(argc, argv, 2, "0")) * 1000u);
    return 0;
  }
  fprintf(stderr, "platform_peer: unknown command %s\n", cmd.c_str());
  return 64;
}
