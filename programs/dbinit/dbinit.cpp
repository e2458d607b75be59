/*
** tarvik-dbinit: prepares an installation for the database mode.
**
** Creates, when missing, the install database with the installation's base
** folder and current system, the system's folders, and in its database
** folder "local.sql" (this workstation's number) and "global.sql" (the
** messaging settings, this workstation's channel, and the tables of the
** devices, name lists, ignition lists and client menus asked for). Rows get
** their default values only when they are missing; values given on the
** command line replace what is stored. Running it again changes nothing
** that was not asked for.
*/
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <windows.h>

#include "libconfig.h"
#include "libdatabase.h"
#include "libdbschema.h"
#include "libgeneral.h"

namespace {

const char kDefaultBase[] = "C:\\quenbry";
const char kDefaultSystem[] = "Main";

void Usage(FILE* out) {
  fprintf(out,
          "usage: tarvik-dbinit [options]\n"
          "Creates the configuration databases of this installation (nothing that\n"
          "exists is changed unless an option below asks for it).\n"
          "  --base PATH            base folder of the installation (Windows path;\n"
          "                         default: as stored, else %s)\n"
          "  --system NAME          current system (default: as stored, else %s)\n"
          "  --workstation N        this workstation's number (default: as stored, else 0)\n"
          "  --channel N            messaging channel of this workstation (default 0)\n"
          "  --local-port N         base port of local messages (default 40100)\n"
          "  --global-port N        base port of global messages (default 40200)\n"
          "  --global-address A     address of global messages (default 255.255.255.255)\n"
          "  --device N[-M]         device profile tables DEV_NNN\n"
          "  --names N[-M]          name-record tables DBX_NNN\n"
          "  --ignition N[-M]       ignition-list tables IGN_NNN\n"
          "  --menu N[-M]           client-menu tables CPM_NNN\n"
          "  --help                 this text\n"
          "Options that take a table number may be given several times; numbers are 0 to 999.\n",
          kDefaultBase, kDefaultSystem);
}

bool ParseInt(const char* text, long min, long max, long* out) { return ParseWholeNumber(text, min, max, out); }

bool ParseRange(const char* text, std::vector<int>* out) {
  std::string s(text ? text : "");
  size_t dash = s.find('-', 1);
  long a;
  long b;
  if (dash == std::string::npos) {
    if (!ParseInt(s.c_str(), 0, 999, &a)) return false;
    b = a;
  } else if (!ParseInt(s.substr(0, dash).c_str(), 0, 999, &a) || !ParseInt(s.substr(dash + 1).c_str(), 0, 999, &b) ||
             b < a) {
    return false;
  }
  for (long i = a; i <= b; i++) out->push_back((int)i);
  return true;
}

// A name of one folder: no separators, no characters Windows forbids.
bool PlainFolderName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 32 || strchr("<>:\"/\\|?*", c)) return false;
  }
  return true;
}

