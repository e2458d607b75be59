// The message file and the workstation-number functions.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "libconfig.h"
#include "libsufu.h"
#include "qbenv.h"

namespace {

// Message 12 is stored in the shared profile under section IAC as key MESSAGE_0012, with the
// number zero-padded to four digits.
TEST(MessageFile, MessagesTravelThroughTheSharedProfile) {
  SendIACMessage(12, "hello there");
  char text[CSUFU_MESSAGE_SIZE];
  ReceiveIACMessage(12, text);
  EXPECT_STREQ(text, "hello there");
  char buf[64];
  GetPrivateProfileStringA("IAC", "MESSAGE_0012", "", buf, sizeof buf, "C:\\Windows\\QBSYSMSG.INI");
  EXPECT_STREQ(buf, "hello there");

  // Long texts come back cut to 127 characters.
  std::string big(200, 'm');
  SendIACMessage(65535, big.c_str());
  // Filling the buffer with 'x' and making it 8 bytes longer than a message lets the test notice
  // any write past CSUFU_MESSAGE_SIZE.
  char guard[CSUFU_MESSAGE_SIZE + 8];
  memset(guard, 'x', sizeof guard);
  ReceiveIACMessage(65535, guard);
  EXPECT_EQ(std::string(guard), std::string(127, 'm'));
  // The byte just past the message size is still 'x', so receiving wrote nothing beyond that size.
  EXPECT_EQ(guard[CSUFU_MESSAGE_SIZE], 'x');
}

TEST(MessageFile, AMessageNeverSentReadsNoneAndIsRecorded) {
  char text[CSUFU_MESSAGE_SIZE];
  // Reading a number that was never sent gives "NONE", and writes that text back to the profile.
  ReceiveIACMessage(7, text);
  EXPECT_STREQ(text, "NONE");
  char buf[64];
  GetPrivateProfileStringA("IAC", "MESSAGE_0007", "", buf, sizeof buf, "C:\\Windows\\QBSYSMSG.INI");
  EXPECT_STREQ(buf, "NONE");
}

TEST(Workstation, IsReadFromTheLocalDatabase) {
  EXPECT_EQ(GetWorkstationId(), 0);  // nothing installed
  qb::Install in;
  in.workstation = 23;
  qb::Create(in);
  // After the set, the free function reports 24 at once, so the value is read fresh from the
  // database on each call.
  EXPECT_EQ(GetWorkstationId(), 23);
  csufu s;
  EXPECT_EQ(s.GetWorkstationId(), 23);
  cconfig().SetWorkstationId(24);
  EXPECT_EQ(GetWorkstationId(), 24);
}

}  // namespace
