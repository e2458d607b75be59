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

void ListLine(TarvikOut& out, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  out.List(text);
}

void DebugLine(TarvikOut& out, const char* format, ...) {
  if (!out.Diagnostics()) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  out.List(text);
}

void LinkLine(TarvikOut& out, bool change, const char* format, ...) {
  if (!change && !out.Diagnostics()) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  out.List(text);
}
