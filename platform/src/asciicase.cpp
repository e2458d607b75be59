/*
** ASCII letter case (see asciicase.h): folding and comparison without regard
** to case, independent of the C library's locale.
*/
#include "asciicase.h"

namespace plat {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool AsciiSameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool AsciiSameNoCase(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  for (;; a++, b++) {
    char x = AsciiLower(*a), y = AsciiLower(*b);
    if (x != y) return false;
    if (!x) return true;
  }
}

}  // namespace plat
