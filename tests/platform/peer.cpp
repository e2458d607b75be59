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
**   stall <hwnd> <connections> <size> <sent> [<every ms>]
**                            what a stalled or hostile sender does: on each of
**                            its own connections to the window's thread, starts
**                            a WM_COPYDATA of <size> bytes (frames written by
**                            hand) and sends its first <sent> bytes; with
**                            <every ms>, one more piece of 4 KiB each time
**                            after that, never the last. Prints "sent", then
**                            "dropped <count>" each time the receiver closes
**                            one of them; runs until it is killed
**   stop <ms> leave|stay|window
**                            stop signals as kMsgStop (grace ms, 0: none) to its
**                            thread, or to a window of its own; prints "ready",
**                            then "stop <signal>" for each; ends with 0 unless "stay"
*/
#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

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

// One half-sent WM_COPYDATA on a connection of its own.
struct HalfSent {
  int fd = -1;
  uint64_t id = 0;
  uint32_t size = 0;
  uint32_t sent = 0;
  bool dropped = false;

  // Writes the next len bytes (the first frame, then pieces); false once the
  // receiver has closed the connection.
  bool Write(uint32_t hwnd, uint32_t len) {
    static const uint8_t zeros[plat::kPieceMax] = {0};
    len = std::min<uint32_t>(len, (uint32_t)plat::kPieceMax);
    plat::FrameHeader h = plat::MakeHeader(sent == 0 ? plat::kFrameSend : plat::kFramePiece, (uint32_t)getpid(),
                                           (uint32_t)GetCurrentThreadId(), id);
    if (sent == 0) {
      h.hwnd = hwnd;
      h.msg = WM_COPYDATA;
      h.flags = plat::kFlagCopyData;
      h.dwData = 0x5741;
      h.cbData = size;
    }
    h.pieceLen = len;
    if (sent + len < size) h.flags |= plat::kFlagMore;
    iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(zeros), len}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    if (sendmsg(fd, &mh, MSG_NOSIGNAL) != (ssize_t)(sizeof h + len)) {
      dropped = true;
      return false;
    }
    sent += len;
    return true;
  }
};

int Stall(int argc, char** argv) {
  HWND target = reinterpret_cast<HWND>((uintptr_t)Number(peer::Arg(argc, argv, 2, "0")));
  uint32_t hwnd = (uint32_t)(uintptr_t)target;
  int count = atoi(peer::Arg(argc, argv, 3, "1"));
  uint32_t size = (uint32_t)Number(peer::Arg(argc, argv, 4, "0"));
  uint32_t first = (uint32_t)Number(peer::Arg(argc, argv, 5, "0"));
  int every = atoi(peer::Arg(argc, argv, 6, "0"));
  if (count < 1 || first == 0 || first >= size) return 64;
  std::vector<HalfSent> sends(count);
  for (int i = 0; i < count; i++) {
    sends[i].fd = rawpost::ConnectToOwner(target);
    if (sends[i].fd < 0) return 2;
    sends[i].id = 1000 + i;
    sends[i].size = size;
    while (!sends[i].dropped && sends[i].sent < first && sends[i].Write(hwnd, first - sends[i].sent)) {
    }
  }
  printf("sent\n");
  fflush(stdout);
  int dropped = -1;
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(every);
  for (;;) {
    // The receiver closing a connection makes it readable (end of file).
    std::vector<pollfd> fds;
    for (HalfSent& h : sends) fds.push_back({h.fd, (short)(h.dropped ? 0 : POLLIN), 0});
    poll(fds.data(), fds.size(), every > 0 ? every : 1000);
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents) sends[i].dropped = true;
    }
    if (every > 0 && std::chrono::steady_clock::now() >= next) {
      next += std::chrono::milliseconds(every);
      for (HalfSent& h : sends) {
        if (!h.dropped && h.sent + 4096 < h.size) h.Write(hwnd, 4096);
      }
    }
    int now = (int)std::count_if(sends.begin(), sends.end(), [](const HalfSent& h) { return h.dropped; });
    if (now != dropped) {
      dropped = now;
      printf("dropped %d\n", dropped);
      fflush(stdout);
    }
  }
}

int WriteLines(const char* path, const std::vector<std::string>& lines) {
  FILE* f = fopen(path, "w");
  if (!f) return 2;
  for (const auto& l : lines) fprintf(f, "%s\n", l.c_str());
  fclose(f);
  return 0;
}

int StopSignal(int argc, char** argv) {
  int ms = atoi(peer::Arg(argc, argv, 2, "0"));
  std::string how = peer::Arg(argc, argv, 3);
  MSG m;
  HWND h = how == "window" ? MakeWindow("stop-peer") : nullptr;
  if (!PlatPostOnStopSignal(h, peer::kMsgStop, ms > 0 ? (DWORD)ms : INFINITE)) return 2;
  printf("ready\n");
  fflush(stdout);
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    if (m.message != peer::kMsgStop) {
      DispatchMessageA(&m);
      continue;
    }
    printf("stop %d%s\n", (int)m.wParam, m.hwnd == h && h ? " window" : "");
    fflush(stdout);
    if (how != "stay") return 0;
  }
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
  if (cmd == "stop") return StopSignal(argc, argv);
  if (cmd == "stall") return Stall(argc, argv);
  if (cmd == "sleep") {
    usleep((useconds_t)atoi(peer::Arg(argc, argv, 2, "0")) * 1000u);
    return 0;
  }
  fprintf(stderr, "platform_peer: unknown command %s\n", cmd.c_str());
  return 64;
}
