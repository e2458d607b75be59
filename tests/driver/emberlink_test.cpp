// The Ember side of the driver: the start-up poll, the keep-alive and the
// cue salvo (what goes to the encoder, step by step), then link 2 with the
// real codec companions and the console simulator: the traffic both ways,
// the link check, reconnects and a companion that dies.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "TarvikDriver.h"
#include "driverharness.h"
#include "libcopydata.h"
#include "testsupport.h"

namespace {

using Texts = std::vector<std::string>;

// Stands in for the encoder in this process: a channel window that keeps
// every request text it is sent.
struct EncoderRecorder : ccallback {
  std::unique_ptr<ccopydata> channel;
  Texts texts;
  EncoderRecorder() { channel.reset(new ccopydata(this, "encoder_recorder", 0)); }
  int Callback(int, int iMsg, int msg, int, int, unsigned char* lParam) override {
    if (iMsg == CCOPYDATA_MESSAGE && msg == EMBER_MSG_ENCODE && channel->IsReceivedBlock(lParam))
      texts.emplace_back(reinterpret_cast<char*>(lParam));
    return 0;
  }
};

// A driver whose encoder is the recorder, with link 2 taken as connected
// and the companions alive; no console behind it.
class EmberPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    d.reset(new TarvikDriver(&view));
    d->pCopydataEncode = new ccopydata(d.get(), "QBCopydata_1", 0);
    d->hWndEmberEncode = encoder.channel->hWnd;
    d->iMaxLinputs = 8;
    d->iMaxLoutputs = 4;
    d->iMaxPoutputs = 6;
    d->iMaxUserParameter = 4;
    d->iMaxChannels = 3;
    d->iMaxCleanFeedBus = 2;
    d->iEmberMode = 1;
    d->iEmberMsgRxd = 2;
    d->iEmber_Start = 0;
    d->iPass = 1;
    d->iUpdateCount2 = 0;
  }
  void TearDown() override {
    delete d->pCopydataEncode;
    d->pCopydataEncode = nullptr;
  }

  // One poll step; the texts it sent.
  Texts Step() {
    size_t from = encoder.texts.size();
    d->iEmberMsgRxd = credit;
    d->TimerPollEmber();
    return Texts(encoder.texts.begin() + from, encoder.texts.end());
  }

  dh::RecordingView view;
  EncoderRecorder encoder;
  std::unique_ptr<TarvikDriver> d;
  int credit = 2;  // the companions' credit before each step
};

// The texts one item of a pass asks for, as the passes are laid down: with
// n the item and N = n + 300 for the clean-feed buses.
Texts Item(int pass, int n) {
  char t[64];
  Texts out;
  auto add = [&](const char* format, int v) {
    snprintf(t, sizeof t, format, v);
    out.push_back(t);
  };
  switch (pass) {
    case 1: add("4,1,%d,15,2,-1", n); add("4,1,%d,16,2,-1", n); add("4,1,%d,19,8,-1", n); break;
    case 2: add("4,1,%d,9,1,-1", n); break;
    case 3: add("4,1,%d,10,1,-1", n); break;
    case 4: add("4,1,%d,8,1,-1", n); break;
    case 6: add("4,12,%d,15,2,-1", n); break;
    case 7: add("4,1,%d,1,1,-1", n); break;
    case 8: add("4,6,%d,0,0,???", n); break;
    case 9: add("4,2,%d,6,2,-1", n + 300); add("6,253,%d,4,0,-1", n + 300); break;
    case 10: add("4,2,%d,25,11,-1", n + 300); add("4,2,%d,25,12,-1", n + 300); add("4,2,%d,25,20,-1", n + 300); break;
  }
  return out;
}

