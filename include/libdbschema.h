/*
** cdbschema: creates the tables of the configuration databases, for set-up
** programs and tests. The configuration database itself never creates a
** table; these are the layouts it reads and writes:
**   settings  any name  (idx, tad, sec, prm, val), indexed by (sec, prm)
**   names     DBX_%03d  (idx primary key, tad, db0 .. db9)
**   ignition  IGN_%03d  (idx primary key, tad, dly, app)
**   menu      CPM_%03d  (idx primary key = row id, tad, bmp, app)
** Creating is idempotent: a table that exists is left as it is.
*/
#ifndef TARVIK_LIBDBSCHEMA_H
#define TARVIK_LIBDBSCHEMA_H

#include "libcallback.h"
#include "libsql.h"

#define CDBSCHEMA_SETTINGS 1
#define CDBSCHEMA_NAMES 2
#define CDBSCHEMA_IGNITION 3
#define CDBSCHEMA_MENU 4

class cdbschema : public ccallback {
 public:
  cdbschema();
  ~cdbschema() override;

  // Opens (creating) the database file named by a Windows path; the folder
  // must exist. 0 on success, else SQLite's code.
  int Open(const char* file);
  void Close();
  // 1 when the table exists.
  int TableExists(const char* table);
  // Creates the table of the kind when missing. 0 when it exists afterwards
  // (*created, when given, tells whether it was made now), else SQLite's
  // code (CDBSCHEMA_REFUSED for a name that is not a plain table name).
  int EnsureTable(int kind, const char* table, int* created);
  // SQLite's last error message of this database.
  const char* LastError();

  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

 private:
  csql oSql;
  bool bRow;
  char acError[256];
};

#define CDBSCHEMA_REFUSED 21

#endif
