/*
** The formatted list lines every part lists, and the wall clock the links
** note their last receive by (see TarvikParts.h).
*/
#include "TarvikParts.h"

#include <stdarg.h>
#include <stdio.h>

#include <chrono>

unsigned long long TarvikWallClockMs() {
  using namespace std::chrono;
  return (unsigned long long)duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void VListLine(TarvikOut& out, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  out.List(text);
}

void ListLine(TarvikOut& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VListLine(out, format, args);
  va_end(args);
}

void DebugLine(TarvikOut& out, const char* format, ...) {
  if (!out.Diagnostics()) return;
  va_list args;
  va_start(args, format);
  VListLine(out, format, args);
  va_end(args);
}

void LinkLine(TarvikOut& out, bool change, const char* format, ...) {
  if (!change && !out.Diagnostics()) return;
  va_list args;
  va_start(args, format);
  VListLine(out, format, args);
  va_end(args);
}
