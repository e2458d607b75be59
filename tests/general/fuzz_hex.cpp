// The hexadecimal conversions on arbitrary text and bytes, each given a
// buffer of exactly the size it may use, so any read or write past it is
// caught; the conversions must also agree with each other both ways.
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "libgeneral.h"

static void Check(bool ok) {
  if (!ok) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int room = data[0];  // the caller's buffer size for DataToString and StringToData
  const uint8_t* body = data + 1;
  size_t n = size - 1;

  // Text as a caller holds it: up to the first NUL, in a buffer of its own length.
  size_t len = strnlen(reinterpret_cast<const char*>(body), n);
  std::unique_ptr<char[]> text(new char[len + 1]);
  memcpy(text.get(), body, len);
  text[len] = 0;
  std::string original(text.get());

  // Hexadecimal text to bytes, in place.
  int bytes = CvtASCIItoHEX(text.get());
  size_t digits = len < 511 ? len : 511;
  Check(bytes >= -1 && bytes <= (int)((digits + 1) / 2));
  if (bytes > 0) {
    // Back to text: the same digits, lower case, with the leading '0' an odd count reads.
    std::string expect = original.substr(0, digits);
    if (expect.size() & 1) expect = "0" + expect;
    for (char& c : expect) c = (char)tolower((unsigned char)c);
    const char* back = CvtHEXtoASCII(text.get(), bytes);
    int shown = bytes < 300 ? bytes : 300;
    Check(strlen(back) == (size_t)(3 * shown - 1));
    for (int i = 0; i < shown; i++) Check(back[3 * i] == expect[2 * i] && back[3 * i + 1] == expect[2 * i + 1]);
  }

  // Raw bytes to spaced text.
  const char* spaced = CvtHEXtoASCII(reinterpret_cast<const char*>(body), (int)n);
  size_t shown = n < 300 ? n : 300;
  Check(strlen(spaced) == (shown ? 3 * shown - 1 : 0));

  // Raw bytes to packed text in exactly room bytes, and back into exactly room bytes.
  std::unique_ptr<char[]> packed(new char[room]);
  int digitsWritten = DataToString(body, (int)n, packed.get(), room);
  size_t fit = room > 0 ? (size_t)(room - 1) / 2 : 0;
  if (fit > n) fit = n;
  Check(digitsWritten == (int)(2 * fit));
  if (room > 0) Check(strlen(packed.get()) == (size_t)digitsWritten);
  std::unique_ptr<unsigned char[]> again(new unsigned char[room]);
  if (room > 0) {
    int pairs = StringToData(packed.get(), again.get(), room);
    Check(pairs == (int)fit);
    Check(memcmp(again.get(), body, fit) == 0);
  }

  // Any text into exactly room bytes.
  std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
  int pairs = StringToData(original.c_str(), out.get(), room);
  Check(pairs >= 0 && pairs <= room && (size_t)pairs <= (len + 1) / 2);
  return 0;
}
