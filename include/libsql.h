/*
** csql: a thin wrapper around one SQLite database file. Every column of every
** result row goes to the owner as one line "column = value" (CSQL_RESULT,
** "NULL" for a null value); a failed statement goes to the owner as
** CSQL_ERROR with SQLite's message. Results are SQLite result codes.
*/
#ifndef TARVIK_LIBSQL_H
#define TARVIK_LIBSQL_H

#include <stddef.h>

#include "libcallback.h"

#define CSQL_RESULT 2049
#define CSQL_ERROR 2050

struct sqlite3;

class csql {
 public:
  // pCallback receives the result lines and errors; it must not be null.
  explicit csql(ccallback* pCallback);
  virtual ~csql();

  // Opens (creating when missing, if its folder exists) a database file
  // named by a Windows path; '/' counts as '\\'. 0 on success.
  int Open(const char* file);
  // 0, or 1 when nothing was open.
  int Close();
  // Runs one or more statements; 0 on success, else SQLite's code.
  int Exec(const char* sql);
  // In place: doubles every single quote (unescape false) or turns every
  // pair of adjacent single quotes into one (unescape true). Returns the
  // number of quotes doubled or pairs reduced. The buffer must have room for
  // the grown text: the overload with a size refuses (returns -1, text
  // unchanged) when it has not.
  int Escape(char* text, bool unescape);
  int Escape(char* text, size_t size, bool unescape);

  sqlite3* pDb;
  ccallback* pCallback;
};

#endif
