/*
** cdatabase: the configuration database and its three back ends.
**
** SQL back end. Every operation is a few single-row statements run one
** after the other; a read runs one SELECT and takes the value from the last
** result line the wrapper reported ("column = value"). Text goes into a
** statement only as an SQL string literal with its quotes doubled; table
** names come from the program's own formats and are checked and quoted as
** identifiers, so no text from a caller can change what a statement does.
** Each modifying statement that ran is announced when network updates are
** on, exactly as it was executed.
*/
#include "libdatabase.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <string_view>

#include <windows.h>

#include "libdebug.h"
#include "libiac.h"
#include "libparamvalue.h"
#include "libprofile.h"

namespace {

// Names are cut to this length before quoting, both when stored and when searched for, so a longer
// name still finds its own record.
const int kNameMax = 511;  // characters of a name that are stored
// The highest record index that SetName and GetName accept.
const int kRecords = 4096;

// An SQL string literal: the text in single quotes, each quote doubled.
std::string Lit(std::string_view text) {
  // "it's" becomes 'it''s'. Doubling each quote keeps the whole text inside one literal.
  std::string s;
  s.reserve(text.size() + 2);
  s += '\'';
  for (char c : text) {
    s += c;
    if (c == '\'') s += '\'';
  }
  s += '\'';
  return s;
}

// Table names are the program's own ("DEV_001", "SYS", "IGN_-01"): letters,
// digits, '_' and '-', at most 64 characters.
bool ValidTable(const char* table) {
  if (!table || !*table) return false;
  size_t n = 0;
  // n counts the characters before the current one, so a 65th character (n = 64) fails, just as
  // any character outside the set does.
  for (const char* p = table; *p; p++, n++) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok || n >= 64) return false;
  }
  return true;
}

// A checked table name as a quoted identifier.
std::string Ident(const char* table) { return std::string("\"") + table + "\""; }

// Seconds since the epoch as decimal text, stored in the tad column on every write.
std::string Now() { return std::to_string((long long)time(nullptr)); }

std::string Num(long long v) { return std::to_string(v); }

void CopyOut(std::string_view text, char* dst, size_t size) {
  if (!dst) return;
  // size must be at least 1, and a null dst is ignored. The text is cut to size - 1 characters.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(dst, text.data(), n);
  dst[n] = 0;
}

void Clear(char* dst) {
  if (dst) dst[0] = 0;
}

std::string Table(const char* format, int number) {
  char name[32];
  // "DBX_%03d" with 7 gives "DBX_007", and "IGN_%03d" with -1 gives "IGN_-01". These names are
  // quoted but not passed through ValidTable.
  snprintf(name, sizeof name, format, number);
  return Ident(name);
}

// Databases 1 to 999 and lists 0 to 9, so the column runs from db0 to db9 and the profile keys use
// one digit.
bool ValidName(int database, int list) { return database >= 1 && database <= 999 && list >= 0 && list <= 9; }

}  // namespace

cdatabase::cdatabase()
    : iDatabaseType(0),
      bNetworkUpdate(0),
      pCallback(nullptr),
      pSql(nullptr),
      pProfile(nullptr),
      pIac(nullptr),
      pParamValue(nullptr) {
  acResult[0] = 0;
  acDatabaseFile[0] = 0;
}

cdatabase::~cdatabase() {
  // Closedown frees only the current type's back end. The deletes below free any left from an
  // earlier type, and deleting a pointer Closedown has nulled does nothing.
  Closedown();
  // Back ends of an earlier type, left when the type was changed.
  delete pSql;
  delete pParamValue;
  delete pProfile;
  if (pIac) {
    pIac->Closedown();
    delete pIac;
  }
}

