/*
** cdatabase: the configuration database. One object gives access to one
** store of configuration records, held by one of three back ends:
**   1  an SQLite database file (every operation),
**   2  a flat parameter file (general settings by section and parameter;
**      the table argument names the file),
**   3  INI files through a profile reader (name records).
** Records: name records of a device ("DBX_%03d": idx, tad, db0 .. db9),
** ignition lists ("IGN_%03d": idx, tad, dly, app), client menus
** ("CPM_%03d": idx, tad, bmp, app) and general settings by section and
** parameter (any table of the program's own: idx, tad, sec, prm, val).
**
** Reads never fail loudly: a missing record is "not found" (and the
** default-taking reads store their default). Text outputs receive at most
** CDATABASE_TEXT_SIZE - 1 characters, so their buffers hold
** CDATABASE_TEXT_SIZE bytes. Writes return 0 when stored, else a non-zero
** SQLite result code (CDATABASE_REFUSED for arguments refused before any
** statement, CDATABASE_NOT_OPEN when no store is open).
**
** With network updates enabled every modifying statement that ran is
** announced to the network as CDATABASE_UPDATE (see libiac.h).
*/
#ifndef TARVIK_LIBDATABASE_H
#define TARVIK_LIBDATABASE_H

#include "libcallback.h"
#include "libsql.h"

#define CDATABASE_UPDATE 4740
#define CDATABASE_TEXT_SIZE 300
#define CDATABASE_RESULT_SIZE 300
// Results of writes that ran no statement (SQLite's codes of the same meaning).
#define CDATABASE_NOT_OPEN 14 /* SQLITE_CANTOPEN: no store open for the operation */
#define CDATABASE_REFUSED 21  /* SQLITE_MISUSE: arguments refused */

class cprofile;
class ciac;
class cparamvalue;

class cdatabase : public ccallback {
 public:
  cdatabase();
  ~cdatabase() override;

  // Stores the owner, the type and the file, then opens the back end of the
  // type. Type 1: 1 when the SQL database is open (or was already), 0 when
  // it could not be opened. Types 2 and 3: 0 (the back end is ready).
  int Initialise(ccallback* pCallback, int type, const char* file);
  // Releases the back end of the current type. Safe to call twice.
  void Closedown();
  // 0 and the type set for 1, 2, 3; 1 and the type kept otherwise.
  int SetDatabaseType(int type);
  // Opens "\\quenbry\\databases\\<name>" on the current drive as the SQL
  // database (closing any open one). SQLite's result code.
  int Open(const char* name);
  // Discards the SQL database; 1.
  int Close();

  // Name records: database 1 to 999, list 0 to 9, index 1 to 4096.
  int SetName(int database, int list, int index, const char* name);
  // 1 and the name, or 0 and "!!!" when no row has the index (0 and "" for
  // refused arguments). A row whose column was never set reads "NULL".
  int GetName(int database, int list, int index, char* name);
  // The index of the (last reported) row carrying the name, or -1.
  int GetIndex(int database, int list, const char* name);

  // Ignition lists: a delay below 1 is stored as 1000.
  int SetIgnitionEntry(int ignitionList, int index, int delay, const char* app);
  int GetIgnitionEntry(int ignitionList, int index, int* delay, char* app);

  // Client menus, addressed by row id.
  int SetClientMenuEntry(int menu, int rowid, const char* bmp, const char* app);
  int GetClientMenuEntry(int menu, int rowid, char* bmp, char* app);

  // General tables. The table name is one of the program's own (letters,
  // digits, '_' and '-'); any other name is refused.
  int SetTableEntry(const char* table, const char* sec, const char* prm, const char* val);
  int SetTableEntry(const char* table, const char* sec, const char* prm, int val);
  int SetTableEntry(const char* table, const char* sec, const char* prm, const char* val, int index);
  // 1 and the value (and its integer value) when found; 0, "" and 0 when not.
  int GetTableEntry(const char* table, const char* sec, const char* prm, char* val, int* number);
  // As above; when not found the default is returned and stored: 1 found,
  // 0 the default stored, -1 the default returned but not stored.
  int GetTableEntry(const char* table, const char* sec, const char* prm, char* val, const char* def);
  int GetTableEntry(const char* table, const char* sec, const char* prm, int* number, int def);
  // Section, parameter and value of the row with this idx; 1 when found.
  int GetTableEntry(const char* table, char* sec, char* prm, char* val, int index);
  int DeleteTableEntry(const char* table, int index);

  // Announcing changes on the network (global scope, name "cdatabase").
  int SetNetworkUpdateEnable(int enable);
  int GetNetworkUpdateEnable();

  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

  int iDatabaseType;
  int bNetworkUpdate;
  char acResult[CDATABASE_RESULT_SIZE];
  char acDatabaseFile[256];
  ccallback* pCallback;
  csql* pSql;
  cprofile* pProfile;
  ciac* pIac;
  cparamvalue* pParamValue;

 private:
  // Runs a read: true when a result line arrived; *value then holds the
  // text after the first " = " of the last line.
  bool Query(const char* sql, char* value);
  // Runs a modifying statement and announces it when it ran.
  int Modify(const char* sql, int p1 = 0, int p2 = 0, int p3 = 0);
  bool SqlReady() const;

  // The network-update channel's owner: what arrives there is ignored.
  class cignore : public ccallback {
   public:
    int Callback(int, int, int, int, int, unsigned char*) override { return 0; }
  } oIgnore;
};

#endif
