/*
** Debug output: ODS for one formatted line and ODH for a hex dump on the
** desktop's debug-string channel, and cdebug, which adds a name prefix, an
** on/off mode and an optional copy of each line to an owner.
**
** ODS and ODH do no formatting at all while no viewer listens, so a component
** may trace every byte it handles.
*/
#ifndef TARVIK_LIBDEBUG_H
#define TARVIK_LIBDEBUG_H

#include <stdarg.h>

#include "libcallback.h"

#define CDEBUG_TEXT 2

#if defined(__GNUC__)
#define TARVIK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TARVIK_PRINTF(f, a)
#endif

// One line: formatted into at most 4095 characters, then a separate "\n".
void ODS(const char* format, ...) TARVIK_PRINTF(1, 2);
// Hex dump, 16 bytes a line ("%04x: ", "%02x " per byte, padding to column
// 56, then the printable characters); at most 8192 bytes.
void ODH(const unsigned char* data, unsigned int length);
// Builds the ODH lines into a caller's function instead of the channel; what
// ODH sends, line by line (for tests and for callers that log dumps).
void ODHLines(const unsigned char* data, unsigned int length, void (*pfnLine)(const char* line, void* ctx),
              void* ctx);

class cdebug {
 public:
  cdebug(ccallback* pCallback, const char* name, int mode);
  virtual ~cdebug();

  // Bit 0: lines to the debug-string channel; bit 1: lines to the owner
  // (only when there is one).
  void SetMode(int mode);
  int Debug(const char* format, ...) TARVIK_PRINTF(2, 3);
  void ODS(const char* format, ...) TARVIK_PRINTF(2, 3);

  ccallback* pCallback;
  char acName[128];
  int iMode;

 private:
  void Line(const char* format, va_list args);
};

#endif
