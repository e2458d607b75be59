/*
** Reading the numbers and words of slot request texts ("12,3,1",
** "4,Main~Vocal") and of the decoder's report texts ("\n4,1,12,19,3,1").
**
** It reads as sscanf's "%d", "," and "%s" do: white space is skipped before
** a number or a word, a number is an optional sign and digits and ends at
** the first other character (so "0.5" reads as 0), a word ends at white
** space. Unlike sscanf, a number that does not fit in an int counts as not
** read (sscanf's result would be undefined), and a word never runs past the
** caller's buffer.
*/
#ifndef TARVIK_TARVIKSCAN_H
#define TARVIK_TARVIKSCAN_H

#include <ctype.h>
#include <limits.h>
#include <stddef.h>

namespace tarvik {

class TextScanner {
 public:
  explicit TextScanner(const char* text) : p_(text ? text : "") {}

  // "%d": true with *out when a number that fits in an int was read.
  bool Int(int* out) {
    const char* p = p_;
    SkipSpace(&p);
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit((unsigned char)*p)) return false;
    // Collect in a wide type and stop collecting once past any int; the
    // digits that follow are still taken, as sscanf takes them.
    long long magnitude = 0;
    const long long limit = (long long)INT_MAX + 1;
    for (; isdigit((unsigned char)*p); p++)
      if (magnitude <= limit) magnitude = magnitude * 10 + (*p - '0');
    p_ = p;
    long long value = negative ? -magnitude : magnitude;
    if (value < INT_MIN || value > INT_MAX) return false;
    *out = (int)value;
    return true;
  }

  // A literal character of the form: taken only when it is next.
  bool Char(char c) {
    if (*p_ != c) return false;
    p_++;
    return true;
  }

  // "%s": white space skipped, then the word up to white space, at most
  // size - 1 characters of it; false when there is no word.
  bool Word(char* buf, size_t size) {
    Rest(buf, size);
    return buf[0] != 0;
  }

  // As Word, but an empty word (the end of the text) is read as "".
  void Rest(char* buf, size_t size) {
    SkipSpace(&p_);
    size_t n = 0;
    for (; *p_ && !isspace((unsigned char)*p_); p_++)
      if (n + 1 < size) buf[n++] = *p_;
    if (size) buf[n] = 0;
  }

 private:
  static void SkipSpace(const char** p) {
    while (isspace((unsigned char)**p)) (*p)++;
  }
  const char* p_;
};

// "%d,%d,...": reads up to count numbers separated by commas into out;
// returns how many were read, as sscanf counts them.
inline int ScanInts(const char* text, int* out, int count) {
  TextScanner s(text);
  int n = 0;
  while (n < count) {
    if (n > 0 && !s.Char(',')) break;
    if (!s.Int(&out[n])) break;
    n++;
  }
  return n;
}

}  // namespace tarvik

#endif
