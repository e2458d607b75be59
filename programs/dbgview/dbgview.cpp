/*
** dbgview: shows the desktop's debug-string channel live.
**
** Each line is printed once it is complete, as
**   hh:mm:ss.mmm [pid:tid] text
** Pieces of text are joined per sending thread, so lines from several
** processes arrive whole even when their pieces interleave. Text that never
** ends its line is printed in lines of kMaxLine bytes (each marked as cut),
** so a sender cannot make the viewer hold more than that per thread. One
** viewer listens on a desktop at a time; a second one is refused.
**
**   dbgview [--plain] [--filter TEXT] [--lines N]
**     --plain        no time or origin, the text only
**     --filter TEXT  only lines that contain TEXT
**     --lines N      end after N lines (1 to 1000000000)
*/
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <map>
#include <string>
#include <utility>

#include <windows.h>

namespace {

constexpr size_t kMaxLine = 16 * 1024;  // four of the channel's pieces
constexpr size_t kMaxSenders = 256;     // threads with a line pending
constexpr long kMaxLines = 1000000000L;
const char kCutMark[] = " [line cut]";

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Usage(FILE* out) {
  fprintf(out,
          "usage: dbgview [--plain] [--filter TEXT] [--lines N]\n"
          "Shows the debug output of the programs on this desktop, line by line.\n"
          "  --plain        the text only, without time and [process:thread]\n"
          "  --filter TEXT  only lines that contain TEXT\n"
          "  --lines N      end after N lines (1 to %ld)\n",
          kMaxLines);
}

struct Printer {
  bool plain = false;
  const char* filter = nullptr;
  long maxLines = -1;
  long lines = 0;

  bool Done() const { return maxLines > 0 && lines >= maxLines; }

  void Line(DWORD pid, DWORD tid, std::string line, bool cut) {
    if (Done()) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (cut) line += kCutMark;
    if (filter && line.find(filter) == std::string::npos) return;
    if (plain) {
      printf("%s\n", line.c_str());
    } else {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      struct tm tmv;
      localtime_r(&tv.tv_sec, &tmv);
      printf("%02d:%02d:%02d.%03d [%u:%u] %s\n", tmv.tm_hour, tmv.tm_min, tmv.tm_sec, (int)(tv.tv_usec / 1000),
             (unsigned)pid, (unsigned)tid, line.c_str());
    }
    fflush(stdout);
    lines++;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Printer out;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      Usage(stdout);
      return 0;
    } else if (!strcmp(argv[i], "--plain")) {
      out.plain = true;
    } else if (!strcmp(argv[i], "--filter") && i + 1 < argc) {
      out.filter = argv[++i];
    } else if (!strcmp(argv[i], "--lines") && i + 1 < argc) {
      const char* text = argv[++i];
      char* end = nullptr;
      errno = 0;
      long n = strtol(text, &end, 10);
      if (errno || end == text || *end || n < 1 || n > kMaxLines) {
        fprintf(stderr, "dbgview: --lines takes a number from 1 to %ld, not \"%s\"\n", kMaxLines, text);
        return 2;
      }
      out.maxLines = n;
    } else {
      Usage(stderr);
      return 2;
    }
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int fd = PlatDebugViewerOpen();
  if (fd < 0) {
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      DWORD other = PlatDebugViewerProcess();
      if (other) {
        fprintf(stderr, "dbgview: another viewer (process %lu) already listens on desktop %s; only one can\n",
                (unsigned long)other, PlatDesktopPath());
      } else {
        fprintf(stderr, "dbgview: another viewer already listens on desktop %s; only one can\n", PlatDesktopPath());
      }
    } else {
      fprintf(stderr, "dbgview: cannot listen on the debug-string channel of desktop %s\n", PlatDesktopPath());
    }
    return 1;
  }
  fprintf(stderr, "dbgview: listening on desktop %s\n", PlatDesktopPath());

  std::map<std::pair<DWORD, DWORD>, std::string> pending;
  char text[8192];
  while (!g_stop && !out.Done()) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    DWORD pid = 0, tid = 0;
    int n;
    while (!out.Done() && (n = PlatDebugViewerRead(fd, &pid, &tid, text, sizeof text)) > 0) {
      auto key = std::make_pair(pid, tid);
      if (!pending.count(key) && pending.size() >= kMaxSenders) {
        // Too many threads with a line begun: one of their lines is
        // printed as it stands to make room.
        auto oldest = pending.begin();
        out.Line(oldest->first.first, oldest->first.second, oldest->second, true);
        pending.erase(oldest);
      }
      std::string& acc = pending[key];
      acc.append(text, (size_t)n);
      size_t nl;
      while (!out.Done() && (nl = acc.find('\n')) != std::string::npos) {
        out.Line(pid, tid, acc.substr(0, nl), false);
        acc.erase(0, nl + 1);
      }
      while (!out.Done() && acc.size() >= kMaxLine) {
        out.Line(pid, tid, acc.substr(0, kMaxLine), true);
        acc.erase(0, kMaxLine);
      }
      if (acc.empty()) pending.erase(key);
    }
  }
  PlatDebugViewerClose(fd);
  return 0;
}
