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
**
** It then selects the database mode in the selection file, so that the
** programs of this machine (the driver among them) take their device
** profiles from "global.sql" and write no INI profile; nothing of the
** control system's INI environment is read or written on the way. A
** device's INI profile can be imported into its table (every key of every
** section; what the file names replaces what is stored), and a table can be
** printed back as INI text.
*/
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
          "  --import-profile FILE  a device's INI profile into its table (the device\n"
          "                         from the name DEV_NNN.INI); FILE is a path of this\n"
          "                         machine, or a Windows path (C:\\...) on the drives\n"
          "  --export-profile N     prints device N's table as INI text and changes\n"
          "                         nothing (given alone)\n"
          "  --help                 this text\n"
          "Options that take a table number may be given several times; numbers are 0 to 999.\n"
          "The installation is left in the database mode: the selection file\n"
          "%s names QUENBRY.\n",
          kDefaultBase, kDefaultSystem, CCONFIG_SELECTION_FILE);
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
  std::vector<std::string> imports;
  long exportDevice = -1;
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

bool WinFileExists(const std::string& path) {
  FILE* f = win_fopen(path.c_str(), "r");
  if (!f) return false;
  fclose(f);
  return true;
}

// The device number of a profile's file name, DEV_NNN.INI in any letter
// case (the folder does not matter); -1 when the name is not of that form.
int ProfileDevice(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (char& c : name) c = (char)toupper((unsigned char)c);
  if (name.size() < 9 || name.compare(0, 4, "DEV_") != 0 || name.compare(name.size() - 4, 4, ".INI") != 0) return -1;
  std::string digits = name.substr(4, name.size() - 8);
  long n;
  if (digits.empty() || digits.size() > 3 || !ParseInt(digits.c_str(), 0, 999, &n)) return -1;
  for (char c : digits)
    if (!isdigit((unsigned char)c)) return -1;
  return (int)n;
}

// A Windows path names a drive ("C:\\..."); anything else is a path of
// this machine.
bool IsWindowsPath(const std::string& path) {
  return path.size() >= 2 && isalpha((unsigned char)path[0]) && path[1] == ':';
}

// The names of a double-NUL list as GetPrivateProfileStringA gives them.
std::vector<std::string> NameList(const char* list) {
  std::vector<std::string> names;
  for (const char* p = list; *p; p += strlen(p) + 1) names.push_back(p);
  return names;
}

