// The console parameter bridge of the driver: command slots become request
// texts for the encoder (checked against the console's sizes, in the order
// the console needs them), and the decoder's report texts become state,
// grid cells and colours, and state slot texts at the infodriver.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "TarvikCompanions.h"
#include "TarvikConsoleState.h"
#include "TarvikRequests.h"
#include "TarvikSalvo.h"
#include "TarvikSlotTable.h"
#include "driverharness.h"
#include "libcopydata.h"
#include "libinfolink.h"

namespace {

constexpr int kDevice = 5;

// A stand-in for the encoder companion: the window "DIVeviv_005", which
// records every request text it is sent and answers 0, as the companion does.
struct FakeEncoder : ccallback {
  std::unique_ptr<ccopydata> channel;
  std::vector<std::string> texts;
  std::vector<int> wParams;

  explicit FakeEncoder(const char* title) { channel.reset(new ccopydata(this, title, 0)); }
  ~FakeEncoder() override { channel->pCallback = nullptr; }
  int Callback(int, int iMsg, int wParam, int wParam2, int, unsigned char* lParam) override {
    if (iMsg == CCOPYDATA_MESSAGE && wParam == EMBER_MSG_ENCODE && channel->IsReceivedBlock(lParam)) {
      texts.emplace_back(reinterpret_cast<const char*>(lParam));
      wParams.push_back(wParam2);
    }
    return 0;
  }
};

// The console parameter parts wired to the infodriver and a fake encoder
// (found by its title, as the companion is), with the console sizes below:
// 48 inputs, 8 outputs, 12 patch outputs, 16 strips, 16 user parameters;
// inputs 4 and 9 on clean-feed bus 3, input 7 on bus 2. The command slots
// (TarvikRequests), the console's state (TarvikConsoleState), the busy slots
// (TarvikSlotTable) and the salvo (TarvikSalvo), each as the driver makes it.
struct Quiet : ccallback {
  int Callback(int, int, int, int, int, unsigned char*) override { return 0; }
};

struct Rig {
  explicit Rig(TarvikSettings& s) : settings(s) {}
  TarvikSettings& settings;
  dh::RecordingView view;
  dh::PartOut out{view};
  Quiet owner;
  TarvikCompanions companions{settings, out};
  TarvikSlotTable slots{out};
  TarvikSalvo salvo{settings, companions};
  TarvikRequests requests{settings, out, companions, salvo};
  TarvikConsoleState state{settings, out, slots};
  bool polled = false;  // the start-up poll of the connection is complete
};

class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    encoder.reset(new FakeEncoder("DIVeviv_005"));
    settings.iDevice = kDevice;
    settings.iMaxLinputs = 48;
    settings.iMaxLoutputs = 8;
    settings.iMaxPoutputs = 12;
    settings.iMaxChannels = 16;
    settings.iMaxCleanFeedBus = 16;
    settings.iMaxUserParameter = 16;
    settings.iRevertiveDelay = 2;
    settings.iCF_BusMapping[4] = 3;
    settings.iCF_BusMapping[9] = 3;
    settings.iCF_BusMapping[7] = 2;
    settings.iCF_BusMapping[10] = 2147483647;  // a profile may hold any number
    d.reset(new Rig(settings));
    d->slots.SetHoldOff(2);
    ASSERT_EQ(d->companions.Create(&d->owner), TarvikCompanions::kFound);
  }
  void TearDown() override {
    if (link) {
      link->Close();
      delete link;
      link = nullptr;
    }
  }

  // The state slots need the infodriver.
  void ConnectInfodriver() {
    ASSERT_TRUE(info.Start());
    link = new cinfolink(&d->owner, kDevice);
    ASSERT_EQ(link->Initialise(), 1);
    d->out.link = link;
  }

  // What one request sent to the encoder.
  std::vector<std::string> Sent(int slot, const std::string& text) {
    encoder->texts.clear();
    d->requests.Request(slot, text.c_str());
    return encoder->texts;
  }

  void Report(const std::string& text) { d->state.Report((int)text.size(), (const unsigned char*)text.c_str(), d->polled); }
  std::string Slot(int slot) { return info.Get(kDevice, slot); }
  std::string Cell(int grid, int row, int col) { return d->view.Cell(grid, row, col); }
  dh::RecordingView::Colour Colour(int grid, int row, int col) {
    auto it = d->view.colours.find({grid, row, col});
    return it == d->view.colours.end() ? dh::RecordingView::Colour{0, 0, 0, 0} : it->second;
  }

  dh::Infodriver info;
  std::unique_ptr<FakeEncoder> encoder;
  ccopydata decoder{nullptr, "DIVeviv_1005", 0};  // the decoder's title, for the companions to find
  TarvikSettings settings;
  std::unique_ptr<Rig> d;
  cinfolink* link = nullptr;
};

