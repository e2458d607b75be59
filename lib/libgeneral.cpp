/*
** The general functions of the support library that need no windows: the API
** version, strings, file names, folders and files, hexadecimal text, frequency
** units and serial-port settings. Process start and the panel-window
** functions are in libgeneralwin.cpp, so a program that uses only these does
** not pull in the window layer.
**
** Every file-system call goes through the platform layer's wrappers, so
** paths are Windows paths on the drive root.
*/
#include "libgeneral.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "libdebug.h"
#include "libstrtok.h"
#include "qbtoldev.h"

// ---- The API version --------------------------------------------------------

int GetAPIVersion(char* text) {
  if (text) snprintf(text, QBTOLDEV_API_VERSION_SIZE, "%s", QBTOLDEV_API_VERSION_TEXT);
  return QBTOLDEV_API_VERSION;
}

// ---- Files by name ----------------------------------------------------------

bool FileExists(const char* path) {
  if (!path) return false;
  FILE* f = win_fopen(path, "r");
  if (!f) return false;
  fclose(f);
  return true;
}

char* NormaliseFilePath(const char* path) {
  static char acPath[512];
  snprintf(acPath, sizeof acPath, "%s", path ? path : "");
  for (char* p = acPath; *p; p++)
    if (*p == '/') *p = '\\';
  return acPath;
}

bool ParseWholeNumber(const char* text, long long lo, long long hi, long long* out) {
  if (!text) return false;
  const char* p = text;
  bool negative = *p == '-';
  if (negative) p++;
  if (*p < '0' || *p > '9') return false;
  unsigned long long magnitude = 0;
  const unsigned long long limit = negative ? (unsigned long long)LLONG_MAX + 1 : (unsigned long long)LLONG_MAX;
  for (; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = (unsigned)(*p - '0');
    if (magnitude > (limit - digit) / 10) return false;  // beyond what the type holds
    magnitude = magnitude * 10 + digit;
  }
  long long value = negative ? (magnitude == limit ? LLONG_MIN : -(long long)magnitude) : (long long)magnitude;
  if (value < lo || value > hi) return false;
  if (out) *out = value;
  return true;
}

bool ParseWholeNumber(const char* text, int lo, int hi, int* out) {
  long long v = 0;
  if (!ParseWholeNumber(text, (long long)lo, (long long)hi, &v)) return false;
  if (out) *out = (int)v;
  return true;
}

bool ParseWholeNumber(const char* text, long lo, long hi, long* out) {
  long long v = 0;
  if (!ParseWholeNumber(text, (long long)lo, (long long)hi, &v)) return false;
  if (out) *out = (long)v;
  return true;
}

void RemoveBookEndQuotes(char* text, char quote) {
  if (!text || !quote) return;
  if (text[0] == quote) memmove(text, text + 1, strlen(text));  // the NUL moves too
  size_t n = strlen(text);
  if (n > 0 && text[n - 1] == quote) text[n - 1] = 0;
}

// ---- Strings ------------------------------------------------------------------

void Remove_CRLF(char* text) {
  if (!text) return;
  for (char* p = text; *p; p++)
    if (*p == '\r' || *p == '\n') *p = 0;
}

void RemoveChar(char* text, char ch) {
  if (!text || !ch) return;
  char* out = text;
  for (const char* in = text; *in; in++)
    if (*in != ch) *out++ = *in;
  *out = 0;
}

int StripString(char* text, char ch) {
  if (!text) return 0;
  size_t kept = 0, n = strlen(text);
  for (size_t i = 0; i < n; i++)
    if (text[i] != ch) text[kept++] = text[i];
  return (int)(n - kept);
}

void StringPrepend(char* text, const char* prefix) {
  if (!text || !prefix || !*prefix) return;
  // The prefix may lie inside text; take it before text moves.
  std::string head(prefix);
  memmove(text + head.size(), text, strlen(text) + 1);
  memcpy(text, head.data(), head.size());
}

