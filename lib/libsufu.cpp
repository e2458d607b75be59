/*
** The workstation number and the message file.
*/
#include "libsufu.h"

#include <stdio.h>

#include <string>

#include "libconfig.h"
#include "libdatabase.h"
#include "libprofile.h"

namespace {

const char kMessageFile[] = "QBSYSMSG.INI";
const char kMessageSection[] = "IAC";

// Number 7 gives MESSAGE_0007.
void MessageKey(unsigned short number, char* key, size_t size) { snprintf(key, size, "MESSAGE_%04d", (int)number); }

}  // namespace

csufu::csufu() {}

csufu::~csufu() {}

int csufu::GetWorkstationId() {
  cconfig config;
  char folder[2 * CCONFIG_PATH_SIZE + 32];
  config.GetQBDatabasePath(folder, sizeof folder);
  cdatabase db;
  // This object is the database's owner, and its Callback ignores every report. A database that
  // does not initialise gives workstation 0.
  if (db.Initialise(this, 1, (std::string(folder) + "local.sql").c_str()) != 1) return 0;
  int id = 0;
  db.GetTableEntry("LOC", "Workstation", "Id", (char*)nullptr, &id);
  return id;
}

int csufu::Callback(int, int, int, int, int, unsigned char*) { return 0; }

void SendIACMessage(unsigned short number, const char* text) {
  char key[16];
  MessageKey(number, key, sizeof key);
  cprofile profile;
  // Each call builds a new cprofile, so the folder comes from the configuration at that moment; a
  // null text is written as an empty value.
  profile.WriteProfile(kMessageFile, kMessageSection, key, text ? text : "");
}

void ReceiveIACMessage(unsigned short number, char* text) {
  if (!text) return;
  char key[16];
  MessageKey(number, key, sizeof key);
  cprofile profile;
  // A message that is not in the file reads as NONE, and ReadProfile also writes NONE under its
  // key.
  profile.ReadProfile(kMessageFile, kMessageSection, key, text, CSUFU_MESSAGE_SIZE, "NONE");
}

int GetWorkstationId() {
  csufu s;
  return s.GetWorkstationId();
}
