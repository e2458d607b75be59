// The driver program as a process on a private desktop and X server: it
// starts for a device number, shows its window and ends with code 0 on Quit,
// on the window's close, on the infodriver's close request, and after a
// fatal start-up condition; a second start with the same argument text ends
// at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <windows.h>

#include "driverharness.h"
#include "guiprocess.h"

namespace {

// The exact box text, as Boxes reports it, that a bad device argument must produce.
const char kBadDevice[] =
    "=== Message ===\n"
    "The device Id required as a command line parameter is either missing or invalid. Please correct this "
    "before restarting the application\n";

// A device's encoder window title, for example DIVeviv_005.
std::string Encoder(int device) {
  char t[32];
  snprintf(t, sizeof t, "DIVeviv_%03d", device);
  return t;
}
// A device's decoder window title, the device plus 1000 on four digits, for example 5 becomes
// DIVeviv_1005.
std::string Decoder(int device) {
  char t[32];
  snprintf(t, sizeof t, "DIVeviv_%04d", device + 1000);
  return t;
}
bool CompanionsRunning(int device) {
  return FindWindowA(nullptr, Encoder(device).c_str()) && FindWindowA(nullptr, Decoder(device).c_str());
}
// Not the negation of CompanionsRunning: while only one window is left, both checks are false.
bool CompanionsGone(int device) {
  return !FindWindowA(nullptr, Encoder(device).c_str()) && !FindWindowA(nullptr, Decoder(device).c_str());
}

class DriverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tt::EnsureDisplay()); }
  // Closes the companions of every device the test recorded, so that a failed test leaves none
  // behind.
  void TearDown() override {
    for (int d : devices_) dh::CloseCompanions(d);
  }
  // The host, with the device's links pointed where nothing listens.
  void StartHost(std::vector<int> devices) {
    ASSERT_TRUE(host.Start());
    devices_ = devices;
    // Both links are pointed at port 0, so the driver reaches the host but no router.
    for (int d : devices) dh::PointLinks(d, 0, 0);
  }
  // True only when the host's list has an entry for the device with linkAlive true, and false on
  // any other answer shape.
  bool Registered(int device) {
    dh::json list = host.Devices();
    if (!list.is_object() || !list["devices"].is_array()) return false;
    for (auto& d : list["devices"])
      if (d["device"] == device && d["linkAlive"] == true) return true;
    return false;
  }

  dh::Infodriver host;
  std::vector<int> devices_;
};

TEST_F(DriverProcessTest, AMissingOrInvalidDeviceNumberIsToldAndTheProgramEndsWithZero) {
  // Zero, 1000, letters, no argument and a negative number must all lead to the same box.
  const std::vector<std::vector<std::string>> argsOf = {{"0"}, {"1000"}, {"abc"}, {}, {"-5"}};
  for (const auto& args : argsOf) {
    std::string shown = args.empty() ? "(none)" : args[0];
    gp::DriverProcess driver(args);
    int code = -1;
    // Waits up to 30 s for the process to end, and fails if it is still running.
    ASSERT_TRUE(driver.Wait(30000, &code)) << shown;
    EXPECT_EQ(code, 0) << shown;
    EXPECT_EQ(driver.Boxes(), kBadDevice) << shown;
  }
}

TEST_F(DriverProcessTest, WithoutAnInfodriverTheErrorIsToldAndTheProgramEndsWithZero) {
  // No host is started, so the driver cannot reach an infodriver.
  dh::PointLinks(3, 0, 0);
  gp::DriverProcess driver({"3"});
  int code = -1;
  ASSERT_TRUE(driver.Wait(60000, &code)) << driver.Output();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(driver.Boxes(), "=== ! Error ! ===\n!Error! - Unable to connect to TOLVAN Infodriver\n");
  // Recorded so that TearDown still closes any companions it started.
  devices_ = {3};
}

TEST_F(DriverProcessTest, QuitEndsWithCodeZeroAndClosesBothCompanions) {
  StartHost({5});
  gp::DriverProcess driver({"5"});
  unsigned long window = driver.WaitWindow(60000);
  ASSERT_NE(window, 0u) << driver.Output();
  // rfind at position 0 checks that the title begins with the version prefix.
  EXPECT_EQ(gp::WindowName(window).rfind("Tarvik : V1.0.39.2 : ", 0), 0u) << gp::WindowName(window);
  ASSERT_TRUE(tt::WaitFor([] { return CompanionsRunning(5); }, 30000));
  EXPECT_TRUE(Registered(5));

  // Alt-F4, the Quit menu command's accelerator, typed on the window.
  std::string lock = std::string(PlatDesktopPath()) + "/Tarvik 5.lock";
  // The instance lock exists while the driver runs.
  EXPECT_EQ(access(lock.c_str(), F_OK), 0) << lock;
  gp::TypeKeys(window, "alt+F4");
  int code = -1;
  ASSERT_TRUE(driver.Wait(30000, &code)) << driver.Output();
  EXPECT_EQ(code, 0);
  // Quit closes both companion windows, not only the driver.
  EXPECT_TRUE(tt::WaitFor([] { return CompanionsGone(5); }, 10000));
  // A normal Quit shows no boxes.
  EXPECT_EQ(driver.Boxes(), "");
  // The instance lock went with it.
  EXPECT_NE(access(lock.c_str(), F_OK), 0) << lock;
}

