/*
** cparamvalue: the flat parameter file.
**
** A file is read whole (these files are a few hundred lines at most), split
** into lines, scanned, and for a change written out again line by line with
** "\r\n" ends into a new file in the same folder. The new file then takes
** the old one's place: the old file is first renamed aside, so that at every
** moment one complete version exists under some name, and is only deleted
** once the new file holds its name. A failure anywhere leaves the old file.
**
** Rewrites within this process take turns; two processes rewriting one file
** at the same moment are not coordinated (the last one wins, nothing is
** half-written).
*/
#include "libparamvalue.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "libdebug.h"

namespace {

std::mutex g_rewrite;
std::atomic<unsigned> g_sequence{0};

// The lines of a file: a carriage return is skipped wherever it stands, a
// line feed ends the line, and a last line without a line feed counts.
std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  std::string line;
  bool pending = false;
  for (char c : content) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
      pending = false;
      continue;
    }
    line.push_back(c);
    pending = true;
  }
  if (pending) lines.push_back(line);
  return lines;
}

bool ReadWhole(FILE* f, std::string* out) {
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  return !ferror(f);
}

// The first 127 characters of a line split at the first '='.
bool Split(std::string_view line, std::string_view* name, std::string_view* value) {
  line = line.substr(0, CPARAMVALUE_LINE_MAX);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *name = line.substr(0, eq);
  std::string_view v = line.substr(eq + 1);
  size_t end = v.find_first_of("\r\n");
  *value = end == std::string_view::npos ? v : v.substr(0, end);
  return true;
}

bool IsParameterLine(std::string_view line, std::string_view name, std::string_view* value) {
  if (!line.empty() && line[0] == ';') return false;
  std::string_view n;
  std::string_view v;
  if (!Split(line, &n, &v) || n != name) return false;
  if (value) *value = v;
  return true;
}

void CopyOut(std::string_view text, char* dst, size_t size) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(dst, text.data(), n);
  dst[n] = 0;
}

bool HasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Names and values that the file can hold and a search can find again.
bool Acceptable(const char* section, const char* name, const char* value) {
  std::string_view s(section);
  std::string_view n(name);
  if (s.size() > CPARAMVALUE_SECTION_MAX || HasLineEnd(s) || s.find(']') != std::string_view::npos) return false;
  if (n.size() > CPARAMVALUE_NAME_MAX || HasLineEnd(n) || n.find('=') != std::string_view::npos) return false;
  if (!n.empty() && (n[0] == ';' || n[0] == '[')) return false;
  if (value) {
    std::string_view v(value);
    if (v.size() > CPARAMVALUE_VALUE_MAX || HasLineEnd(v)) return false;
  }
  return true;
}

// A fresh name in the folder of file ("<folder>~pv<pid>-<n>.<ext>").
std::string BesideName(const char* file, const char* ext) {
  std::string_view f(file);
  size_t cut = f.find_last_of("\\/");
  if (cut == std::string_view::npos) cut = f.size() >= 2 && f[1] == ':' ? 1 : std::string_view::npos;
  std::string name(cut == std::string_view::npos ? std::string_view() : f.substr(0, cut + 1));
  name += "~pv" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(g_sequence++) + "." + ext;
  return name;
}

}  // namespace

cparamvalue::cparamvalue() {}

cparamvalue::~cparamvalue() {}

int cparamvalue::Decode(const char* line, char* name, char* value) {
  if (!line) return 0;
  std::string_view n;
  std::string_view v;
  if (!Split(line, &n, &v)) return 0;
  if (name) CopyOut(n, name, CPARAMVALUE_LINE_MAX + 1);
  if (value) CopyOut(v, value, CPARAMVALUE_LINE_MAX + 1);
  return 1;
}

int cparamvalue::Create(const char* file) {
  FILE* f = file ? win_fopen(file, "wb") : nullptr;
  if (!f) {
    ODS("Could not create '%s'", file ? file : "");
    return 0;
  }
  std::string line = std::string("; ") + file + "\r\n";
  bool ok = fwrite(line.data(), 1, line.size(), f) == line.size();
  ok = fclose(f) == 0 && ok;
  if (!ok) {
    ODS("Could not create '%s'", file);
    return 0;
  }
  return 1;
}

