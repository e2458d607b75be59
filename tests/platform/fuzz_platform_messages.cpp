// Fuzz target: what another process of the desktop can do to the windows of
// every program. Started once: the infodriver host, the codec companion's
// encoder and decoder, and msgfuzz_host (a slot link, the driver's two
// channel windows, a TCP component). Each input is a run of operations, each
// one message number below 0x10000 with any wParam and lParam, sent, posted,
// posted to the window's thread as a thread message (a frame written by
// hand), or carried as a data-channel request in numeric or block form, to
// one of their windows. After every input each program must still run and
// answer. WM_CLOSE is left out: ending on it is what it is for.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "rawpost.h"

namespace {

struct Program {
  std::vector<std::string> argv;
  std::vector<const char*> titles;  // its windows, found by title ("class:" for a class)
  pid_t pid = -1;
};

std::vector<Program> g_programs;
std::vector<HWND> g_windows;
std::vector<size_t> g_ownerOf;  // index into g_programs

std::string BinDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string path(buf);
  return path.substr(0, path.rfind('/'));
}

pid_t Spawn(const std::vector<std::string>& argv) {
  std::string program = BinDir() + "/" + argv[0];
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);  // their standard error stays: a sanitizer's report shows
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  return pid;
}

HWND FindByName(const char* name) {
  if (strncmp(name, "class:", 6) == 0) return FindWindowA(name + 6, nullptr);
  return FindWindowA(nullptr, name);
}

[[noreturn]] void Fail(const char* what, const Program& p) {
  fprintf(stderr, "fuzz_platform_messages: %s %s\n", p.argv[0].c_str(), what);
  abort();
}

// Every program still runs and answers WM_NULL on each of its windows.
void CheckAlive() {
  for (Program& p : g_programs) {
    int status;
    if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
      fprintf(stderr, "fuzz_platform_messages: %s ended (%s %d)\n", p.argv[0].c_str(),
              WIFSIGNALED(status) ? "signal" : "exit code", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
      abort();
    }
  }
  for (size_t i = 0; i < g_windows.size(); i++) {
    DWORD_PTR r = 0;
    if (!SendMessageTimeoutA(g_windows[i], WM_NULL, 0, 0, SMTO_NORMAL, 8000, &r))
      Fail("stopped answering its windows", g_programs[g_ownerOf[i]]);
  }
}

// Reads the next n bytes of the input as a little-endian number.
struct Reader {
  const uint8_t* p;
  size_t left;
  uint64_t Take(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && left; i++, left--) v |= (uint64_t)*p++ << (8 * i);
    return v;
  }
};

// The window a channel request names as its sender (where the reply goes):
// half the time one of the programs' windows, else any number.
uintptr_t Sender(uint64_t bits) {
  if (bits & 0x80000000u) return (uintptr_t)g_windows[(bits & 0xFFFF) % g_windows.size()];
  return (uintptr_t)bits;
}

enum How { kSend, kPost, kThreadPost, kChannelNumeric, kChannelBlock, kHowCount };

void Operate(How how, HWND to, UINT msg, uint64_t w, uint64_t l, const std::string& text) {
  DWORD_PTR r = 0;
  switch (how) {
    case kSend:
      // This side's layer reads a WM_COPYDATA's lParam itself: none here
      // (the channel forms carry data).
      if (msg == WM_COPYDATA) l = 0;
      SendMessageTimeoutA(to, msg, (WPARAM)w, (LPARAM)l, SMTO_NORMAL, 2000, &r);
      break;
    case kPost:
      PostMessageA(to, msg, (WPARAM)w, (LPARAM)l);
      break;
    case kThreadPost:
      rawpost::PostToThreadOf(to, msg, w, l);
      break;
    case kChannelNumeric:
    case kChannelBlock: {
      // wParam: its low 16 bits are the request's, its high half the sender.
      char data[513] = {0};
      COPYDATASTRUCT cds;
      cds.dwData = ((ULONG_PTR)(msg & 0xFFFF) << 16) | (w & 0xFFFF);
      if (how == kChannelNumeric) {
        snprintf(data, 16, "%08lx", (unsigned long)(l & 0xFFFFFFFFul));
        cds.cbData = 16;
      } else {
        memcpy(data, text.data(), std::min(text.size(), sizeof data - 1));
        cds.cbData = text.size() % 3 == 0 ? sizeof data : (DWORD)std::min(text.size() + 1, sizeof data);
      }
      cds.lpData = data;
      SendMessageTimeoutA(to, WM_COPYDATA, (WPARAM)Sender(w >> 32), (LPARAM)&cds, SMTO_NORMAL, 2000, &r);
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  g_programs = {
      {{"infodriver", "--port", "0"}, {"TOLVAN Infodriver", "cd_infodriver"}},
      {{"DIVeviv", "005"}, {"DIVeviv_005"}},
      {{"DIVeviv", "1005"}, {"DIVeviv_1005"}},
      {{"msgfuzz_host"}, {"INFOLINK", "cd_infolink", "QBCopydata_1", "QBCopydata_2", "class:ctcp"}},
  };
  for (size_t i = 0; i < g_programs.size(); i++) {
    Program& p = g_programs[i];
    p.pid = Spawn(p.argv);
    for (const char* title : p.titles) {
      HWND h = nullptr;
      for (int tries = 0; tries < 3000 && !(h = FindByName(title)); tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!h) Fail("never made its window", p);
      g_windows.push_back(h);
      g_ownerOf.push_back(i);
    }
  }
  CheckAlive();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  for (int op = 0; op < 16 && in.left >= 4; op++) {
    How how = (How)(in.Take(1) % kHowCount);
    HWND to = g_windows[in.Take(1) % g_windows.size()];
    UINT msg = (UINT)in.Take(2);
    uint64_t w = in.Take(8);
    uint64_t l = in.Take(8);
    std::string text;
    if (how == kChannelBlock) {
      size_t n = std::min<size_t>(in.Take(1), in.left);
      text.assign(reinterpret_cast<const char*>(in.p), n);
      in.p += n;
      in.left -= n;
    }
    if (msg == WM_CLOSE) continue;
    Operate(how, to, msg, w, l, text);
  }
  CheckAlive();
  return 0;
}
