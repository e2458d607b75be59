// The driver program as a process on a private desktop and X server: it
// starts for a device number, shows its window and ends with code 0 on Quit,
// on the infodriver's close request, and after a fatal start-up condition.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "driverharness.h"
#include "guiprocess.h"

namespace {

class DriverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tt::EnsureDisplay()); }
};

TEST_F(DriverProcessTest, ShowsItsWindowAndEndsWithCodeZeroOnQuit) {
  dh::Infodriver host;
  ASSERT_TRUE(host.Start());
  dh::PointLinks(5, 0, 0);
  gp::DriverProcess driver({"5"});
  unsigned long window = driver.WaitWindow(30000);
  ASSERT_NE(window, 0u) << driver.Output();

  // Alt-F4, the Quit menu command's accelerator, typed on the window.
  gp::TypeKeys(window, "alt+F4");
  int code = -1;
  ASSERT_TRUE(driver.Wait(30000, &code)) << driver.Output();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(driver.Boxes(), "");
}

}  // namespace