// Type 1 returns 1 when open, including when a connection already exists; the new file name is
// then stored but not opened. Types 2 and 3 create their back end once and return 0. Callers test
// for 1.
int cdatabase::Initialise(ccallback* pCallback_, int type, const char* file) {
  pCallback = pCallback_;
  iDatabaseType = type;
  snprintf(acDatabaseFile, sizeof acDatabaseFile, "%s", file ? file : "");
  switch (type) {
    case 1:
      if (pSql) {
        OutputDebugStringA("Database already open\n");
        return 1;
      }
      // The csql gets this object as its callback, so result lines arrive in Callback.
      pSql = new csql(this);
      if (pSql->Open(acDatabaseFile) != 0) {
        OutputDebugStringA("Could not open database\n");
        delete pSql;
        pSql = nullptr;
        return 0;
      }
      return 1;
    case 2:
      if (!pParamValue) pParamValue = new cparamvalue;
      return 0;
    case 3:
      if (!pProfile) pProfile = new cprofile();
      return 0;
    default:
      return 0;
  }
}

void cdatabase::Closedown() {
  switch (iDatabaseType) {
    case 1:
      delete pSql;
      pSql = nullptr;
      break;
    case 2:
      delete pParamValue;
      pParamValue = nullptr;
      break;
    case 3:
      delete pProfile;
      pProfile = nullptr;
      break;
    default:
      break;
  }
}

// Returns 1 for a type outside 1 to 3. This only changes which back end later calls use; it opens
// and creates nothing.
int cdatabase::SetDatabaseType(int type) {
  if (type < 1 || type > 3) return 1;
  iDatabaseType = type;
  return 0;
}

// Replaces any open connection. It returns csql's code, where 0 means opened, the opposite of
// Initialise's 1.
int cdatabase::Open(const char* name) {
  delete pSql;
  pSql = nullptr;
  std::string path = std::string("\\quenbry\\databases\\") + (name ? name : "");
  pSql = new csql(this);
  int rc = pSql->Open(path.c_str());
  if (rc != 0) {
    OutputDebugStringA("Could not open database\n");
    delete pSql;
    pSql = nullptr;
  }
  return rc;
}

int cdatabase::Close() {
  if (!pSql) {
    OutputDebugStringA("SQL database not open\n");
  } else {
    delete pSql;
    pSql = nullptr;
  }
  // Returns 1 even when nothing was open.
  return 1;
}

// SQL calls need both type 1 and an open connection.
bool cdatabase::SqlReady() const { return iDatabaseType == 1 && pSql; }

bool cdatabase::Query(const char* sql, char* value) {
  acResult[0] = 0;
  // Succeeds only if the statement ran and reported at least one line. The value is the text after
  // the first " = " of the last line, so "val = 42" gives "42", and a line without " = " gives "".
  // value needs CDATABASE_TEXT_SIZE bytes.
  if (!pSql || pSql->Exec(sql) != 0 || !acResult[0]) return false;
  if (value) {
    const char* eq = strstr(acResult, " = ");
    CopyOut(eq ? eq + 3 : "", value, CDATABASE_TEXT_SIZE);
  }
  return true;
}

int cdatabase::Modify(const char* sql, int p1, int p2, int p3) {
  // Needs pSql set; each caller checks SqlReady first. The statement is announced, with p1 to p3,
  // only after it succeeded and only while network updates are on.
  int rc = pSql->Exec(sql);
  if (rc == 0 && bNetworkUpdate == 1 && pIac) {
    pIac->Tx(CDATABASE_UPDATE, p1, p2, p3, reinterpret_cast<unsigned char*>(const_cast<char*>(sql)));
  }
  return rc;
}

// ---- Name records -----------------------------------------------------------

