// The unit conversions and serial-port settings on arbitrary text, each in a
// buffer of exactly the room its contract names: the result must be a whole
// number within 32 bits, and the settings one of their defined values.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "libgeneral.h"

static void Check(bool ok) {
  if (!ok) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool symbols = data[0] & 1;
  const char* body = reinterpret_cast<const char*>(data + 1);
  size_t len = strnlen(body, size - 1);

  // The unit functions need room for their result or for the text itself.
  size_t room = len + 1 > UNIT_TEXT_SIZE ? len + 1 : UNIT_TEXT_SIZE;
  std::unique_ptr<char[]> text(new char[room]);
  memcpy(text.get(), body, len);
  text[len] = 0;
  Check((symbols ? StringToMSs(text.get()) : StringToKHz(text.get())) == 0);
  char* end;
  errno = 0;
  long value = strtol(text.get(), &end, 10);
  Check(errno == 0 && *end == 0 && end != text.get());
  Check(value >= -2147483647L - 1 && value <= 2147483647L);

  // The settings read only the text, in a buffer of its own length.
  std::unique_ptr<char[]> setting(new char[len + 1]);
  memcpy(setting.get(), body, len);
  setting[len] = 0;
  BYTE parity = GetComParityFromString(setting.get());
  Check(parity <= 4);
  BYTE stop = GetComStopBitsFromString(setting.get());
  Check(stop == 0 || stop == 1 || stop == 2 || stop == 255);
  return 0;
}
