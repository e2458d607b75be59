// tarvik-dbinit: a fresh installation that the environment, the profiles in
// the database mode, the configuration database and the messages then use;
// a second run that keeps what is there; values given that replace it; a
// device's INI profile imported and printed back; refused arguments.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <windows.h>

#include "dbinitrun.h"
#include "libconfig.h"
#include "libdatabase.h"
#include "libiac.h"
#include "libprofile.h"
#include "qbenv.h"
#include "testsupport.h"

namespace {

using dbinit::Has;
int RunDbinit(const std::vector<std::string>& args, std::string* out) { return dbinit::Run(args, out); }

TEST(Dbinit, AFreshInstallationIsUsableAtOnce) {
  const std::string port = std::to_string(qb::TestPort());
  std::string out;
  ASSERT_EQ(RunDbinit({"--workstation", "3", "--channel", "1", "--local-port", port, "--global-port", port,
                       "--global-address", CIAC_LOCAL_ADDRESS, "--device", "1-2", "--names", "1", "--ignition", "1",
                       "--menu", "1"},
                      &out),
            0)
      << out;
  EXPECT_TRUE(Has(out, "table QBM created")) << out;
  EXPECT_TRUE(Has(out, "table DEV_002 created")) << out;
  EXPECT_TRUE(Has(out, "WSD_003 [Network] Channel = 1")) << out;

  // The installation is in the database mode, and nothing of the INI
  // environment was written on the way.
  EXPECT_EQ(qb::Content("c:\\quenbry_config.ini"), "[SystemSelect]\r\nSystem=QUENBRY\r\n");
  EXPECT_FALSE(qb::Exists("c:\\tolvan_config.ini"));
  EXPECT_FALSE(qb::Exists("c:\\qbsystem.ini"));
  {
    cconfig environment("VN_ROOT", "VN_SYSTEM");
    EXPECT_EQ(environment.GetEnvType(), 1);
    char path[600];
    environment.GetConfigPath(path, sizeof path);
    EXPECT_STREQ(path, "C:\\quenbry\\system\\Main\\config\\");
    EXPECT_TRUE(qb::Exists(path));
    // Programs read the workstation from the system profile there.
    cprofile profile("VN_ROOT", "VN_SYSTEM");
    EXPECT_EQ(profile.ReadProfile("CSI.INI", "Network", "Workstation", nullptr, 0, 0), 3);
  }
  EXPECT_FALSE(qb::Exists("c:\\tolvan_config.ini"));

  cconfig config;
  char path[600];
  config.GetQBDatabasePath(path, sizeof path);
  EXPECT_STREQ(path, "C:\\quenbry\\system\\Main\\databases\\");
  EXPECT_EQ(config.GetWorkstationId(), 3);
  config.GetQBLogsPath(path, sizeof path);
  EXPECT_TRUE(qb::Exists(path));

  // Device profiles in the database mode.
  {
    cprofile profile(1);
    EXPECT_EQ(profile.ReadDeviceProfile(2, "Tarvik", "Max_Dest", nullptr, 0, "072"), 72);
    EXPECT_EQ(profile.WriteDeviceProfile(2, "Tarvik", "Max_Dest", 10), 0);
    EXPECT_EQ(profile.ReadDeviceProfile(2, "Tarvik", "Max_Dest", nullptr, 0, "072"), 10);
  }
  // Every kind of record.
  cdatabase db;
  ASSERT_EQ(db.Initialise(nullptr, 1, "C:\\quenbry\\system\\Main\\databases\\global.sql"), 1);
  EXPECT_EQ(db.SetName(1, 0, 1, "Mic"), 0);
  EXPECT_EQ(db.SetIgnitionEntry(1, 1, 500, "a.exe"), 0);
  EXPECT_EQ(db.SetClientMenuEntry(1, 1, "a.bmp", "a.exe"), 0);
  char bmp[CDATABASE_TEXT_SIZE], app[CDATABASE_TEXT_SIZE];
  EXPECT_EQ(db.GetClientMenuEntry(1, 1, bmp, app), 1);
  // The messaging settings.
  ciac channel;
  EXPECT_EQ(channel.iWorkstation, 3);
  EXPECT_EQ(channel.iChannel, 1);
  EXPECT_EQ(channel.iGlobalPort, qb::TestPort());
  EXPECT_STREQ(channel.acGlobalAddress, CIAC_LOCAL_ADDRESS);

  // Again, with nothing given: everything is kept.
  ASSERT_EQ(RunDbinit({"--device", "2"}, &out), 0) << out;
  EXPECT_FALSE(Has(out, "created")) << out;
  EXPECT_TRUE(Has(out, "table DEV_002 present")) << out;
  EXPECT_EQ(cconfig().GetWorkstationId(), 3);
  EXPECT_EQ(cprofile(1).ReadDeviceProfile(2, "Tarvik", "Max_Dest", nullptr, 0, "072"), 10);
  EXPECT_EQ(ciac().iChannel, 1);

  // Given values replace what is stored.
  ASSERT_EQ(RunDbinit({"--workstation", "4"}, &out), 0) << out;
  EXPECT_EQ(cconfig().GetWorkstationId(), 4);
  EXPECT_TRUE(Has(out, "table WSD_004 created")) << out;
  EXPECT_EQ(cprofile("VN_ROOT", "VN_SYSTEM").ReadProfile("CSI.INI", "Network", "Workstation", nullptr, 0, 0), 4);
}

// A device's INI profile into its table: every key of every section, read
// as the driver reads its INI profile (blanks around "=" and one pair of
// quotes dropped); keys and values of any text are stored as they are; a
// later import replaces what it names and keeps the rest. The table prints
// back as INI text, which imports again to the same rows.
TEST(Dbinit, ImportsADevicesProfileAndPrintsItBack) {
  const std::string dir = tt::TestDir();
  auto write = [](const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  };
  write(dir + "/dev_007.ini",
        "; the studio's console\r\n"
        "[Tarvik]\r\n"
        "Probel_IP = 127.0.0.1\r\n"
        "Probel_Port=7801\r\n"
        "Label=\"it's '; DROP TABLE SYS; --\"\r\n"
        "Empty=\r\n"
        "[Studer_Dest]\r\n"
        "Dest_003=010\r\n");
  std::string out;
  ASSERT_EQ(RunDbinit({"--device", "7", "--import-profile", dir + "/dev_007.ini"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "imported 5 settings from " + dir + "/dev_007.ini into DEV_007")) << out;
  const std::string global = "C:\\quenbry\\system\\Main\\databases\\global.sql";
  const std::vector<std::string> imported = {"Tarvik|Probel_IP|127.0.0.1", "Tarvik|Probel_Port|7801",
                                             "Tarvik|Label|it's '; DROP TABLE SYS; --", "Tarvik|Empty|",
                                             "Studer_Dest|Dest_003|010"};
  EXPECT_EQ(qb::Rows(global, "DEV_007"), imported);
  EXPECT_EQ(qb::Rows(global, "SYS").size(), 3u);  // untouched

  // The driver's reads in the database mode find them.
  {
    cprofile profile("VN_ROOT", "VN_SYSTEM");
    char text[256];
    EXPECT_EQ(profile.ReadDeviceProfile(7, "Tarvik", "Probel_Port", nullptr, 0, 7800), 7801);
    EXPECT_EQ(profile.ReadDeviceProfile(7, "Tarvik", "Max_Sces", nullptr, 0, 128), 128);
    profile.ReadDeviceProfile(7, "Tarvik", "Label", text, sizeof text, "x");
    EXPECT_STREQ(text, "it's '; DROP TABLE SYS; --");
  }

  // A Windows path on the drives; what it names replaces, the rest stays.
  qb::Put("C:\\Windows\\DEV_007.INI", "[Tarvik]\r\nProbel_Port=7900\r\n");
  ASSERT_EQ(RunDbinit({"--import-profile", "C:\\Windows\\DEV_007.INI"}, &out), 0) << out;
  std::vector<std::string> rows = imported;
  rows[1] = "Tarvik|Probel_Port|7900";
  rows.push_back("Tarvik|Max_Sces|128");  // the read above stored its default
  EXPECT_EQ(qb::Rows(global, "DEV_007"), rows);

  // Read back as INI text; imported again under another device, the same rows.
  ASSERT_EQ(dbinit::RunForOutput({"--export-profile", "7"}, &out), 0) << out;
  EXPECT_EQ(out,
            "[Tarvik]\nProbel_IP=127.0.0.1\nProbel_Port=7900\nLabel=it's '; DROP TABLE SYS; --\nEmpty=\n"
            "Max_Sces=128\n\n[Studer_Dest]\nDest_003=010\n");
  write(dir + "/DEV_008.INI", out);
  ASSERT_EQ(RunDbinit({"--import-profile", dir + "/DEV_008.INI"}, &out), 0) << out;
  std::vector<std::string> regrouped = {rows[0], rows[1], rows[2], rows[3], rows[5], rows[4]};
  EXPECT_EQ(qb::Rows(global, "DEV_008"), regrouped);

  // Errors: nothing to import, a file that is not there, a device never made.
  write(dir + "/DEV_009.INI", "; nothing\r\n");
  EXPECT_EQ(RunDbinit({"--import-profile", dir + "/DEV_009.INI"}, &out), 1);
  EXPECT_TRUE(Has(out, "tarvik-dbinit: " + dir + "/DEV_009.INI holds no settings")) << out;
  EXPECT_EQ(RunDbinit({"--import-profile", dir + "/missing/DEV_010.INI"}, &out), 1);
  EXPECT_TRUE(Has(out, "tarvik-dbinit: cannot read " + dir + "/missing/DEV_010.INI: No such file")) << out;
  EXPECT_EQ(RunDbinit({"--export-profile", "11"}, &out), 1);
  EXPECT_TRUE(Has(out, "tarvik-dbinit: DEV_011 is not in C:\\quenbry\\system\\Main\\databases\\global.sql")) << out;
  // No copy of an imported file is left in the cache folder.
  char cache[1024];
  ASSERT_TRUE(PlatPathToNative("C:\\quenbry\\system\\Main\\cache", cache, sizeof cache));
  DIR* d = opendir(cache);
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') left.push_back(e->d_name);
  closedir(d);
  EXPECT_TRUE(left.empty()) << left.front();
}

// Two set-ups started at the same moment on a fresh installation (an
// installer and an operator, say): both succeed, every round.
TEST(Dbinit, TwoRunsAtOnceOnAFreshInstallationBothSucceed) {
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    std::string drives = tt::TestDir() + "/drives-" + std::to_string(round);
    ASSERT_EQ(mkdir(drives.c_str(), 0700), 0);
    std::vector<tt::Child> runs;
    std::vector<std::string> outs;
    for (int i = 0; i < 2; i++) {
      outs.push_back(drives + "/run" + std::to_string(i) + ".out");
      runs.push_back(tt::Child::Start({"/bin/sh", "-c", tt::ProgramPath("tarvik-dbinit") + " --device 1-3 2>&1"},
                                      {"TARVIK_DRIVES=" + drives}, outs.back()));
    }
    for (int i = 0; i < 2; i++) {
      int code = -1;
      EXPECT_TRUE(runs[i].Wait(30000, &code));
      EXPECT_EQ(code, 0) << tt::ReadFile(outs[i]);
    }
  }
}

TEST(Dbinit, BaseFolderAndSystemOfOurChoice) {
  std::string out;
  ASSERT_EQ(RunDbinit({"--base", "D:\\inst", "--system", "Live"}, &out), 0) << out;
  EXPECT_TRUE(qb::Exists("D:\\inst\\system\\Live\\databases\\global.sql"));
  cconfig config;
  char path[600];
  config.GetQBCurrentSystemPath(path, sizeof path);
  EXPECT_STREQ(path, "D:\\inst\\system\\Live\\");
  // The defaults of the messaging settings are in place.
  ciac channel;
  EXPECT_EQ(channel.iLocalPort, CIAC_DEFAULT_LOCAL_PORT);
  EXPECT_EQ(qb::Rows("D:\\inst\\system\\Live\\databases\\global.sql", "SYS").size(), 3u);
}

TEST(Dbinit, RefusesBadArguments) {
  struct {
    std::vector<std::string> args;
    const char* says;
  } const cases[] = {
      {{"--frobnicate", "1"}, "unknown option --frobnicate"},
      {{"--device"}, "missing value after --device"},
      {{"--device", "1000"}, "bad value '1000' for --device"},
      {{"--device", "5-2"}, "bad value '5-2' for --device"},
      {{"--workstation", "x"}, "bad value 'x' for --workstation"},
      {{"--global-port", "70000"}, "bad value '70000' for --global-port"},
      {{"--global-address", "300.1.1.1"}, "bad value '300.1.1.1' for --global-address"},
      {{"--system", "a\\b"}, "bad value 'a\\b' for --system"},
      {{"--import-profile", "/x/profile.ini"}, "cannot tell the device of /x/profile.ini: the profile must be named"},
      {{"--import-profile", "DEV_1000.INI"}, "cannot tell the device of DEV_1000.INI"},
      {{"--export-profile", "7", "--device", "7"}, "--export-profile is given alone, once"},
      {{"--export-profile", "7"}, "this installation is not in the database mode"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(RunDbinit(c.args, &out), 1) << c.says;
    EXPECT_TRUE(Has(out, c.says)) << out;
  }
  EXPECT_FALSE(qb::Exists("c:\\Program Files\\quenbry\\install.sql"));
  std::string out;
  EXPECT_EQ(RunDbinit({"--help"}, &out), 0);
  EXPECT_TRUE(Has(out, "usage: tarvik-dbinit")) << out;
}

}  // namespace
