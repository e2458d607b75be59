/*
** cdbschema: creates the tables of the configuration databases, for set-up
** programs and tests. The configuration database itself never creates a
** table; these are the layouts it reads and writes:
**   settings  any name  (idx, tad, sec, prm, val), indexed by (sec, prm)
**   names     DBX_%03d  (idx primary key, tad, db0 .. db9)
**   ignition  IGN_%03d  (idx primary key, tad, dly, app)
**   menu      CPM_%03d  (idx primary key = row id, tad, bmp, app)
** Creating is idempotent: a table that exists is left as it is. The rows of
** a settings table can be read back whole, in the order they were made.
*/
#ifndef TARVIK_LIBDBSCHEMA_H
#define TARVIK_LIBDBSCHEMA_H

#include "libcallback.h"
#include "libsql.h"

#define CDBSCHEMA_SETTINGS 1
#define CDBSCHEMA_NAMES 2
#define CDBSCHEMA_IGNITION 3
#define CDBSCHEMA_MENU 4

// Longest section, parameter or value text ReadSettings hands on (longer
// ones are cut).
#define CDBSCHEMA_TEXT_SIZE 300

// One row of a settings table, for ReadSettings.
typedef void (*CDBSCHEMAROW)(void* pContext, const char* sec, const char* prm, const char* val);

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
  // Every row of a settings table, oldest first: pfnRow(pContext, sec, prm,
  // val) for each (a null column reads "NULL"). 0 when read, else SQLite's
  // code (CDBSCHEMA_REFUSED for a name that is not a plain table name).
  int ReadSettings(const char* table, CDBSCHEMAROW pfnRow, void* pContext);
  // SQLite's last error message of this database.
  const char* LastError();

  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

 private:
  csql oSql;
  bool bRow;
  char acError[256];
  // The row ReadSettings is collecting: its columns so far, and where to
  // hand it on.
  CDBSCHEMAROW pfnRow;
  void* pRowContext;
  int iColumn;
  char acColumn[3][CDBSCHEMA_TEXT_SIZE];
};

#define CDBSCHEMA_REFUSED 21

#endif
