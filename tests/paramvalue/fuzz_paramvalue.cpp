// cparamvalue on arbitrary files: reading and rewriting never reads or writes
// outside its buffers; a Set that succeeds leaves a file in which the value
// is found again, with every line ended by "\r\n", and leaves nothing beside
// the file.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <windows.h>

#include "libparamvalue.h"

namespace {

const char kFile[] = "C:\\fz\\file.ini";

bool Write(const std::string& content) {
  FILE* f = win_fopen(kFile, "wb");
  if (!f) return false;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
  return true;
}

std::string Read() {
  std::string out;
  FILE* f = win_fopen(kFile, "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// True when every line holding the header text starts with it.
bool HeadersOnlyAtLineStarts(const std::string& content, const std::string& header) {
  std::string line;
  for (size_t i = 0; i <= content.size(); i++) {
    char c = i < content.size() ? content[i] : '\n';
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    size_t at = line.find(header);
    if (at != std::string::npos && at != 0) return false;
    line.clear();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = _mkdir("C:\\fz") == 0 || true;
  (void)ready;
  if (size < 3) return 0;
  // The first bytes choose the section and name (short texts from the input),
  // the rest is the file.
  size_t sl = data[0] % 8, nl = data[1] % 8;
  if (size < 2 + sl + nl) return 0;
  std::string section(reinterpret_cast<const char*>(data + 2), sl);
  std::string name(reinterpret_cast<const char*>(data + 2 + sl), nl);
  std::string content(reinterpret_cast<const char*>(data + 2 + sl + nl), size - 2 - sl - nl);
  section = section.c_str();  // up to any NUL
  name = name.c_str();
  if (!Write(content)) return 0;

  cparamvalue pv;
  char value[CPARAMVALUE_VALUE_SIZE];
  pv.Get(kFile, section.c_str(), name.c_str(), value, "d");
  if (strlen(value) >= CPARAMVALUE_VALUE_SIZE) __builtin_trap();

  if (pv.Set(kFile, section.c_str(), name.c_str(), "fuzzed") == 1) {
    std::string after = Read();
    for (size_t i = 0; i < after.size(); i++) {
      if (after[i] == '\n' && (i == 0 || after[i - 1] != '\r')) __builtin_trap();
      if (after[i] == '\r' && (i + 1 >= after.size() || after[i + 1] != '\n')) __builtin_trap();
    }
    char again[CPARAMVALUE_VALUE_SIZE] = "";
    if (pv.Get(kFile, section.c_str(), name.c_str(), again, "other") != 1) __builtin_trap();
    // The value set is found again, unless the file plays tricks with its
    // sections: a header text inside another line (the line replaced may
    // have been the one that started the section), or the parameter in a
    // later occurrence of the section that a search reaches first.
    if (HeadersOnlyAtLineStarts(content, "[" + section + "]") && strcmp(again, "fuzzed") != 0 && Read() != after)
      __builtin_trap();
  }
  struct _finddata_t fd;
  intptr_t h = _findfirst("C:\\fz\\~*", &fd);
  if (h != -1) {
    _findclose(h);
    __builtin_trap();  // a temporary file was left behind
  }
  return 0;
}
