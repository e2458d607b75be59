/*
** csql: one SQLite database file, statements run with sqlite3_exec and every
** result column reported to the owner as a text line.
**
** Files are named the Windows way and mapped onto the drive root by the
** platform layer before SQLite sees them. A database shared by several
** processes (one driver per device) is locked by SQLite for each write; a
** statement that meets the lock waits for it a while instead of failing at
** once, so a short overlap of two writers loses nothing.
*/
#include "libsql.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <windows.h>

#include "libdebug.h"

namespace {

// How long a statement waits for another connection's lock.
const int kBusyTimeoutMs = 5000;

// The file name with every '/' turned into '\\', at most 511 characters.
void NormalisePath(const char* path, char* out, size_t size) {
  snprintf(out, size, "%s", path ? path : "");
  for (char* p = out; *p; p++) {
    if (*p == '/') *p = '\\';
  }
}

int ReportRow(void* ctx, int columns, char** values, char** names) {
  csql* self = static_cast<csql*>(ctx);
  std::string line;
  for (int i = 0; i < columns; i++) {
    line.assign(names[i] ? names[i] : "");
    line += " = ";
    line += values[i] ? values[i] : "NULL";
    self->pCallback->Callback(0, CSQL_RESULT, 0, 0, 0, reinterpret_cast<unsigned char*>(&line[0]));
  }
  return 0;
}

}  // namespace

csql::csql(ccallback* pCallback_) : pDb(nullptr), pCallback(pCallback_) {}

csql::~csql() { Close(); }

int csql::Open(const char* file) {
  Close();
  char name[512];
  NormalisePath(file, name, sizeof name);
  char native[4096];
  if (!PlatPathToNative(name, native, sizeof native)) {
    ODS("SQL : Can't open database: %s (not a usable path)", name);
    return SQLITE_CANTOPEN;
  }
  int rc = sqlite3_open(native, &pDb);
  if (rc != SQLITE_OK) {
    ODS("SQL : Can't open database: %s", pDb ? sqlite3_errmsg(pDb) : sqlite3_errstr(rc));
    return rc;  // the handle stays until Close releases it
  }
  sqlite3_busy_timeout(pDb, kBusyTimeoutMs);
  return SQLITE_OK;
}

int csql::Close() {
  if (!pDb) return 1;
  sqlite3_close(pDb);
  pDb = nullptr;
  return 0;
}

int csql::Exec(const char* sql) {
  if (!pDb || !sql) {
    const char* msg = "database not open";
    pCallback->Callback(0, CSQL_ERROR, 0, 0, 0, reinterpret_cast<unsigned char*>(const_cast<char*>(msg)));
    char line[128];
    snprintf(line, sizeof line, "SQL : error %d: %s\n", SQLITE_MISUSE, msg);
    OutputDebugStringA(line);
    return SQLITE_MISUSE;
  }
  char* err = nullptr;
  int rc = sqlite3_exec(pDb, sql, ReportRow, this, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    pCallback->Callback(0, CSQL_ERROR, 0, 0, 0, reinterpret_cast<unsigned char*>(&msg[0]));
    std::string line = "SQL : error " + std::to_string(rc) + ": " + msg + "\n";
    OutputDebugStringA(line.c_str());
    sqlite3_free(err);
  }
  return rc;
}

int csql::Escape(char* text, bool unescape) {
  return Escape(text, text ? strlen(text) + 1 + strlen(text) : 0, unescape);
}

int csql::Escape(char* text, size_t size, bool unescape) {
  if (!text || !*text) return 0;
  size_t len = strlen(text);
  int count = 0;
  if (unescape) {
    char* w = text;
    for (const char* r = text; *r; r++) {
      *w++ = *r;
      if (r[0] == '\'' && r[1] == '\'') {
        r++;
        count++;
      }
    }
    *w = 0;
    return count;
  }
  for (const char* r = text; *r; r++) count += *r == '\'';
  if (count == 0) return 0;
  if (len + (size_t)count + 1 > size) return -1;
  // From the end backwards, so each character moves once.
  size_t w = len + (size_t)count;
  text[w] = 0;
  for (size_t r = len; r-- > 0;) {
    text[--w] = text[r];
    if (text[r] == '\'') text[--w] = '\'';
  }
  return count;
}