// ---- Hexadecimal text -----------------------------------------------------------

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int CvtASCIItoHEX(char* text) {
  if (!text) return 0;
  for (char* p = text; *p; p++) *p = (char)toupper((unsigned char)*p);
  size_t digits = strnlen(text, 511);
  if (digits == 0) return 0;
  for (size_t i = 0; i < digits; i++)
    if (HexValue(text[i]) < 0) return -1;
  // An odd count reads as if a '0' preceded the digits: the first byte then
  // has one digit. Byte k is written at k, never past a digit still unread.
  size_t in = 0, out = 0;
  if (digits & 1) text[out++] = (char)HexValue(text[in++]);
  while (in < digits) {
    int hi = HexValue(text[in]), lo = HexValue(text[in + 1]);
    in += 2;
    text[out++] = (char)(hi << 4 | lo);
  }
  return (int)out;
}

char* CvtHEXtoASCII(const char* data, int length) {
  static char acText[900];
  static const char kHex[] = "0123456789abcdef";
  if (!data || length < 0) length = 0;
  if (length > 300) length = 300;
  char* p = acText;
  for (int i = 0; i < length; i++) {
    unsigned char b = (unsigned char)data[i];
    if (i) *p++ = ' ';
    *p++ = kHex[b >> 4];
    *p++ = kHex[b & 0xf];
  }
  *p = 0;
  return acText;
}

int DataToString(const unsigned char* data, int length, char* text, int size) {
  if (!text || size <= 0) return 0;
  text[0] = 0;
  if (!data || length <= 0) return 0;
  static const char kHex[] = "0123456789abcdef";
  int bytes = (size - 1) / 2;
  if (bytes > length) bytes = length;
  for (int i = 0; i < bytes; i++) {
    text[2 * i] = kHex[data[i] >> 4];
    text[2 * i + 1] = kHex[data[i] & 0xf];
  }
  text[2 * bytes] = 0;
  return 2 * bytes;
}

int StringToData(const char* text, unsigned char* data, int size) {
  if (!text || !data || size <= 0) return 0;
  int pairs = 0;
  const char* p = text;
  while (pairs < size && *p) {
    // Each pair is read on its own, so "%x" never sees past it.
    char pair[3] = {p[0], p[1], 0};
    unsigned int value;
    if (sscanf(pair, "%x", &value) == 1) data[pairs] = (unsigned char)value;
    pairs++;
    p += p[1] ? 2 : 1;
  }
  return pairs;
}

void* memmem(const void* data, unsigned length, const void* pattern, unsigned patternLength) {
  if (!data || (!pattern && patternLength)) return nullptr;
  if (patternLength == 0) return const_cast<void*>(data);
  if (patternLength > length) return nullptr;
  const unsigned char* d = static_cast<const unsigned char*>(data);
  const unsigned char* pat = static_cast<const unsigned char*>(pattern);
  for (unsigned i = 0; i + patternLength <= length; i++) {
    if (d[i] == pat[0] && memcmp(d + i, pat, patternLength) == 0) return const_cast<unsigned char*>(d + i);
  }
  return nullptr;
}

// ---- Units ------------------------------------------------------------------------

// The whole part of a scaled value. A decimal fraction times a power of ten
// can miss a whole number by a rounding error of the binary fraction (1.005 *
// 1000 is 1004.9999999999999); such a value counts as that whole number, so
// "1.005 MHz" is 1005 kHz. Kept within the range of a 32-bit long.
static long WholeUnits(double value) {
  if (value != value) return 0;  // NaN
  double nearest = nearbyint(value);
  if (fabs(value - nearest) <= fabs(nearest) * 1e-12) value = nearest;
  value = trunc(value);
  if (value >= 2147483647.0) return 2147483647L;
  if (value <= -2147483648.0) return -2147483647L - 1;
  return (long)value;
}

static int ScaleUnits(char* text, double giga, double mega) {
  if (!text) return 0;
  double value = atof(text);
  for (char* p = text; *p; p++) *p = (char)toupper((unsigned char)*p);
  if (strchr(text, 'G'))
    value *= giga;
  else if (strchr(text, 'M'))
    value *= mega;
  // At most "-2147483648": 11 characters and the NUL.
  snprintf(text, UNIT_TEXT_SIZE, "%ld", WholeUnits(value));
  return 0;
}

int StringToKHz(char* text) { return ScaleUnits(text, 1e6, 1e3); }

int StringToMSs(char* text) { return ScaleUnits(text, 1e9, 1e6); }

// ---- File names ------------------------------------------------------------------------

static bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Start of the last name of path.
static char* LastName(char* path) {
  char* name = path;
  for (char* p = path; *p; p++)
    if (IsSeparator(*p)) name = p + 1;
  return name;
}

