/*
** ASCII letter case, the one helper for every name that the platform layer
** and the programs above it compare without regard to case: window classes
** and titles, profile file names, Windows path names, HTTP header names and
** the values that are case-blind by rule. Only the letters A to Z and a to z
** are folded; every other byte (digits, signs, and each byte of a UTF-8
** character) stays itself, in any locale, because those names are ASCII
** where their case matters and must never change meaning with the locale.
*/
#ifndef TARVIK_PLATFORM_ASCIICASE_H
#define TARVIK_PLATFORM_ASCIICASE_H

#include <string>
#include <string_view>

namespace plat {

// 'A'..'Z' as 'a'..'z'; any other byte as it is.
char AsciiLower(char c);
// The text with 'A'..'Z' folded to 'a'..'z'.
std::string AsciiLower(std::string_view text);
// True when the two are the same once folded: same length, same bytes.
bool AsciiSameNoCase(std::string_view a, std::string_view b);
// The same for NUL-terminated texts; it stops at the first difference, so
// long texts that differ early cost little. A null pointer counts as "".
bool AsciiSameNoCase(const char* a, const char* b);

}  // namespace plat

#endif
