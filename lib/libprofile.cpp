/*
** cprofile: settings by file, section and key, read with default.
**
** INI back end: every call goes through the platform's private-profile
** functions, which open, read or write, and close the file, so changes made
** by other programs are seen at the next read. The text "~~~" stands for
** "missing" in a read; a key that holds exactly that text is treated as
** missing and overwritten with the default.
**
** Database back end: one open configuration database for the life of the
** object, one table per device.
*/
#include "libprofile.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "libconfig.h"
#include "libdatabase.h"

namespace {

const char kMissing[] = "~~~";

// Leading decimal number after optional blanks and sign; 0 when none.
// Values beyond the int range are held at its ends.
int IntValue(const char* text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

void CopyOut(const char* text, char* dst, int len) {
  if (!dst || len <= 0) return;
  snprintf(dst, (size_t)len, "%s", text);
}

void DeviceTable(int device, char* table, size_t size) { snprintf(table, size, "DEV_%03d", device); }

}  // namespace

cprofile::cprofile() : bVarnoth(false), iEnvType(2), pDatabase(nullptr), bDatabaseOpen(false) {
  cconfig config;
  config.GetConfigPath(acConfigPath, sizeof acConfigPath);
  iEnvType = config.GetEnvType();
}

cprofile::cprofile(const char* rootVar, const char* systemVar)
    : bVarnoth(false), iEnvType(2), pDatabase(nullptr), bDatabaseOpen(false) {
  cconfig config(rootVar, systemVar);
  config.GetConfigPath(acConfigPath, sizeof acConfigPath);
  iEnvType = config.GetEnvType();
  bVarnoth = iEnvType == 3;
  // A prepared installation (the database mode): device profiles are rows
  // of its global database.
  if (iEnvType == 1) OpenDatabase(config);
}

cprofile::cprofile(int mode) : bVarnoth(false), iEnvType(mode), pDatabase(nullptr), bDatabaseOpen(false) {
  cconfig config;
  config.GetConfigPath(acConfigPath, sizeof acConfigPath);
  config.SetEnvType(mode);
  if (mode == 1) OpenDatabase(config);
}

void cprofile::OpenDatabase(cconfig& config) {
  char file[600];
  config.GetQBDatabasePath(file, sizeof file);
  strncat(file, "global.sql", sizeof file - strlen(file) - 1);
  pDatabase = new cdatabase;
  // The database reports nothing to its owner; it keeps no reference to the
  // short-lived environment object.
  bDatabaseOpen = pDatabase->Initialise(nullptr, 1, file) == 1;
}

cprofile::~cprofile() { delete pDatabase; }

void cprofile::SetPath(const char* path) {
  if (!path) return;
  snprintf(acConfigPath, sizeof acConfigPath, "%s", path);
}

const char* cprofile::GetConfigPath() { return acConfigPath; }

void cprofile::Resolve(const char* file, char* full, int size) {
  char name[256];
  snprintf(name, sizeof name, "%s", file ? file : "");
  if (bVarnoth) {
    for (char* p = name; *p; p++) *p = (char)toupper((unsigned char)*p);
    if (strcmp(name, "CSI.INI") == 0) snprintf(name, sizeof name, "%s", "tolvan_system.ini");
  }
  if (strchr(name, ':')) {
    snprintf(full, (size_t)size, "%s", name);
  } else {
    snprintf(full, (size_t)size, "%s\\%s", acConfigPath, name);
  }
}

int cprofile::ReadProfile(const char* file, const char* section, const char* key, char* dst, int len, const char* def) {
  char full[600];
  Resolve(file, full, sizeof full);
  char buffer[CPROFILE_VALUE_MAX + 1];
  GetPrivateProfileStringA(section, key, kMissing, buffer, sizeof buffer, full);
  if (strcmp(buffer, kMissing) == 0) {
    if (!def) {
      if (dst && len > 0) dst[0] = 0;
      return 0;
    }
    snprintf(buffer, sizeof buffer, "%s", def);
    WritePrivateProfileStringA(section, key, def, full);
  }
  CopyOut(buffer, dst, len);
  return IntValue(buffer);
}

int cprofile::ReadProfile(const char* file, const char* section, const char* key, char* dst, int len, int def) {
  char text[16];
  snprintf(text, sizeof text, "%d", def);
  return ReadProfile(file, section, key, dst, len, text);
}

int cprofile::WriteProfile(const char* file, const char* section, const char* key, const char* value) {
  char full[600];
  Resolve(file, full, sizeof full);
  return WritePrivateProfileStringA(section, key, value, full);
}

int cprofile::WriteProfile(const char* file, const char* section, const char* key, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return WriteProfile(file, section, key, text);
}

int cprofile::ReadDeviceProfile(int device, const char* section, const char* key, char* dst, int len, const char* def) {
  if (iEnvType != 1) {
    char file[32];
    snprintf(file, sizeof file, "DEV_%03d.INI", device);
    return ReadProfile(file, section, key, dst, len, def);
  }
  char table[32];
  DeviceTable(device, table, sizeof table);
  char value[CDATABASE_TEXT_SIZE];
  if (bDatabaseOpen && pDatabase->GetTableEntry(table, section, key, value, (int*)nullptr) == 1) {
    CopyOut(value, dst, len);
    return IntValue(value);
  }
  if (!def) {
    if (dst && len > 0) dst[0] = 0;
    return 0;
  }
  if (bDatabaseOpen) pDatabase->SetTableEntry(table, section, key, def);
  CopyOut(def, dst, len);
  return IntValue(def);
}

int cprofile::ReadDeviceProfile(int device, const char* section, const char* key, char* dst, int len, int def) {
  char text[16];
  snprintf(text, sizeof text, "%d", def);
  return ReadDeviceProfile(device, section, key, dst, len, text);
}

int cprofile::WriteDeviceProfile(int device, const char* section, const char* key, const char* value) {
  if (iEnvType != 1) {
    char full[600];
    snprintf(full, sizeof full, "%s\\DEV_%03d.INI", acConfigPath, device);
    return WritePrivateProfileStringA(section, key, value, full);
  }
  if (!bDatabaseOpen) return CDATABASE_NOT_OPEN;
  char table[32];
  DeviceTable(device, table, sizeof table);
  return pDatabase->SetTableEntry(table, section, key, value);
}

int cprofile::WriteDeviceProfile(int device, const char* section, const char* key, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return WriteDeviceProfile(device, section, key, text);
}
