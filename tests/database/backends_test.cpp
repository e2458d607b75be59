// cdatabase's file back ends: general settings in the flat parameter file
// (the table names the file) and name records in INI files named by a
// device profile.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "libdatabase.h"
#include "qbenv.h"

namespace {

std::string Ini(const std::string& file, const char* section, const char* key) {
  char buf[512];
  GetPrivateProfileStringA(section, key, "<missing>", buf, sizeof buf, file.c_str());
  return buf;
}

TEST(ParameterFileBackEnd, ReadsAndWritesSettings) {
  qb::MakeFolders("C:\\pf");
  const char* file = "C:\\pf\\settings.txt";
  cdatabase db;
  EXPECT_EQ(db.Initialise(nullptr, 2, file), 0);
  ASSERT_NE(db.pParamValue, nullptr);

  // A write does not create the file (a read does), and says so.
  EXPECT_NE(db.SetTableEntry(file, "Audio", "Gain", "5"), 0);
  EXPECT_FALSE(qb::Exists(file));
  char val[CDATABASE_TEXT_SIZE];
  int number = 0;
  EXPECT_EQ(db.GetTableEntry(file, "Audio", "Gain", val, "5"), 1);
  EXPECT_EQ(qb::Content(file), "; C:\\pf\\settings.txt\r\n\r\n[Audio]\r\nGain=5\r\n");
  EXPECT_EQ(db.GetTableEntry(file, "Audio", "Gain", val, &number), 1);
  EXPECT_STREQ(val, "5");
  EXPECT_EQ(number, 5);
  // A missing parameter is stored empty by this read.
  EXPECT_EQ(db.GetTableEntry(file, "Audio", "Trim", val, &number), 1);
  EXPECT_STREQ(val, "");
  EXPECT_EQ(number, 0);
  // The default-taking reads hand their default to the file.
  EXPECT_EQ(db.GetTableEntry(file, "Audio", "Pan", val, "centre"), 1);
  EXPECT_STREQ(val, "centre");
  EXPECT_EQ(db.GetTableEntry(file, "Audio", "Mute", &number, 1), 1);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(qb::Content(file), "; C:\\pf\\settings.txt\r\n\r\n[Audio]\r\nGain=5\r\nTrim=\r\nPan=centre\r\nMute=1\r\n");
  EXPECT_EQ(db.SetTableEntry(file, "Audio", "Gain", 6), 0);
  EXPECT_EQ(db.GetTableEntry(file, "Audio", "Gain", &number, 1), 1);
  EXPECT_EQ(number, 6);

  // What the file cannot hold is refused, and nothing else works here.
  EXPECT_NE(db.SetTableEntry(file, "Audio", "Gain", "1\r\n[X]"), 0);
  EXPECT_NE(db.SetTableEntry("C:\\pf\\missing.txt", "A", "k", "v"), 0);
  EXPECT_NE(db.SetName(1, 0, 1, "x"), 0);
  EXPECT_NE(db.SetTableEntry(file, "Audio", "Gain", "9", 3), 0);
  char name[CDATABASE_TEXT_SIZE];
  EXPECT_EQ(db.GetName(1, 0, 1, name), 0);
  db.Closedown();
  EXPECT_EQ(db.pParamValue, nullptr);
}

TEST(IniBackEnd, NameRecordsInTheFilesTheDeviceProfileNames) {
  cdatabase db;
  EXPECT_EQ(db.Initialise(nullptr, 3, ""), 0);
  ASSERT_NE(db.pProfile, nullptr);
  const std::string dev = "C:\\Windows\\DEV_005.INI";

  // No file named for list 2 yet: nothing stored, and the key is created empty.
  EXPECT_NE(db.SetName(5, 2, 7, "Mic 1"), 0);
  EXPECT_EQ(Ini(dev, "Database", "DatabaseFile_2"), "");
  char name[CDATABASE_TEXT_SIZE];
  EXPECT_EQ(db.GetName(5, 2, 7, name), 0);
  EXPECT_STREQ(name, "!!!");
  EXPECT_EQ(db.GetIndex(5, 2, "Mic 1"), -1);

  WritePrivateProfileStringA("Database", "DatabaseFile_2", "names5.ini", dev.c_str());
  EXPECT_EQ(db.SetName(5, 2, 1, "Mic 1"), 0);
  EXPECT_EQ(db.SetName(5, 2, 2, "Mic 2"), 0);
  EXPECT_EQ(db.SetName(5, 2, 4, "Mic 4"), 0);
  const std::string names = "C:\\Windows\\names5.ini";
  EXPECT_EQ(Ini(names, "Database_2", "0001"), "Mic 1");
  EXPECT_EQ(Ini(names, "Database_2", "0004"), "Mic 4");
  EXPECT_EQ(db.GetName(5, 2, 2, name), 1);
  EXPECT_STREQ(name, "Mic 2");
  EXPECT_EQ(db.GetIndex(5, 2, "Mic 2"), 2);
  // The scan stops at the first missing key: 0003 hides 0004.
  EXPECT_EQ(db.GetIndex(5, 2, "Mic 4"), -1);
  // A missing entry reads the placeholder, which is written back.
  EXPECT_EQ(db.GetName(5, 2, 3, name), 1);
  EXPECT_STREQ(name, "- - -");
  EXPECT_EQ(Ini(names, "Database_2", "0003"), "- - -");
  EXPECT_EQ(db.GetIndex(5, 2, "Mic 4"), 4);
  // General settings do nothing here.
  char val[CDATABASE_TEXT_SIZE] = "x";
  EXPECT_EQ(db.GetTableEntry("T", "S", "p", val, (int*)nullptr), 0);
  EXPECT_NE(db.SetTableEntry("T", "S", "p", "v"), 0);
}

}  // namespace
