// cdatabase on a real SQLite file: name records, ignition lists, client
// menus and general tables with both kinds of default; text that tries to
// break out of its literal; refused arguments; an object that was never
// opened.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "libdatabase.h"
#include "libdbschema.h"
#include "qbenv.h"

namespace {

const char kFile[] = "C:\\db\\config.sql";

// Every row of a query, columns joined by '|'.
std::vector<std::string> Query(const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // The file is reopened read-only through sqlite3 itself, so every check sees what cdatabase
  // actually wrote rather than what its own reads report, and no check can change the file.
  EXPECT_EQ(sqlite3_open_v2(qb::Native(kFile).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  char* err = nullptr;
  // sqlite3_exec calls the lambda once per result row, with the rows vector passed through as its
  // context pointer. A SQL NULL arrives as a null pointer and is printed as "<null>", so it stays
  // distinct from empty text and from the text "NULL".
  sqlite3_exec(
      db, sql.c_str(),
      [](void* ctx, int n, char** v, char**) {
        std::string row;
        for (int i = 0; i < n; i++) row += (i ? "|" : "") + std::string(v[i] ? v[i] : "<null>");
        static_cast<std::vector<std::string>*>(ctx)->push_back(row);
        // A nonzero return would make sqlite3_exec abort the query, so every row is collected.
        return 0;
      },
      &rows, &err);
  // err is set only when the query fails, and its message is shown with the failure; sqlite3_free
  // does nothing with a null pointer.
  EXPECT_EQ(err, nullptr) << err;
  sqlite3_free(err);
  sqlite3_close(db);
  return rows;
}

// Each test gets one table of each schema kind. The number in each table name matches the first
// argument the tests pass: SetName(1, ...) uses DBX_001, the ignition calls with 2 use IGN_002,
// and the menu calls with 3 use CPM_003.
class Sql : public ::testing::Test {
 protected:
  void SetUp() override {
    qb::MakeFolders("C:\\db");
    cdbschema schema;
    ASSERT_EQ(schema.Open(kFile), 0);
    ASSERT_EQ(schema.EnsureTable(CDBSCHEMA_NAMES, "DBX_001", nullptr), 0);
    ASSERT_EQ(schema.EnsureTable(CDBSCHEMA_IGNITION, "IGN_002", nullptr), 0);
    ASSERT_EQ(schema.EnsureTable(CDBSCHEMA_MENU, "CPM_003", nullptr), 0);
    ASSERT_EQ(schema.EnsureTable(CDBSCHEMA_SETTINGS, "DEV_001", nullptr), 0);
    // Initialise with type 1 returns 1 once the file is open; an ASSERT here stops the test before
    // the body runs.
    ASSERT_EQ(db.Initialise(nullptr, 1, kFile), 1);
  }
  cdatabase db;
};

TEST_F(Sql, NamesStoredAndReadBackUnchanged) {
  // The names carry single quotes, doubled quotes, the word NULL, statement text and the empty
  // string. Each must come back unchanged, at its own index from 1 to 7.
  const char* const names[] = {"Mic 1", "it's", "a''b", "'", "NULL", "x'); DROP TABLE DBX_001; --", ""};
  int index = 1;
  for (const char* name : names) {
    EXPECT_EQ(db.SetName(1, 4, index, name), 0) << name;
    char out[CDATABASE_TEXT_SIZE];
    EXPECT_EQ(db.GetName(1, 4, index, out), 1) << name;
    EXPECT_STREQ(out, name);
    EXPECT_EQ(db.GetIndex(1, 4, name), index) << name;
    index++;
  }
  // A count of 7 shows that the DROP text dropped nothing and each name made exactly one row.
  EXPECT_EQ(Query("SELECT count(*) FROM DBX_001"), std::vector<std::string>{"7"});
  // The stored value at index 3 is still a''b, so quotes are doubled only inside the statement,
  // never in the stored text.
  EXPECT_EQ(Query("SELECT db4 FROM DBX_001 WHERE idx=3"), std::vector<std::string>{"a''b"});
}

TEST_F(Sql, NameRecordsMissingUnsetAndUpdated) {
  char out[CDATABASE_TEXT_SIZE];
  // A row that does not exist returns 0 with the placeholder "!!!". Refused arguments, in the test
  // below, leave an empty string instead.
  EXPECT_EQ(db.GetName(1, 0, 9, out), 0);
  EXPECT_STREQ(out, "!!!");
  EXPECT_EQ(db.GetIndex(1, 0, "nobody"), -1);

  ASSERT_EQ(db.SetName(1, 3, 9, "first"), 0);
  // Each list is its own column, db<list>. A row made through list 3 has db5 as a real NULL, which
  // GetName reports as the text "NULL" with a result of 1.
  EXPECT_EQ(db.GetName(1, 5, 9, out), 1);  // the row exists, its column was never set
  EXPECT_STREQ(out, "NULL");
  EXPECT_EQ(Query("SELECT idx, db3, db5 FROM DBX_001"), std::vector<std::string>{"9|first|<null>"});

  ASSERT_EQ(db.SetName(1, 3, 9, "second"), 0);
  ASSERT_EQ(db.SetName(1, 5, 9, "other list"), 0);
  EXPECT_EQ(Query("SELECT idx, db3, db5 FROM DBX_001"), std::vector<std::string>{"9|second|other list"});
  // Every write sets tad to a positive value.
  EXPECT_EQ(Query("SELECT tad > 0 FROM DBX_001"), std::vector<std::string>{"1"});

  // The same name on two rows: the row reported last.
  ASSERT_EQ(db.SetName(1, 3, 4000, "second"), 0);
  // Rows 9 and 4000 now both hold "second", and GetIndex answers with the row reported last, 4000.
  EXPECT_EQ(db.GetIndex(1, 3, "second"), 4000);

  // Names are stored up to 511 characters.
  std::string big(600, 'n');
  ASSERT_EQ(db.SetName(1, 1, 1, big.c_str()), 0);
  // A 600-character name is cut to 511 characters when stored, so reading it back still fits the
  // output buffer with its terminator.
  EXPECT_EQ(Query("SELECT length(db1) FROM DBX_001 WHERE idx=1"), std::vector<std::string>{"511"});
  EXPECT_EQ(db.GetName(1, 1, 1, out), 1);
  EXPECT_LT(strlen(out), (size_t)CDATABASE_TEXT_SIZE);
}

TEST_F(Sql, NameArgumentsOutOfRangeStoreNothing) {
  struct {
    int database, list, index;
  } const bad[] = {{0, 0, 1}, {1000, 0, 1}, {1, -1, 1}, {1, 10, 1}, {1, 0, 0}, {1, 0, 4097}};
  for (const auto& b : bad) {
    EXPECT_EQ(db.SetName(b.database, b.list, b.index, "x"), CDATABASE_REFUSED);
    char out[CDATABASE_TEXT_SIZE] = "untouched";
    EXPECT_EQ(db.GetName(b.database, b.list, b.index, out), 0);
    EXPECT_STREQ(out, "");
  }
  EXPECT_EQ(db.SetName(1, 0, 1, nullptr), CDATABASE_REFUSED);
  EXPECT_EQ(db.GetIndex(1, 10, "x"), -1);
  EXPECT_EQ(db.GetIndex(1, 0, nullptr), -1);
  EXPECT_EQ(Query("SELECT count(*) FROM DBX_001"), std::vector<std::string>{"0"});
  // The limits themselves are allowed.
  EXPECT_EQ(db.SetName(999, 9, 4096, "edge"), 1);  // no table DBX_999: the statement fails
  EXPECT_EQ(db.SetName(1, 9, 4096, "edge"), 0);
}

TEST_F(Sql, IgnitionEntries) {
  int delay = -5;
  char app[CDATABASE_TEXT_SIZE] = "x";
  // With no entry, the delay is set to 0 and the application to empty text, whatever they held
  // before.
  EXPECT_EQ(db.GetIgnitionEntry(2, 1, &delay, app), 0);
  EXPECT_EQ(delay, 0);
  EXPECT_STREQ(app, "");

  ASSERT_EQ(db.SetIgnitionEntry(2, 1, 0, "C:\\apps\\tool.exe 7"), 0);  // delay below 1: 1000
  EXPECT_EQ(db.GetIgnitionEntry(2, 1, &delay, app), 1);
  EXPECT_EQ(delay, 1000);
  EXPECT_STREQ(app, "C:\\apps\\tool.exe 7");

  ASSERT_EQ(db.SetIgnitionEntry(2, 1, 250, "it's.exe"), 0);
  EXPECT_EQ(db.GetIgnitionEntry(2, 1, &delay, app), 1);
  EXPECT_EQ(delay, 250);
  EXPECT_STREQ(app, "it's.exe");
  // A single row shows that the second write updated index 1 instead of adding a row.
  EXPECT_EQ(Query("SELECT idx, dly, app FROM IGN_002"), std::vector<std::string>{"1|250|it's.exe"});
}

TEST_F(Sql, ClientMenuEntriesByRowId) {
  char bmp[CDATABASE_TEXT_SIZE] = "x", app[CDATABASE_TEXT_SIZE] = "y";
  EXPECT_EQ(db.GetClientMenuEntry(3, 5, bmp, app), 0);
  EXPECT_STREQ(bmp, "");
  ASSERT_EQ(db.SetClientMenuEntry(3, 5, "pic.bmp", "run.exe"), 0);
  ASSERT_EQ(db.SetClientMenuEntry(3, 6, "b.bmp", "b.exe"), 0);
  ASSERT_EQ(db.SetClientMenuEntry(3, 5, "new.bmp", "new.exe"), 0);
  EXPECT_EQ(db.GetClientMenuEntry(3, 5, bmp, app), 1);
  EXPECT_STREQ(bmp, "new.bmp");
  EXPECT_STREQ(app, "new.exe");
  // Writing index 5 again updated its row, so there are two rows, and each idx equals its rowid.
  EXPECT_EQ(Query("SELECT rowid, idx, bmp FROM CPM_003 ORDER BY idx"),
            (std::vector<std::string>{"5|5|new.bmp", "6|6|b.bmp"}));
}

TEST_F(Sql, GeneralTablesWithBothDefaults) {
  char val[CDATABASE_TEXT_SIZE] = "x";
  int number = -1;
  // A missing entry returns 0 and clears both outputs, setting the text to empty and the number to
  // 0.
  EXPECT_EQ(db.GetTableEntry("DEV_001", "Tarvik", "Port", val, &number), 0);
  EXPECT_STREQ(val, "");
  EXPECT_EQ(number, 0);

  // Text default: returned and stored; the second read finds it.
  EXPECT_EQ(db.GetTableEntry("DEV_001", "Tarvik", "Name", val, "it's me"), 0);
  EXPECT_STREQ(val, "it's me");
  EXPECT_EQ(db.GetTableEntry("DEV_001", "Tarvik", "Name", val, "other"), 1);
  EXPECT_STREQ(val, "it's me");
  // Integer default.
  EXPECT_EQ(db.GetTableEntry("DEV_001", "Tarvik", "Port", &number, 7800), 0);
  EXPECT_EQ(number, 7800);
  EXPECT_EQ(db.GetTableEntry("DEV_001", "Tarvik", "Port", &number, 1), 1);
  EXPECT_EQ(number, 7800);
  // A new row's idx is its row id.
  EXPECT_EQ(Query("SELECT idx, rowid, sec, prm, val FROM DEV_001"),
            (std::vector<std::string>{"1|1|Tarvik|Name|it's me", "2|2|Tarvik|Port|7800"}));

  // The integer setter stores the decimal text "7801" into the existing row; the count stays at 2.
  ASSERT_EQ(db.SetTableEntry("DEV_001", "Tarvik", "Port", 7801), 0);
  EXPECT_EQ(db.GetTableEntry("DEV_001", "Tarvik", "Port", val, &number), 1);
  EXPECT_STREQ(val, "7801");
  EXPECT_EQ(number, 7801);
  EXPECT_EQ(Query("SELECT count(*) FROM DEV_001"), std::vector<std::string>{"2"});
}

TEST_F(Sql, GeneralTablesByIndex) {
  // Writing with an index addresses the row by idx, so the second write replaces section,
  // parameter and value on row 40. After the delete, a read returns 0 and clears its outputs.
  ASSERT_EQ(db.SetTableEntry("DEV_001", "S", "p", "v", 40), 0);
  char sec[CDATABASE_TEXT_SIZE], prm[CDATABASE_TEXT_SIZE], val[CDATABASE_TEXT_SIZE];
  EXPECT_EQ(db.GetTableEntry("DEV_001", sec, prm, val, 40), 1);
  EXPECT_STREQ(sec, "S");
  EXPECT_STREQ(prm, "p");
  EXPECT_STREQ(val, "v");
  ASSERT_EQ(db.SetTableEntry("DEV_001", "S2", "p2", "v2", 40), 0);
  EXPECT_EQ(db.GetTableEntry("DEV_001", sec, prm, val, 40), 1);
  EXPECT_STREQ(sec, "S2");
  EXPECT_STREQ(prm, "p2");
  EXPECT_STREQ(val, "v2");
  EXPECT_EQ(db.DeleteTableEntry("DEV_001", 40), 0);
  EXPECT_EQ(db.GetTableEntry("DEV_001", sec, prm, val, 40), 0);
  EXPECT_STREQ(sec, "");
  EXPECT_STREQ(val, "");
}

TEST_F(Sql, TextCannotChangeWhatAStatementDoes) {
  const char* const hostile[] = {"x' OR '1'='1", "a'); DELETE FROM DEV_001; --", "\\'", "'; DROP TABLE DEV_001"};
  for (const char* text : hostile) {
    // The same text is used as section, parameter and value at once. The final count of 4 shows
    // that no quoted text deleted rows or matched other rows.
    ASSERT_EQ(db.SetTableEntry("DEV_001", text, text, text), 0) << text;
    char val[CDATABASE_TEXT_SIZE];
    EXPECT_EQ(db.GetTableEntry("DEV_001", text, text, val, (int*)nullptr), 1) << text;
    EXPECT_STREQ(val, text);
  }
  EXPECT_EQ(Query("SELECT count(*) FROM DEV_001"), std::vector<std::string>{"4"});
  // Table names that are not the program's own are refused before any statement.
  const char* const tables[] = {"DEV_001; DROP TABLE DEV_001", "DEV_001\" --", "", "sqlite_master x"};
  for (const char* t : tables) {
    EXPECT_EQ(db.SetTableEntry(t, "S", "p", "v"), CDATABASE_REFUSED) << t;
    EXPECT_EQ(db.DeleteTableEntry(t, 1), CDATABASE_REFUSED) << t;
    char val[CDATABASE_TEXT_SIZE] = "x";
    EXPECT_EQ(db.GetTableEntry(t, "S", "p", val, (int*)nullptr), 0) << t;
  }
  EXPECT_EQ(db.SetTableEntry(nullptr, "S", "p", "v"), CDATABASE_REFUSED);
  EXPECT_EQ(Query("SELECT count(*) FROM DEV_001"), std::vector<std::string>{"4"});
}

TEST_F(Sql, AMissingTableIsNotFoundAndWritesFail) {
  char val[CDATABASE_TEXT_SIZE] = "x";
  EXPECT_EQ(db.GetTableEntry("NOPE", "S", "p", val, (int*)nullptr), 0);
  EXPECT_STREQ(val, "");
  EXPECT_NE(db.SetTableEntry("NOPE", "S", "p", "v"), 0);
  // The default is still handed back, and the result says it was not stored.
  EXPECT_EQ(db.GetTableEntry("NOPE", "S", "p", val, "d"), -1);
  EXPECT_STREQ(val, "d");
  int number = 0;
  EXPECT_EQ(db.GetTableEntry("NOPE", "S", "p", &number, 8), -1);
  EXPECT_EQ(number, 8);
}

TEST_F(Sql, OpenByNameTypesAndClosing) {
  EXPECT_EQ(db.Initialise(nullptr, 1, kFile), 1);  // already open
  // While the file is open, type 4 is not accepted and the type stays 1. After Close, type 2 is
  // accepted.
  EXPECT_EQ(db.SetDatabaseType(4), 1);
  EXPECT_EQ(db.iDatabaseType, 1);
  qb::MakeFolders("C:\\quenbry\\databases");
  // A bare file name resolves into C:\quenbry\databases on the current drive, and the fixture's
  // file is closed first.
  EXPECT_EQ(db.Open("named.sql"), 0);  // closes the first, opens on the current drive
  EXPECT_TRUE(qb::Exists("C:\\quenbry\\databases\\named.sql"));
  char val[CDATABASE_TEXT_SIZE];
  EXPECT_EQ(db.GetTableEntry("DEV_001", "S", "p", val, (int*)nullptr), 0);  // not that file's table
  // A failed Open leaves pSql null, and Close then returns 1, as it does when nothing is open.
  EXPECT_NE(db.Open("sub/missing/x.sql"), 0);
  EXPECT_EQ(db.pSql, nullptr);
  EXPECT_EQ(db.Close(), 1);
  EXPECT_EQ(db.SetDatabaseType(2), 0);
  EXPECT_EQ(db.iDatabaseType, 2);
}

TEST(NeverOpened, EveryOperationDoesNothing) {
  cdatabase db;
  char out[CDATABASE_TEXT_SIZE] = "x";
  int n = 5;
  // Without Initialise, reads return 0, and GetIndex returns -1, clearing their outputs where they
  // write any. Writes return CDATABASE_NOT_OPEN, and calling Closedown twice does no harm.
  EXPECT_EQ(db.GetName(1, 0, 1, out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(db.GetIndex(1, 0, "x"), -1);
  EXPECT_EQ(db.GetIgnitionEntry(1, 1, &n, out), 0);
  EXPECT_EQ(db.GetClientMenuEntry(1, 1, out, out), 0);
  EXPECT_EQ(db.GetTableEntry("T", "S", "p", out, &n), 0);
  EXPECT_EQ(db.GetTableEntry("T", "S", "p", &n, 3), 0);
  // Writes say that nothing was stored.
  EXPECT_EQ(db.SetName(1, 0, 1, "x"), CDATABASE_NOT_OPEN);
  EXPECT_EQ(db.SetIgnitionEntry(1, 1, 1, "x"), CDATABASE_NOT_OPEN);
  EXPECT_EQ(db.SetClientMenuEntry(1, 1, "x", "y"), CDATABASE_NOT_OPEN);
  EXPECT_EQ(db.SetTableEntry("T", "S", "p", "v"), CDATABASE_NOT_OPEN);
  EXPECT_EQ(db.DeleteTableEntry("T", 1), CDATABASE_NOT_OPEN);
  EXPECT_EQ(db.Close(), 1);
  db.Closedown();
  db.Closedown();

  cdatabase failed;
  // Initialise into a folder that does not exist returns 0 and leaves pSql null, so later reads
  // behave as on an object that was never opened.
  EXPECT_EQ(failed.Initialise(nullptr, 1, "C:\\missing\\x.sql"), 0);
  EXPECT_EQ(failed.pSql, nullptr);
  EXPECT_EQ(failed.GetTableEntry("T", "S", "p", out, &n), 0);
}

}  // namespace