// Imports one INI profile into its device's table of the global database.
// The file is read by the platform's own profile reader, as the driver
// reads its profile in the INI mode; a file of this machine is read through
// a copy in the installation's cache folder.
bool ImportProfile(const std::string& file, const std::string& global, const std::string& cache, std::string* error) {
  int device = ProfileDevice(file);
  if (device < 0) {
    *error = "cannot tell the device of " + file + ": the profile must be named DEV_NNN.INI";
    return false;
  }
  std::string ini = file;
  std::string copy;
  if (!IsWindowsPath(file)) {
    FILE* in = fopen(file.c_str(), "rb");
    if (!in) {
      *error = "cannot read " + file + ": " + strerror(errno);
      return false;
    }
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) bytes.append(buf, n);
    bool failed = ferror(in) != 0;
    fclose(in);
    if (failed) {
      *error = "cannot read " + file;
      return false;
    }
    copy = cache + "import-" + std::to_string((long)getpid()) + ".ini";
    FILE* out = win_fopen(copy.c_str(), "wb");
    if (!out || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      if (out) fclose(out);
      *error = "cannot write " + copy;
      return false;
    }
    fclose(out);
    ini = copy;
  } else if (!WinFileExists(file)) {
    *error = "cannot read " + file + ": no such file";
    return false;
  }

  // Sections, then each section's keys, then each value (at most 255
  // characters, as every profile read takes it).
  struct Setting {
    std::string sec, prm, val;
  };
  std::vector<Setting> settings;
  std::vector<char> list(1 << 16);
  bool cut = false;
  DWORD got = GetPrivateProfileStringA(nullptr, nullptr, "", list.data(), (DWORD)list.size(), ini.c_str());
  cut = got == list.size() - 2;
  for (const std::string& sec : NameList(list.data())) {
    std::vector<char> keys(1 << 16);
    got = GetPrivateProfileStringA(sec.c_str(), nullptr, "", keys.data(), (DWORD)keys.size(), ini.c_str());
    cut = cut || got == keys.size() - 2;
    for (const std::string& prm : NameList(keys.data())) {
      char value[256];
      GetPrivateProfileStringA(sec.c_str(), prm.c_str(), "", value, sizeof value, ini.c_str());
      settings.push_back({sec, prm, value});
    }
  }
  if (!copy.empty()) win_remove(copy.c_str());
  if (cut) {
    *error = file + " holds more sections or keys than can be imported at once";
    return false;
  }
  if (settings.empty()) {
    *error = file + " holds no settings";
    return false;
  }

  std::string table = TableName("DEV_%03d", device);
  Database schema;
  if (!schema.Open(global, error) || !schema.Table(CDBSCHEMA_SETTINGS, table, error)) return false;
  schema.Close();
  cdatabase db;
  if (db.Initialise(nullptr, 1, global.c_str()) != 1) {
    *error = "cannot open " + global;
    return false;
  }
  // Keys and values go into the statements as the library's escaped
  // literals, whatever they hold.
  for (const Setting& st : settings) {
    int rc = db.SetTableEntry(table.c_str(), st.sec.c_str(), st.prm.c_str(), st.val.c_str());
    if (rc != 0) {
      *error = "cannot store " + table + " [" + st.sec + "] " + st.prm + " in " + global + " (SQLite code " +
               std::to_string(rc) + ")";
      return false;
    }
  }
  printf("%s: imported %zu settings from %s into %s\n", global.c_str(), settings.size(), file.c_str(), table.c_str());
  return true;
}