using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Requests

TEST_F(ParamsTest, EachCommandSlotSendsItsRequestTextsInOrderWithinTheConsoleSizes) {
  struct Case {
    int slot;
    const char* text;
    Texts sent;
  };
  const Case cases[] = {
      // user functions: ch,f,v with 0 < ch < inputs
      {300, "12,1,0", {"4,1,12,15,2,0"}},
      {300, "12,2,1", {"4,1,12,15,3,1"}},
      {300, "12,3,1", {"4,1,12,16,2,1"}},
      {300, "12,4,1", {"4,1,12,16,3,1"}},
      {300, "47,3,1", {"4,1,47,16,2,1"}},
      {300, "48,3,1", {}},
      {300, "0,3,1", {}},
      {300, "12,5,1", {}},
      {300, "12,0,1", {}},
      // user parameters: n,p,v with 0 < n <= user parameters
      {600, "5,2,1", {"4,12,5,15,3,1"}},
      {600, "16,1,0", {"4,12,16,15,2,0"}},
      {600, "17,1,1", {}},
      {600, "5,3,1", {}},
      // strip labels: n,text with 0 < n < strips
      {900, "4,Main~Vocal", {"4,6,4,0,0,Main~Vocal"}},
      {900, "15,A", {"4,6,15,0,0,A"}},
      {900, "16,A", {}},
      // clean-feed bus: bus 1 to 47, modes 1 to 5
      {999, "3,1,1", {"4,2,303,25,11,1", "4,2,303,25,12,0"}},
      {999, "3,1,0", {"4,2,303,25,11,0"}},
      {999, "3,2,1", {"4,2,303,25,12,1", "4,2,303,25,11,0"}},
      {999, "3,2,0", {"4,2,303,25,12,0"}},
      {999, "3,3,1", {"4,2,303,25,11,0", "4,2,303,25,12,0"}},
      {999, "3,3,0", {}},
      {999, "3,4,1", {"4,2,303,6,2,1"}},
      {999, "3,5,0", {"6,253,303,4,0,0"}},
      {999, "47,1,0", {"4,2,347,25,11,0"}},
      {999, "48,1,1", {}},
      {999, "0,1,1", {}},
      {999, "3,6,1", {}},
      // clean-feed bus of a channel: the channel's bus from the bus map
      {1000, "7,6,1", {"4,2,302,25,20,1"}},
      {1000, "7,1,1", {"4,2,302,25,11,1", "4,2,302,25,12,0"}},
      {1000, "9,4,1", {"4,2,303,6,2,1"}},
      {1000, "9,5,1", {"6,253,303,4,0,1"}},
      {1000, "5,1,1", {}},  // input 5 is on no bus
      {1000, "7,7,1", {}},
      {1000, "10,6,1", {"4,2,2147483947,25,20,1"}},  // no overflow on the way
      {1000, "999,2,1", {}},  // starts a salvo instead
      // cue selections: any text
      {1261, "Studio~A", {"4,33,1,0,0,Studio~A"}},
      {1262, "B", {"4,33,2,0,0,B"}},
      // input labels: ch,text with 0 < ch < inputs
      {1300, "4,Main~Vocal", {"4,1,4,1,1,Main~Vocal"}},
      {1300, "48,A", {}},
      // gains: v clamped to 0 to 1020, 0 < n <= outputs / patch outputs
      {2300, "3,2000", {"4,7,3,98,1,1020"}},
      {2300, "3,-5", {"4,7,3,98,1,0"}},
      {2300, "8,900", {"4,7,8,98,1,900"}},
      {2300, "9,900", {}},
      {2600, "12,500", {"4,512,12,98,1,500"}},
      {2600, "13,500", {}},
      // equaliser: no checks
      {3000, "300,14,-7", {"4,1,300,9,14,-7"}},
      // dynamics: only b 1 sends
      {3300, "5,1,3", {"4,1,5,10,1,3"}},
      {3300, "5,2,3", {}},
      {3300, "5,4,3", {}},
      {3300, "48,1,3", {}},
      // pan: b 1 the state, b 2 the value
      {3600, "5,1,1", {"4,1,5,8,2,1"}},
      {3600, "5,2,-20", {"4,1,5,8,1,-20"}},
      {3600, "5,3,0", {}},
      // not command slots
      {301, "12,3,1", {}},
      {3001, "1,1,1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + " " + c.text);
    EXPECT_EQ(Sent(c.slot, c.text), c.sent);
  }
  // Every request travels as the encoder expects it: wParam 69.
  for (int w : encoder->wParams) EXPECT_EQ(w, 69);
}

TEST_F(ParamsTest, RequestsWithMissingOrOversizedNumbersSendNothing) {
  struct Case {
    int slot;
    const char* text;
  };
  const Case cases[] = {
      {300, ""},         {300, "12,3"},        {300, "12,,1"},          {300, "x,3,1"},
      {300, "12;3;1"},   {600, "5"},           {999, "3,1"},            {1000, "7,6"},
      {2300, "3"},       {3000, "1,2"},        {3600, "5,1"},           {900, "4"},
      {900, "4,"},       {1300, "~,Label"},    {1261, ""},              {2300, "3,99999999999"},
      {300, "4294967308,3,1"},  // 12 beyond 32 bits: must not wrap to channel 12
      {1000, "-4294966297,2,1"},  // 999 beyond 32 bits: must not start a salvo
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + " \"" + c.text + "\"");
    EXPECT_EQ(Sent(c.slot, c.text), Texts{});
  }
  EXPECT_EQ(d->salvo.Mode(), 0);
  EXPECT_EQ(d->salvo.NextBus(), 0);
}

