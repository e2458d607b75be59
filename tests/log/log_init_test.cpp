// clog named and opened under the logs folder of the installation's current
// system: the folders it makes on a first run, appending on a later one,
// the single-file mode, and a machine without an installation.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "liblog.h"
#include "qbenv.h"

namespace {

void FixedClock(clogtime* pNow) { *pNow = clogtime{2012, 7, 3, 14, 5, 9, 250}; }

class Initialise : public ::testing::Test {
 protected:
  void SetUp() override { clog::SetClock(FixedClock); }
  void TearDown() override { clog::SetClock(nullptr); }
};

TEST_F(Initialise, DatedModesWriteIntoAFolderNamedAfterTheLogAndMakeItOnAFirstRun) {
  qb::Install install;  // C:\qb, system Main
  qb::Create(install);
  {
    clog log("Tarvik", 2);
    EXPECT_STREQ(log.acLogName, "Tarvik");
    EXPECT_STREQ(log.acFilePath, "C:\\qb\\system\\Main\\logs\\Tarvik");
    EXPECT_EQ(log.iFormat, 0);
    log.Write("abc");
  }
  EXPECT_EQ(qb::Content("C:\\qb\\system\\Main\\logs\\Tarvik\\20120703-14.LOG"),
            "14:05:09 - Log opened.\n14:05:09 - abc\nLog closed.");
  // A later run finds the folder and appends.
  {
    clog log("Tarvik", 1, 1);
    log.Write("def");
  }
  EXPECT_EQ(qb::Content("C:\\qb\\system\\Main\\logs\\Tarvik\\20120703.LOG"),
            "14:05:09.250 - Log opened.\n14:05:09.250 - def\nLog closed.");
  clog again("Tarvik", 2);
  again.Write("ghi");
  again.Close();
  EXPECT_EQ(qb::Content("C:\\qb\\system\\Main\\logs\\Tarvik\\20120703-14.LOG"),
            "14:05:09 - Log opened.\n14:05:09 - abc\nLog closed.14:05:09 - Log opened.\n14:05:09 - ghi\nLog closed.");
}

TEST_F(Initialise, SingleFileModeMakesOnlyTheLogsFolder) {
  qb::Install install;
  qb::Create(install);
  clog log;
  log.Initialise("run.log", 0, 1);
  log.Write("abc");
  log.Close();
  EXPECT_EQ(qb::Content("C:\\qb\\system\\Main\\logs\\run.log"),
            "2012/07/03 - 14:05:09.250 - Log opened.\n2012/07/03 - 14:05:09.250 - abc\nLog closed.");
}

TEST_F(Initialise, WithoutAnInstallationTheLogStaysClosedAndMakesNothing) {
  clog log("Tarvik", 2);
  EXPECT_EQ(log.fLog, nullptr);
  log.Write("lost");
  // The paths of a missing installation read NOT_SET; no such folder appears.
  EXPECT_FALSE(qb::Exists("C:\\NOT_SET"));
}

}  // namespace
