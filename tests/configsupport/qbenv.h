/*
** Fixture code of the configuration tests.
*/
#ifndef TARVIK_QBENV_H
#define TARVIK_QBENV_H

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "libcallback.h"

namespace qb {

// The native path of a Windows path on the test's drive root.
std::string Native(const std::string& winPath);
// A file's bytes ("" when missing), by Windows path.
std::string Content(const std::string& winPath);
bool Exists(const std::string& winPath);
// Writes a file's bytes, creating its folders.
void Put(const std::string& winPath, const std::string& content);
void Remove(const std::string& winPath);
// Creates every folder of a Windows path.
void MakeFolders(const std::string& winPath);

// An installation of the maker's layout: the install database naming base
// and system, and in the database folder local.sql and global.sql with the
// tables LOC, SYS, WSD_<workstation> and those listed. Rows are written only
// for the values given (empty text or -1: no row).
struct Install {
  std::string base = "C:\\qb";
  std::string system = "Main";
  int workstation = -1;
  int channel = -1;
  int localPort = -1;
  int globalPort = -1;
  std::string globalAddress;
  std::vector<std::string> settingsTables;  // more tables of the settings layout in global.sql
  std::vector<std::string> nameTables;      // DBX_ tables in global.sql
  // The database folder, with its trailing backslash.
  std::string DatabaseFolder() const { return base + "\\system\\" + system + "\\databases\\"; }
};
void Create(const Install& install);

// Creates a database file with tables of the settings layout.
void CreateSettingsDatabase(const std::string& winPath, const std::vector<std::string>& tables);

// A UDP port of this test process: tests running side by side get different
// ones, below the range the system hands out for outgoing sockets.
int TestPort();

// The rows of a settings table: "sec|prm|val" each, in row order.
std::vector<std::string> Rows(const std::string& winPath, const std::string& table);

// Makes this process the desktop's debug-output viewer for its lifetime
// and collects what arrives.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  bool Ready() const { return fd_ >= 0; }
  // Everything received so far, pieces joined in order of arrival.
  const std::string& Text();
  // Waits up to ms for the text to contain needle.
  bool WaitFor(const std::string& needle, int ms);
  void Clear() { text_.clear(); }

 private:
  int fd_;
  std::string text_;
};

// An owner that records every message delivered to it (from any thread).
struct Message {
  int first, msg, p1, p2, p3;
  std::string data;
  bool operator==(const Message& o) const {
    return first == o.first && msg == o.msg && p1 == o.p1 && p2 == o.p2 && p3 == o.p3 && data == o.data;
  }
};
inline void PrintTo(const Message& m, std::ostream* os) {
  *os << "{" << m.first << ", " << m.msg << ", " << m.p1 << ", " << m.p2 << ", " << m.p3 << ", \"" << m.data << "\"}";
}
class MessageLog : public ccallback {
 public:
  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;
  // Waits up to ms for at least n messages.
  bool WaitCount(size_t n, int ms);
  std::vector<Message> Messages();
  void Clear();

 private:
  std::mutex mtx_;
  std::vector<Message> messages_;
};

}  // namespace qb

#endif
