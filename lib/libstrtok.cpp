/*
** cstrtok: field splitting with optional protection of delimited spaces.
*/
#include "libstrtok.h"

#include <stdlib.h>
#include <string.h>

cstrtok::cstrtok() { Initialise(); }

void cstrtok::Initialise() {
  memset(acLines, 0, sizeof acLines);
  cDelimiter = 0;
  cReplace = 0;
}

void cstrtok::StringProtect(char delimiter, char replace) {
  cDelimiter = delimiter;
  cReplace = replace;
}

// Mode 1 turns each space between a delimiter and the next one into the replace character, keeping
// the delimiters; any other mode turns every replace character back into a space. With delimiter
// '"' and replace '_', a "b c" d becomes a "b_c" d.
void cstrtok::StringEncode(int mode, char* text) {
  if (!text || !*text) return;
  if (mode == 1) {
    bool inside = false;
    for (char* p = text; *p; p++) {
      if (*p == cDelimiter) {
        inside = !inside;
      } else if (inside && *p == ' ') {
        *p = cReplace;
      }
    }
  } else {
    for (char* p = text; *p; p++) {
      if (*p == cReplace) *p = ' ';
    }
  }
}

// Returns the index of the last field filled, which is the number of separators seen: "1,2,3" with
// ',' gives fields "1", "2", "3" and returns 2. Fields after it keep what an earlier call left.
int cstrtok::Tokenise(const char* text, char separator) {
  if (!text) return 0;
  char copy[CSTRTOK_TEXT_MAX + 1];
  size_t len = strnlen(text, CSTRTOK_TEXT_MAX);
  memcpy(copy, text, len);
  copy[len] = 0;
  if (len < 2) return 0;
  // Encoding first keeps a space separator from splitting a delimited field.
  if (cDelimiter) StringEncode(1, copy);

  int field = 0;
  int pos = 0;
  for (size_t k = 0; k < len; k++) {
    char c = copy[k];
    if (c == separator) {
      acLines[field][pos] = 0;
      if (field == CSTRTOK_FIELDS - 1) return field;  // the 128th separator: the rest is dropped
      field++;
      pos = 0;
      continue;
    }
    acLines[field][pos++] = c;
    if (pos == CSTRTOK_FIELD_SIZE - 1) break;  // a field of 299 characters ends the walk
  }
  acLines[field][pos] = 0;
  return field;
}

int cstrtok::Read(char* dst, int index) {
  if (index < 0 || index >= CSTRTOK_FIELDS) {
    if (dst) *dst = 0;
    return 0;
  }
  if (dst) {
    // The field is decoded in place, so later reads of it see spaces too.
    if (cDelimiter) StringEncode(0, acLines[index]);
    memcpy(dst, acLines[index], strlen(acLines[index]) + 1);
  }
  return atoi(acLines[index]);
}

char* cstrtok::Read(int index) {
  static char empty[1] = {0};
  if (index < 0 || index >= CSTRTOK_FIELDS) {
    empty[0] = 0;
    return empty;
  }
  if (cDelimiter) StringEncode(0, acLines[index]);
  return acLines[index];
}

float cstrtok::ReadFloat(char* dst, int index) {
  if (index < 0 || index >= CSTRTOK_FIELDS) {
    if (dst) *dst = 0;
    return 0.0f;
  }
  if (dst) memcpy(dst, acLines[index], strlen(acLines[index]) + 1);
  return (float)atof(acLines[index]);
}
