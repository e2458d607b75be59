// The Ember side through the driver program as a process: a companion that
// cannot be found ends start-up with its message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "driverharness.h"
#include "guiprocess.h"
#include "testsupport.h"

namespace {

const int kDevice = 5;

class EmberProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tt::EnsureDisplay());
    ASSERT_TRUE(host.Start());
  }
  dh::Infodriver host;
};

struct MissingCase {
  const char* what;
  bool encoderRunning;
  const char* box;
};

TEST_F(EmberProcess, ACompanionThatCannotBeFoundEndsStartUpWithItsMessage) {
  // The program alone in a folder of its own, with nothing on its path: the
  // companion it would start is nowhere to be found.
  std::string folder = tt::TestDir() + "/alone";
  mkdir(folder.c_str(), 0700);
  std::string program = folder + "/tarvik";
  std::filesystem::copy_file(tt::ProgramPath("tarvik"), program);
  dh::PointLinks(kDevice, 0, 0);

  const MissingCase kCases[] = {
      {"encoder", false,
       "The DIVeviv library interface to ENCODE cannot be found \n DIVeviv.exe \n Please correct this before "
       "restarting the application"},
      {"decoder", true,
       "The DIVeviv library interface to DECODE cannot be found \n DIVeviv.exe \n Please correct this before "
       "restarting the application"},
  };
  for (const MissingCase& c : kCases) {
    SCOPED_TRACE(c.what);
    tt::Child encoder;
    if (c.encoderRunning) {
      encoder = tt::Child::Start({"DIVeviv", "005"});
      ASSERT_TRUE(tt::WaitFor([] { return FindWindowA(nullptr, "DIVeviv_005") != nullptr; }, 10000));
    }
    std::string boxes = tt::TestDir() + "/boxes." + c.what;
    std::string out = tt::TestDir() + "/tarvik." + c.what + ".out";
    tt::Child driver = tt::Child::Start({program, "5"}, {"TARVIK_MESSAGEBOX_LOG=" + boxes, "PATH=/usr/bin:/bin"}, out,
                                        out);
    int code = -1;
    ASSERT_TRUE(driver.Wait(60000, &code)) << tt::ReadFile(out);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(tt::ReadFile(boxes), std::string("=== Message ===\n") + c.box + "\n");
    EXPECT_EQ(FindWindowA(nullptr, "DIVeviv_1005"), nullptr);
    // A companion found before the failure is left running.
    EXPECT_EQ(FindWindowA(nullptr, "DIVeviv_005") != nullptr, c.encoderRunning);
  }
}

}  // namespace
