// cconfig: how the environment is chosen from the two environment variables,
// the selection file and the TOLVAN file; the defaults written on a bare
// machine; stored paths and their backslashes; copies cut to the caller's
// length; the maker's built paths; setters that persist; the workstation
// number; the path report.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include <windows.h>

#include "libconfig.h"
#include "qbenv.h"

namespace {

const char kSelection[] = "c:\\quenbry_config.ini";
const char kQbSystem[] = "c:\\qbsystem.ini";
const char kTolvan[] = "c:\\tolvan_config.ini";

std::string Ini(const char* file, const char* section, const char* key) {
  char buf[512];
  GetPrivateProfileStringA(section, key, "<missing>", buf, sizeof buf, file);
  return buf;
}

void SetVar(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

struct Paths {
  std::string base, config, system, temp, qbBase, qbSystem;
};

Paths Of(cconfig& c) {
  char b[CCONFIG_PATH_SIZE], cf[CCONFIG_PATH_SIZE], s[CCONFIG_PATH_SIZE], t[CCONFIG_PATH_SIZE], qb[CCONFIG_PATH_SIZE],
      qs[CCONFIG_PATH_SIZE];
  c.GetBaseConfigFilePath(b, sizeof b);
  c.GetConfigPath(cf, sizeof cf);
  c.GetSystemPath(s, sizeof s);
  c.GetTempPathA(t, sizeof t);
  c.GetQBBasePath(qb, sizeof qb);
  c.GetQBCurrentSystem(qs, sizeof qs);
  return {b, cf, s, t, qb, qs};
}

struct EnvCase {
  const char* what;
  const char* root;       // value of VN_ROOT; nullptr: unset
  const char* system;     // value of VN_SYSTEM; nullptr: unset
  const char* selection;  // value of [SystemSelect] System; nullptr: no selection file
  bool tolvanFile;        // c:\tolvan_config.ini exists (with ConfigPath=D:\tv)
  int envType;
  int selected;
  const char* configPath;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.what; }

class Environment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(Environment, IsChosenFromVariablesSelectionAndFiles) {
  const EnvCase& c = GetParam();
  SetVar("VN_ROOT", c.root);
  SetVar("VN_SYSTEM", c.system);
  if (c.selection) WritePrivateProfileStringA("SystemSelect", "System", c.selection, kSelection);
  if (c.tolvanFile) WritePrivateProfileStringA("Config", "ConfigPath", "D:\\tv", kTolvan);

  cconfig config("VN_ROOT", "VN_SYSTEM");
  EXPECT_EQ(config.GetEnvType(), c.envType);
  EXPECT_EQ(config.iSelectedSystemType, c.selected);
  Paths p = Of(config);
  EXPECT_EQ(p.config, c.configPath);
  if (c.envType == 3) {
    // Nothing is read or written, and the maker's fields stay unset.
    EXPECT_FALSE(qb::Exists(kQbSystem));
    EXPECT_EQ(qb::Exists(kTolvan), c.tolvanFile);
    EXPECT_EQ(p.qbBase, "NOT_SET");
    EXPECT_EQ(p.qbSystem, "NOT_SET");
    std::string base = std::string(c.root) + "\\" + c.system + "\\";
    EXPECT_EQ(p.base, base);
    EXPECT_EQ(p.system, base);
    EXPECT_EQ(p.temp, base + "temp\\");
  }
  unsetenv("VN_ROOT");
  unsetenv("VN_SYSTEM");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Environment,
    ::testing::Values(EnvCase{"BothVariablesNoSelection", "D:\\vn", "Sys1", nullptr, false, 3, 0,
                              "D:\\vn\\Sys1\\config\\system\\"},
                      EnvCase{"EmptyVariableCountsAsSet", "", "Sys1", nullptr, false, 3, 0, "\\Sys1\\config\\system\\"},
                      EnvCase{"BothVariablesAndTolvanFileStillVarnoth", "D:\\vn", "S", nullptr, true, 3, 0,
                              "D:\\vn\\S\\config\\system\\"},
                      EnvCase{"OnlyRootSetNoTolvanFile", "D:\\vn", nullptr, nullptr, false, 2, 0, "C:\\Windows\\"},
                      EnvCase{"OnlySystemSetWithTolvanFile", nullptr, "S", nullptr, true, 2, 0, "D:\\tv\\"},
                      EnvCase{"SelectionTolvanSkipsVarnoth", "D:\\vn", "S", "TOLVAN", true, 2, 2, "D:\\tv\\"},
                      EnvCase{"SelectionTolvanWithoutItsFile", "D:\\vn", "S", "TOLVAN", false, 2, 2, "C:\\Windows\\"},
                      EnvCase{"SelectionInLowerCaseIsNoSelection", "D:\\vn", "S", "tolvan", true, 3, 0,
                              "D:\\vn\\S\\config\\system\\"},
                      EnvCase{"SelectionVarnoth", "D:\\vn", "S", "VARNOTH", true, 3, 3, "D:\\vn\\S\\config\\system\\"},
                      EnvCase{"SelectionQuenbryTakesTolvanDefaults", "D:\\vn", "S", "QUENBRY", true, 2, 1, "D:\\tv\\"},
                      EnvCase{"SelectionNone", "D:\\vn", "S", "NONE", false, 3, 0, "D:\\vn\\S\\config\\system\\"}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return info.param.what; });

// The database mode: the selection names the maker's installation and its
// install database names a base folder and a system. Then, and only then,
// the environment is type 1 with the installation's own folders, and no INI
// file of the other environments is read or written; otherwise everything
// is as before.
TEST(Environment, APreparedInstallationIsTheDatabaseMode) {
  struct {
    const char* what;
    const char* selection;  // nullptr: no selection file
    bool system;            // the install database names the current system
    bool variables;         // VN_ROOT and VN_SYSTEM set
    int envType;
    const char* configPath;
  } const cases[] = {
      {"prepared", "QUENBRY", true, false, 1, "C:\\qb\\system\\Main\\config\\"},
      {"prepared, variables set", "QUENBRY", true, true, 1, "C:\\qb\\system\\Main\\config\\"},
      {"no system named", "QUENBRY", false, false, 2, "C:\\Windows\\"},
      {"no selection", nullptr, true, false, 2, "C:\\Windows\\"},
      {"TOLVAN selected", "TOLVAN", true, false, 2, "C:\\Windows\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* file : {kSelection, kQbSystem, kTolvan}) qb::Remove(file);
    qb::Remove("c:\\Program Files\\quenbry\\install.sql");
    qb::Install in;
    if (!c.system) in.system = "";
    qb::Create(in);
    if (c.selection) WritePrivateProfileStringA("SystemSelect", "System", c.selection, kSelection);
    SetVar("VN_ROOT", c.variables ? "D:\\vn" : nullptr);
    SetVar("VN_SYSTEM", c.variables ? "S" : nullptr);

    cconfig config("VN_ROOT", "VN_SYSTEM");
    EXPECT_EQ(config.GetEnvType(), c.envType);
    Paths p = Of(config);
    EXPECT_EQ(p.config, c.configPath);
    if (c.envType == 1) {
      EXPECT_EQ(p.base, "C:\\qb\\system\\Main\\");
      EXPECT_EQ(p.system, "C:\\qb\\system\\Main\\");
      EXPECT_EQ(p.temp, "C:\\qb\\temp\\");
      EXPECT_EQ(p.qbBase, "C:\\qb");
      EXPECT_EQ(p.qbSystem, "Main");
      EXPECT_FALSE(qb::Exists(kQbSystem));
      EXPECT_FALSE(qb::Exists(kTolvan));
    } else {
      // The INI environment, its defaults written as on any machine.
      EXPECT_EQ(Ini(kQbSystem, "TOLVAN", "SystemConfigFilePath"), kTolvan);
    }
  }
  unsetenv("VN_ROOT");
  unsetenv("VN_SYSTEM");
}

TEST(Environment, DefaultConstructionIsAlwaysTolvan) {
  setenv("VN_ROOT", "D:\\vn", 1);
  setenv("VN_SYSTEM", "S", 1);
  WritePrivateProfileStringA("SystemSelect", "System", "VARNOTH", kSelection);
  cconfig config;
  EXPECT_EQ(config.GetEnvType(), 2);
  EXPECT_EQ(Of(config).config, "C:\\Windows\\");
  config.SetEnvType(1);  // changes the type, no path
  EXPECT_EQ(config.GetEnvType(), 1);
  EXPECT_EQ(Of(config).config, "C:\\Windows\\");
  unsetenv("VN_ROOT");
  unsetenv("VN_SYSTEM");
}

TEST(BareMachine, FirstConstructionWritesBothIniFilesWithDefaults) {
  ASSERT_FALSE(qb::Exists(kQbSystem));
  ASSERT_FALSE(qb::Exists(kTolvan));
  unsetenv("VN_ROOT");
  cconfig config("VN_ROOT", "VN_SYSTEM");
  EXPECT_EQ(config.GetEnvType(), 2);
  Paths p = Of(config);
  EXPECT_EQ(p.base, kTolvan);
  EXPECT_EQ(p.config, "C:\\Windows\\");
  EXPECT_EQ(p.system, "C:\\Windows\\");
  EXPECT_EQ(p.temp, "c:\\temp\\");
  // No install database folder: the maker's fields keep their marker.
  EXPECT_EQ(p.qbBase, "NOT_SET");
  EXPECT_EQ(p.qbSystem, "NOT_SET");

  // The base file is recorded under another key than the one read.
  EXPECT_EQ(Ini(kQbSystem, "TOLVAN", "SystemConfigFilePath"), kTolvan);
  EXPECT_EQ(Ini(kQbSystem, "System", "SystemPath"), "<missing>");
  // Stored without the backslash that the fields get.
  EXPECT_EQ(Ini(kTolvan, "Config", "ConfigPath"), "C:\\Windows");
  EXPECT_EQ(Ini(kTolvan, "Config", "SystemPath"), "C:\\Windows");
  EXPECT_EQ(Ini(kTolvan, "Config", "TempPath"), "c:\\temp");

  // From now on the TOLVAN file exists and is read as it is.
  WritePrivateProfileStringA("Config", "TempPath", "E:\\tmp", kTolvan);
  cconfig again("VN_ROOT", "VN_SYSTEM");
  EXPECT_EQ(Of(again).temp, "E:\\tmp\\");
}

TEST(StoredPaths, GetOneBackslashAddedEvenWhenTheyEndInOne) {
  WritePrivateProfileStringA("System", "SystemPath", "c:\\other_base.ini", kQbSystem);
  WritePrivateProfileStringA("Config", "ConfigPath", "D:\\cfg", "c:\\other_base.ini");
  WritePrivateProfileStringA("Config", "SystemPath", "D:\\sys\\", "c:\\other_base.ini");
  WritePrivateProfileStringA("Config", "TempPath", "", "c:\\other_base.ini");
  cconfig config;
  Paths p = Of(config);
  EXPECT_EQ(p.base, "c:\\other_base.ini");
  EXPECT_EQ(p.config, "D:\\cfg\\");
  EXPECT_EQ(p.system, "D:\\sys\\\\");
  EXPECT_EQ(p.temp, "\\");  // an empty value is a value, not a missing key
  // The base file named by SystemPath is taken as it is: nothing recorded.
  EXPECT_EQ(Ini(kQbSystem, "TOLVAN", "SystemConfigFilePath"), "<missing>");
  EXPECT_FALSE(qb::Exists(kTolvan));
}

TEST(Copies, AreCutToTheCallersLength) {
  setenv("VN_ROOT", "R", 1);
  setenv("VN_SYSTEM", "S", 1);
  cconfig config("VN_ROOT", "VN_SYSTEM");  // leaves the maker's fields NOT_SET
  struct {
    int len;
    const char* expect;
  } const cases[] = {{8, "NOT_SET"}, {100, "NOT_SET"}, {7, "NOT_SE"}, {4, "NOT"}, {1, ""}};
  for (const auto& c : cases) {
    char buf[128];
    memset(buf, 'x', sizeof buf);
    config.GetQBBasePath(buf, c.len);
    EXPECT_STREQ(buf, c.expect) << "len " << c.len;
    EXPECT_EQ(buf[c.len], 'x') << "written beyond len " << c.len;
  }
  char untouched[4] = "abc";
  config.GetQBBasePath(untouched, 0);
  EXPECT_STREQ(untouched, "abc");
  char built[16];
  config.GetQBClientPath(built, sizeof built);
  EXPECT_STREQ(built, "NOT_SET\\system\\");
  unsetenv("VN_ROOT");
  unsetenv("VN_SYSTEM");
}

TEST(BuiltPaths, ComposeTheMakersFolders) {
  qb::Install in;
  in.base = "D:\\QBS";
  in.system = "Main";
  qb::Create(in);
  cconfig config;
  struct {
    void (cconfig::*get)(char*, int);
    const char* expect;
  } const cases[] = {
      {&cconfig::GetQBCurrentSystemPath, "D:\\QBS\\system\\Main\\"},
      {&cconfig::GetQBClientPath, "D:\\QBS\\system\\Main\\clients\\"},
      {&cconfig::GetQBDriverPath, "D:\\QBS\\system\\Main\\drivers\\"},
      {&cconfig::GetQBDatabasePath, "D:\\QBS\\system\\Main\\databases\\"},
      {&cconfig::GetQBCachePath, "D:\\QBS\\system\\Main\\cache\\"},
      {&cconfig::GetQBDataPath, "D:\\QBS\\system\\Main\\data\\"},
      {&cconfig::GetQBLogsPath, "D:\\QBS\\system\\Main\\logs\\"},
      {&cconfig::GetQBTempSpeechPath, "D:\\QBS\\temp\\speech"},
  };
  for (const auto& c : cases) {
    char buf[300];
    (config.*c.get)(buf, sizeof buf);
    EXPECT_STREQ(buf, c.expect);
  }
}

TEST(BuiltPaths, WithNoInstallationHoldTheMarker) {
  cconfig config;
  char buf[300];
  config.GetQBClientPath(buf, sizeof buf);
  EXPECT_STREQ(buf, "NOT_SET\\system\\NOT_SET\\clients\\");
}

TEST(BuiltPaths, LongestFieldsNeverOverrun) {
  cconfig config;
  std::string longest(300, 'b');
  config.SetConfigPath(longest.c_str(), 0);  // cut to 256
  char field[CCONFIG_PATH_SIZE];
  config.GetConfigPath(field, sizeof field);
  EXPECT_EQ(strlen(field), 256u);
  config.SetQBCurrentSystem(longest.c_str());
  memset(config.acQBBasePath, 'a', 256);
  config.acQBBasePath[256] = 0;
  char buf[1024];
  config.GetQBLogsPath(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), std::string(256, 'a') + "\\system\\" + std::string(256, 'b') + "\\logs\\");
  char small[10];
  config.GetQBLogsPath(small, sizeof small);
  EXPECT_STREQ(small, "aaaaaaaaa");
}

TEST(InstallDatabase, EntriesMissingInAnOpenDatabaseReadEmpty) {
  qb::CreateSettingsDatabase("c:\\Program Files\\quenbry\\install.sql", {"QBM"});
  cconfig config;
  Paths p = Of(config);
  EXPECT_EQ(p.qbBase, "");
  EXPECT_EQ(p.qbSystem, "");
}

TEST(Selection, IsWrittenByName) {
  cconfig config;
  struct {
    int type;
    const char* name;
    int readBack;
  } const cases[] = {{1, "QUENBRY", 1}, {2, "TOLVAN", 2}, {3, "VARNOTH", 3}, {7, "NONE", 0}, {0, "NONE", 0}};
  for (const auto& c : cases) {
    config.SetSelectedSystemType(c.type);
    EXPECT_EQ(Ini(kSelection, "SystemSelect", "System"), c.name);
    EXPECT_EQ(config.GetSelectedSystemType(), c.readBack);
  }
}

TEST(Setters, PersistWhereTheyAreMeantTo) {
  cconfig config;  // bare machine: base file c:\tolvan_config.ini
  config.SetConfigPath("E:\\conf", 1);
  config.SetSystemPath("E:\\sys", 0);
  config.SetTempPath("E:\\tmp", 1);
  Paths p = Of(config);
  EXPECT_EQ(p.config, "E:\\conf");  // no backslash added
  EXPECT_EQ(p.system, "E:\\sys");
  EXPECT_EQ(Ini(kTolvan, "System", "ConfigPath"), "E:\\conf");
  EXPECT_EQ(Ini(kTolvan, "System", "SystemPath"), "<missing>");
  EXPECT_EQ(Ini(kTolvan, "System", "TempPath"), "E:\\tmp");
  // Construction reads section Config, which the setters leave alone.
  cconfig later;
  EXPECT_EQ(Of(later).config, "C:\\Windows\\");

  config.SetBaseConfigFilePath("c:\\elsewhere.ini", 1);
  EXPECT_EQ(Of(config).base, "c:\\elsewhere.ini");
  EXPECT_EQ(Ini(kQbSystem, "TOLVAN", "SystemConfigFilePath"), "c:\\elsewhere.ini");
}

TEST(Installation, CurrentSystemAndWorkstationAreStoredInTheDatabases) {
  qb::Install in;
  qb::Create(in);
  cconfig config;
  EXPECT_EQ(config.GetWorkstationId(), 0);  // no entry yet
  config.SetWorkstationId(17);
  EXPECT_EQ(config.GetWorkstationId(), 17);
  EXPECT_EQ(cconfig().GetWorkstationId(), 17);

  // A new system: its local database does not exist, so it reads 0.
  qb::MakeFolders("C:\\qb\\system\\Other\\databases");
  config.SetQBCurrentSystem("Other");
  cconfig other;
  EXPECT_EQ(Of(other).qbSystem, "Other");
  EXPECT_EQ(other.GetWorkstationId(), 0);
}

TEST(Installation, WorkstationOfAMissingDatabaseFolderIsZero) {
  cconfig config;
  EXPECT_EQ(config.GetWorkstationId(), 0);
  config.SetWorkstationId(5);  // nowhere to store it
  EXPECT_EQ(config.GetWorkstationId(), 0);
}

TEST(Report, ShowPathsWritesEightLines) {
  qb::DebugCapture debug;
  ASSERT_TRUE(debug.Ready());
  qb::Install in;
  qb::Create(in);
  cconfig config;
  config.ShowPaths();
  const std::string expect =
      "--------------\n"
      "Quenbry : Base Filepath  = C:\\qb\n"
      "Quenbry : Current System = Main\n"
      "TOLVAN   : Base Path      = c:\\tolvan_config.ini\n"
      "TOLVAN   : Config Path    = C:\\Windows\\\n"
      "TOLVAN   : System Path    = C:\\Windows\\\n"
      "TOLVAN   : Temp Path      = c:\\temp\\\n"
      "--------------\n";
  ASSERT_TRUE(debug.WaitFor(expect, 5000)) << debug.Text();
}

}  // namespace