TEST_F(DriverProcessTest, TheWindowsCloseEndsWithCodeZeroAndClosesBothCompanions) {
  StartHost({6});
  gp::DriverProcess driver({"6"});
  unsigned long window = driver.WaitWindow(60000);
  ASSERT_NE(window, 0u) << driver.Output();
  ASSERT_TRUE(tt::WaitFor([] { return CompanionsRunning(6); }, 30000));

  ASSERT_TRUE(gp::CloseBox(window));
  int code = -1;
  ASSERT_TRUE(driver.Wait(30000, &code)) << driver.Output();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(tt::WaitFor([] { return CompanionsGone(6); }, 10000));
}

TEST_F(DriverProcessTest, TheInfodriversCloseRequestEndsWithCodeZeroAndClosesBothCompanions) {
  StartHost({8});
  gp::DriverProcess driver({"8"});
  ASSERT_NE(driver.WaitWindow(60000), 0u) << driver.Output();
  ASSERT_TRUE(tt::WaitFor([] { return CompanionsRunning(8); }, 30000));
  ASSERT_TRUE(tt::WaitFor([&] { return Registered(8); }, 10000));

  host.Request(8, "close");
  int code = -1;
  ASSERT_TRUE(driver.Wait(30000, &code)) << driver.Output();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(tt::WaitFor([] { return CompanionsGone(8); }, 10000));
}

TEST_F(DriverProcessTest, AStopSignalEndsWithCodeZeroAndClosesBothCompanions) {
  struct Case {
    int device, signal;
  } cases[] = {{10, SIGTERM}, {11, SIGINT}};
  std::vector<int> devices;
  for (const auto& c : cases) devices.push_back(c.device);
  // One host for both cases, with each device's links pointed nowhere.
  StartHost(devices);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    gp::DriverProcess driver({std::to_string(c.device)});
    ASSERT_NE(driver.WaitWindow(60000), 0u) << driver.Output();
    ASSERT_TRUE(tt::WaitFor([&] { return CompanionsRunning(c.device); }, 30000));
    ASSERT_TRUE(tt::WaitFor([&] { return Registered(c.device); }, 10000));

    // The signal goes straight to the driver's process id.
    ASSERT_EQ(kill(driver.Pid(), c.signal), 0);
    int code = -1;
    ASSERT_TRUE(driver.Wait(30000, &code)) << driver.Output();
    EXPECT_EQ(code, 0) << driver.Output();
    EXPECT_TRUE(tt::WaitFor([&] { return CompanionsGone(c.device); }, 10000));
  }
}

TEST_F(DriverProcessTest, TrailingLettersAreReadAsTheDeviceNumber) {
  StartHost({12});
  // The number is read from the leading digits, and the trailing letters are ignored.
  gp::DriverProcess driver({"12abc"});
  unsigned long window = driver.WaitWindow(60000);
  ASSERT_NE(window, 0u) << driver.Output();
  // The title shows the device as 012.
  EXPECT_NE(gp::WindowName(window).find(" 012"), std::string::npos) << gp::WindowName(window);
  EXPECT_TRUE(tt::WaitFor([&] { return Registered(12); }, 10000));
  EXPECT_EQ(driver.Boxes(), "");
}

TEST_F(DriverProcessTest, ASecondStartWithTheSameTextEndsAtOnceWhileAnotherTextRuns) {
  StartHost({5});
  gp::DriverProcess first({"5"});
  ASSERT_NE(first.WaitWindow(60000), 0u) << first.Output();

  // The same text: ends at once, silently, without a window; and leaves the
  // first one's lock alone, so a third start ends too.
  for (int attempt = 1; attempt <= 2; attempt++) {
    gp::DriverProcess again({"5"});
    int code = -1;
    // The repeat must end within 30 s with code 0, show no box, and leave the first still running.
    ASSERT_TRUE(again.Wait(30000, &code)) << attempt << again.Output();
    EXPECT_EQ(code, 0) << attempt;
    EXPECT_EQ(again.Boxes(), "") << attempt;
    EXPECT_TRUE(first.Running()) << attempt;
  }

  // The guard compares the text, not the number: 005 runs beside 5.
  gp::DriverProcess other({"005"});
  EXPECT_NE(other.WaitWindow(60000), 0u) << other.Output();
  EXPECT_TRUE(other.Running());
  EXPECT_TRUE(first.Running());

  // Once the first has gone, the text 5 starts again.
  first.Kill();
  gp::DriverProcess later({"5"});
  EXPECT_NE(later.WaitWindow(60000), 0u) << later.Output();
}

}  // namespace
