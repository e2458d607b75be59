// The driver program's slots under faults of the processes around it, end
// to end: the program, the infodriver host, swp08sim and embersim as
// processes on a private desktop. A host killed and started again gets the
// driver's whole slot table back; a stopped codec companion is ended and
// started again while the router side goes on; a reserve driver that ends
// leaves the main driver's companions and console link alone.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driverharness.h"
#include "emberlinktest.h"
#include "guiprocess.h"

namespace {

const int kDevice = 34;

// The pid of the process that owns a window of this title (0: none).
pid_t WindowPid(const std::string& title) {
  HWND h = FindWindowA(nullptr, title.c_str());
  DWORD pid = 0;
  if (h) GetWindowThreadProcessId(h, &pid);
  return (pid_t)pid;
}

std::string EncoderTitle() {
  char title[32];
  snprintf(title, sizeof title, "DIVeviv_%03d", kDevice);
  return title;
}

std::string DecoderTitle() {
  char title[32];
  snprintf(title, sizeof title, "DIVeviv_%04d", kDevice + 1000);
  return title;
}

class FaultsProcess : public ::testing::TestWithParam<gp::Mode> {
 protected:
  dh::Infodriver info;
  dh::Simulator router, console;
  std::unique_ptr<gp::DriverProcess> driver;
  pid_t stopped = 0;  // a companion the test stopped

  void SetUp() override {
    if (GetParam() == gp::Mode::Windowed) {
      ASSERT_TRUE(tt::EnsureDisplay());
    }
    ASSERT_TRUE(info.Start());
    ASSERT_TRUE(router.Start({"swp08sim"}, true));
    ASSERT_TRUE(console.Start(et::SmallConsole(), true));
    dh::PointLinks(kDevice, router.Port(), console.Port());
    // The simulated console's sizes, and a router cycle of 100 ms: a
    // console link check about every second.
    const std::pair<const char*, const char*> kKeys[] = {
        {"Max_Linputs", "8"},  {"Max_Loutputs", "4"}, {"Max_Poutputs", "6"},     {"Max_UsrParameter", "4"},
        {"Max_Channels", "3"}, {"Max_CF_Bus", "2"},   {"ProbelPollDelay", "100"}, {"EmberRegDelay", "50"}};
    for (const auto& k : kKeys) dh::WriteDeviceKey(kDevice, "Tarvik", k.first, k.second);
  }

  void TearDown() override {
    // A stopped companion takes no close: it goes first.
    if (stopped > 0) kill(stopped, SIGKILL);
    if (driver && driver->Running()) {
      info.Request(kDevice, "close");
      int code = -1;
      if (!driver->Wait(10000, &code)) driver->Kill();
    }
    dh::CloseCompanions(kDevice);
  }

  std::string Slot(int slot) { return info.Get(kDevice, slot); }

  std::unique_ptr<gp::DriverProcess> Start(const std::string& device) {
    std::unique_ptr<gp::DriverProcess> d(new gp::DriverProcess({device}, {}, GetParam()));
    EXPECT_TRUE(d->WaitStarted(30000)) << d->Output() << d->Boxes();
    return d;
  }

  // The driver for kDevice, both links up and the start-up poll's first
  // results in.
  void StartDriver() {
    driver = Start(std::to_string(kDevice));
    ASSERT_TRUE(tt::WaitFor([&] { return Slot(4093) == "1" && Slot(4094) == "1"; }, 60000)) << driver->Output();
    ASSERT_TRUE(tt::WaitFor([&] { return !Slot(1301).empty(); }, 60000)) << driver->Output();
  }

  // A route made through the host, seen in its slot.
  void Route(int slot, const std::string& source) {
    ASSERT_EQ(200, info.Put(kDevice, slot, source));
    ASSERT_TRUE(tt::WaitFor([&] { return Slot(slot) == source; }, 10000)) << slot << " " << Slot(slot);
  }
};

TEST_P(FaultsProcess, ANewHostGetsTheWholeSlotTableAndTheDeviceBack) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ASSERT_NO_FATAL_FAILURE(Route(2003, "5"));
  ASSERT_NO_FATAL_FAILURE(Route(2010, "12"));
  const int kSlots[] = {2001, 2003, 2010, 1301, 3301, 4093, 4094};
  std::map<int, std::string> before;
  for (int s : kSlots) before[s] = Slot(s);
  ASSERT_FALSE(before[1301].empty());

  info.Kill();
  ASSERT_TRUE(info.Start());
  std::string differs;
  EXPECT_TRUE(tt::WaitFor(
      [&] {
        for (int s : kSlots) {
          std::string now = Slot(s);
          if (now != before[s]) {
            differs = std::to_string(s) + ": \"" + now + "\", was \"" + before[s] + "\"";
            return false;
          }
        }
        return true;
      },
      20000))
      << differs << "\n"
      << driver->Output();
  // The page's device row, and a request through the new host.
  dh::json devices = info.Devices();
  bool listed = false;
  for (auto& d : devices["devices"]) listed = listed || (d["device"] == kDevice && d["router"] == "up");
  EXPECT_TRUE(listed) << devices.dump();
  ASSERT_NO_FATAL_FAILURE(Route(2003, "7"));
  EXPECT_TRUE(driver->Running());
}