int cdatabase::SetName(int database, int list, int index, const char* name) {
  if (!ValidName(database, list) || index < 1 || index > kRecords || !name) return CDATABASE_REFUSED;
  char key[16];
  // The index is padded to four digits, so 12 becomes "0012", both for the profile key and nowhere
  // else.
  snprintf(key, sizeof key, "%04d", index);
  // The database's device profile names one file per list under DatabaseFile_<list>, and the name
  // is stored in section Database_<list> of that file.
  if (iDatabaseType == 3 && pProfile) {
    char file[CPROFILE_VALUE_MAX + 1];
    char fileKey[32];
    snprintf(fileKey, sizeof fileKey, "DatabaseFile_%01d", list);
    pProfile->ReadDeviceProfile(database, "Database", fileKey, file, sizeof file, "");
    if (!file[0]) return CDATABASE_NOT_OPEN;  // the profile names no file for this list
    char section[32];
    snprintf(section, sizeof section, "Database_%01d", list);
    // A failed profile write returns 1.
    return pProfile->WriteProfile(file, section, key, name) ? 0 : 1;
  }
  if (!SqlReady()) return CDATABASE_NOT_OPEN;
  std::string table = Table("DBX_%03d", database);
  std::string column = "db" + Num(list);
  std::string where = " WHERE idx=" + Num(index);
  std::string text = Lit(std::string_view(name, strnlen(name, kNameMax)));
  // An existing row is updated, column first and then timestamp; otherwise a row is inserted. Only
  // the name change is announced with the database, list and index.
  if (Query(("SELECT * FROM " + table + where).c_str(), nullptr)) {
    int rc = Modify(("UPDATE " + table + " SET " + column + "=" + text + where).c_str(), database, list, index);
    if (rc != 0) return rc;
    return Modify(("UPDATE " + table + " SET tad=" + Now() + where).c_str());
  }
  return Modify(
      ("INSERT INTO " + table + " (idx, tad, " + column + ") VALUES (" + Num(index) + ", " + Now() + ", " + text + ")")
          .c_str(),
      database, list, index);
}

int cdatabase::GetName(int database, int list, int index, char* name) {
  // Bad arguments or no back end give an empty name and 0. A missing SQL row gives "!!!" and 0.
  // The profile back end returns 1 whenever a file is named, with "- - -" when the key is absent.
  if (!ValidName(database, list) || index < 1 || index > kRecords || !name) {
    Clear(name);
    return 0;
  }
  if (iDatabaseType == 3 && pProfile) {
    char file[CPROFILE_VALUE_MAX + 1];
    char fileKey[32];
    snprintf(fileKey, sizeof fileKey, "DatabaseFile_%01d", list);
    pProfile->ReadDeviceProfile(database, "Database", fileKey, file, sizeof file, "");
    if (!file[0]) {
      CopyOut("!!!", name, CDATABASE_TEXT_SIZE);
      return 0;
    }
    char section[32];
    char key[16];
    snprintf(section, sizeof section, "Database_%01d", list);
    snprintf(key, sizeof key, "%04d", index);
    pProfile->ReadProfile(file, section, key, name, CDATABASE_TEXT_SIZE, "- - -");
    return 1;
  }
  if (!SqlReady()) {
    Clear(name);
    return 0;
  }
  std::string sql = "SELECT db" + Num(list) + " FROM " + Table("DBX_%03d", database) + " WHERE idx=" + Num(index);
  if (!Query(sql.c_str(), name)) {
    CopyOut("!!!", name, CDATABASE_TEXT_SIZE);
    return 0;
  }
  return 1;
}

int cdatabase::GetIndex(int database, int list, const char* name) {
  if (!ValidName(database, list) || !name) return -1;
  if (iDatabaseType == 3 && pProfile) {
    char file[CPROFILE_VALUE_MAX + 1];
    char fileKey[32];
    snprintf(fileKey, sizeof fileKey, "DatabaseFile_%01d", list);
    pProfile->ReadDeviceProfile(database, "Database", fileKey, file, sizeof file, "");
    if (!file[0]) return -1;
    char section[32];
    snprintf(section, sizeof section, "Database_%01d", list);
    // Scans keys 0001 to 0999 and stops at the first empty value, so an index past a gap is never
    // found.
    for (int i = 1; i <= 999; i++) {
      char key[16];
      char value[CPROFILE_VALUE_MAX + 1];
      snprintf(key, sizeof key, "%04d", i);
      pProfile->ReadProfile(file, section, key, value, sizeof value, nullptr);
      if (!value[0]) break;
      if (strcmp(value, name) == 0) return i;
    }
    return -1;
  }
  if (!SqlReady()) return -1;
  std::string sql = "SELECT idx FROM " + Table("DBX_%03d", database) + " WHERE db" + Num(list) + "=" +
                    Lit(std::string_view(name, strnlen(name, kNameMax)));
  char value[CDATABASE_TEXT_SIZE];
  // When several rows hold the name, the index comes from the last row reported.
  if (!Query(sql.c_str(), value)) return -1;
  return atoi(value);
}

// ---- Ignition lists -----------------------------------------------------------

