/*
** Fixture code of the configuration tests.
*/
#include "qbenv.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <windows.h>

#include "libdatabase.h"
#include "libdbschema.h"
#include "testsupport.h"

namespace qb {

// A conversion failure is reported with the path, but the test goes on.
std::string Native(const std::string& winPath) {
  char buf[4096];
  EXPECT_TRUE(PlatPathToNative(winPath.c_str(), buf, sizeof buf)) << winPath;
  return buf;
}

std::string Content(const std::string& winPath) { return tt::ReadFile(Native(winPath)); }

// _access with mode 0 checks only that the path exists.
bool Exists(const std::string& winPath) { return _access(winPath.c_str(), 0) == 0; }

// Creates each prefix ending at a backslash, and then the whole path. For "C:\qb\system" that is
// "C:\qb" and then "C:\qb\system"; the drive prefix "C:" is skipped. _mkdir results are not
// checked, so folders that already exist do not stop it.
void MakeFolders(const std::string& winPath) {
  std::string prefix;
  for (size_t i = 0; i <= winPath.size(); i++) {
    if (i == winPath.size() || winPath[i] == '\\') {
      if (!prefix.empty() && prefix.back() != ':') _mkdir(prefix.c_str());
    }
    // The character is appended after the check, so a prefix never includes the backslash it ends
    // at.
    if (i < winPath.size()) prefix += winPath[i];
  }
}

// Folders are made for everything before the last backslash; a path with none is written as it
// stands.
void Put(const std::string& winPath, const std::string& content) {
  size_t cut = winPath.find_last_of('\\');
  if (cut != std::string::npos) MakeFolders(winPath.substr(0, cut));
  FILE* f = win_fopen(winPath.c_str(), "wb");
  ASSERT_NE(f, nullptr) << winPath;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

void Remove(const std::string& winPath) { win_remove(winPath.c_str()); }

void CreateSettingsDatabase(const std::string& winPath, const std::vector<std::string>& tables) {
  size_t cut = winPath.find_last_of('\\');
  if (cut != std::string::npos) MakeFolders(winPath.substr(0, cut));
  cdbschema schema;
  ASSERT_EQ(schema.Open(winPath.c_str()), 0) << winPath;
  // The first table that fails stops the test and reports its name.
  for (const std::string& t : tables) ASSERT_EQ(schema.EnsureTable(CDBSCHEMA_SETTINGS, t.c_str(), nullptr), 0) << t;
}

void Create(const Install& in) {
  const std::string install = "c:\\Program Files\\quenbry\\install.sql";
  CreateSettingsDatabase(install, {"QBM"});
  {
    // The braces end db's lifetime before the folder databases are created.
    cdatabase db;
    ASSERT_EQ(db.Initialise(nullptr, 1, install.c_str()), 1);
    ASSERT_EQ(db.SetTableEntry("QBM", "System", "BasePath", in.base.c_str()), 0);
    ASSERT_EQ(db.SetTableEntry("QBM", "System", "CurrentSystem", in.system.c_str()), 0);
  }
  std::string folder = in.DatabaseFolder();
  char wsd[32];
  // Workstation 23 gives "WSD_023"; a negative number gives "WSD_000", so global.sql always has a
  // workstation table.
  snprintf(wsd, sizeof wsd, "WSD_%03d", in.workstation < 0 ? 0 : in.workstation);
  CreateSettingsDatabase(folder + "local.sql", {"LOC"});
  std::vector<std::string> tables = {"SYS", wsd};
  tables.insert(tables.end(), in.settingsTables.begin(), in.settingsTables.end());
  CreateSettingsDatabase(folder + "global.sql", tables);
  if (!in.nameTables.empty()) {
    cdbschema schema;
    ASSERT_EQ(schema.Open((folder + "global.sql").c_str()), 0);
    for (const std::string& t : in.nameTables) ASSERT_EQ(schema.EnsureTable(CDBSCHEMA_NAMES, t.c_str(), nullptr), 0);
  }
  cdatabase local;
  ASSERT_EQ(local.Initialise(nullptr, 1, (folder + "local.sql").c_str()), 1);
  if (in.workstation >= 0) {
    ASSERT_EQ(local.SetTableEntry("LOC", "Workstation", "Id", in.workstation), 0);
  }
  cdatabase global;
  ASSERT_EQ(global.Initialise(nullptr, 1, (folder + "global.sql").c_str()), 1);
  if (in.channel >= 0) {
    ASSERT_EQ(global.SetTableEntry(wsd, "Network", "Channel", in.channel), 0);
  }
  if (in.localPort >= 0) {
    ASSERT_EQ(global.SetTableEntry("SYS", "IAC", "LocalPort", in.localPort), 0);
  }
  if (in.globalPort >= 0) {
    ASSERT_EQ(global.SetTableEntry("SYS", "IAC", "GlobalPort", in.globalPort), 0);
  }
  if (!in.globalAddress.empty()) {
    ASSERT_EQ(global.SetTableEntry("SYS", "IAC", "GlobalAddress", in.globalAddress.c_str()), 0);
  }
}

// The pid modulo 6000, doubled, is added to 20000, giving an even port from 20000 to 31998. For
// example, pid 12345 gives 345 * 2 + 20000 = 20690.
int TestPort() { return 20000 + (int)(getpid() % 6000) * 2; }

std::vector<std::string> Rows(const std::string& winPath, const std::string& table) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // A file that cannot be opened gives an empty list; sqlite3_close is still called because
  // sqlite3_open_v2 can return a handle even on failure.
  if (sqlite3_open_v2(Native(winPath).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  // The quotes make the table name an identifier. Rows come back in rowid order, and a failed
  // query leaves the list empty or partial.
  std::string sql = "SELECT sec, prm, val FROM \"" + table + "\" ORDER BY rowid";
  sqlite3_exec(
      db, sql.c_str(),
      [](void* ctx, int n, char** v, char**) {
        std::string row;
        // Columns are joined with '|', and an SQL NULL is written as the text "NULL".
        for (int i = 0; i < n; i++) row += (i ? "|" : "") + std::string(v[i] ? v[i] : "NULL");
        static_cast<std::vector<std::string>*>(ctx)->push_back(row);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

DebugCapture::DebugCapture() : fd_(PlatDebugViewerOpen()) {
  // The wait happens only when the viewer opened, for up to 2000 ms; Ready() reports whether the
  // open succeeded.
  if (fd_ >= 0) tt::WaitFor([] { return PlatDebugListening() != 0; }, 2000);
}

DebugCapture::~DebugCapture() { PlatDebugViewerClose(fd_); }

const std::string& DebugCapture::Text() {
  char piece[8192];
  int n;
  while (fd_ >= 0 && (n = PlatDebugViewerRead(fd_, nullptr, nullptr, piece, sizeof piece)) > 0) text_.append(piece, n);
  return text_;
}

bool DebugCapture::WaitFor(const std::string& needle, int ms) {
  // Each poll calls Text(), so text that arrives during the wait is collected and searched.
  return tt::WaitFor([&] { return Text().find(needle) != std::string::npos; }, ms);
}

int MessageLog::Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) {
  // Callbacks can come from other threads, so the list is only touched under the lock. A null
  // lParam is recorded as "<null>".
  std::lock_guard<std::mutex> lock(mtx_);
  messages_.push_back({iId, iMsg, wParam, wParam2, wParam3, lParam ? reinterpret_cast<char*>(lParam) : "<null>"});
  return 0;
}

bool MessageLog::WaitCount(size_t n, int ms) {
  return tt::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mtx_);
        return messages_.size() >= n;
      },
      ms);
}

std::vector<Message> MessageLog::Messages() {
  std::lock_guard<std::mutex> lock(mtx_);
  // A copy is returned under the lock, so the caller can iterate it while messages keep arriving.
  return messages_;
}

void MessageLog::Clear() {
  std::lock_guard<std::mutex> lock(mtx_);
  messages_.clear();
}

}  // namespace qb