// The '.' that starts the extension of the last name, or null. A dot that
// begins the name (".profile") starts no extension, and neither does a dot
// in a folder name.
static char* ExtensionDot(char* path) {
  char* name = LastName(path);
  char* dot = strrchr(name, '.');
  return dot && dot != name ? dot : nullptr;
}

void RemoveFileExtension(char* path) {
  if (!path) return;
  char* dot = ExtensionDot(path);
  if (dot) *dot = 0;
}

void RemoveFilePath(char* path) {
  if (!path) return;
  char* name = LastName(path);
  if (name != path) memmove(path, name, strlen(name) + 1);
}

void GetFileName(char* path) {
  if (!path) return;
  RemoveFilePath(path);
  if (strlen(path) > 511) path[511] = 0;
  RemoveFileExtension(path);
}

char* ReplaceFileExtension(const char* path, const char* extension) {
  static char acPath[512];
  snprintf(acPath, sizeof acPath, "%s", path ? path : "");
  RemoveFileExtension(acPath);
  size_t used = strlen(acPath);
  snprintf(acPath + used, sizeof acPath - used, "%s", extension ? extension : "");
  return acPath;
}

bool IsFolder(const char* path) {
  if (!path || !*path) return false;
  size_t n = strlen(path);
  if (path[n - 1] == '.') return true;
  for (size_t i = n; i-- > 0;) {
    if (path[i] == '.') return false;
    if (IsSeparator(path[i])) return true;
  }
  return false;
}

int GetNextFileInSequence(char* base, const char* extension) {
  if (!base) return 0;
  if (!extension) extension = "";
  size_t size = strlen(base) + strlen(extension) + 8;  // four digits, '.', NUL and spare
  std::vector<char> name(size);
  for (int i = 0; i < 10000; i++) {
    snprintf(name.data(), size, "%s%04d.%s", base, i, extension);
    if (!FileExists(name.data())) {
      memcpy(base, name.data(), strlen(name.data()) + 1);
      return 1;
    }
  }
  return 0;
}

