/*
** dbgview: shows the desktop's debug-string channel live.
**
** Each line is printed once it is complete, as
**   hh:mm:ss.mmm [pid:tid] text
** Pieces of text are joined per sending thread, so lines from several
** processes arrive whole even when their pieces interleave.
**
**   dbgview [--plain] [--filter TEXT] [--lines N]
**     --plain        no time or origin, the text only
**     --filter TEXT  only lines that contain TEXT
**     --lines N      end after N lines
*/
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

static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

static void Usage() {
  fprintf(stderr, "usage: dbgview [--plain] [--filter TEXT] [--lines N]\n");
}

int main(int argc, char** argv) {
  bool plain = false;
  const char* filter = nullptr;
  long maxLines = -1;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--plain")) {
      plain = true;
    } else if (!strcmp(argv[i], "--filter") && i + 1 < argc) {
      filter = argv[++i];
    } else if (!strcmp(argv[i], "--lines") && i + 1 < argc) {
      char* end;
      maxLines = strtol(argv[++i], &end, 10);
      if (*end || maxLines <= 0) {
        Usage();
        return 2;
      }
    } else {
      Usage();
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
    fprintf(stderr, "dbgview: cannot listen on the debug-string channel of desktop %s\n", PlatDesktopPath());
    return 1;
  }
  fprintf(stderr, "dbgview: listening on desktop %s\n", PlatDesktopPath());

  std::map<std::pair<DWORD, DWORD>, std::string> pending;
  long lines = 0;
  char text[8192];
  while (!g_stop && (maxLines < 0 || lines < maxLines)) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    DWORD pid = 0, tid = 0;
    int n;
    while ((n = PlatDebugViewerRead(fd, &pid, &tid, text, sizeof text)) > 0) {
      std::string& acc = pending[{pid, tid}];
      acc.append(text, (size_t)n);
      size_t nl;
      while ((nl = acc.find('\n')) != std::string::npos) {
        std::string line = acc.substr(0, nl);
        acc.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (filter && line.find(filter) == std::string::npos) continue;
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
        if (maxLines > 0 && ++lines >= maxLines) break;
      }
      if (acc.empty()) pending.erase({pid, tid});
      if (maxLines > 0 && lines >= maxLines) break;
    }
  }
  PlatDebugViewerClose(fd);
  return 0;
}
