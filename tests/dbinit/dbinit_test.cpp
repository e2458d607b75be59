// tarvik-dbinit: a fresh installation that the environment, the profiles in
// the database mode, the configuration database and the messages then use;
// a second run that keeps what is there; values given that replace it;
// refused arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "libconfig.h"
#include "libdatabase.h"
#include "libiac.h"
#include "libprofile.h"
#include "qbenv.h"
#include "testsupport.h"

namespace {

// Runs the program with the arguments; its exit code and what it printed
// (both streams).
int RunDbinit(const std::vector<std::string>& args, std::string* out) {
  std::string command = tt::ProgramPath("tarvik-dbinit");
  for (const std::string& a : args) command += " '" + a + "'";
  std::string file = tt::TestDir() + "/dbinit.out";
  auto child = tt::Child::Start({"/bin/sh", "-c", command + " 2>&1"}, {}, file);
  int code = -1;
  EXPECT_TRUE(child.Wait(30000, &code));
  *out = tt::ReadFile(file);
  return code;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
