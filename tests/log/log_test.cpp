// clog on the test's own drive: file names and line formats of the three
// modes on a fixed clock, rotation by hour and by day, appending to an
// earlier run's file, silence while closed, text passed through unchanged
// and cut at 1023 characters.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "testsupport.h"
#include "liblog.h"

namespace {

clogtime g_now;

void FixedClock(clogtime* pNow) { *pNow = g_now; }

clogtime At(int y, int mo, int d, int h, int mi, int s, int ms = 0) { return clogtime{y, mo, d, h, mi, s, ms}; }

// A file's whole content, read in binary so nothing is translated;
// "<missing>" when it cannot be opened.
std::string Get(const std::string& winPath) { return tt::ReadWinFile(winPath); }

// Names of the files in a folder ("." and ".." left out).
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  struct _finddata_t fd;
  intptr_t h = _findfirst((folder + "\\*").c_str(), &fd);
  if (h == -1) return names;
  do {
    if (strcmp(fd.name, ".") != 0 && strcmp(fd.name, "..") != 0) names.push_back(fd.name);
  } while (_findnext(h, &fd) == 0);
  _findclose(h);
  return names;
}

// A fresh, empty c:\logs (tests of one process share the drive).
void FreshLogFolder() {
  std::filesystem::remove_all(std::string(PlatDrivesRoot()) + "/c/logs");
  ASSERT_EQ(_mkdir("c:\\logs"), 0);
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = At(2012, 7, 3, 14, 5, 9, 250);
    clog::SetClock(FixedClock);
    FreshLogFolder();
  }
  void TearDown() override { clog::SetClock(nullptr); }
};

