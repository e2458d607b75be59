/*
** cconfig: the environment and its paths.
**
** The environment is decided once, in the constructor: VARNOTH when both of
** the caller's environment variables are set (and the selection file does
** not name another system), TOLVAN when its base configuration file exists,
** the database mode when the selection file names the maker's installation
** and its install database names a base folder and a system, and otherwise
** the TOLVAN defaults plus whatever the install database says. Reading the
** TOLVAN paths writes every missing default back, so the first run on a
** bare machine leaves complete INI files behind; the database mode reads
** and writes no INI file.
*/
#include "libconfig.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <windows.h>

#include "libdatabase.h"

namespace {

// The text "NOT_SET" marks a path field that nothing has filled yet. Clear puts it in every field,
// and UseInstallation treats it as "not named".
const char kNotSet[] = "NOT_SET";
// Given as the default to INI reads. A missing key then comes back as "NONE", which the caller can
// tell apart from a stored value before filling in a default.
const char kNone[] = "NONE";
// Reads of INI values use buffers of this many characters.
const int kReadSize = 256;

// Presence is tested by opening the file for reading, so a file that exists but cannot be opened
// counts as missing.
bool FileExists(const char* path) {
  FILE* f = win_fopen(path, "r");
  if (!f) return false;
  fclose(f);
  return true;
}

// Copies text cut to size - 1 characters, always terminated.
void CopyCut(char* dst, size_t size, const char* text) {
  // strnlen stops at size - 1, so the terminator always fits. With size 8, "c:\windows" becomes
  // "c:\wind". size must be at least 1, which CopyOut checks before calling.
  size_t n = strnlen(text, size - 1);
  memcpy(dst, text, n);
  dst[n] = 0;
}

// A null buffer or a length of zero or less leaves dst untouched, which also keeps size - 1 in
// CopyCut from wrapping.
void CopyOut(const char* text, char* dst, int len) {
  if (!dst || len <= 0) return;
  CopyCut(dst, (size_t)len, text);
}

// A null text stores an empty field rather than keeping the old value.
void SetField(char* field, const char* text) { CopyCut(field, CCONFIG_PATH_SIZE, text ? text : ""); }

// Appends one backslash when the field has room for it.
void AppendBackslash(char* field) {
  size_t n = strlen(field);
  // n + 1 < CCONFIG_PATH_SIZE leaves room for both the backslash and the NUL. A field already
  // holding CCONFIG_PATH_SIZE - 1 characters is left as it is.
  if (n + 1 < CCONFIG_PATH_SIZE) {
    field[n] = '\\';
    field[n + 1] = 0;
  }
}

}  // namespace

// Neither the selection file nor the environment is consulted here. The install database is read
// and then the TOLVAN INI defaults, so the object ends in type 2.
cconfig::cconfig() {
  Clear();
  iEnvType = 1;
  GetQBPaths();
  SetDefaults();
}

cconfig::cconfig(const char* rootVar, const char* systemVar) {
  Clear();
  iEnvType = 1;
  // Without the selection file the type stays 0 from Clear, and 0 lets every branch below through.
  if (FileExists(CCONFIG_SELECTION_FILE)) iSelectedSystemType = GetSelectedSystemType();

  // A null variable name, like an unset variable, rules out the VARNOTH mode.
  const char* root = rootVar ? getenv(rootVar) : nullptr;
  const char* system = systemVar ? getenv(systemVar) : nullptr;
  // Selection 0 or 3 allows VARNOTH. For example, root "D:\sys" and system "A" give the base
  // "D:\sys\A\" and the config path "D:\sys\A\config\system\".
  if (root && system && (iSelectedSystemType == 0 || iSelectedSystemType == 3)) {
    std::string base = std::string(root) + "\\" + system + "\\";
    SetField(acBaseConfigFilePath, base.c_str());
    SetField(acConfigPath, (std::string(acBaseConfigFilePath) + "config\\system\\").c_str());
    SetField(acSystemPath, acBaseConfigFilePath);
    SetField(acTempPath, (std::string(acBaseConfigFilePath) + "temp\\").c_str());
    // VARNOTH returns before any INI file or database is touched.
    iEnvType = 3;
    return;
  }
  if (FileExists(CCONFIG_TOLVAN_FILE) && (iSelectedSystemType == 0 || iSelectedSystemType == 2)) {
    iEnvType = 2;
    SetDefaults();
    return;
  }
  iEnvType = 1;
  // Fills the two QB fields from the install database; they stay "NOT_SET" if it cannot be opened.
  GetQBPaths();
  // Only selection 1 tries the database mode. If either entry is missing it falls through to the
  // TOLVAN defaults, and the QB fields just read are kept.
  if (iSelectedSystemType == 1 && UseInstallation()) return;
  SetDefaults();
}

