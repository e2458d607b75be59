/*
** clog: a text log with one time-stamped line per entry, written either to
** one fixed file (mode 0) or to a folder of dated files that change by day
** (mode 1, "YYYYMMDD.LOG") or by hour (mode 2, "YYYYMMDD-HH.LOG").
**
** Files are opened for appending, so lines of the same day or hour from an
** earlier run stay in the file. A new file starts with a time-stamped
** "Log opened." line; closing appends "Log closed." with no line end, so the
** next run's first stamp follows it on the same line. Every line is flushed
** before Write returns. In the dated modes a day or hour change is noticed
** when a line is written: the old file is closed and the new one opened then.
**
** Text that is already formatted (anything received from outside) must be
** passed as the argument of a "%s" format, never as the format itself.
**
** No locking: the owner serialises the calls on one object.
*/
#ifndef TARVIK_LIBLOG_H
#define TARVIK_LIBLOG_H

#include <stdio.h>

#include "libdebug.h"

#define CLOG_SINGLE 0
#define CLOG_DAILY 1
#define CLOG_HOURLY 2

#define CLOG_FORMAT_MS 1

// A moment in local time, as the log's time stamps and file names use it.
struct clogtime {
  int iYear;         // e.g. 2012
  int iMonth;        // 1 to 12
  int iDay;          // 1 to 31
  int iHour;         // 0 to 23
  int iMinute;       // 0 to 59
  int iSecond;       // 0 to 60
  int iMillisecond;  // 0 to 999
};

// Where every clog reads the time. The default reads the local time with
// milliseconds; tests set a fixed clock.
typedef void (*CLOGCLOCK)(clogtime* pNow);

class clog {
 public:
  clog();
  // Initialise(name, mode, 0) and Initialise(name, mode, format).
  clog(const char* name, int mode);
  clog(const char* name, int mode, int format);
  ~clog();

  // Names the log (at most 63 characters) and opens it under the logs folder
  // of the installation's current system: modes 1 and 2 write into the
  // folder "<system>logs\<name>", mode 0 into the file "<system>logs\<name>".
  // Missing folders of that last step are created.
  void Initialise(const char* name, int mode, int format);

  // Copies path (at most 511 characters) into acFilePath and opens the file
  // the mode and the current time select. 1 when open, else 0.
  int Open(const char* path);
  // Opens "<Windows folder>\DEV_nnn.log" for appending; acFilePath is left
  // alone. 1 when open, else 0.
  int Open(int device);
  // Opens the file the mode and the current time select (closing any file
  // still open first) and writes "Log opened." into it. 1 when open, else 0.
  int ReOpen();
  // One entry, formatted like printf (at most 1023 characters, longer text
  // is cut), as one time-stamped line. Does nothing while no file is open.
  void Write(const char* format, ...) TARVIK_PRINTF(2, 3);
  // Appends "Log closed." (no line end) and closes the file.
  void Close();
  // Take effect at the next open and the next line.
  void SetMode(int mode);
  void SetFormat(int format);

  // Replaces the clock of every clog in the process; null restores local time.
  static void SetClock(CLOGCLOCK pfnClock);
  static void LocalTime(clogtime* pNow);

  char acFilePath[512];  // mode 0: the file; modes 1 and 2: the folder of the dated files
  char acLogName[64];
  int iMode;             // 0 single file, 1 one file per day, 2 one file per hour
  int iFormat;           // bit 0: time stamps carry milliseconds
  int iCurrentDate;      // day of the month of the open dated file
  int iCurrentHour;      // hour of the open hourly file
  FILE* fLog;

 private:
  clog(const clog&) = delete;
  clog& operator=(const clog&) = delete;

  int OpenAt(const clogtime& now);
  void Line(const clogtime& now, const char* text);
};

#endif
