// cstrtok on arbitrary text, separators and protection settings: no read or
// write outside its fields, every field terminated.
#include <stdint.h>
#include <string.h>

#include <string>

#include "libstrtok.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  cstrtok tok;
  char separator = (char)data[0];
  if (data[1] & 1) tok.StringProtect((char)data[1], (char)data[2]);
  std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  // Split several lines of the input with one object, as a message reader does.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    int last = tok.Tokenise(line.c_str(), separator);
    if (last < 0 || last > 127) __builtin_trap();
    for (int i = 0; i <= last + 1 && i < CSTRTOK_FIELDS; i++) {
      char field[CSTRTOK_FIELD_SIZE];
      tok.ReadFloat(field, i);
      tok.Read(field, i);
      if (strlen(tok.Read(i)) >= CSTRTOK_FIELD_SIZE) __builtin_trap();
    }
    start = end + 1;
  }
  return 0;
}