TEST_P(FaultsProcess, AStoppedEncoderIsEndedAndStartedAgainWhileRoutingGoesOn) {
  if (GetParam() == gp::Mode::Windowed) GTEST_SKIP() << "the companions do not depend on the window";
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  dh::EventReader events(info.Port(), kDevice);
  pid_t encoder = WindowPid(EncoderTitle());
  ASSERT_GT(encoder, 0);
  ASSERT_EQ(0, kill(encoder, SIGSTOP));
  stopped = encoder;

  // A console request goes to the stopped encoder; a routing request right
  // behind it still reaches the router and its slot.
  ASSERT_EQ(200, info.Put(kDevice, 3300, "1,1,25"));
  ASSERT_NO_FATAL_FAILURE(Route(2004, "9"));
  std::string answer = router.Control("get 3");
  EXPECT_EQ("ok 3 8", answer);

  // The encoder was ended and a new one started; 4094 went "0" and came
  // back to "1" once the new one showed life.
  EXPECT_TRUE(tt::WaitFor(
      [&] {
        pid_t now = WindowPid(EncoderTitle());
        return now > 0 && now != encoder;
      },
      20000))
      << driver->Output();
  EXPECT_TRUE(tt::WaitFor(
      [&] {
        auto texts = events.TextsOf(4094);
        for (size_t i = 0; i + 1 < texts.size(); i++)
          if (texts[i] == "0" && texts.back() == "1") return true;
        return false;
      },
      30000))
      << ::testing::PrintToString(events.TextsOf(4094));
  EXPECT_EQ("1", Slot(4093));
  // The new encoder codes requests again.
  ASSERT_EQ(200, info.Put(kDevice, 3300, "1,1,26"));
  EXPECT_TRUE(tt::WaitFor([&] { return Slot(3301) == "26"; }, 20000)) << Slot(3301);
  EXPECT_TRUE(driver->Running());
}

TEST_P(FaultsProcess, AStopSignalEndsTheDriverWhileAnEncoderIsStopped) {
  if (GetParam() == gp::Mode::Windowed) GTEST_SKIP() << "the companions do not depend on the window";
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  pid_t encoder = WindowPid(EncoderTitle());
  ASSERT_GT(encoder, 0);
  ASSERT_EQ(0, kill(encoder, SIGSTOP));
  stopped = encoder;
  ASSERT_EQ(200, info.Put(kDevice, 3300, "1,1,25"));
  ASSERT_EQ(0, kill(driver->Pid(), SIGTERM));
  int code = -1;
  ASSERT_TRUE(driver->Wait(20000, &code)) << driver->Output();  // a hang guard
  EXPECT_EQ(0, code) << driver->Output();
}

TEST_P(FaultsProcess, AReserveThatEndsLeavesTheMainDriversCompanionsAlone) {
  if (GetParam() == gp::Mode::Windowed) GTEST_SKIP() << "the companions do not depend on the window";
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  pid_t encoder = WindowPid(EncoderTitle()), decoder = WindowPid(DecoderTitle());
  ASSERT_GT(encoder, 0);
  ASSERT_GT(decoder, 0);
  // The same device spelt otherwise: another instance, the host's reserve.
  std::unique_ptr<gp::DriverProcess> reserve = Start("0" + std::to_string(kDevice));
  ASSERT_TRUE(reserve->Running());
  dh::EventReader events(info.Port(), kDevice);
  ASSERT_EQ(0, kill(reserve->Pid(), SIGTERM));
  int code = -1;
  ASSERT_TRUE(reserve->Wait(20000, &code)) << reserve->Output();
  EXPECT_EQ(0, code);
  EXPECT_NE(std::string::npos, reserve->Output().find("uses the companions")) << reserve->Output();

  // Several link checks later: the same companions, the main's console link
  // never went down.
  dh::Pump(4000);
  EXPECT_EQ(encoder, WindowPid(EncoderTitle()));
  EXPECT_EQ(decoder, WindowPid(DecoderTitle()));
  for (const std::string& t : events.TextsOf(4094)) EXPECT_EQ("1", t);
  EXPECT_EQ("1", Slot(4094));
  ASSERT_NO_FATAL_FAILURE(Route(2005, "3"));

  // The last driver of the device to end closes them.
  ASSERT_EQ(0, kill(driver->Pid(), SIGTERM));
  ASSERT_TRUE(driver->Wait(20000, &code)) << driver->Output();
  EXPECT_EQ(0, code);
  EXPECT_TRUE(tt::WaitFor([&] { return !WindowPid(EncoderTitle()) && !WindowPid(DecoderTitle()); }, 10000));
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultsProcess, ::testing::Values(gp::Mode::Headless, gp::Mode::Windowed),
                         [](const ::testing::TestParamInfo<gp::Mode>& i) { return gp::ModeName(i.param); });

}  // namespace