cconfig::~cconfig() {}

bool cconfig::UseInstallation() {
  // A field the install database does not fill reads "" (an open database
  // without the entry) or "NOT_SET" (no database).
  auto named = [](const char* field) { return field[0] && strcmp(field, kNotSet) != 0; };
  // Returns false with no path field changed. Otherwise, base "C:\QB" and system "S1" give the
  // system path "C:\QB\system\S1\", the config path "C:\QB\system\S1\config\" and the temp path
  // "C:\QB\temp\".
  if (!named(acQBBasePath) || !named(acQBCurrentSystem)) return false;
  // Same size as BuildQBPath's buffer, so nothing is cut before SetField trims to
  // CCONFIG_PATH_SIZE.
  char path[2 * CCONFIG_PATH_SIZE + 32];
  GetQBCurrentSystemPath(path, sizeof path);
  SetField(acBaseConfigFilePath, path);
  SetField(acSystemPath, path);
  GetQBConfigPath(path, sizeof path);
  SetField(acConfigPath, path);
  BuildQBPath("%s\\temp\\", false, path, sizeof path);
  SetField(acTempPath, path);
  iEnvType = 1;
  return true;
}

// iEnvType is not touched here; each constructor sets it right after.
void cconfig::Clear() {
  SetField(acBaseConfigFilePath, kNotSet);
  SetField(acConfigPath, kNotSet);
  SetField(acSystemPath, kNotSet);
  SetField(acTempPath, kNotSet);
  SetField(acQBBasePath, kNotSet);
  SetField(acQBCurrentSystem, kNotSet);
  iSelectedSystemType = 0;
}

int cconfig::GetEnvType() { return iEnvType; }

void cconfig::SetEnvType(int type) { iEnvType = type; }

void cconfig::GetQBPaths() {
  cdatabase db;
  // On failure the method returns and both QB fields keep their values. GetTableEntry clears the
  // buffer for a missing entry, so an open database without the entry yields "".
  if (db.Initialise(this, 1, CCONFIG_INSTALL_DATABASE) != 1) return;
  char value[CDATABASE_TEXT_SIZE];
  db.GetTableEntry("QBM", "System", "BasePath", value, (int*)nullptr);
  SetField(acQBBasePath, value);
  db.GetTableEntry("QBM", "System", "CurrentSystem", value, (int*)nullptr);
  SetField(acQBCurrentSystem, value);
}

void cconfig::SetDefaults() {
  // The base config file must be resolved first, because the loop below reads and writes the file
  // it names.
  ReadParameterString("System", "SystemPath", kNone, acBaseConfigFilePath, kReadSize, CCONFIG_QBSYSTEM_FILE);
  if (strcmp(acBaseConfigFilePath, kNone) == 0) {
    SetField(acBaseConfigFilePath, CCONFIG_TOLVAN_FILE);
    WriteParameterString("TOLVAN", "SystemConfigFilePath", acBaseConfigFilePath, CCONFIG_QBSYSTEM_FILE);
  }

  // The config and system paths fall back to the Windows directory, and the temp path to c:\temp.
  struct {
    const char* key;
    char* field;
    bool windowsFolder;
  } const paths[] = {
      {"ConfigPath", acConfigPath, true},
      {"SystemPath", acSystemPath, true},
      {"TempPath", acTempPath, false},
  };
  for (const auto& p : paths) {
    ReadParameterString("Config", p.key, kNone, p.field, kReadSize, acBaseConfigFilePath);
    if (strcmp(p.field, kNone) != 0) continue;
    if (p.windowsFolder) {
      // GetWindowsDirectoryA returns the size it needs when the buffer is too small, so a result
      // of kReadSize or more means the fixed fallback is used.
      if (GetWindowsDirectoryA(p.field, kReadSize) >= (UINT)kReadSize) SetField(p.field, "c:\\windows");
    } else {
      SetField(p.field, "c:\\temp");
    }
    // The default is written back, so the next run reads it instead of deriving it again.
    WriteParameterString("Config", p.key, p.field, acBaseConfigFilePath);
  }
  // After any write-back: the stored value never gets the added backslash.
  AppendBackslash(acConfigPath);
  AppendBackslash(acSystemPath);
  AppendBackslash(acTempPath);
  // Every path that ends in SetDefaults reports type 2, the default constructor included.
  iEnvType = 2;
}