struct FormatCase {
  const char* name;
  int mode;
  int format;
  const char* openPath;  // what Open is given
  const char* file;      // the file that receives the lines
  const char* stamp;     // the time stamp of both lines
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Formats : public Log, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, NameTheFileAndStampEveryLine) {
  const FormatCase& c = GetParam();
  clog log;
  log.SetMode(c.mode);
  log.SetFormat(c.format);
  ASSERT_EQ(log.Open(c.openPath), 1);
  log.Write("%s", "abc");
  std::string stamp = c.stamp;
  // Every line is on disk before Write returns.
  EXPECT_EQ(Get(c.file), stamp + " - Log opened.\n" + stamp + " - abc\n");
  EXPECT_EQ(Listing("c:\\logs").size(), 1u);
  log.Close();
  EXPECT_EQ(Get(c.file), stamp + " - Log opened.\n" + stamp + " - abc\nLog closed.");
  EXPECT_EQ(log.fLog, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Formats,
    ::testing::Values(
        FormatCase{"HourlyNoMilliseconds", 2, 0, "c:\\logs", "c:\\logs\\20120703-14.LOG", "14:05:09"},
        FormatCase{"HourlyMilliseconds", 2, 1, "c:\\logs", "c:\\logs\\20120703-14.LOG", "14:05:09.250"},
        FormatCase{"DailyNoMilliseconds", 1, 0, "c:\\logs", "c:\\logs\\20120703.LOG", "14:05:09"},
        FormatCase{"DailyMilliseconds", 1, 1, "c:\\logs", "c:\\logs\\20120703.LOG", "14:05:09.250"},
        FormatCase{"SingleNoMilliseconds", 0, 0, "c:\\logs\\single.log", "c:\\logs\\single.log",
                   "2012/07/03 - 14:05:09"},
        FormatCase{"SingleMilliseconds", 0, 1, "c:\\logs\\single.log", "c:\\logs\\single.log",
                   "2012/07/03 - 14:05:09.250"},
        // Only bit 0 of the format counts.
        FormatCase{"OtherFormatBitsIgnored", 2, 6, "c:\\logs", "c:\\logs\\20120703-14.LOG", "14:05:09"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

struct RotationCase {
  const char* name;
  int mode;
  clogtime first, second;  // when "a" and then "b" are written
  std::vector<std::pair<std::string, std::string>> files;  // every file of the folder afterwards
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class Rotation : public Log, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, HappensOnWriteWhenTheDayOrHourChanges) {
  const RotationCase& c = GetParam();
  {
    clog log;
    log.SetMode(c.mode);
    g_now = c.first;
    ASSERT_EQ(log.Open(c.mode == 0 ? "c:\\logs\\single.log" : "c:\\logs"), 1);
    log.Write("a");
    g_now = c.second;
    log.Write("b");
  }  // the destructor closes the file that is open last
  std::vector<std::string> names = Listing("c:\\logs");
  ASSERT_EQ(names.size(), c.files.size());
  for (const auto& f : c.files) EXPECT_EQ(Get("c:\\logs\\" + f.first), f.second) << f.first;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Rotation,
    ::testing::Values(
        RotationCase{"HourlyAcrossAnHour",
                     2,
                     At(2012, 7, 3, 14, 59, 59),
                     At(2012, 7, 3, 15, 0, 0),
                     {{"20120703-14.LOG", "14:59:59 - Log opened.\n14:59:59 - a\nLog closed."},
                      {"20120703-15.LOG", "15:00:00 - Log opened.\n15:00:00 - b\nLog closed."}}},
        RotationCase{"HourlyAcrossADayAtTheSameHour",
                     2,
                     At(2012, 7, 3, 14, 0, 0),
                     At(2012, 7, 4, 14, 0, 0),
                     {{"20120703-14.LOG", "14:00:00 - Log opened.\n14:00:00 - a\nLog closed."},
                      {"20120704-14.LOG", "14:00:00 - Log opened.\n14:00:00 - b\nLog closed."}}},
        RotationCase{"DailyAcrossADay",
                     1,
                     At(2012, 7, 3, 23, 59, 59),
                     At(2012, 7, 4, 0, 0, 1),
                     {{"20120703.LOG", "23:59:59 - Log opened.\n23:59:59 - a\nLog closed."},
                      {"20120704.LOG", "00:00:01 - Log opened.\n00:00:01 - b\nLog closed."}}},
        RotationCase{"DailyKeepsItsFileAcrossAnHour",
                     1,
                     At(2012, 7, 3, 14, 59, 59),
                     At(2012, 7, 3, 15, 0, 0),
                     {{"20120703.LOG", "14:59:59 - Log opened.\n14:59:59 - a\n15:00:00 - b\nLog closed."}}},
        RotationCase{"SingleNeverRotates",
                     0,
                     At(2012, 7, 3, 23, 59, 59),
                     At(2012, 7, 4, 0, 0, 1),
                     {{"single.log",
                       "2012/07/03 - 23:59:59 - Log opened.\n2012/07/03 - 23:59:59 - a\n"
                       "2012/07/04 - 00:00:01 - b\nLog closed."}}}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return info.param.name; });

TEST_F(Log, ALaterRunAppendsAndItsStampFollowsLogClosed) {
  {
    clog log;
    log.SetMode(2);
    ASSERT_EQ(log.Open("c:\\logs"), 1);
    log.Write("abc");
  }
  g_now = At(2012, 7, 3, 14, 30, 0);
  {
    clog log;
    log.SetMode(2);
    ASSERT_EQ(log.Open("c:\\logs"), 1);
    log.Write("def");
  }
  EXPECT_EQ(Get("c:\\logs\\20120703-14.LOG"),
            "14:05:09 - Log opened.\n14:05:09 - abc\nLog closed.14:30:00 - Log opened.\n14:30:00 - def\nLog closed.");
}

TEST_F(Log, OpeningAgainClosesTheFileThatWasOpen) {
  clog log;
  ASSERT_EQ(log.Open("c:\\logs\\one.log"), 1);
  ASSERT_EQ(log.Open("c:\\logs\\two.log"), 1);
  log.Write("x");
  EXPECT_EQ(Get("c:\\logs\\one.log"), "2012/07/03 - 14:05:09 - Log opened.\nLog closed.");
  EXPECT_EQ(Get("c:\\logs\\two.log"), "2012/07/03 - 14:05:09 - Log opened.\n2012/07/03 - 14:05:09 - x\n");
}

TEST_F(Log, WritesNothingWhileNoFileIsOpen) {
  clog never;
  never.SetMode(2);
  never.Write("lost");
  never.Close();
  EXPECT_EQ(never.fLog, nullptr);

  // A folder that does not exist is not made by Open: the log stays silent,
  // even when a rotation would pick another file.
  clog failed;
  failed.SetMode(2);
  EXPECT_EQ(failed.Open("c:\\logs\\missing"), 0);
  failed.Write("lost");
  g_now = At(2012, 7, 3, 15, 0, 0);
  failed.Write("lost");
  EXPECT_EQ(failed.fLog, nullptr);

  // A closed log stays closed.
  clog closed;
  ASSERT_EQ(closed.Open("c:\\logs\\closed.log"), 1);
  closed.Close();
  closed.Write("lost");

  EXPECT_EQ(Listing("c:\\logs"), std::vector<std::string>{"closed.log"});
  EXPECT_EQ(Get("c:\\logs\\closed.log"), "2012/07/03 - 15:00:00 - Log opened.\nLog closed.");
}

TEST_F(Log, TextPassedThroughPercentSIsWrittenUnchanged) {
  clog log;
  log.SetMode(2);
  ASSERT_EQ(log.Open("c:\\logs"), 1);
  log.Write("%s", "rx 100% %d %s %n\\x");
  log.Write("n=%d %s", 5, "ok");
  EXPECT_EQ(Get("c:\\logs\\20120703-14.LOG"),
            "14:05:09 - Log opened.\n14:05:09 - rx 100% %d %s %n\\x\n14:05:09 - n=5 ok\n");
}

TEST_F(Log, AnEntryIsCutAt1023Characters) {
  clog log;
  log.SetMode(2);
  ASSERT_EQ(log.Open("c:\\logs"), 1);
  std::string text(2000, 'x');
  text[1022] = 'L';  // the last character kept
  log.Write("%s", text.c_str());
  EXPECT_EQ(Get("c:\\logs\\20120703-14.LOG"),
            "14:05:09 - Log opened.\n14:05:09 - " + std::string(1022, 'x') + "L\n");
}

TEST_F(Log, OpenByDeviceAppendsToTheDeviceFileInTheWindowsFolder) {
  clog log;
  ASSERT_EQ(log.Open(5), 1);
  log.Write("abc");
  log.Close();
  EXPECT_EQ(log.acFilePath[0], 0);  // the path of Open(char*) is not touched
  EXPECT_EQ(Get("c:\\windows\\DEV_005.log"), "2012/07/03 - 14:05:09 - abc\nLog closed.");
}

TEST_F(Log, DefaultsOfANewLog) {
  clog log;
  EXPECT_STREQ(log.acLogName, "default.log");
  EXPECT_STREQ(log.acFilePath, "");
  EXPECT_EQ(log.iMode, 0);
  EXPECT_EQ(log.iFormat, 0);
  EXPECT_EQ(log.fLog, nullptr);
}

TEST(LogClock, TheDefaultClockNamesTheFileByTheLocalHour) {
  FreshLogFolder();
  clog::SetClock(nullptr);
  clog log;
  log.SetMode(2);
  log.SetFormat(1);
  ASSERT_EQ(log.Open("c:\\logs"), 1);
  log.Write("abc");
  log.Close();
  std::vector<std::string> names = Listing("c:\\logs");
  ASSERT_EQ(names.size(), 1u);
  clogtime now;
  clog::LocalTime(&now);
  char today[16];
  snprintf(today, sizeof today, "%04d%02d%02d-", now.iYear, now.iMonth, now.iDay);
  // The hour (and, just after midnight, the day) may have changed since.
  EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]{8}-([01][0-9]|2[0-3])\\.LOG"))) << names[0];
  std::string content = Get("c:\\logs\\" + names[0]);
  EXPECT_TRUE(std::regex_match(content, std::regex("(([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} - "
                                                   "(Log opened\\.|abc)\n){2}Log closed\\.")))
      << content;
  EXPECT_TRUE(names[0].compare(0, 9, today) == 0 || now.iHour == 0) << names[0];
}

}  // namespace