int GetVal(FILE* file, char* value) {
  static int iLast = 0;
  char line[256];
  if (value) value[0] = 0;
  if (!file || !fgets(line, sizeof line, file)) return iLast;
  size_t n = strlen(line);
  char* eq = strchr(line, '=');
  if (n <= 3 || !eq) return iLast;
  // Only a line end is dropped: the last line of a file may have none.
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
  if (value) memcpy(value, eq + 1, strlen(eq + 1) + 1);
  long v = strtol(eq + 1, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  iLast = (int)v;
  return iLast;
}

// ---- Folders and files -------------------------------------------------------------------

bool CreateDirectoryPath(const char* path) {
  if (!path || !*path) return false;
  std::string copy(path);
  for (char& c : copy)
    if (c == '\\') c = '/';
  // The tokeniser takes 511 characters, 128 names of at most 298 characters;
  // a longer path would be cut and the wrong folders made. Windows paths are
  // far shorter, so such a path is refused whole.
  if (copy.size() > CSTRTOK_TEXT_MAX) return false;
  std::vector<std::string> names;
  if (copy.size() < 2) {
    // Too short for the tokeniser: one name, or the root.
    names = copy == "/" ? std::vector<std::string>{"", ""} : std::vector<std::string>{copy};
  } else {
    size_t start = 0, separators = 0;
    for (size_t i = 0; i <= copy.size(); i++) {
      if (i == copy.size() || copy[i] == '/') {
        if (i - start >= CSTRTOK_FIELD_SIZE - 1) return false;
        if (i < copy.size()) separators++;
        start = i + 1;
      }
    }
    if (separators >= CSTRTOK_FIELDS) return false;
    auto tok = std::make_unique<cstrtok>();
    int last = tok->Tokenise(copy.c_str(), '/');
    for (int i = 0; i <= last; i++) names.push_back(tok->Read(i));
  }

  for (size_t i = 0; i < names.size(); i++) {
    const std::string& name = names[i];
    if (name.empty()) {
      // A leading separator starts at the root of the current drive; doubled
      // and trailing separators add nothing.
      if (i == 0 && _chdir("\\") != 0) return false;
      continue;
    }
    if (name.find(':') != std::string::npos) {
      if (name.size() != 2 || name[1] != ':' || !isalpha((unsigned char)name[0])) return false;
      if (_chdir((name + "\\").c_str()) != 0) return false;
      continue;
    }
    if (name == ".") continue;
    if (name == "..") {
      if (_chdir("..") != 0) return false;
      continue;
    }
    // A last name with a '.' names a file; a name followed by a separator is a folder.
    if (i + 1 == names.size() && name.find('.') != std::string::npos) continue;
    if (_mkdir(name.c_str()) != 0 && errno != EEXIST) return false;
    // Going on from a folder that could not be entered would build the rest
    // of the path in the wrong place.
    if (_chdir(name.c_str()) != 0) return false;
  }
  return true;
}

bool RemoveFolder(std::string path) {
  // An empty path would name the root of the current drive.
  if (path.empty()) return false;
  if (!IsSeparator(path.back())) path += '\\';
  struct _finddata_t fd;
  intptr_t h = _findfirst((path + "*").c_str(), &fd);
  if (h == -1) {
    ODS("Could not open %s", path.c_str());
    return false;
  }
  do {
    // The listing does not promise where "." and ".." come; skip them by name.
    if (strcmp(fd.name, ".") == 0 || strcmp(fd.name, "..") == 0) continue;
    std::string full = path + fd.name;
    // The listing says what each entry is: a folder named "x.d" is emptied
    // and a file named "README" is deleted, whatever the names suggest.
    if (fd.attrib & _A_SUBDIR)
      RemoveFolder(full);
    else
      win_remove(full.c_str());
  } while (_findnext(h, &fd) == 0);
  _findclose(h);
  return _rmdir(path.c_str()) == 0;
}

int FileCopy(const char* source, const char* target) {
  FILE* in = source ? win_fopen(source, "rb") : nullptr;
  if (!in) return 1;
  // Opening the source itself for writing would empty it before it is read.
  struct _stat stSource, stTarget;
  if (!target || (_stat(source, &stSource) == 0 && _stat(target, &stTarget) == 0 &&
                  stSource.st_dev == stTarget.st_dev && stSource.st_ino == stTarget.st_ino)) {
    fclose(in);
    return 2;
  }
  FILE* out = win_fopen(target, "wb");
  if (!out) {
    fclose(in);
    return 2;
  }
  int result = 0;
  char block[512];
  size_t n;
  while ((n = fread(block, 1, sizeof block, in)) > 0) {
    if (fwrite(block, 1, n, out) != n) {
      result = 3;
      break;
    }
  }
  if (ferror(in)) result = 3;
  if (fclose(out) != 0) result = 3;
  fclose(in);
  return result;
}

bool GetQBFileVersionInfo(const char* path, char* record, int length) {
  static const char kMarker[] = "QUENBRY_SIG,";
  const size_t kMarkerLength = sizeof kMarker - 1;
  FILE* f = path ? win_fopen(path, "rb") : nullptr;
  bool found = false;
  if (f) {
    size_t matched = 0;
    int c;
    while (matched < kMarkerLength && (c = fgetc(f)) != EOF) {
      if (c == (unsigned char)kMarker[matched]) {
        matched++;
      } else {
        // The marker's first letter appears nowhere else in it, so a
        // mismatching byte can only begin a new match as that letter.
        matched = c == (unsigned char)kMarker[0] ? 1 : 0;
      }
      if (matched) ODS("c = %c", c);
    }
    if (matched == kMarkerLength) {
      found = true;
      size_t read = 0;
      if (record && length > 0) read = fread(record, 1, (size_t)length, f);
      ODS("Read = %d", (int)read);
      ODS("%.*s", (int)read, record ? record : "");
    }
    fclose(f);
  }
  ODS("Result %d", found ? 1 : 0);
  return found;
}

// ---- Serial ports ----------------------------------------------------------------------------

BYTE GetComParityFromString(const char* text) {
  switch (text ? text[0] : 0) {
    case 'E':
      return 2;
    case 'M':
      return 3;
    case 'O':
      return 1;
    case 'S':
      return 4;
    default:
      return 0;
  }
}

BYTE GetComStopBitsFromString(const char* text) {
  if (!text) return 255;
  if (text[0] == '2') return 2;
  if (strncmp(text, "1.5", 3) == 0) return 1;
  if (text[0] == '1') return 0;
  return 255;
}