int cdatabase::SetIgnitionEntry(int ignitionList, int index, int delay, const char* app) {
  if (!SqlReady()) return CDATABASE_NOT_OPEN;
  // A delay below 1 is stored as 1000. The delay is stored as a quoted literal.
  if (delay < 1) delay = 1000;
  std::string table = Table("IGN_%03d", ignitionList);
  std::string where = " WHERE idx=" + Num(index);
  std::string dly = Lit(Num(delay));
  std::string text = Lit(app ? app : "");
  if (Query(("SELECT * FROM " + table + where).c_str(), nullptr)) {
    // Three separate updates; the first failure stops the rest, and those already run stay
    // applied.
    int rc = Modify(("UPDATE " + table + " SET dly=" + dly + where).c_str());
    if (rc == 0) rc = Modify(("UPDATE " + table + " SET app=" + text + where).c_str());
    if (rc == 0) rc = Modify(("UPDATE " + table + " SET tad=" + Now() + where).c_str());
    return rc;
  }
  return Modify(("INSERT INTO " + table + " (idx, tad, dly, app) VALUES (" + Num(index) + ", " + Now() + ", " + dly +
                 ", " + text + ")")
                    .c_str());
}

int cdatabase::GetIgnitionEntry(int ignitionList, int index, int* delay, char* app) {
  if (!SqlReady()) return 0;
  std::string table = Table("IGN_%03d", ignitionList);
  std::string where = " WHERE idx=" + Num(index);
  char value[CDATABASE_TEXT_SIZE];
  bool found = Query(("SELECT dly FROM " + table + where).c_str(), value);
  // The delay reads 0 when missing, and the return value follows only the app column.
  if (delay) *delay = found ? atoi(value) : 0;
  if (!Query(("SELECT app FROM " + table + where).c_str(), value)) {
    Clear(app);
    return 0;
  }
  CopyOut(value, app, CDATABASE_TEXT_SIZE);
  return 1;
}

// ---- Client menus -------------------------------------------------------------

int cdatabase::SetClientMenuEntry(int menu, int rowid, const char* bmp, const char* app) {
  if (!SqlReady()) return CDATABASE_NOT_OPEN;
  std::string table = Table("CPM_%03d", menu);
  std::string bmpText = Lit(bmp ? bmp : "");
  std::string appText = Lit(app ? app : "");
  if (Query(("SELECT * FROM " + table + " WHERE idx=" + Num(rowid)).c_str(), nullptr)) {
    std::string where = " WHERE rowid=" + Num(rowid);
    std::string sql = "UPDATE " + table + " SET bmp=" + bmpText + where;
    // Only this first update is also written to the debug output.
    ODS("%s", sql.c_str());
    int rc = Modify(sql.c_str());
    if (rc == 0) rc = Modify(("UPDATE " + table + " SET app=" + appText + where).c_str());
    if (rc == 0) rc = Modify(("UPDATE " + table + " SET tad=" + Now() + where).c_str());
    return rc;
  }
  return Modify(("INSERT INTO " + table + " (idx, tad, bmp, app) VALUES (" + Num(rowid) + ", " + Now() + ", " +
                 bmpText + ", " + appText + ")")
                    .c_str());
}

int cdatabase::GetClientMenuEntry(int menu, int rowid, char* bmp, char* app) {
  if (!SqlReady()) return 0;
  std::string table = Table("CPM_%03d", menu);
  std::string where = " WHERE rowid=" + Num(rowid);
  char value[CDATABASE_TEXT_SIZE];
  if (!Query(("SELECT bmp FROM " + table + where).c_str(), value)) {
    Clear(bmp);
    return 0;
  }
  CopyOut(value, bmp, CDATABASE_TEXT_SIZE);
  // When only app is missing, bmp has already been filled but 0 is returned.
  if (!Query(("SELECT app FROM " + table + where).c_str(), app)) {
    Clear(app);
    return 0;
  }
  return 1;
}

// ---- General tables -------------------------------------------------------------