// Prints a device's table as INI text: its sections in the order they
// first appear, each key once with its value. Reads only.
int ExportProfile(int device) {
  char selection[64];
  GetPrivateProfileStringA("SystemSelect", "System", "", selection, sizeof selection, CCONFIG_SELECTION_FILE);
  if (selection[0] != 'Q' || !WinFileExists(CCONFIG_INSTALL_DATABASE))
    return Fail("this installation is not in the database mode: prepare it with tarvik-dbinit first");
  // Prepared: the environment reads the install database and writes nothing.
  cconfig config(nullptr, nullptr);
  if (config.GetEnvType() != 1) return Fail("the install database names no base folder and system");
  char folder[2 * CCONFIG_PATH_SIZE + 32];
  config.GetQBDatabasePath(folder, sizeof folder);
  std::string global = std::string(folder) + "global.sql";
  std::string table = TableName("DEV_%03d", device);
  if (!WinFileExists(global)) return Fail(global + " does not exist");
  cdbschema schema;
  if (schema.Open(global.c_str()) != 0) return Fail("cannot open " + global + ": " + schema.LastError());
  if (!schema.TableExists(table.c_str())) return Fail(table + " is not in " + global);
  struct Collect {
    std::vector<std::string> sections;
    std::vector<std::vector<std::pair<std::string, std::string>>> keys;
  } out;
  auto row = [](void* ctx, const char* sec, const char* prm, const char* val) {
    Collect* c = static_cast<Collect*>(ctx);
    size_t i = 0;
    while (i < c->sections.size() && c->sections[i] != sec) i++;
    if (i == c->sections.size()) {
      c->sections.push_back(sec);
      c->keys.emplace_back();
    }
    for (auto& kv : c->keys[i]) {
      if (kv.first == prm) {
        kv.second = val;  // the later row of a key stored twice, as a read finds it
        return;
      }
    }
    c->keys[i].emplace_back(prm, val);
  };
  if (schema.ReadSettings(table.c_str(), row, &out) != 0)
    return Fail("cannot read " + table + " of " + global + ": " + schema.LastError());
  for (size_t i = 0; i < out.sections.size(); i++) {
    printf("%s[%s]\n", i ? "\n" : "", out.sections[i].c_str());
    for (const auto& kv : out.keys[i]) printf("%s=%s\n", kv.first.c_str(), kv.second.c_str());
  }
  return 0;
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

  // The database mode: the selection names the maker's installation, whose
  // install database names the folders. (Written directly: an environment
  // object made before it would take the INI environment and write its
  // files.)
  if (!WritePrivateProfileStringA("SystemSelect", "System", "QUENBRY", CCONFIG_SELECTION_FILE))
    return Fail(std::string("cannot write ") + CCONFIG_SELECTION_FILE);
  printf("%s: [SystemSelect] System = QUENBRY (the database mode)\n", CCONFIG_SELECTION_FILE);

  // From here on the paths are the ones every program of the installation sees.
  cconfig config(nullptr, nullptr);
  char base[CCONFIG_PATH_SIZE];
  char system[CCONFIG_PATH_SIZE];
  config.GetQBBasePath(base, sizeof base);
  config.GetQBCurrentSystem(system, sizeof system);
  if (config.GetEnvType() != 1 || !base[0] || !system[0] || !PlainFolderName(system))
    return Fail("the install database names no usable base folder and system (base '" + std::string(base) +
                "', system '" + system + "')");
  void (cconfig::*folders[])(char*, int) = {
      &cconfig::GetQBClientPath, &cconfig::GetQBDriverPath, &cconfig::GetQBDatabasePath, &cconfig::GetQBCachePath,
      &cconfig::GetQBDataPath,   &cconfig::GetQBLogsPath,   &cconfig::GetQBConfigPath};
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

  // The system-wide profile CSI.INI of the installation's profile folder
  // carries the same number, as programs read it from there.
  {
    char configFolder[2 * CCONFIG_PATH_SIZE + 32];
    config.GetQBConfigPath(configFolder, sizeof configFolder);
    std::string csi = std::string(configFolder) + "CSI.INI";
    char stored[64];
    GetPrivateProfileStringA("Network", "Workstation", "", stored, sizeof stored, csi.c_str());
    if (!stored[0] || o.workstation >= 0) {
      std::string id = std::to_string(workstation);
      if (!WritePrivateProfileStringA("Network", "Workstation", id.c_str(), csi.c_str()))
        return Fail("cannot write " + csi);
      snprintf(stored, sizeof stored, "%s", id.c_str());
    }
    printf("%s: [Network] Workstation = %s\n", csi.c_str(), stored);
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

  // Device profiles from INI files.
  char cache[2 * CCONFIG_PATH_SIZE + 32];
  config.GetQBCachePath(cache, sizeof cache);
  for (const std::string& file : o.imports) {
    if (!ImportProfile(file, global, cache, &error)) return Fail(error);
  }
  printf("done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int exports = 0;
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
    } else if (arg == "--import-profile") {
      // The device comes from the file's name: checked before anything is done.
      if (ProfileDevice(value) < 0)
        return Fail(std::string("cannot tell the device of ") + value + ": the profile must be named DEV_NNN.INI");
      o.imports.push_back(value);
    } else if (arg == "--export-profile") {
      ok = ParseInt(value, 0, 999, &n);
      o.exportDevice = n;
      exports++;
    } else {
      Usage(stderr);
      return Fail("unknown option " + arg);
    }
    if (!ok) return Fail("bad value '" + std::string(value) + "' for " + arg);
  }
  if (exports) {
    // Reading back changes nothing, so it goes alone.
    if (exports > 1 || argc != 3) return Fail("--export-profile is given alone, once");
    return ExportProfile((int)o.exportDevice);
  }
  return Run(o);
}
