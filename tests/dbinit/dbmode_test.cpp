// The database mode end to end: tarvik-dbinit prepares an installation and
// imports a device's INI profile into its table; the driver program of that
// device, started as the control system starts it, then takes its settings
// from the table (the router it connects to is named nowhere else), writes
// the defaults it misses back into the table, and writes no INI profile and
// none of the INI environment's files. Its log files go where they go in the
// INI mode, c:\tolvanlogs\Tarvik.NNN, not into the installation. The table
// reads back as INI text.
#include <ftw.h>
#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "dbinitrun.h"
#include "driverharness.h"
#include "guiprocess.h"
#include "qbenv.h"

namespace {

const int kDevice = 12;
const char kGlobal[] = "C:\\quenbry\\system\\Main\\databases\\global.sql";

// Names of the files under the drive root (without their folders), lower-cased.
std::vector<std::string> g_files;
int Collect(const char* path, const struct stat*, int type, struct FTW* ftw) {
  if (type == FTW_F) {
    std::string name = path + ftw->base;
    for (char& c : name) c = (char)tolower((unsigned char)c);
    g_files.push_back(name);
  }
  return 0;
}
std::vector<std::string> FilesOnTheDrives() {
  g_files.clear();
  nftw(PlatDrivesRoot(), Collect, 16, FTW_PHYS);
  return g_files;
}

bool HasRow(const std::vector<std::string>& rows, const std::string& row) {
  for (const auto& r : rows)
    if (r == row) return true;
  return false;
}

TEST(DatabaseMode, APreparedDriverReadsItsSettingsFromTheTableAndWritesNoIniProfile) {
  ASSERT_TRUE(tt::EnsureDisplay());
  dh::Infodriver host;
  ASSERT_TRUE(host.Start());
  dh::Simulator router;
  ASSERT_TRUE(router.Start({"swp08sim"}));

  // The device's profile as an operator has it in the INI mode: the router's
  // address, a smaller router, one destination mapped elsewhere; link 2
  // pointed where nothing listens; diagnostics and logging on.
  const std::string port = std::to_string(router.Port());
  const std::string ini = tt::TestDir() + "/DEV_012.INI";
  FILE* f = fopen(ini.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f,
          "[Tarvik]\r\nProbel_IP=127.0.0.1\r\nProbel_Port=%s\r\nEmber_IP=127.0.0.1\r\nEmber_Port=1\r\n"
          "Max_Dest=16\r\nDebugMode=1\r\nLoggingMode=1\r\n[Studer_Dest]\r\nDest_003=040\r\n",
          port.c_str());
  fclose(f);
  std::string out;
  ASSERT_EQ(dbinit::Run({"--workstation", "1", "--import-profile", ini}, &out), 0) << out;
  EXPECT_TRUE(dbinit::Has(out, "imported 8 settings from " + ini + " into DEV_012")) << out;

  gp::DriverProcess driver({std::to_string(kDevice)});
  unsigned long window = driver.WaitWindow(60000);
  ASSERT_NE(window, 0u) << driver.Output();

  // Link 1 comes up: the router's port is only in the table.
  EXPECT_TRUE(tt::WaitFor([&] { return host.Get(kDevice, 4093) == "1"; }, 30000)) << driver.Output();
  // The title carries the workstation of the installation's system profile.
  EXPECT_TRUE(tt::WaitFor(
      [&] { return gp::WindowName(window).find("WS 001 : DEV 012 : Probel OK") != std::string::npos; }, 10000))
      << gp::WindowName(window);
  // The destination map too: driver destination 3 is the router's 40, and
  // driver source 5 its source 4.
  ASSERT_EQ(host.Put(kDevice, 2003, "5"), 200);
  EXPECT_TRUE(tt::WaitFor([&] { return host.Get(kDevice, 2003) == "5"; }, 10000));
  EXPECT_EQ(router.Control("get 40"), "ok 40 4");

  // Every default the driver missed is now a row of the table, within the
  // sizes the table gave (16 destinations, not 72).
  std::vector<std::string> rows = qb::Rows(kGlobal, "DEV_012");
  EXPECT_TRUE(HasRow(rows, "Tarvik|Probel_Port|" + port));
  EXPECT_TRUE(HasRow(rows, "Tarvik|Max_Sces|128"));
  EXPECT_TRUE(HasRow(rows, "Studer_Dest|Dest_003|040"));
  EXPECT_TRUE(HasRow(rows, "Studer_Dest|Dest_016|015"));
  EXPECT_FALSE(HasRow(rows, "Studer_Dest|Dest_017|016"));
  EXPECT_TRUE(HasRow(rows, "CF_Bus_Mapping|LogicalInp048|0"));

  // No INI profile of the device anywhere, and none of the INI
  // environment's files.
  static const std::regex iniMode(R"(dev_\d+\.ini|tolvan_config\.ini|qbsystem\.ini)");
  for (const std::string& name : FilesOnTheDrives()) EXPECT_FALSE(std::regex_match(name, iniMode)) << name;

  // The log: hourly files (two when the run crossed an hour), each found in
  // c:\tolvanlogs\Tarvik.012 and so in none of the installation's folders.
  static const std::regex hourly(R"(\d{8}-\d\d\.log)");
  std::vector<std::string> logs;
  for (const std::string& name : FilesOnTheDrives())
    if (std::regex_match(name, hourly)) logs.push_back(name);
  ASSERT_FALSE(logs.empty()) << "no log file";
  std::sort(logs.begin(), logs.end());
  std::string all;
  for (const std::string& name : logs) {
    std::string log = tt::ReadWinFile("c:\\tolvanlogs\\Tarvik.012\\" + name);
    EXPECT_FALSE(log.empty()) << name << " is not in c:\\tolvanlogs\\Tarvik.012";
    all += log;
  }
  EXPECT_NE(all.find("Logging mode ON - LogPath= c:\\tolvanlogs\\Tarvik.012"), std::string::npos) << all;

  // The table reads back as INI text.
  ASSERT_EQ(dbinit::RunForOutput({"--export-profile", std::to_string(kDevice)}, &out), 0);
  EXPECT_EQ(out.rfind("[Tarvik]\nProbel_IP=127.0.0.1\nProbel_Port=" + port + "\n", 0), 0u) << out;
  EXPECT_TRUE(dbinit::Has(out, "\nMax_Sces=128\n")) << out;
  EXPECT_TRUE(dbinit::Has(out, "\n\n[Studer_Dest]\nDest_003=040\n")) << out;

  host.Request(kDevice, "close");
  int code = -1;
  EXPECT_TRUE(driver.Wait(20000, &code)) << driver.Output();
  EXPECT_EQ(code, 0);
  dh::CloseCompanions(kDevice);
}

}  // namespace