TEST_F(ParamsTest, Channel999StartsACueSalvoOnlyForCueModesSwitchedOn) {
  struct Case {
    const char* text;
    int cueSet, cueCounter;
  };
  const Case cases[] = {
      {"999,2,0", 0, 0}, {"999,4,1", 0, 0}, {"999,6,1", 0, 0}, {"999,2,1", 2, 1}, {"999,3,1", 3, 1}, {"999,1,1", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases that start no salvo come first: nothing has started one.
    EXPECT_EQ(Sent(1000, c.text), Texts{});
    EXPECT_EQ(d->salvo.Mode(), c.cueSet);
    EXPECT_EQ(d->salvo.NextBus(), c.cueCounter);
  }
  // A salvo under way starts again from the first bus.
  d->salvo.Start(1);
  for (int b = 1; b < 9; b++) d->salvo.TimerSetCueAll();
  ASSERT_EQ(d->salvo.NextBus(), 9);
  Sent(1000, "999,2,1");
  EXPECT_EQ(d->salvo.Mode(), 2);
  EXPECT_EQ(d->salvo.NextBus(), 1);
}

TEST_F(ParamsTest, RawRequestSlotPassesTextOnlyInDiagnosticsMode) {
  d->out.diagnostics = 0;
  EXPECT_EQ(Sent(4001, "4,1,3,19,3,1"), Texts{});
  d->out.diagnostics = 1;
  EXPECT_EQ(Sent(4001, "4,6,2,0,0,Left~Mic"), Texts{"4,6,2,0,0,Left~Mic"});
}

TEST_F(ParamsTest, RequestsGoNowhereBeforeTheEncoderIsFound) {
  // Companions not looked for yet: no channel, nothing sent.
  TarvikCompanions none(settings, d->out);
  none.SendRequest("4,1,12,16,2,1");
  // The encoder gone: the request goes nowhere, and nothing breaks.
  encoder.reset();
  d->requests.Request(300, "12,3,1");
  encoder.reset(new FakeEncoder("DIVeviv_005"));
  EXPECT_TRUE(encoder->texts.empty());
}

// ---------------------------------------------------------------------------
// Reports

TEST_F(ParamsTest, ChannelSwitchesWaitForOnAirDuringTheStartUpPoll) {
  ConnectInfodriver();
  d->polled = false;
  Report("\n4,1,12,19,3,1");
  EXPECT_EQ(Slot(12), "0,0,1");
  EXPECT_EQ(Cell(1, 11, 0), "0,0,1");
  Report("\n4,1,12,19,8,1");
  EXPECT_EQ(Cell(1, 11, 0), "1,0,1");
  EXPECT_EQ(Slot(12), "0,0,1");

  d->polled = true;
  Report("\n4,1,12,19,2,1");
  EXPECT_EQ(Slot(12), "1,1,1");
  // A value other than 0 or 1 changes no switch.
  Report("\n4,1,12,19,3,7");
  EXPECT_EQ(Slot(12), "1,1,1");
  Report("\n4,1,12,19,8,0");
  EXPECT_EQ(Slot(12), "0,1,1");
  // Channels above the configured inputs are still taken, up to 255.
  Report("\n4,1,255,19,3,1");
  EXPECT_EQ(Slot(255), "0,0,1");
  EXPECT_EQ(Cell(1, 254, 0), "0,0,1");
}

TEST_F(ParamsTest, UserFunctionsAndParametersColourTheirCellsAndPublishWithTheLastOfTheGroup) {
  ConnectInfodriver();
  const dh::RecordingView::Colour yellow{255, 255, 0, 128}, red{255, 0, 0, 255}, white{255, 255, 255, 255};
  d->polled = false;
  struct Case {
    const char* report;
    int col;
    const char* cell;
    dh::RecordingView::Colour colour;
  };
  const Case functions[] = {
      {"\n4,1,5,15,2,1", 0, "1", yellow},  // function 1
      {"\n4,1,5,15,3,1", 1, "1", yellow},  // function 2
      {"\n4,1,5,16,2,1", 2, "1", red},     // function 3
      {"\n4,1,5,16,3,0", 3, "0", white},   // function 4: the last one polled
  };
  for (const Case& c : functions) {
    SCOPED_TRACE(c.report);
    Report(c.report);
    EXPECT_EQ(Cell(2, 4, c.col), c.cell);
    EXPECT_EQ(Colour(2, 4, c.col), c.colour);
  }
  EXPECT_EQ(Slot(305), "1,1,1,0");

  const Case parameters[] = {
      {"\n4,12,5,15,2,1", 5, "1", red},    // parameter 1
      {"\n4,12,5,15,3,0", 6, "0", white},  // parameter 2: the last one polled
  };
  Report(parameters[0].report);
  EXPECT_EQ(Slot(605), "");  // not yet: the group is half polled
  Report(parameters[1].report);
  for (const Case& c : parameters) {
    EXPECT_EQ(Cell(2, 4, c.col), c.cell);
    EXPECT_EQ(Colour(2, 4, c.col), c.colour);
  }
  EXPECT_EQ(Slot(605), "1,0");

  // Once the poll is complete, every report publishes its group.
  d->polled = true;
  Report("\n4,1,5,15,2,0");
  EXPECT_EQ(Colour(2, 4, 0), white);
  EXPECT_EQ(Slot(305), "0,1,1,0");
  Report("\n4,12,5,15,2,0");
  EXPECT_EQ(Slot(605), "0,0");
}

TEST_F(ParamsTest, LabelsAndCueSelectionsKeepOrRestoreTheirSpaces) {
  ConnectInfodriver();
  Report("\n4,1,4,1,1,Main~Vocal");
  EXPECT_EQ(Slot(1304), "Main Vocal");
  EXPECT_EQ(Cell(4, 3, 0), "Main Vocal");
  Report("\n4,6,4,0,0,Main~Vocal");
  EXPECT_EQ(Slot(904), "Main~Vocal");
  EXPECT_EQ(Cell(5, 3, 0), "Main~Vocal");
  Report("\n4,33,2,0,0,Studio~B");
  EXPECT_EQ(Slot(1262), "Studio~B");
  EXPECT_EQ(Cell(5, 0, 2), "Studio~B");
  // A label that reads as a number is still a label.
  Report("\n4,1,4,1,1,42");
  EXPECT_EQ(Slot(1304), "42");
  // A label cleared on the console clears the slot (the report's value is
  // empty), rather than leaving the old text or stale buffer contents.
  Report("\n4,1,4,1,1,");
  EXPECT_EQ(Slot(1304), "");
  EXPECT_EQ(Cell(4, 3, 0), "");
  // Strips beyond the configured 16 are not taken.
  Report("\n4,6,17,0,0,Extra");
  EXPECT_EQ(Slot(917), "");
  EXPECT_EQ(Cell(5, 16, 0), "");
}

TEST_F(ParamsTest, DynamicsAndPanPublishTheirValues) {
  ConnectInfodriver();
  Report("\n4,1,7,10,1,25");
  EXPECT_EQ(Cell(7, 6, 0), "25");
  EXPECT_EQ(Slot(3307), "25");
  Report("\n4,1,7,8,1,-30");
  EXPECT_EQ(Cell(4, 6, 2), "-30");
  EXPECT_EQ(Slot(3607), "0,-30");
  Report("\n4,1,7,8,2,1");
  EXPECT_EQ(Cell(4, 6, 1), "1");
  EXPECT_EQ(Slot(3607), "1,-30");
}

TEST_F(ParamsTest, BusStateIsMirroredToEveryChannelOnTheBus) {
  ConnectInfodriver();
  Report("\n4,2,303,25,11,1");
  EXPECT_EQ(Cell(6, 2, 1), "1");
  EXPECT_EQ(Slot(1004), "1,0,0,0,0,0");
  EXPECT_EQ(Slot(1009), "1,0,0,0,0,0");
  EXPECT_EQ(Cell(4, 3, 3), "1");
  EXPECT_EQ(Cell(4, 8, 5), "0");
  EXPECT_EQ(Slot(1007), "");  // input 7 is on bus 2
  Report("\n4,2,303,25,11,0");
  EXPECT_EQ(Slot(1004), "0,0,1,0,0,0");
  EXPECT_EQ(Slot(1009), "0,0,1,0,0,0");
  EXPECT_EQ(Cell(4, 3, 5), "1");

  // Cue 2 on, then cue 1 off: clean feed stays off while cue 2 is on.
  Report("\n4,2,303,25,12,1");
  Report("\n4,2,303,25,11,0");
  EXPECT_EQ(Slot(1004), "0,1,0,0,0,0");
  // Silence, talkback inhibit and cue lock, each in its Grid6 column and
  // its Grid4 column.
  struct Case {
    const char* report;
    int busCol, inputCol;
    const char* slot;
  };
  const Case cases[] = {
      {"\n4,2,303,6,2,1", 4, 6, "0,1,0,1,0,0"},
      {"\n6,253,303,4,0,1", 5, 7, "0,1,0,1,1,0"},
      {"\n4,2,303,25,20,1", 6, 9, "0,1,0,1,1,1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Report(c.report);
    EXPECT_EQ(Cell(6, 2, c.busCol), "1");
    EXPECT_EQ(Cell(4, 8, c.inputCol), "1");
    EXPECT_EQ(Slot(1009), c.slot);
  }

  // A bus no input is on only shows in its Grid6 row.
  size_t cells = d->view.cells.size();
  Report("\n4,2,305,25,11,1");
  EXPECT_EQ(Cell(6, 4, 1), "1");
  EXPECT_EQ(d->view.cells.size(), cells + 1);
}

TEST_F(ParamsTest, EqualiserCellsShowValuesLabelsAndTheOnColour) {
  const dh::RecordingView::Colour orange{255, 128, 0, 255}, white{255, 255, 255, 255};
  struct Case {
    const char* report;
    int col;
    const char* value;
    const char* label;  // nullptr: no label column
  };
  const Case cases[] = {
      {"\n4,1,3,9,2,36", 2, "36", "0.0"},      // band 1 gain: 36 x 0.5 - 18 dB
      {"\n4,1,3,9,5,0", 8, "0", "-18.0"},      // band 2 gain
      {"\n4,1,3,9,3,12", 4, "12", "1.0"},      // band 1 Q
      {"\n4,1,3,9,12,29", 22, "29", "8.7"},    // band 4 Q, the last entry
      {"\n4,1,3,9,6,30", 10, "30", ""},        // Q beyond the table
      {"\n4,1,3,9,4,68", 6, "68", "1.00"},     // band 1 frequency: the first in kHz
      {"\n4,1,3,9,7,47", 12, "47", "292"},
      {"\n4,1,3,9,13,120", 24, "120", "20.0"}, // band 4 frequency, the last entry
      {"\n4,1,3,9,10,121", 18, "121", ""},     // an empty entry
      {"\n4,1,3,9,10,130", 18, "130", ""},
      {"\n4,1,3,9,10,-1", 18, "-1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Report(c.report);
    EXPECT_EQ(Cell(1, 2, c.col), c.value);
    EXPECT_EQ(Cell(1, 2, c.col + 1), c.label);
  }
  Report("\n4,1,3,9,1,1");
  EXPECT_EQ(Cell(1, 2, 1), "1");
  EXPECT_EQ(Colour(1, 2, 1), orange);
  Report("\n4,1,3,9,1,0");
  EXPECT_EQ(Colour(1, 2, 1), white);
  EXPECT_EQ(d->state.EqualiserValue(3, 13), 120);
}

TEST_F(ParamsTest, GainsShowRawValueAndDecibels) {
  Report("\n4,7,5,98,1,900");
  EXPECT_EQ(Cell(3, 4, 0), "900");
  EXPECT_EQ(Cell(3, 4, 1), "0.0");
  Report("\n4,512,5,98,1,1020");
  EXPECT_EQ(Cell(3, 4, 6), "1020");
  EXPECT_EQ(Cell(3, 4, 7), "12.0");
  Report("\n4,7,6,98,1,0");
  EXPECT_EQ(Cell(3, 5, 1), "-90.0");
}

TEST_F(ParamsTest, GainSlotsPublishAtOnceThenHoldOffAndTheLastValueAlwaysArrives) {
  ConnectInfodriver();
  settings.iRevertiveDelay = 2;
  d->slots.SetHoldOff(2);
  Report("\n4,7,5,98,1,900");
  EXPECT_EQ(Slot(2305), "900,0.0");
  Report("\n4,7,5,98,1,905");
  Report("\n4,7,5,98,1,912");  // overwrites 905 unpublished
  EXPECT_EQ(Slot(2305), "900,0.0");
  d->slots.Tick();  // hold-off 2 -> 1
  EXPECT_EQ(Slot(2305), "900,0.0");
  d->slots.Tick();  // hold-off over: the newest value
  EXPECT_EQ(Slot(2305), "912,1.2");
  // The flush starts no new hold-off: the next value goes at once.
  Report("\n4,7,5,98,1,0");
  EXPECT_EQ(Slot(2305), "0,-90.0");

  // Patch output gains have their own slots and hold-offs.
  Report("\n4,512,255,98,1,1020");
  EXPECT_EQ(Slot(2855), "1020,12.0");
  EXPECT_EQ(Cell(3, 254, 6), "1020");
}

TEST_F(ParamsTest, EqualiserTextHoldsAllThirteenParametersAndWaitsForTheLastDuringThePoll) {
  ConnectInfodriver();
  d->polled = false;  // the start-up poll runs
  const int values[13] = {1, 40, 12, 68, 36, 0, 47, 20, 29, 120, 0, 30, 130};
  for (int k = 1; k <= 12; k++) Report("\n4,1,3,9," + std::to_string(k) + "," + std::to_string(values[k - 1]));
  EXPECT_TRUE(d->slots.Waiting(3003));
  EXPECT_EQ(Slot(3003), "");  // not half polled
  Report("\n4,1,3,9,13,130");
  const std::string eq = "1,40,2.0,12,1.0,68,1.00,36,0.0,0,0.27,47,292,20,-8.0,29,8.7,120,20.0,0,-18.0,30,,130,";
  EXPECT_EQ(Slot(3003), eq);
  EXPECT_FALSE(d->slots.Waiting(3003));

  // A parameter polled earlier than the last is published by the flush once
  // the hold-off is over.
  Report("\n4,1,4,9,1,1");
  EXPECT_EQ(Slot(3004), "");
  d->slots.Tick();
  EXPECT_EQ(Slot(3004), "1,0,-18.0,0,0.27,0,20,0,-18.0,0,0.27,0,20,0,-18.0,0,0.27,0,20,0,-18.0,0,0.27,0,20");

  // Once the poll is complete every report publishes, within the hold-off.
  d->polled = true;
  d->slots.Tick();
  d->slots.Tick();
  Report("\n4,1,3,9,1,0");
  EXPECT_EQ(Slot(3003), "0" + eq.substr(1));
}

TEST_F(ParamsTest, DiagnosticsModeListsRawRequestsLabelsAndDecodedReports) {
  HWND own = d->companions.Own(), enc = d->companions.Encoder();
  d->out.diagnostics = 1;
  size_t from = d->view.list.size();
  Sent(4001, "4,1,3,19,3,1");
  Sent(900, "2,Left~Mic");
  Report("\n4,1,3,19,3,1");
  const std::vector<std::string> lines(d->view.list.begin() + (long)from, d->view.list.end());
  const std::vector<std::string> expected = {
      "Msg sent from this-" + std::to_string((int)(intptr_t)own) + " to ->>>> hWndEmberEncode " +
          std::to_string((int)(intptr_t)enc) + " is 4,1,3,19,3,1",
      "strlen of lParam 4,1,3,19,3,1 is=12",
      "Left~Mic",
      "Callback Decoded sscanf acCopy \n4,1,3,19,3,1 len l=13 ac=13",
      "Update slot 3 with 0,0,1",
  };
  EXPECT_EQ(lines, expected);

  // Outside diagnostics mode none of them is listed.
  d->out.diagnostics = 0;
  from = d->view.list.size();
  Sent(900, "2,Left~Mic");
  Report("\n4,1,3,19,3,0");
  EXPECT_EQ(d->view.list.size(), from);
}

// Through the driver itself: a report that arrives on its channel is
// handled once (the dispatch hands it to the console link, then to the
// state), and an over-long one only counts as a sign of life.
TEST(ParamsChannel, AReportThroughTheChannelIsTakenOnceAndAnOverLongOneOnlyCountsAsLife) {
  dh::Infodriver info;
  ASSERT_TRUE(info.Start());
  dh::DriverRun run(kDevice);
  TarvikDriver* drv = run.driver.get();
  drv->Settings().iDevice = kDevice;
  drv->Settings().iMaxLinputs = 48;
  drv->Slots().SetHoldOff(2);
  drv->AttachLink(new cinfolink(drv, kDevice));
  ASSERT_EQ(drv->Link()->Initialise(), 1);
  drv->CreateCompanionChannels();
  // The decoder's side of the channel: a window of the test's own that sends
  // report texts to the driver's channel window as the decoder does.
  Quiet quiet;
  ccopydata decoderStandIn(&quiet, "decoder_standin", 0);
  auto send = [&](const std::string& text) {
    decoderStandIn.CDSendPointerMessage(drv->Companions().Own(), EMBER_MSG_DECODED, (unsigned)text.size(),
                                        (unsigned char*)text.c_str());
  };

  drv->SetDebugMode(1);
  ASSERT_EQ(drv->ConsoleLink().Credit(), 0);
  const std::string longLabel = "\n4,1,4,1,1," + std::string(53, 'A');
  ASSERT_EQ(longLabel.size(), 64u);
  auto cells = run.view.cells;
  send(longLabel);
  EXPECT_EQ(drv->ConsoleLink().Credit(), 2);
  EXPECT_EQ(run.view.cells, cells);
  EXPECT_EQ(info.Get(kDevice, 1304), "");

  size_t from = run.view.list.size();
  send("\n4,7,5,98,1,900");
  EXPECT_EQ(info.Get(kDevice, 2305), "900,0.0");
  EXPECT_EQ(run.view.CountListed("Callback Decoded sscanf", from), 1);
  EXPECT_FALSE(drv->Slots().Waiting(2305));  // taken once: nothing left waiting
  drv->Link()->Close();
}

TEST_F(ParamsTest, ReportsThatAreTooLongOrDoNotReadChangeNothing) {
  ConnectInfodriver();
  d->polled = true;
  const std::string label63 = "\n4,1,4,1,1," + std::string(52, 'A');
  ASSERT_EQ(label63.size(), 63u);
  const std::string label64 = label63 + "A";

  struct Case {
    std::string text;
    int length;  // the channel's wParam; -1: the text's length
  };
  const Case cases[] = {
      {label64, -1},                      // 64 characters
      {label64, 63},                      // the text is 64 even if wParam says less
      {label63, 64},                      // wParam above 63
      {"\n4,1,12,19,3,1", 5},             // cut by its length to "\n4,1,"
      {"\n4,1,12,19,3,x", -1},            // the value does not read
      {"\n4,1,12,19,3,4294967297", -1},   // 1 beyond 32 bits: must not wrap to 1
      {"\n4,1,12,19", -1},                // no value at all
      {"\n4,1,12,19,3", -1},
      {"\n4,1,0,19,3,1", -1},             // channel 0
      {"\n4,1,256,19,3,1", -1},           // channel above 255
      {"\n4,1,12,9,14,3", -1},            // equaliser parameter 14
      {"\n4,2,300,25,11,1", -1},          // not a clean-feed bus
      {"\n4,2,349,25,11,1", -1},
      {"\n4,7,0,98,1,900", -1},           // output 0
      {"\n4,7,5,98,2,900", -1},
      {"\n5,1,12,19,3,1", -1},            // outside the vocabulary
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cells = d->view.cells;
    auto colours = d->view.colours;
    d->state.Report(c.length < 0 ? (int)c.text.size() : c.length, (const unsigned char*)c.text.c_str(), d->polled);
    EXPECT_EQ(d->view.cells, cells);
    EXPECT_EQ(d->view.colours, colours);
  }
  EXPECT_EQ(Slot(1304), "");
  EXPECT_EQ(Slot(12), "");
  for (int slot : {1004, 2305, 3012}) EXPECT_EQ(Slot(slot), "");

  // 63 characters are taken.
  Report(label63);
  EXPECT_EQ(Slot(1304), std::string(52, 'A'));
}

TEST_F(ParamsTest, LabelTablesHoldTheFixedTexts) {
  struct Case {
    int index;
    const char* freq;
  };
  const Case freqs[] = {{0, "20"}, {47, "292"}, {67, "944"}, {68, "1.00"}, {107, "9.44"}, {120, "20.0"}, {121, ""},
                        {139, ""}};
  for (const Case& c : freqs) EXPECT_STREQ(d->state.FrequencyLabel(c.index), c.freq) << c.index;
  EXPECT_STREQ(d->state.QLabel(0), "0.27");
  EXPECT_STREQ(d->state.QLabel(12), "1.0");
  EXPECT_STREQ(d->state.QLabel(29), "8.7");
}

}  // namespace

