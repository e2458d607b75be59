// cprofile: read with default in INI files and in the database, file-name
// resolution (the colon rule, the VARNOTH name mapping), device profile
// names, and a first start filling a device profile with every default.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <windows.h>

#include "libdatabase.h"
#include "libprofile.h"
#include "qbenv.h"
#include "testsupport.h"

namespace {

// Passes "<missing>" as the fallback so that a key that is absent can be told apart from a key
// stored with an empty value.
std::string Ini(const std::string& file, const char* section, const char* key) {
  char buf[1024];
  GetPrivateProfileStringA(section, key, "<missing>", buf, sizeof buf, file.c_str());
  return buf;
}

// The keys a driver reads from its device profile at its first start.
struct Key {
  const char* key;
  const char* def;
  int value;
};
// Every key is read through ReadDeviceProfile with its text default; the test then expects that
// same text in the device file, so each entry's def must parse to its value.
const Key kDriverKeys[] = {
    {"DebugMode", "0", 0},           {"LoggingMode", "0", 0},        {"Max_Sces", "128", 128},
    {"Max_Dest", "072", 72},         {"Max_Linputs", "48", 48},      {"Max_Loutputs", "48", 48},
    {"Max_Poutputs", "48", 48},      {"Max_Channels", "16", 16},     {"Max_CF_Bus", "16", 16},
    {"Max_UsrParameter", "16", 16},  {"RevertiveDelay", "100", 100}, {"ProbelPollDelay", "1000", 1000},
    {"EmberRegDelay", "1000", 1000}, {"CueCFSalvoTime", "100", 100}, {"GoRxOnlyOnCommsFail", "0", 0},
    {"Probel_IP", "127.0.0.1", 127}, {"Probel_Port", "7800", 7800},  {"Ember_IP", "127.0.0.1", 127},
    {"Ember_Port", "7600", 7600},
};

TEST(DeviceProfile, FirstStartWritesEveryDefault) {
  unsetenv("VN_ROOT");
  cprofile profile("VN_ROOT", "VN_SYSTEM");
  EXPECT_STREQ(profile.GetConfigPath(), "C:\\Windows\\");
  // The integer overload, with no destination and length 0, still stores the default: the CSI.INI
  // check further down expects "0".
  EXPECT_EQ(profile.ReadProfile("CSI.INI", "Network", "Workstation", nullptr, 0, 0), 0);
  for (const Key& k : kDriverKeys) {
    char value[64];
    // One call returns the parsed number, copies the default text into value and writes it to
    // DEV_007.INI, because the key is missing on a first start.
    EXPECT_EQ(profile.ReadDeviceProfile(7, "Tarvik", k.key, value, sizeof value, k.def), k.value) << k.key;
    EXPECT_STREQ(value, k.def);
  }
  for (int j = 0; j <= 3; j++) {
    char key[16], def[16];
    snprintf(key, sizeof key, "Sce_%03d", j);
    // The default is j - 1 in three digits, so Sce_000 gets "-01" and Sce_001 gets "000"; a
    // negative number takes one of the three places for its sign.
    snprintf(def, sizeof def, "%03d", j - 1);
    profile.ReadDeviceProfile(7, "Studer_Sce", key, nullptr, 0, def);
  }
  // The literal 0 picks the integer overload, so the file receives the text "0".
  profile.ReadDeviceProfile(7, "CF_Bus_Mapping", "LogicalInp001", nullptr, 0, 0);

  // Device 7 resolves to DEV_007.INI, upper case, in the configuration folder.
  const std::string file = "C:\\Windows\\DEV_007.INI";
  for (const Key& k : kDriverKeys) EXPECT_EQ(Ini(file, "Tarvik", k.key), k.def) << k.key;
  EXPECT_EQ(Ini(file, "Studer_Sce", "Sce_000"), "-01");
  EXPECT_EQ(Ini(file, "Studer_Sce", "Sce_001"), "000");
  EXPECT_EQ(Ini(file, "CF_Bus_Mapping", "LogicalInp001"), "0");
  EXPECT_EQ(Ini("C:\\Windows\\CSI.INI", "Network", "Workstation"), "0");

  // A second start reads what the operator changed.
  WritePrivateProfileStringA("Tarvik", "Max_Sces", "300", file.c_str());
  // A new profile reads the edited file, so the stored 300 wins over the default "128" and no
  // default is written.
  cprofile again("VN_ROOT", "VN_SYSTEM");
  EXPECT_EQ(again.ReadDeviceProfile(7, "Tarvik", "Max_Sces", nullptr, 0, "128"), 300);
}

struct ReadCase {
  const char* what;
  const char* stored;  // nullptr: no such key
  const char* def;     // nullptr: no default
  int len;
  // Preset to "untouched" by the loop, so a length of 0 shows that nothing was copied.
  const char* dst;  // what the destination holds afterwards
  int result;
  // What Ini reads back afterwards; "<missing>" means the key was never written.
  const char* file;  // the key in the file afterwards
};

TEST(ReadWithDefault, Cases) {
  const ReadCase cases[] = {
      {"missing key takes and stores the default", nullptr, "5", 64, "5", 5, "5"},
      {"missing key without default", nullptr, nullptr, 64, "", 0, "<missing>"},
      {"length 0 leaves the destination", nullptr, "9", 0, "untouched", 9, "9"},
      {"stored value wins", "12", "5", 64, "12", 12, "12"},
      {"leading digits count", "12abc", "5", 64, "12abc", 12, "12abc"},
      {"no digits read as 0", "abc", "5", 64, "abc", 0, "abc"},
      {"sign and blanks", " -7", "5", 64, "-7", -7, "-7"},
      {"empty value is no missing key", "", "5", 64, "", 0, ""},
      {"the missing-marker counts as missing", "~~~", "4", 64, "4", 4, "4"},
      {"cut to the destination", "abcdef", "5", 4, "abc", 0, "abcdef"},
  };
  cprofile profile;
  const std::string file = "C:\\Windows\\cases.ini";
  for (const ReadCase& c : cases) {
    // Each case starts from no file, so a value written by an earlier case cannot leak into the
    // next.
    qb::Remove(file);
    if (c.stored) WritePrivateProfileStringA("S", "k", c.stored, file.c_str());
    char dst[64] = "untouched";
    EXPECT_EQ(profile.ReadProfile("cases.ini", "S", "k", dst, c.len, c.def), c.result) << c.what;
    EXPECT_STREQ(dst, c.dst) << c.what;
    EXPECT_EQ(Ini(file, "S", "k"), c.file) << c.what;
  }
  // Without a default and without a file, nothing is created.
  qb::Remove(file);
  // With no default there is nothing to store, so the read must not create the file.
  profile.ReadProfile("cases.ini", "S", "k", nullptr, 0, nullptr);
  EXPECT_FALSE(qb::Exists(file));
}

TEST(ReadWithDefault, IntegerOverloadsAndLongValues) {
  cprofile profile;
  // A negative integer default is stored as "-12" and returned as is.
  EXPECT_EQ(profile.ReadProfile("n.ini", "S", "count", nullptr, 0, -12), -12);
  EXPECT_EQ(Ini("C:\\Windows\\n.ini", "S", "count"), "-12");
  // In the INI mode a nonzero result means the write succeeded.
  EXPECT_NE(profile.WriteProfile("n.ini", "S", "count", 40), 0);
  char dst[8];
  EXPECT_EQ(profile.ReadProfile("n.ini", "S", "count", dst, sizeof dst, 1), 40);
  EXPECT_STREQ(dst, "40");

  std::string big(400, 'v');
  profile.WriteProfile("n.ini", "S", "big", big.c_str());
  char out[512];
  profile.ReadProfile("n.ini", "S", "big", out, sizeof out, "x");
  // The copy stops at 255 characters even though both the buffer and the stored value are longer.
  EXPECT_EQ(std::string(out), std::string(255, 'v'));
}

TEST(FileResolution, ColonRuleAndRelativeNames) {
  cprofile profile;
  qb::MakeFolders("D:\\abs");
  // A name containing a colon is used as a full path, not joined to the configuration folder.
  EXPECT_NE(profile.WriteProfile("D:\\abs\\x.ini", "S", "k", "abs"), 0);
  EXPECT_EQ(Ini("D:\\abs\\x.ini", "S", "k"), "abs");
  // Without a colon the name is relative to the configuration folder, even
  // with a leading backslash.
  EXPECT_NE(profile.WriteProfile("\\lead.ini", "S", "k", "lead"), 0);
  EXPECT_EQ(Ini("C:\\Windows\\lead.ini", "S", "k"), "lead");
  // A leading backslash alone does not reach the root of the drive; the name is still joined to
  // C:\Windows\.
  EXPECT_FALSE(qb::Exists("C:\\lead.ini"));

  // SetPath changes the folder used by later relative names; GetConfigPath reports it back exactly
  // as given.
  profile.SetPath("D:\\abs\\");
  EXPECT_STREQ(profile.GetConfigPath(), "D:\\abs\\");
  // The stored "abs" has no leading digits, so the number is 0, and without a default nothing is
  // written.
  EXPECT_EQ(profile.ReadProfile("x.ini", "S", "k", nullptr, 0, nullptr), 0);
  char v[16];
  profile.ReadProfile("x.ini", "S", "k", v, sizeof v, nullptr);
  EXPECT_STREQ(v, "abs");
}

TEST(FileResolution, VarnothMapsCsiIniAndUpperCasesNames) {
  setenv("VN_ROOT", "D:\\vn", 1);
  setenv("VN_SYSTEM", "S", 1);
  // The folder is made in advance so the profile has somewhere to write the mapped files.
  qb::MakeFolders("D:\\vn\\S\\config\\system");
  cprofile profile("VN_ROOT", "VN_SYSTEM");
  EXPECT_EQ(profile.iEnvType, 3);
  EXPECT_TRUE(profile.bVarnoth);
  EXPECT_STREQ(profile.GetConfigPath(), "D:\\vn\\S\\config\\system\\");

  std::string folder = qb::Native("D:\\vn\\S\\config\\system");
  // Under VARNOTH a lower-case csi.ini is mapped to tolvan_system.ini; the default 3 is written
  // there.
  EXPECT_EQ(profile.ReadProfile("csi.ini", "Network", "Workstation", nullptr, 0, 3), 3);
  EXPECT_NE(tt::ReadFile(folder + "/tolvan_system.ini").find("Workstation=3"), std::string::npos);
  // Names are upper-cased under VARNOTH, so dev_003.ini becomes DEV_003.INI on disk.
  EXPECT_NE(profile.WriteProfile("dev_003.ini", "Tarvik", "Max_Dest", "10"), 0);
  EXPECT_NE(tt::ReadFile(folder + "/DEV_003.INI").find("Max_Dest=10"), std::string::npos);
  // The device-profile write uses its own name, unmapped.
  EXPECT_NE(profile.WriteDeviceProfile(3, "Tarvik", "Ember_Port", 7601), 0);
  // The read of dev_003.ini resolves to the same DEV_003.INI that the device write created.
  EXPECT_EQ(profile.ReadProfile("dev_003.ini", "Tarvik", "Ember_Port", nullptr, 0, 0), 7601);
  unsetenv("VN_ROOT");
  unsetenv("VN_SYSTEM");
}

TEST(DeviceProfile, FileNamesOfDeviceNumbers) {
  cprofile profile;
  struct {
    int device;
    const char* file;
  } const cases[] = {{7, "DEV_007.INI"}, {0, "DEV_000.INI"}, {-1, "DEV_-01.INI"}, {1234, "DEV_1234.INI"}};
  for (const auto& c : cases) {
    EXPECT_NE(profile.WriteDeviceProfile(c.device, "Tarvik", "DebugMode", 1), 0);
    EXPECT_EQ(Ini(std::string("C:\\Windows\\") + c.file, "Tarvik", "DebugMode"), "1") << c.file;
    EXPECT_EQ(profile.ReadDeviceProfile(c.device, "Tarvik", "DebugMode", nullptr, 0, 0), 1) << c.file;
  }
}

TEST(DatabaseProfile, MissingKeyReadTwiceStoresOneRow) {
  qb::Install in;
  in.settingsTables = {"DEV_003"};
  qb::Create(in);
  // The constructor taking 1 selects the database mode directly, with no environment variables or
  // selection file involved.
  cprofile profile(1);
  EXPECT_EQ(profile.iEnvType, 1);
  ASSERT_NE(profile.pDatabase, nullptr);
  const std::string global = in.DatabaseFolder() + "global.sql";
  // The second round finds the row stored by the first, so the table still holds exactly one row
  // rather than a duplicate.
  for (int round = 0; round < 2; round++) {
    char value[64] = "x";
    EXPECT_EQ(profile.ReadDeviceProfile(3, "Tarvik", "Max_Dest", value, sizeof value, "072"), 72) << round;
    EXPECT_STREQ(value, "072") << round;
    EXPECT_EQ(qb::Rows(global, "DEV_003"), std::vector<std::string>{"Tarvik|Max_Dest|072"}) << round;
  }
  // In the database mode the return convention is reversed: 0 means the row was written.
  EXPECT_EQ(profile.WriteDeviceProfile(3, "Tarvik", "Max_Dest", 12), 0);
  EXPECT_EQ(profile.ReadDeviceProfile(3, "Tarvik", "Max_Dest", nullptr, 0, 72), 12);
  // Three bytes hold "12" and its terminator exactly.
  char cut[3];
  profile.ReadDeviceProfile(3, "Tarvik", "Max_Dest", cut, sizeof cut, 72);
  EXPECT_STREQ(cut, "12");
  // No INI file was involved.
  EXPECT_FALSE(qb::Exists("C:\\Windows\\DEV_003.INI"));
  // General files stay INI files in the database mode.
  EXPECT_EQ(profile.ReadProfile("CSI.INI", "Network", "Workstation", nullptr, 0, 4), 4);
  EXPECT_EQ(Ini("C:\\Windows\\CSI.INI", "Network", "Workstation"), "4");
}

// A prepared installation (the selection names it): the profile the driver
// makes keeps device profiles in the global database, and general files in
// the installation's own profile folder; no INI profile of the device.
TEST(DatabaseProfile, APreparedInstallationKeepsDeviceProfilesInItsDatabase) {
  qb::Install in;
  in.settingsTables = {"DEV_004"};
  qb::Create(in);
  // The QUENBRY selection, together with an install database that names a system, is what makes
  // the environment type 1.
  WritePrivateProfileStringA("SystemSelect", "System", "QUENBRY", "c:\\quenbry_config.ini");
  // The installation's config folder must exist so that CSI.INI can be written into it.
  qb::MakeFolders("C:\\qb\\system\\Main\\config");
  cprofile profile("VN_ROOT", "VN_SYSTEM");
  EXPECT_EQ(profile.iEnvType, 1);
  EXPECT_STREQ(profile.GetConfigPath(), "C:\\qb\\system\\Main\\config\\");
  EXPECT_EQ(profile.ReadDeviceProfile(4, "Tarvik", "Probel_Port", nullptr, 0, "7800"), 7800);
  EXPECT_EQ(profile.WriteDeviceProfile(4, "Tarvik", "DebugMode", "1"), 0);
  // Rows come back in the order they were stored: the default that was read, then the write.
  EXPECT_EQ(qb::Rows(in.DatabaseFolder() + "global.sql", "DEV_004"),
            (std::vector<std::string>{"Tarvik|Probel_Port|7800", "Tarvik|DebugMode|1"}));
  EXPECT_EQ(profile.ReadProfile("CSI.INI", "Network", "Workstation", nullptr, 0, 2), 2);
  EXPECT_EQ(Ini("C:\\qb\\system\\Main\\config\\CSI.INI", "Network", "Workstation"), "2");
  // The database mode writes no INI defaults, neither the device file nor the two environment
  // files.
  for (const char* file : {"C:\\Windows\\DEV_004.INI", "C:\\qb\\system\\Main\\config\\DEV_004.INI",
                           "c:\\tolvan_config.ini", "c:\\qbsystem.ini"})
    EXPECT_FALSE(qb::Exists(file)) << file;
}

TEST(DatabaseProfile, WithoutItsDatabaseReadsDefaultsAndStoresNothing) {
  // Reads still copy and return the default; the write reports failure with a nonzero result and
  // stores nothing.
  cprofile profile(1);  // no installation: the database cannot be opened
  char value[16];
  EXPECT_EQ(profile.ReadDeviceProfile(3, "Tarvik", "Max_Sces", value, sizeof value, 128), 128);
  EXPECT_STREQ(value, "128");
  EXPECT_NE(profile.WriteDeviceProfile(3, "Tarvik", "Max_Sces", "5"), 0);
  EXPECT_EQ(profile.ReadDeviceProfile(3, "Tarvik", "Max_Sces", nullptr, 0, 128), 128);

  // A device whose table does not exist: defaults, nothing stored, failure reported.
  qb::Install in;
  qb::Create(in);
  cprofile withDb(1);
  // The database opens, but it has no DEV_009 table, so the read falls back to its default and the
  // write fails.
  EXPECT_EQ(withDb.ReadDeviceProfile(9, "Tarvik", "Max_Sces", nullptr, 0, 128), 128);
  EXPECT_NE(withDb.WriteDeviceProfile(9, "Tarvik", "Max_Sces", "5"), 0);
  EXPECT_EQ(withDb.ReadDeviceProfile(9, "Tarvik", "Max_Sces", nullptr, 0, 128), 128);
}

}  // namespace
