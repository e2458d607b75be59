// The console parameter side with the driver program itself as a process
// (windowed on the test's private X server, and headless), beside the infodriver, the console
// simulator and the two companions it starts: command slots written at the
// infodriver change the console, and the console's values come back into
// the state slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driverharness.h"
#include "guiprocess.h"

namespace {

constexpr int kDevice = 7;

class ParamsProgram : public ::testing::TestWithParam<gp::Mode> {};

TEST_P(ParamsProgram, CommandSlotsAndConsoleChangesTravelBothWaysThroughTheProgram) {
  if (GetParam() == gp::Mode::Windowed) {
    ASSERT_TRUE(tt::EnsureDisplay());
  }
  dh::Infodriver info;
  ASSERT_TRUE(info.Start());
  dh::Simulator console;
  ASSERT_TRUE(console.Start({"embersim", "--inputs", "12", "--strips", "4", "--buses", "4", "--outputs", "8",
                             "--patch-outputs", "8", "--user-params", "4"}));
  dh::PointLinks(kDevice, 0, console.Port());
  dh::WriteDeviceKey(kDevice, "Tarvik", "Max_Linputs", "12");
  dh::WriteDeviceKey(kDevice, "Tarvik", "Max_CF_Bus", "4");
  dh::WriteDeviceKey(kDevice, "CF_Bus_Mapping", "LogicalInp004", "3");

  gp::DriverProcess driver({std::to_string(kDevice)}, {}, GetParam());
  ASSERT_TRUE(driver.WaitStarted(30000)) << driver.Output() << driver.Errors();

  auto becomes = [&](int slot, const std::string& text) {
    return tt::WaitFor([&] { return info.Get(kDevice, slot) == text; }, 30000);
  };
  struct Request {
    int slot;
    const char* text;
    int stateSlot;
    const char* state;
  };
  // Groups published on every report, so the start-up poll may still run.
  const Request requests[] = {
      {1300, "4,Desk Two", 1304, "Desk Two"},
      {2300, "5,912", 2305, "912,1.2"},
      {999, "3,1,1", 1004, "1,0,0,0,0,0"},
      {3300, "2,1,-12", 3302, "-12"},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(std::to_string(r.slot) + " " + r.text);
    ASSERT_EQ(info.Put(kDevice, r.slot, r.text), 200);
    EXPECT_TRUE(becomes(r.stateSlot, r.state)) << "slot " << r.stateSlot << " holds " << info.Get(kDevice, r.stateSlot);
  }
  EXPECT_EQ(console.Control("set 4,6,3,0,0 Band~Room"), "ok 4,6,3,0,0 Band Room");
  EXPECT_TRUE(becomes(903, "Band~Room")) << info.Get(kDevice, 903);

  // The infodriver's close request ends the program, and it closes the
  // companions it started.
  info.Request(kDevice, "close");
  int code = -1;
  EXPECT_TRUE(driver.Wait(30000, &code)) << driver.Output();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(tt::WaitFor([] { return !FindWindowA(nullptr, "DIVeviv_007") && !FindWindowA(nullptr, "DIVeviv_1007"); },
                          10000));
  dh::CloseCompanions(kDevice);
}

INSTANTIATE_TEST_SUITE_P(Modes, ParamsProgram, ::testing::Values(gp::Mode::Windowed, gp::Mode::Headless),
                         [](const ::testing::TestParamInfo<gp::Mode>& info) { return gp::ModeName(info.param); });

}  // namespace
