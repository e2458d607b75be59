/*
** Log files: single, daily and hourly, with one time-stamped line per entry.
**
** Each call reads the clock once and uses that one moment for the rotation
** check, for the "Log opened." line of a new file and for the entry itself,
** so the decision which file receives a line and the stamp on it can never
** disagree (and a clock that moves between reads cannot make a rotation
** repeat itself).
*/
#include "liblog.h"

#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include <windows.h>

#include "libconfig.h"

static std::atomic<CLOGCLOCK> g_pfnClock{nullptr};

void clog::LocalTime(clogtime* pNow) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmNow;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &tmNow);
  pNow->iYear = tmNow.tm_year + 1900;
  pNow->iMonth = tmNow.tm_mon + 1;
  pNow->iDay = tmNow.tm_mday;
  pNow->iHour = tmNow.tm_hour;
  pNow->iMinute = tmNow.tm_min;
  pNow->iSecond = tmNow.tm_sec;
  pNow->iMillisecond = (int)(ts.tv_nsec / 1000000);
}

void clog::SetClock(CLOGCLOCK pfnClock) { g_pfnClock.store(pfnClock); }

static clogtime Now() {
  clogtime now;
  CLOGCLOCK pfn = g_pfnClock.load();
  if (pfn)
    pfn(&now);
  else
    clog::LocalTime(&now);
  return now;
}

clog::clog() : iMode(0), iFormat(0), iCurrentDate(0), iCurrentHour(0), fLog(nullptr) {
  acFilePath[0] = 0;
  snprintf(acLogName, sizeof acLogName, "%s", "default.log");
}

clog::clog(const char* name, int mode) : clog() { Initialise(name, mode, 0); }

clog::clog(const char* name, int mode, int format) : clog() { Initialise(name, mode, format); }

clog::~clog() { Close(); }

void clog::Initialise(const char* name, int mode, int format) {
  snprintf(acLogName, sizeof acLogName, "%s", name ? name : "");
  iMode = mode;
  iFormat = format;
  char system[sizeof acFilePath];
  {
    cconfig config;
    config.GetQBCurrentSystemPath(system, sizeof system);
  }
  char logs[sizeof acFilePath];
  char path[sizeof acFilePath];
  int n = snprintf(logs, sizeof logs, "%slogs", system);
  int m = snprintf(path, sizeof path, "%s\\%s", logs, acLogName);
  // A cut name would be another file or folder: leave the log closed.
  if (n < 0 || n >= (int)sizeof logs || m < 0 || m >= (int)sizeof path) {
    Close();
    return;
  }
  if (Open(path)) return;
  _mkdir(logs);
  // In the dated modes the log's path is the folder of its files. In mode 0
  // it is the file itself: a folder of that name would only stop the file
  // from ever being opened, so only the logs folder is made.
  if (iMode == CLOG_DAILY || iMode == CLOG_HOURLY) _mkdir(path);
  Open(path);
}

void clog::SetMode(int mode) { iMode = mode; }

void clog::SetFormat(int format) { iFormat = format; }

int clog::Open(const char* path) {
  snprintf(acFilePath, sizeof acFilePath, "%s", path ? path : "");
  return ReOpen();
}

int clog::Open(int device) {
  // A file still open would otherwise be lost to the process until exit.
  Close();
  char windows[MAX_PATH];
  UINT n = GetWindowsDirectoryA(windows, sizeof windows);
  if (n == 0 || n >= sizeof windows) return 0;
  char name[MAX_PATH + 32];
  snprintf(name, sizeof name, "%s\\DEV_%03d.log", windows, device);
  fLog = win_fopen(name, "a");
  return fLog ? 1 : 0;
}

int clog::ReOpen() { return OpenAt(Now()); }

int clog::OpenAt(const clogtime& now) {
  Close();
  char name[sizeof acFilePath + 32];
  int n;
  if (iMode == CLOG_DAILY || iMode == CLOG_HOURLY) {
    iCurrentDate = now.iDay;
    iCurrentHour = now.iHour;
    if (iMode == CLOG_DAILY)
      n = snprintf(name, sizeof name, "%s\\%04d%02d%02d.LOG", acFilePath, now.iYear, now.iMonth, now.iDay);
    else
      n = snprintf(name, sizeof name, "%s\\%04d%02d%02d-%02d.LOG", acFilePath, now.iYear, now.iMonth, now.iDay,
                   now.iHour);
  } else {
    n = snprintf(name, sizeof name, "%s", acFilePath);
    ODS("%s", name);
  }
  // A name that did not fit would name another file: open nothing instead.
  if (n < 0 || n >= (int)sizeof name) return 0;
  fLog = win_fopen(name, "a");
  if (!fLog) return 0;
  Line(now, "Log opened.");
  return 1;
}

void clog::Line(const clogtime& now, const char* text) {
  if (!fLog) return;
  if (iMode == CLOG_DAILY || iMode == CLOG_HOURLY) {
    if (iFormat & CLOG_FORMAT_MS)
      fprintf(fLog, "%02d:%02d:%02d.%03d - %s\n", now.iHour, now.iMinute, now.iSecond, now.iMillisecond, text);
    else
      fprintf(fLog, "%02d:%02d:%02d - %s\n", now.iHour, now.iMinute, now.iSecond, text);
  } else {
    if (iFormat & CLOG_FORMAT_MS)
      fprintf(fLog, "%04d/%02d/%02d - %02d:%02d:%02d.%03d - %s\n", now.iYear, now.iMonth, now.iDay, now.iHour,
              now.iMinute, now.iSecond, now.iMillisecond, text);
    else
      fprintf(fLog, "%04d/%02d/%02d - %02d:%02d:%02d - %s\n", now.iYear, now.iMonth, now.iDay, now.iHour,
              now.iMinute, now.iSecond, text);
  }
  fflush(fLog);
}

void clog::Write(const char* format, ...) {
  if (!fLog) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);

  clogtime now = Now();
  if (iMode == CLOG_DAILY || iMode == CLOG_HOURLY) {
    if (now.iDay != iCurrentDate) Close();
    if (iMode == CLOG_HOURLY && fLog && now.iHour != iCurrentHour) Close();
    // The new file gets its own "Log opened." line before this entry.
    if (!fLog) OpenAt(now);
  }
  Line(now, text);
}

void clog::Close() {
  if (!fLog) return;
  fputs("Log closed.", fLog);
  fclose(fLog);
  fLog = nullptr;
}