int cdatabase::SetTableEntry(const char* table, const char* sec, const char* prm, const char* val) {
  if (!table || !sec || !prm) return CDATABASE_REFUSED;
  if (!val) val = "";
  // The parameter file's back end: the table names the file.
  if (iDatabaseType == 2 && pParamValue) return pParamValue->Set(table, sec, prm, val) == 1 ? 0 : 1;
  if (!ValidTable(table)) return CDATABASE_REFUSED;
  if (!SqlReady()) return CDATABASE_NOT_OPEN;
  std::string t = Ident(table);
  std::string where = " WHERE sec=" + Lit(sec) + " AND prm=" + Lit(prm);
  // An existing (sec, prm) row is updated. Otherwise a row is inserted and then given idx equal to
  // its rowid (rowid 17 gives idx 17), so the index-based calls find it.
  if (Query(("SELECT * FROM " + t + where).c_str(), nullptr)) {
    int rc = Modify(("UPDATE " + t + " SET val=" + Lit(val) + where).c_str());
    if (rc != 0) return rc;
    return Modify(("UPDATE " + t + " SET tad=" + Now() + where).c_str());
  }
  int rc = Modify(("INSERT INTO " + t + " (tad, sec, prm, val) VALUES (" + Now() + ", " + Lit(sec) + ", " + Lit(prm) +
                   ", " + Lit(val) + ")")
                      .c_str());
  if (rc != 0) return rc;
  char rowid[CDATABASE_TEXT_SIZE];
  // If the new rowid cannot be read, the insert's 0 is returned and idx stays unset.
  if (!Query("SELECT last_insert_rowid()", rowid)) return rc;
  std::string id = Num(atoll(rowid));
  return Modify(("UPDATE " + t + " SET idx=" + id + " WHERE rowid=" + id).c_str());
}

int cdatabase::SetTableEntry(const char* table, const char* sec, const char* prm, int val) {
  // The number is stored as decimal text, so -5 becomes "-5".
  return SetTableEntry(table, sec, prm, Num(val).c_str());
}

// Keyed by idx; an existing row has sec, prm, val and tad overwritten one after another, stopping
// at the first failure.
int cdatabase::SetTableEntry(const char* table, const char* sec, const char* prm, const char* val, int index) {
  if (!ValidTable(table) || !sec || !prm) return CDATABASE_REFUSED;
  if (!val) val = "";
  if (!SqlReady()) return CDATABASE_NOT_OPEN;
  std::string t = Ident(table);
  std::string where = " WHERE idx=" + Num(index);
  if (Query(("SELECT * FROM " + t + where).c_str(), nullptr)) {
    int rc = Modify(("UPDATE " + t + " SET sec=" + Lit(sec) + where).c_str());
    if (rc == 0) rc = Modify(("UPDATE " + t + " SET prm=" + Lit(prm) + where).c_str());
    if (rc == 0) rc = Modify(("UPDATE " + t + " SET val=" + Lit(val) + where).c_str());
    if (rc == 0) rc = Modify(("UPDATE " + t + " SET tad=" + Now() + where).c_str());
    return rc;
  }
  return Modify(("INSERT INTO " + t + " (idx, tad, sec, prm, val) VALUES (" + Num(index) + ", " + Now() + ", " +
                 Lit(sec) + ", " + Lit(prm) + ", " + Lit(val) + ")")
                    .c_str());
}

int cdatabase::GetTableEntry(const char* table, const char* sec, const char* prm, char* val, int* number) {
  // Type 2 skips the name check because its table names a file. Refused input clears val and sets
  // the number to 0.
  if (!table || !sec || !prm || (iDatabaseType != 2 && !ValidTable(table))) {
    Clear(val);
    if (number) *number = 0;
    return 0;
  }
  if (iDatabaseType == 2 && pParamValue) {
    char text[CPARAMVALUE_VALUE_SIZE] = "";
    int rc = pParamValue->Get(table, sec, prm, text, "");
    CopyOut(text, val, CDATABASE_TEXT_SIZE);
    // atoi gives 0 for text that is not a number.
    if (number) *number = atoi(text);
    return rc;
  }
  // Returns 0 with val and number untouched when no SQL connection is ready.
  if (!SqlReady()) return 0;
  char value[CDATABASE_TEXT_SIZE];
  if (!Query(("SELECT val FROM " + Ident(table) + " WHERE sec=" + Lit(sec) + " AND prm=" + Lit(prm)).c_str(), value)) {
    Clear(val);
    if (number) *number = 0;
    return 0;
  }
  CopyOut(value, val, CDATABASE_TEXT_SIZE);
  if (number) *number = atoi(value);
  return 1;
}

