// Network updates: with them enabled every modifying statement that ran is
// announced to the network as it was executed, and nothing else is. A ciac
// listener on the loopback broadcast address hears them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libdatabase.h"
#include "libiac.h"
#include "qbenv.h"

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(Announcements, ExactlyTheModifyingStatementsThatRan) {
  qb::Install in;
  in.globalAddress = "127.255.255.255";
  in.globalPort = qb::TestPort();
  in.localPort = qb::TestPort();
  in.workstation = 4;
  in.settingsTables = {"DEV_001"};
  in.nameTables = {"DBX_001"};
  qb::Create(in);

  qb::MessageLog heard;
  ciac listener;
  ASSERT_EQ(listener.Initialise(&heard, 1, "listener"), 1);

  cdatabase db;
  ASSERT_EQ(db.Initialise(nullptr, 1, (in.DatabaseFolder() + "global.sql").c_str()), 1);
  EXPECT_EQ(db.GetNetworkUpdateEnable(), 0);
  ASSERT_EQ(db.SetNetworkUpdateEnable(1), 1);
  ASSERT_NE(db.pIac, nullptr);
  EXPECT_EQ(db.pIac->iMode, 2);
  EXPECT_STREQ(db.pIac->acName, "cdatabase");

  // A new entry: the insert and the idx update, not the row-id query between.
  ASSERT_EQ(db.SetTableEntry("DEV_001", "Tarvik", "Max_Dest", "it's"), 0);
  ASSERT_TRUE(heard.WaitCount(2, 5000));
  auto m = heard.Messages();
  ASSERT_EQ(m.size(), 2u);
  for (const auto& msg : m) {
    EXPECT_EQ(msg.first, 4);
    EXPECT_EQ(msg.msg, CDATABASE_UPDATE);
    EXPECT_EQ(msg.p1 | msg.p2 | msg.p3, 0);
  }
  EXPECT_TRUE(StartsWith(m[0].data, "INSERT INTO \"DEV_001\" (tad, sec, prm, val) VALUES (")) << m[0].data;
  EXPECT_NE(m[0].data.find(", 'Tarvik', 'Max_Dest', 'it''s')"), std::string::npos) << m[0].data;
  EXPECT_EQ(m[1].data, "UPDATE \"DEV_001\" SET idx=1 WHERE rowid=1");
  EXPECT_STREQ(listener.GetSenderName(), "cdatabase");
  EXPECT_EQ(listener.GetSenderWorkstation(), 4);
  EXPECT_EQ(listener.GetLastMessageMode(), 2);

  // Reads are never announced; a statement that failed is not either.
  heard.Clear();
  char val[CDATABASE_TEXT_SIZE];
  EXPECT_EQ(db.GetTableEntry("DEV_001", "Tarvik", "Max_Dest", val, (int*)nullptr), 1);
  EXPECT_NE(db.SetTableEntry("NO_SUCH", "S", "p", "v"), 0);
  // An existing entry: the value and the time.
  ASSERT_EQ(db.SetTableEntry("DEV_001", "Tarvik", "Max_Dest", "72"), 0);
  ASSERT_TRUE(heard.WaitCount(2, 5000));
  m = heard.Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].data, "UPDATE \"DEV_001\" SET val='72' WHERE sec='Tarvik' AND prm='Max_Dest'");
  EXPECT_TRUE(StartsWith(m[1].data, "UPDATE \"DEV_001\" SET tad=")) << m[1].data;

  // Name statements carry database, list and index; the time update zeros.
  heard.Clear();
  ASSERT_EQ(db.SetName(1, 2, 3, "Mic"), 0);
  ASSERT_EQ(db.SetName(1, 2, 3, "Mic B"), 0);
  ASSERT_EQ(db.DeleteTableEntry("DEV_001", 1), 0);
  ASSERT_TRUE(heard.WaitCount(4, 5000));
  m = heard.Messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(std::vector<int>({m[0].p1, m[0].p2, m[0].p3}), std::vector<int>({1, 2, 3}));
  EXPECT_TRUE(StartsWith(m[0].data, "INSERT INTO \"DBX_001\" (idx, tad, db2) VALUES (3, ")) << m[0].data;
  EXPECT_EQ(m[1], (qb::Message{4, CDATABASE_UPDATE, 1, 2, 3, "UPDATE \"DBX_001\" SET db2='Mic B' WHERE idx=3"}));
  EXPECT_EQ(std::vector<int>({m[2].p1, m[2].p2, m[2].p3}), std::vector<int>({0, 0, 0}));
  EXPECT_EQ(m[3], (qb::Message{4, CDATABASE_UPDATE, 0, 0, 0, "DELETE FROM \"DEV_001\" WHERE idx=1"}));

  // Disabled: the channel stays, nothing is sent.
  heard.Clear();
  EXPECT_EQ(db.SetNetworkUpdateEnable(0), 0);
  EXPECT_NE(db.pIac, nullptr);
  ASSERT_EQ(db.SetTableEntry("DEV_001", "A", "b", "c"), 0);
  db.SetNetworkUpdateEnable(1);
  ASSERT_EQ(db.DeleteTableEntry("DEV_001", 99), 0);
  ASSERT_TRUE(heard.WaitCount(1, 5000));
  m = heard.Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].data, "DELETE FROM \"DEV_001\" WHERE idx=99");
  listener.Closedown();
}

}  // namespace
