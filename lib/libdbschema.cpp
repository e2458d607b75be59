/*
** cdbschema: the tables of the configuration databases.
*/
#include "libdbschema.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// Every method that splices a table name into SQL checks it here first. The name is quoted in the
// SQL but never escaped, so only 1 to 64 letters, digits, '_' and '-' pass: "cfg-1" passes, while
// "a b", "x\"y" and a 65-character name fail.
bool PlainTableName(const char* table) {
  if (!table || !*table || strlen(table) > 64) return false;
  for (const char* p = table; *p; p++) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// oSql is handed this object, and its Callback receives the result and error messages of every
// Exec.
cdbschema::cdbschema() : oSql(this), bRow(false), pfnRow(nullptr), pRowContext(nullptr), iColumn(0) {
  acError[0] = 0;
  memset(acColumn, 0, sizeof acColumn);
}

cdbschema::~cdbschema() { Close(); }

int cdbschema::Open(const char* file) {
  acError[0] = 0;
  int rc = oSql.Open(file);
  if (rc != 0) snprintf(acError, sizeof acError, "cannot open the database file (SQLite code %d)", rc);
  return rc;
}

void cdbschema::Close() { oSql.Close(); }

const char* cdbschema::LastError() { return acError; }

// Callback sets bRow on any result message, so one matching sqlite_master row gives 1. A refused
// name or a failed Exec also gives 0, the same as an absent table.
int cdbschema::TableExists(const char* table) {
  if (!PlainTableName(table)) return 0;
  bRow = false;
  std::string sql =
      "SELECT name FROM sqlite_master WHERE type='table' AND name='" + std::string(table) + "' COLLATE NOCASE";
  return oSql.Exec(sql.c_str()) == 0 && bRow ? 1 : 0;
}

// Returns 0 when the table is present or made, and CDBSCHEMA_REFUSED for a bad name or an unknown
// kind. Otherwise it returns the code of the failing Exec, with created left at 0.
int cdbschema::EnsureTable(int kind, const char* table, int* created) {
  if (created) *created = 0;
  if (!PlainTableName(table)) {
    snprintf(acError, sizeof acError, "not a plain table name");
    return CDBSCHEMA_REFUSED;
  }
  // Checking outside the transaction first means an existing table never takes the write lock.
  if (TableExists(table)) return 0;
  std::string t = std::string("\"") + table + "\"";
  std::string sql;
  switch (kind) {
    case CDBSCHEMA_SETTINGS:
      sql = "CREATE TABLE IF NOT EXISTS " + t + " (idx INTEGER, tad INTEGER, sec TEXT, prm TEXT, val TEXT);" +
            "CREATE INDEX IF NOT EXISTS \"" + table + "_sec_prm\" ON " + t + " (sec, prm);" +
            "CREATE INDEX IF NOT EXISTS \"" + table + "_idx\" ON " + t + " (idx);";
      break;
    case CDBSCHEMA_NAMES:
      sql = "CREATE TABLE IF NOT EXISTS " + t + " (idx INTEGER PRIMARY KEY, tad INTEGER";
      // The names table has idx and tad, then ten text columns db0 to db9.
      for (int i = 0; i < 10; i++) sql += ", db" + std::to_string(i) + " TEXT";
      sql += ");";
      break;
    case CDBSCHEMA_IGNITION:
      sql = "CREATE TABLE IF NOT EXISTS " + t + " (idx INTEGER PRIMARY KEY, tad INTEGER, dly TEXT, app TEXT);";
      break;
    case CDBSCHEMA_MENU:
      sql = "CREATE TABLE IF NOT EXISTS " + t + " (idx INTEGER PRIMARY KEY, tad INTEGER, bmp TEXT, app TEXT);";
      break;
    default:
      snprintf(acError, sizeof acError, "unknown kind of table %d", kind);
      return CDBSCHEMA_REFUSED;
  }
  // One transaction, so a table never exists without its indexes. It takes
  // the write lock at once and looks again inside: another process (a second
  // set-up program started at the same moment) may have made the table since
  // the look above, and what it made is then left as it is.
  int rc = oSql.Exec("BEGIN IMMEDIATE;");
  bool existed = false;
  if (rc == 0) {
    existed = TableExists(table) != 0;
    rc = oSql.Exec((sql + "COMMIT;").c_str());
  }
  // ROLLBACK's own error would reach acError through Callback, so the first message is saved and
  // put back.
  if (rc != 0) {
    char error[sizeof acError];
    memcpy(error, acError, sizeof error);
    oSql.Exec("ROLLBACK;");
    memcpy(acError, error, sizeof acError);
    return rc;
  }
  if (created) *created = existed ? 0 : 1;
  return 0;
}

int cdbschema::ReadSettings(const char* table, CDBSCHEMAROW pfn, void* pContext) {
  if (!PlainTableName(table)) {
    snprintf(acError, sizeof acError, "not a plain table name");
    return CDBSCHEMA_REFUSED;
  }
  std::string sql = std::string("SELECT sec, prm, val FROM \"") + table + "\" ORDER BY rowid;";
  // pfnRow and pRowContext are set only for this Exec, so TableExists and the other queries never
  // feed rows to a stale reader. iColumn restarts so that a row left partial earlier cannot shift
  // the columns.
  pfnRow = pfn;
  pRowContext = pContext;
  iColumn = 0;
  int rc = oSql.Exec(sql.c_str());
  pfnRow = nullptr;
  pRowContext = nullptr;
  return rc;
}

int cdbschema::Callback(int, int iMsg, int, int, int, unsigned char* lParam) {
  if (iMsg == CSQL_RESULT) bRow = true;
  if (iMsg == CSQL_RESULT && pfnRow && lParam) {
    // "column = value": the three columns of a row arrive one after another.
    const char* line = reinterpret_cast<const char*>(lParam);
    const char* eq = strstr(line, " = ");
    snprintf(acColumn[iColumn], sizeof acColumn[iColumn], "%s", eq ? eq + 3 : "");
    // After every third value, sec, prm and val go to the reader together. A value without " = "
    // is stored as empty, and a long one is cut to the size of acColumn.
    if (++iColumn == 3) {
      iColumn = 0;
      pfnRow(pRowContext, acColumn[0], acColumn[1], acColumn[2]);
    }
  }
  // The SQLite error text becomes what LastError returns.
  if (iMsg == CSQL_ERROR && lParam) snprintf(acError, sizeof acError, "%s", reinterpret_cast<const char*>(lParam));
  return 0;
}