int cconfig::GetSelectedSystemType() {
  char value[kReadSize];
  ReadParameterString("SystemSelect", "System", kNone, value, sizeof value, CCONFIG_SELECTION_FILE);
  // Only the first character counts. "QUENBRY" gives 1, "TOLVAN" 2 and "VARNOTH" 3; "NONE", a
  // missing key or anything else gives 0.
  switch (value[0]) {
    case 'Q':
      return 1;
    case 'T':
      return 2;
    case 'V':
      return 3;
    default:
      return 0;
  }
}

void cconfig::SetSelectedSystemType(int type) {
  // Any other type writes "NONE", which GetSelectedSystemType reads back as 0.
  const char* name = type == 1 ? "QUENBRY" : type == 2 ? "TOLVAN" : type == 3 ? "VARNOTH" : kNone;
  WriteParameterString("SystemSelect", "System", name, CCONFIG_SELECTION_FILE);
}

void cconfig::GetBaseConfigFilePath(char* dst, int len) { CopyOut(acBaseConfigFilePath, dst, len); }
void cconfig::GetConfigPath(char* dst, int len) { CopyOut(acConfigPath, dst, len); }
void cconfig::GetSystemPath(char* dst, int len) { CopyOut(acSystemPath, dst, len); }
void cconfig::GetTempPathA(char* dst, int len) { CopyOut(acTempPath, dst, len); }
void cconfig::GetQBBasePath(char* dst, int len) { CopyOut(acQBBasePath, dst, len); }
void cconfig::GetQBCurrentSystem(char* dst, int len) { CopyOut(acQBCurrentSystem, dst, len); }

// withSystem decides whether format takes one %s (the base) or two (the base, then the current
// system). The result is cut to len - 1 characters.
void cconfig::BuildQBPath(const char* format, bool withSystem, char* dst, int len) {
  // Room for both fields in full and the longest fixed part.
  char path[2 * CCONFIG_PATH_SIZE + 32];
  if (withSystem) {
    snprintf(path, sizeof path, format, acQBBasePath, acQBCurrentSystem);
  } else {
    snprintf(path, sizeof path, format, acQBBasePath);
  }
  CopyOut(path, dst, len);
}

void cconfig::GetQBCurrentSystemPath(char* dst, int len) { BuildQBPath("%s\\system\\%s\\", true, dst, len); }
void cconfig::GetQBClientPath(char* dst, int len) { BuildQBPath("%s\\system\\%s\\clients\\", true, dst, len); }
void cconfig::GetQBDriverPath(char* dst, int len) { BuildQBPath("%s\\system\\%s\\drivers\\", true, dst, len); }
void cconfig::GetQBDatabasePath(char* dst, int len) { BuildQBPath("%s\\system\\%s\\databases\\", true, dst, len); }
void cconfig::GetQBCachePath(char* dst, int len) { BuildQBPath("%s\\system\\%s\\cache\\", true, dst, len); }
void cconfig::GetQBDataPath(char* dst, int len) { BuildQBPath("%s\\system\\%s\\data\\", true, dst, len); }
void cconfig::GetQBLogsPath(char* dst, int len) { BuildQBPath("%s\\system\\%s\\logs\\", true, dst, len); }
// Unlike the other QB paths, this one has no trailing backslash and leaves out the current system.
void cconfig::GetQBTempSpeechPath(char* dst, int len) { BuildQBPath("%s\\temp\\speech", false, dst, len); }
void cconfig::GetQBConfigPath(char* dst, int len) { BuildQBPath("%s\\system\\%s\\config\\", true, dst, len); }