int cparamvalue::Get(const char* file, const char* section, const char* name, char* value, const char* def) {
  if (!file || !section || !name || !value) return 0;
  if (!def) def = "";
  if (!Acceptable(section, name, nullptr)) {
    ODS("Parameter [%.64s] %.64s refused: name too long or not a plain name", section, name);
    return 0;
  }
  std::string header = std::string("[") + section + "]";
  ODS("Section %s", header.c_str());

  FILE* f = win_fopen(file, "rb");
  if (!f) {
    Create(file);
    f = win_fopen(file, "rb");
    if (!f) {
      ODS("Could not open [%s]", file);
      return 0;
    }
  }
  std::string content;
  bool ok = ReadWhole(f, &content);
  fclose(f);
  if (!ok) {
    ODS("Could not open [%s]", file);
    return 0;
  }

  bool inside = false;
  for (const std::string& line : SplitLines(content)) {
    if (!line.empty() && line[0] == '[') inside = false;
    if (line.find(header) != std::string::npos) inside = true;
    std::string_view found;
    if (inside && IsParameterLine(line, name, &found)) {
      CopyOut(found, value, CPARAMVALUE_VALUE_SIZE);
      return 1;
    }
  }

  if (Set(file, section, name, def) != 1) return 0;
  CopyOut(def, value, CPARAMVALUE_VALUE_SIZE);
  return 1;
}

int cparamvalue::Set(const char* file, const char* section, const char* name, const char* value) {
  if (!file || !section || !name || !value) return 0;
  if (!Acceptable(section, name, value)) {
    ODS("Parameter [%.64s] %.64s refused: too long, or it would break the file's lines", section, name);
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_rewrite);
  std::string header = std::string("[") + section + "]";
  std::string parameter = std::string(name) + "=" + value + "\r\n";

  FILE* in = win_fopen(file, "rb");
  if (!in) {
    ODS("Could not open [%s]", file);
    return 0;
  }
  std::string content;
  bool readOk = ReadWhole(in, &content);
  fclose(in);
  if (!readOk) {
    ODS("Could not open [%s]", file);
    return 0;
  }

  std::string out;
  out.reserve(content.size() + parameter.size() + header.size() + 8);
  bool inside = false;
  bool seen = false;
  bool written = false;
  for (const std::string& line : SplitLines(content)) {
    if (inside && !written && !line.empty() && line[0] == '[') {
      out += parameter;  // the new parameter goes at the end of its section
      written = true;
      inside = false;
    }
    if (!inside && line.find(header) != std::string::npos) {
      inside = true;
      seen = true;
    }
    if (inside && !written && IsParameterLine(line, name, nullptr)) {
      out += parameter;
      written = true;
      continue;
    }
    out += line;
    out += "\r\n";
  }
  if (!written) {
    if (!seen) out += "\r\n" + header + "\r\n";
    out += parameter;
  }

  std::string temp = BesideName(file, "tmp");
  FILE* tf = win_fopen(temp.c_str(), "wb");
  if (!tf) {
    ODS("Could not open temp file for writing");
    return 0;
  }
  bool ok = fwrite(out.data(), 1, out.size(), tf) == out.size();
  ok = fclose(tf) == 0 && ok;
  if (!ok) {
    ODS("Could not write temp file '%s'", temp.c_str());
    win_remove(temp.c_str());
    return 0;
  }

  std::string aside = BesideName(file, "old");
  if (win_rename(file, aside.c_str()) != 0) {
    ODS("Could not remove '%s'", file);
    win_remove(temp.c_str());
    return 0;
  }
  if (win_rename(temp.c_str(), file) != 0) {
    ODS("Could not rename '%s' to '%s'", temp.c_str(), file);
    if (win_rename(aside.c_str(), file) != 0) ODS("Could not put '%s' back as '%s'", aside.c_str(), file);
    win_remove(temp.c_str());
    return 0;
  }
  if (win_remove(aside.c_str()) != 0) ODS("Could not remove '%s'", aside.c_str());
  return 1;
}
