// The driver's parts that are pure functions or plain tables, tested without
// any process: the active/standby policy and the titles.
#include <gtest/gtest.h>

#include <string>

#include "TarvikPolicy.h"
#include "libinfolink.h"

namespace {

using tarvik::DecideModeAnswer;
using tarvik::ModeAnswer;

TEST(Policy, AnswersFollowThePolicyAndWhetherBothLinksAreUp) {
  const int kRxOnly = CINFOLINK_REQDEVGORXONLY, kTxRx = CINFOLINK_REQDEVGOTXRX, kInquiry = CINFOLINK_INQGOTXRX;
  struct Row {
    int code, policy;
    bool both;
    int answer, mode;  // mode 0: kept (no title refresh)
    const char* line;  // null: none
  } const rows[] = {
      {kRxOnly, 1, true, 0, 2, "CINFOLINK_REQDEVGORXONLY  return 0"},
      {kRxOnly, 1, false, 1, 1, nullptr},
      {kRxOnly, 0, true, 1, 1, "CINFOLINK_REQDEVGORXONLY  go RxOnly return 1"},
      {kRxOnly, 0, false, 1, 1, "CINFOLINK_REQDEVGORXONLY  go RxOnly return 1"},
      {kRxOnly, 2, true, 0, 0, nullptr},
      {kRxOnly, -1, false, 0, 0, nullptr},
      {kTxRx, 1, true, 1, 2, nullptr},
      {kTxRx, 0, true, 1, 2, nullptr},
      {kTxRx, 1, false, 0, 1, nullptr},
      {kTxRx, 0, false, 1, 2, nullptr},
      {kTxRx, 2, false, 1, 2, nullptr},
      {kInquiry, 1, true, 1, 0, "CINFOLINK_INQGOTXRX result=1"},
      {kInquiry, 1, false, 0, 0, "CINFOLINK_INQGOTXRX result=0"},
      {kInquiry, 0, false, 1, 0, "CINFOLINK_INQGOTXRX result=1"},
      {kInquiry, 2, false, 1, 0, "CINFOLINK_INQGOTXRX result=1"},
      {CINFOLINK_SLOTREQUEST, 1, true, 0, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("code " + std::to_string(r.code) + " policy " + std::to_string(r.policy) + (r.both ? " up" : " down"));
    ModeAnswer a = DecideModeAnswer(r.code, r.policy, r.both);
    EXPECT_EQ(a.iCode, r.code);
    EXPECT_EQ(a.iAnswer, r.answer);
    EXPECT_EQ(a.iMode, r.mode);
    char buf[64];
    const char* line = tarvik::ModeAnswerLine(a, buf, sizeof buf);
    EXPECT_EQ(line ? std::string(line) : "(none)", r.line ? std::string(r.line) : "(none)");
  }
}

TEST(Policy, TitlesShowTheLinksAndTheMode) {
  struct Row {
    int ws, dev;
    bool router, ember;
    int mode;
    const char* title;
  } const rows[] = {
      {1, 12, true, false, 2, "Tarvik : V1.0.39.2 : WS 001 : DEV 012 : Probel OK Ember FAIL: TxRx"},
      {0, 7, false, true, 1, "Tarvik : V1.0.39.2 : WS 000 : DEV 007 : Probel FAIL Ember OK: RxOnly"},
      {123, 999, true, true, 0, "Tarvik : V1.0.39.2 : WS 123 : DEV 999 : Probel OK Ember OK: -- --"},
      {5, 1, false, false, 9, "Tarvik : V1.0.39.2 : WS 005 : DEV 001 : Probel FAIL Ember FAIL: -- --"},
  };
  for (const Row& r : rows) {
    char t[256];
    tarvik::ModeTitle(t, sizeof t, r.ws, r.dev, r.router, r.ember, r.mode);
    EXPECT_STREQ(t, r.title);
  }
  char t[256];
  tarvik::StartUpTitle(t, sizeof t, "STUDIO", 2, 33);
  EXPECT_STREQ(t, "Tarvik : V1.0.39.2 : STUDIO : WS 002 : ID 033  --/--");
}

}  // namespace