// Creates every folder of a Windows path (an existing one is no error).
bool CreateFolders(const std::string& path, std::string* error) {
  std::string prefix;
  size_t i = 0;
  bool rooted = false;
  if (path.size() >= 2 && path[1] == ':') {
    prefix = path.substr(0, 2);
    i = 2;
    rooted = true;
  }
  if (i < path.size() && (path[i] == '\\' || path[i] == '/')) rooted = true;
  std::string name;
  for (; i <= path.size(); i++) {
    char c = i < path.size() ? path[i] : '\\';
    if (c != '\\' && c != '/') {
      name += c;
      continue;
    }
    if (name.empty()) continue;
    prefix += (rooted || !prefix.empty()) ? "\\" + name : name;
    name.clear();
    if (_mkdir(prefix.c_str()) != 0 && errno != EEXIST) {
      *error = "cannot create folder " + prefix + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

struct Options {
  std::string base;
  std::string system;
  long workstation = -1;
  long channel = -1;
  long localPort = -1;
  long globalPort = -1;
  std::string globalAddress;
  std::vector<int> devices;
  std::vector<int> names;
  std::vector<int> ignition;
  std::vector<int> menus;
};

int Fail(const std::string& message) {
  fprintf(stderr, "tarvik-dbinit: %s\n", message.c_str());
  return 1;
}

// One database file: opens it, creates the tables, reports each.
class Database {
 public:
  bool Open(const std::string& file, std::string* error) {
    file_ = file;
    if (schema_.Open(file.c_str()) != 0) {
      *error = "cannot open " + file + ": " + schema_.LastError();
      return false;
    }
    return true;
  }
  bool Table(int kind, const std::string& table, std::string* error) {
    int created = 0;
    if (schema_.EnsureTable(kind, table.c_str(), &created) != 0) {
      *error = "cannot create table " + table + " in " + file_ + ": " + schema_.LastError();
      return false;
    }
    printf("%s: table %s %s\n", file_.c_str(), table.c_str(), created ? "created" : "present");
    return true;
  }
  void Close() { schema_.Close(); }

 private:
  cdbschema schema_;
  std::string file_;
};

// Sets a row to a given value, or to its default when missing; reports it.
bool Row(cdatabase& db, const std::string& file, const char* table, const char* sec, const char* prm,
         const std::string& given, const char* def, std::string* error) {
  char value[CDATABASE_TEXT_SIZE] = "";
  int rc;
  if (!given.empty()) {
    rc = db.SetTableEntry(table, sec, prm, given.c_str());
    snprintf(value, sizeof value, "%s", given.c_str());
  } else {
    rc = db.GetTableEntry(table, sec, prm, value, def);
    if (rc == 1) rc = 0;  // found
  }
  if (rc != 0) {
    *error = "cannot store " + std::string(table) + " [" + sec + "] " + prm + " in " + file + " (SQLite code " +
             std::to_string(rc) + ")";
    return false;
  }
  printf("%s: %s [%s] %s = %s\n", file.c_str(), table, sec, prm, value);
  return true;
}

std::string TableName(const char* format, int n) {
  char name[32];
  snprintf(name, sizeof name, format, n);
  return name;
}

int Run(const Options& o) {
  std::string error;
  printf("install database %s\n", CCONFIG_INSTALL_DATABASE);
  std::string install = CCONFIG_INSTALL_DATABASE;
  if (!CreateFolders(install.substr(0, install.find_last_of('\\')), &error)) return Fail(error);
  {
    Database schema;
    if (!schema.Open(install, &error) || !schema.Table(CDBSCHEMA_SETTINGS, "QBM", &error)) return Fail(error);
    schema.Close();
    cdatabase db;
    if (db.Initialise(nullptr, 1, install.c_str()) != 1) return Fail("cannot open " + install);
    if (!Row(db, install, "QBM", "System", "BasePath", o.base, kDefaultBase, &error) ||
        !Row(db, install, "QBM", "System", "CurrentSystem", o.system, kDefaultSystem, &error))
      return Fail(error);
  }

  // From here on the paths are the ones every program of the installation sees.
  cconfig config;
  char base[CCONFIG_PATH_SIZE];
  char system[CCONFIG_PATH_SIZE];
  config.GetQBBasePath(base, sizeof base);
  config.GetQBCurrentSystem(system, sizeof system);
  if (!base[0] || !system[0] || !PlainFolderName(system))
    return Fail("the install database names no usable base folder and system (base '" + std::string(base) +
                "', system '" + system + "')");
  void (cconfig::*folders[])(char*, int) = {&cconfig::GetQBClientPath,   &cconfig::GetQBDriverPath,
                                            &cconfig::GetQBDatabasePath, &cconfig::GetQBCachePath,
                                            &cconfig::GetQBDataPath,     &cconfig::GetQBLogsPath};
  for (auto get : folders) {
    char path[2 * CCONFIG_PATH_SIZE + 32];
    (config.*get)(path, sizeof path);
    if (!CreateFolders(path, &error)) return Fail(error);
  }
  char folder[2 * CCONFIG_PATH_SIZE + 32];
  config.GetQBDatabasePath(folder, sizeof folder);
  printf("database folder %s\n", folder);

  // local.sql: this workstation.
  std::string local = std::string(folder) + "local.sql";
  long workstation = 0;
  {
    Database schema;
    if (!schema.Open(local, &error) || !schema.Table(CDBSCHEMA_SETTINGS, "LOC", &error)) return Fail(error);
    schema.Close();
    cdatabase db;
    if (db.Initialise(nullptr, 1, local.c_str()) != 1) return Fail("cannot open " + local);
    std::string given = o.workstation >= 0 ? std::to_string(o.workstation) : "";
    if (!Row(db, local, "LOC", "Workstation", "Id", given, "0", &error)) return Fail(error);
    int id = 0;
    db.GetTableEntry("LOC", "Workstation", "Id", (char*)nullptr, &id);
    workstation = id;
  }

  // global.sql: messaging, this workstation's channel, the record tables.
  std::string global = std::string(folder) + "global.sql";
  std::string wsd = TableName("WSD_%03d", (int)workstation);
  {
    Database schema;
    if (!schema.Open(global, &error) || !schema.Table(CDBSCHEMA_SETTINGS, "SYS", &error) ||
        !schema.Table(CDBSCHEMA_SETTINGS, wsd, &error))
      return Fail(error);
    for (int d : o.devices) {
      if (!schema.Table(CDBSCHEMA_SETTINGS, TableName("DEV_%03d", d), &error)) return Fail(error);
    }
    for (int n : o.names) {
      if (!schema.Table(CDBSCHEMA_NAMES, TableName("DBX_%03d", n), &error)) return Fail(error);
    }
    for (int n : o.ignition) {
      if (!schema.Table(CDBSCHEMA_IGNITION, TableName("IGN_%03d", n), &error)) return Fail(error);
    }
    for (int n : o.menus) {
      if (!schema.Table(CDBSCHEMA_MENU, TableName("CPM_%03d", n), &error)) return Fail(error);
    }
    schema.Close();
    cdatabase db;
    if (db.Initialise(nullptr, 1, global.c_str()) != 1) return Fail("cannot open " + global);
    auto num = [](long v) { return v >= 0 ? std::to_string(v) : std::string(); };
    if (!Row(db, global, "SYS", "IAC", "LocalPort", num(o.localPort), "40100", &error) ||
        !Row(db, global, "SYS", "IAC", "GlobalPort", num(o.globalPort), "40200", &error) ||
        !Row(db, global, "SYS", "IAC", "GlobalAddress", o.globalAddress, "255.255.255.255", &error) ||
        !Row(db, global, wsd.c_str(), "Network", "Channel", num(o.channel), "0", &error))
      return Fail(error);
  }
  printf("done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      Usage(stderr);
      return Fail("missing value after " + arg);
    }
    const char* value = argv[++i];
    long n;
    bool ok = true;
    if (arg == "--base") {
      o.base = value;
      ok = !o.base.empty() && o.base.size() < CCONFIG_PATH_SIZE;
    } else if (arg == "--system") {
      o.system = value;
      ok = PlainFolderName(o.system);
    } else if (arg == "--workstation") {
      ok = ParseInt(value, 0, 999, &n);
      o.workstation = n;
    } else if (arg == "--channel") {
      ok = ParseInt(value, 0, 65535, &n);
      o.channel = n;
    } else if (arg == "--local-port") {
      ok = ParseInt(value, 1, 65535, &n);
      o.localPort = n;
    } else if (arg == "--global-port") {
      ok = ParseInt(value, 1, 65535, &n);
      o.globalPort = n;
    } else if (arg == "--global-address") {
      struct in_addr a;
      o.globalAddress = value;
      ok = inet_pton(AF_INET, value, &a) == 1;
    } else if (arg == "--device") {
      ok = ParseRange(value, &o.devices);
    } else if (arg == "--names") {
      ok = ParseRange(value, &o.names);
    } else if (arg == "--ignition") {
      ok = ParseRange(value, &o.ignition);
    } else if (arg == "--menu") {
      ok = ParseRange(value, &o.menus);
    } else {
      Usage(stderr);
      return Fail("unknown option " + arg);
    }
    if (!ok) return Fail("bad value '" + std::string(value) + "' for " + arg);
  }
  return Run(o);
}