void cconfig::SetBaseConfigFilePath(const char* path, unsigned char persist) {
  if (!path) return;
  SetField(acBaseConfigFilePath, path);
  // A null path is ignored and nothing is written.
  if (persist) WriteParameterString("TOLVAN", "SystemConfigFilePath", acBaseConfigFilePath, CCONFIG_QBSYSTEM_FILE);
}

void cconfig::SetConfigPath(const char* path, unsigned char persist) {
  if (!path) return;
  SetField(acConfigPath, path);
  // The value goes to the file named by the current base config path, so when both change, set the
  // base first.
  if (persist) WriteParameterString("System", "ConfigPath", acConfigPath, acBaseConfigFilePath);
}

void cconfig::SetSystemPath(const char* path, unsigned char persist) {
  if (!path) return;
  SetField(acSystemPath, path);
  if (persist) WriteParameterString("System", "SystemPath", acSystemPath, acBaseConfigFilePath);
}

void cconfig::SetTempPath(const char* path, unsigned char persist) {
  if (!path) return;
  SetField(acTempPath, path);
  if (persist) WriteParameterString("System", "TempPath", acTempPath, acBaseConfigFilePath);
}

void cconfig::SetQBCurrentSystem(const char* name) {
  if (!name) return;
  // The field changes even when the database cannot be opened; the new name is then not stored.
  SetField(acQBCurrentSystem, name);
  cdatabase db;
  if (db.Initialise(this, 1, CCONFIG_INSTALL_DATABASE) != 1) return;
  db.SetTableEntry("QBM", "System", "CurrentSystem", acQBCurrentSystem);
}

void cconfig::LocalDatabase(char* dst, int len) { BuildQBPath("%s\\system\\%s\\databases\\local.sql", true, dst, len); }

// Returns 0 when the local database cannot be opened or has no entry, since GetTableEntry sets the
// number to 0 when no value is found.
int cconfig::GetWorkstationId() {
  char file[2 * CCONFIG_PATH_SIZE + 32];
  LocalDatabase(file, sizeof file);
  cdatabase db;
  if (db.Initialise(this, 1, file) != 1) return 0;
  int id = 0;
  db.GetTableEntry("LOC", "Workstation", "Id", (char*)nullptr, &id);
  return id;
}

void cconfig::SetWorkstationId(int id) {
  char file[2 * CCONFIG_PATH_SIZE + 32];
  LocalDatabase(file, sizeof file);
  cdatabase db;
  if (db.Initialise(this, 1, file) != 1) return;
  db.SetTableEntry("LOC", "Workstation", "Id", id);
}

void cconfig::ShowPaths() {
  struct {
    const char* format;
    const char* value;
  } const lines[] = {
      {"--------------\n", nullptr},
      {"Quenbry : Base Filepath  = %s\n", acQBBasePath},
      {"Quenbry : Current System = %s\n", acQBCurrentSystem},
      {"TOLVAN   : Base Path      = %s\n", acBaseConfigFilePath},
      {"TOLVAN   : Config Path    = %s\n", acConfigPath},
      {"TOLVAN   : System Path    = %s\n", acSystemPath},
      {"TOLVAN   : Temp Path      = %s\n", acTempPath},
      {"--------------\n", nullptr},
  };
  for (const auto& l : lines) {
    char line[CCONFIG_PATH_SIZE + 64];
    if (l.value) {
      // Lines longer than the buffer are cut before they reach the debugger output.
      snprintf(line, sizeof line, l.format, l.value);
    } else {
      snprintf(line, sizeof line, "%s", l.format);
    }
    OutputDebugStringA(line);
  }
}

int cconfig::ReadParameterString(const char* section, const char* key, const char* def, char* dst, int size,
                                 const char* file) {
  // Returns 0 without reading when there is no room. Otherwise it returns the number of characters
  // copied, which is def's length when the key is missing.
  if (!dst || size <= 0) return 0;
  return (int)GetPrivateProfileStringA(section, key, def, dst, (DWORD)size, file);
}

int cconfig::WriteParameterString(const char* section, const char* key, const char* value, const char* file) {
  return WritePrivateProfileStringA(section, key, value, file);
}

// cdatabase objects opened with this object as their callback report here, and every report is
// ignored.
int cconfig::Callback(int, int, int, int, int, unsigned char*) { return 0; }
