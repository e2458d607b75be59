/*
** Debug output and hex dumps on the desktop's debug-string channel.
**
** Every entry asks the channel first whether anyone listens and returns
** before formatting when nobody does: the lines are the same for whoever
** listens, and tracing costs next to nothing when nobody does.
*/
#include "libdebug.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <windows.h>

// The text is cut at 4095 characters, and the line end goes out as a second string.
void ODS(const char* format, ...) {
  if (!PlatDebugListening()) return;
  char line[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  OutputDebugStringA(line);
  OutputDebugStringA("\n");
}

void ODHLines(const unsigned char* data, unsigned int length, void (*pfnLine)(const char*, void*), void* ctx) {
  if (!data || !pfnLine) return;
  // The cap of 8192 bytes, or 512 lines, keeps the offset below 0x2000, so four hex digits never
  // wrap.
  if (length > 8192) length = 8192;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int offset = 0; offset < length; offset += 16) {
    unsigned int n = length - offset < 16 ? length - offset : 16;
    // "oooo: " + 16 * "xx " + padding to column 56 + 16 characters + NUL.
    char line[6 + 48 + 2 + 16 + 1];
    char* p = line;
    *p++ = kHex[(offset >> 12) & 0xf];
    *p++ = kHex[(offset >> 8) & 0xf];
    *p++ = kHex[(offset >> 4) & 0xf];
    *p++ = kHex[offset & 0xf];
    *p++ = ':';
    *p++ = ' ';
    for (unsigned int i = 0; i < n; i++) {
      unsigned char b = data[offset + i];
      *p++ = kHex[b >> 4];
      *p++ = kHex[b & 0xf];
      *p++ = ' ';
    }
    // A full row takes 48 hex characters, and 2 more spaces put the text at column 56. A last row
    // of 5 bytes gets 35 spaces.
    unsigned int pad = 50 - 3 * n;
    memset(p, ' ', pad);
    p += pad;
    for (unsigned int i = 0; i < n; i++) {
      unsigned char b = data[offset + i];
      *p++ = isprint(b) ? (char)b : '.';
    }
    *p = 0;
    pfnLine(line, ctx);
  }
}

static void SendDumpLine(const char* line, void*) { ODS("%s", line); }

// The listener check comes first here because ODHLines itself formats every line for any callback.
void ODH(const unsigned char* data, unsigned int length) {
  if (!PlatDebugListening()) return;
  ODHLines(data, length, SendDumpLine, nullptr);
}

cdebug::cdebug(ccallback* pCallback_, const char* name, int mode) : pCallback(pCallback_), iMode(0) {
  acName[0] = 0;
  if (name) snprintf(acName, sizeof acName, "%s", name);
  SetMode(mode);
}

cdebug::~cdebug() {}

// Bit 0 sends to the channel and bit 1 to the owner, kept only when a callback exists. Mode 3 with
// no callback becomes 1, and other bits are dropped.
void cdebug::SetMode(int mode) {
  iMode = mode & 1;
  if (pCallback) iMode |= mode & 2;
}

// Formatting happens only when some target takes the line. The clamp keeps the prefix "name -> "
// inside the buffer, and the text is cut at 1023 characters.
void cdebug::Line(const char* format, va_list args) {
  if (iMode == 0) return;
  bool toChannel = (iMode & 1) && PlatDebugListening();
  bool toOwner = (iMode & 2) && pCallback;
  if (!toChannel && !toOwner) return;
  char line[1024];
  int used = 0;
  if (acName[0]) {
    used = snprintf(line, sizeof line, "%s -> ", acName);
    if (used < 0) used = 0;
    if (used > (int)sizeof line - 1) used = (int)sizeof line - 1;
  }
  vsnprintf(line + used, sizeof line - (size_t)used, format, args);
  if (toChannel) {
    OutputDebugStringA(line);
    OutputDebugStringA("\n");
  }
  // The owner gets the finished line as lParam of a CDEBUG_TEXT message.
  if (toOwner) pCallback->Callback(0, CDEBUG_TEXT, 0, 0, 0, reinterpret_cast<unsigned char*>(line));
}

int cdebug::Debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Line(format, args);
  va_end(args);
  return 0;
}

void cdebug::ODS(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Line(format, args);
  va_end(args);
}