TEST_F(EmberPoll, AsksEveryPassItemByItemThenSendsAKeepAliveEveryStep) {
  // 8 inputs, 4 outputs, 6 patch outputs, 4 user parameters, 3 strips, 2 buses.
  std::vector<Texts> expected;
  expected.push_back({});  // the first step after a connection only starts the count
  for (int pass : {1, 2, 3, 4})
    for (int n = 1; n <= 8; n++) expected.push_back(Item(pass, n));
  for (int n = 1; n <= 6; n++) {  // outputs 1 to 4 and patch outputs 1 to 6 share pass 5
    Texts t;
    if (n <= 4) t.push_back("4,7," + std::to_string(n) + ",98,1,-1");
    t.push_back("4,512," + std::to_string(n) + ",98,1,-1");
    expected.push_back(t);
  }
  for (int n = 1; n <= 4; n++) expected.push_back(Item(6, n));
  for (int n = 1; n <= 8; n++) expected.push_back(Item(7, n));
  for (int n = 1; n <= 3; n++) expected.push_back(Item(8, n));
  expected.back().push_back("4,33,1,0,0,???");  // the cue selections, in the last strip's step
  expected.back().push_back("4,33,2,0,0,???");
  for (int pass : {9, 10})
    for (int n = 1; n <= 2; n++) expected.push_back(Item(pass, n));

  for (size_t i = 0; i < expected.size(); i++) {
    unsigned int keepAlives = d->uiNetTx2;
    ASSERT_EQ(Step(), expected[i]) << "step " << i << ", now pass " << d->iPass;
    bool last = i + 1 == expected.size();
    EXPECT_EQ(d->iEmber_Start, last ? 2 : 0) << "step " << i;
    // The step that completes the poll writes the first keep-alive.
    EXPECT_EQ(d->uiNetTx2 - keepAlives, last ? 1u : 0u) << "step " << i;
  }
  for (int i = 0; i < 300; i++) {  // the counter wraps at 256 on its own
    unsigned int keepAlives = d->uiNetTx2;
    ASSERT_EQ(Step(), Texts()) << "step " << i << " after the poll";
    ASSERT_EQ(d->uiNetTx2 - keepAlives, 1u);
  }
  EXPECT_EQ(d->iEmber_Start, 2);
}

TEST_F(EmberPoll, HoldsWhileTheCompanionIsSilentOrTheLinkIsDownAndGoesOnWhereItStopped) {
  for (int i = 0; i < 4; i++) Step();  // step 0, then items 1 to 3 of pass 1
  ASSERT_EQ(encoder.texts.size(), 9u);

  credit = 0;
  int count = d->iUpdateCount2;
  for (int i = 0; i < 20; i++) EXPECT_EQ(Step(), Texts());
  EXPECT_EQ(d->iUpdateCount2, count);  // held, not lost
  EXPECT_EQ(d->uiNetTx2, 0u);

  credit = 2;
  EXPECT_EQ(Step(), Item(1, 4));

  d->iEmberMode = 0;  // the link went down (its reset comes with the link event)
  for (int i = 0; i < 5; i++) EXPECT_EQ(Step(), Texts());
}

TEST_F(EmberPoll, APassWithNothingToAskRunsOnToItsEndWithoutSending) {
  d->iMaxCleanFeedBus = 0;  // no clean-feed buses: passes 9 and 10 ask nothing
  int steps = 0;
  while (d->iEmber_Start != 2 && steps < 2000) {
    Texts t = Step();
    steps++;
    for (const auto& text : t) {
      EXPECT_NE(text.rfind("4,2,", 0), 0u) << text;
      EXPECT_NE(text.rfind("6,253,", 0), 0u) << text;
    }
  }
  EXPECT_EQ(d->iEmber_Start, 2);
  // 1 + 32 + 6 + 4 + 8 + 3 steps for passes 1 to 8, then 256 counts each
  // for passes 9 and 10.
  EXPECT_EQ(steps, 54 + 256 + 256);
}

struct SalvoCase {
  int mode;
  int cue1, cue2;
};

TEST_F(EmberPoll, CueSalvoSetsOneBusPerStepInItsModeThenStops) {
  const SalvoCase kCases[] = {{1, 1, 0}, {2, 0, 1}, {3, 0, 0}};
  d->iMaxCleanFeedBus = 16;
  for (const SalvoCase& c : kCases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    d->iCueSet = c.mode;
    d->iCueCounter = 1;
    for (int b = 1; b <= 16; b++) {
      size_t from = encoder.texts.size();
      d->TimerSetCueAll();
      Texts expected = {"4,2," + std::to_string(300 + b) + ",25,11," + std::to_string(c.cue1),
                        "4,2," + std::to_string(300 + b) + ",25,12," + std::to_string(c.cue2)};
      ASSERT_EQ(Texts(encoder.texts.begin() + from, encoder.texts.end()), expected) << "bus " << b;
      EXPECT_EQ(d->iCueCounter, b + 1);
    }
    size_t from = encoder.texts.size();
    d->TimerSetCueAll();  // past the last bus: the salvo ends
    EXPECT_EQ(encoder.texts.size(), from);
    EXPECT_EQ(d->iCueCounter, 0);
    d->TimerSetCueAll();  // and stays ended
    EXPECT_EQ(encoder.texts.size(), from);
    EXPECT_EQ(d->iCueSet, c.mode);  // the mode is kept
  }
}

}  // namespace