// Returns 1 when found. Otherwise val gets the default and the result is 0 when the default was
// stored, or -1 when it could not be.
int cdatabase::GetTableEntry(const char* table, const char* sec, const char* prm, char* val, const char* def) {
  if (!def) def = "";
  if (iDatabaseType == 2 && pParamValue && table && sec && prm) {
    // The parameter file stores the default itself when the parameter is missing.
    char text[CPARAMVALUE_VALUE_SIZE] = "";
    int rc = pParamValue->Get(table, sec, prm, text, def);
    CopyOut(text, val, CDATABASE_TEXT_SIZE);
    return rc;
  }
  if (!SqlReady() || !ValidTable(table) || !sec || !prm) return 0;
  if (GetTableEntry(table, sec, prm, val, (int*)nullptr) == 1) return 1;
  CopyOut(def, val, CDATABASE_TEXT_SIZE);
  // 0: the default was stored; -1: it could not be (a failed statement's
  // code could read as "found").
  return SetTableEntry(table, sec, prm, def) == 0 ? 0 : -1;
}

int cdatabase::GetTableEntry(const char* table, const char* sec, const char* prm, int* number, int def) {
  std::string text = Num(def);
  if (iDatabaseType == 2 && pParamValue && table && sec && prm) {
    char value[CPARAMVALUE_VALUE_SIZE] = "";
    int rc = pParamValue->Get(table, sec, prm, value, text.c_str());
    // The number is set only when Get returns 1.
    if (number && rc == 1) *number = atoi(value);
    return rc;
  }
  if (!SqlReady() || !ValidTable(table) || !sec || !prm) return 0;
  if (GetTableEntry(table, sec, prm, (char*)nullptr, number) == 1) return 1;
  if (number) *number = def;
  return SetTableEntry(table, sec, prm, text.c_str()) == 0 ? 0 : -1;
}

// sec, prm and val each need CDATABASE_TEXT_SIZE bytes. A missing sec or prm is cleared, but only
// val decides the result.
int cdatabase::GetTableEntry(const char* table, char* sec, char* prm, char* val, int index) {
  if (!SqlReady() || !ValidTable(table)) return 0;
  std::string t = Ident(table);
  std::string where = " WHERE idx=" + Num(index);
  if (!Query(("SELECT sec FROM " + t + where).c_str(), sec)) Clear(sec);
  if (!Query(("SELECT prm FROM " + t + where).c_str(), prm)) Clear(prm);
  if (!Query(("SELECT val FROM " + t + where).c_str(), val)) {
    Clear(val);
    return 0;
  }
  return 1;
}

int cdatabase::DeleteTableEntry(const char* table, int index) {
  if (!ValidTable(table)) return CDATABASE_REFUSED;
  if (!SqlReady()) return CDATABASE_NOT_OPEN;
  // Returns 0 when the delete ran, even if no row matched.
  return Modify(("DELETE FROM " + Ident(table) + " WHERE idx=" + Num(index)).c_str());
}

// ---- Network updates ------------------------------------------------------------

int cdatabase::SetNetworkUpdateEnable(int enable) {
  // Any nonzero value is stored as 1. The ciac is created on the first enable and kept after a
  // disable; Modify's check of the flag stops the announcements.
  bNetworkUpdate = enable ? 1 : 0;
  if (bNetworkUpdate && !pIac) {
    pIac = new ciac;
    pIac->Initialise(&oIgnore, 2, "cdatabase");
  }
  return bNetworkUpdate;
}

int cdatabase::GetNetworkUpdateEnable() { return bNetworkUpdate; }

int cdatabase::Callback(int, int iMsg, int, int, int, unsigned char* lParam) {
  // Each result line overwrites the one before, so acResult holds the last line of the latest
  // statement, which is what Query reads. The line is cut to fit acResult.
  if (iMsg == CSQL_RESULT && lParam) CopyOut(reinterpret_cast<const char*>(lParam), acResult, sizeof acResult);
  return 0;
}
