// The demo's start, end to end: the driver program, the infodriver host and
// both simulators as processes (the console of 48 inputs, the demo's
// profile) on a private desktop and X server. Once the start-up poll is
// over, the state slot of every group the poll asks for holds what the
// console holds. The poll asks for the first parameter of each group and
// the driver publishes a group when its last one is reported, so this rests
// on the console answering a query with its whole node.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driverharness.h"
#include "guiprocess.h"
#include "testsupport.h"

namespace {

const int kDevice = 41;
// The demo's console and the driver's default sizes for the rest.
const int kInputs = 48, kOutputs = 48, kPatchOutputs = 48, kStrips = 16, kUserParams = 16;

class StartUpPoll : public ::testing::Test {
 protected:
  dh::Infodriver info;
  dh::Simulator router, console;
  std::unique_ptr<gp::DriverProcess> driver;

  void SetUp() override {
    ASSERT_TRUE(tt::EnsureDisplay());
    ASSERT_TRUE(info.Start());
    ASSERT_TRUE(router.Start({"swp08sim", "--dests", "72", "--sources", "256"}));
    ASSERT_TRUE(console.Start({"embersim", "-v", "--inputs", std::to_string(kInputs)}, true));
    // The demo's profile: both links at the simulators, every other setting
    // its default, except the pace of the start-up poll (a step every tick
    // rather than every third: the same questions, three times as fast).
    dh::PointLinks(kDevice, router.Port(), console.Port());
    dh::WriteDeviceKey(kDevice, "Tarvik", "EmberRegDelay", "50");
  }

  void TearDown() override {
    if (driver && driver->Running()) {
      info.Request(kDevice, "close");
      int code = -1;
      if (!driver->Wait(10000, &code)) driver->Kill();
    }
    dh::CloseCompanions(kDevice);
  }

  // A parameter's value on the console ("" when it cannot be read).
  std::string Value(const std::string& path) {
    std::string answer = console.Control("get " + path);
    std::string prefix = "ok " + path + " ";
    return answer.rfind(prefix, 0) == 0 ? answer.substr(prefix.size()) : "";
  }
  std::string Value(int a, int b, int c, int d, int e) {
    char path[64];
    snprintf(path, sizeof path, "%d,%d,%d,%d,%d", a, b, c, d, e);
    return Value(path);
  }

  // What each polled group's state slot must hold, made from the console's
  // values in the forms the driver publishes them.
  std::map<int, std::string> Expected() {
    std::map<int, std::string> want;
    auto join = [](const std::vector<std::string>& parts) {
      std::string out;
      for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
      return out;
    };
    auto tilde = [](std::string s) {
      for (char& c : s) c = c == ' ' ? '~' : c;
      return s;
    };
    // Labels of the equaliser's Q and frequency for the values the console
    // starts with.
    const std::map<std::string, std::string> q = {{"12", "1.0"}};
    const std::map<std::string, std::string> freq = {{"28", "100"}, {"56", "500"}, {"80", "2.00"}, {"104", "8.00"}};
    for (int ch = 1; ch <= kInputs; ch++) {
      want[ch] = join({Value(4, 1, ch, 19, 8), Value(4, 1, ch, 19, 2), Value(4, 1, ch, 19, 3)});
      want[300 + ch] =
          join({Value(4, 1, ch, 15, 2), Value(4, 1, ch, 15, 3), Value(4, 1, ch, 16, 2), Value(4, 1, ch, 16, 3)});
      want[1300 + ch] = Value(4, 1, ch, 1, 1);
      want[3300 + ch] = Value(4, 1, ch, 10, 1);
      want[3600 + ch] = join({Value(4, 1, ch, 8, 2), Value(4, 1, ch, 8, 1)});
      std::vector<std::string> eq = {Value(4, 1, ch, 9, 1)};
      for (int band = 0; band < 4; band++) {
        std::string gain = Value(4, 1, ch, 9, 2 + 3 * band), qv = Value(4, 1, ch, 9, 3 + 3 * band),
                    f = Value(4, 1, ch, 9, 4 + 3 * band);
        char db[16];
        snprintf(db, sizeof db, "%.1f", atoi(gain.c_str()) * 0.5 - 18);
        eq.insert(eq.end(), {gain, db, qv, q.count(qv) ? q.at(qv) : "?", f, freq.count(f) ? freq.at(f) : "?"});
      }
      want[3000 + ch] = join(eq);
    }
    auto gain = [](const std::string& raw) {
      char db[16];
      snprintf(db, sizeof db, "%.1f", atoi(raw.c_str()) / 10.0 - 90);
      return raw + "," + db;
    };
    for (int n = 1; n <= kOutputs; n++) want[2300 + n] = gain(Value(4, 7, n, 98, 1));
    for (int n = 1; n <= kPatchOutputs; n++) want[2600 + n] = gain(Value(4, 512, n, 98, 1));
    for (int n = 1; n <= kUserParams; n++) want[600 + n] = join({Value(4, 12, n, 15, 2), Value(4, 12, n, 15, 3)});
    for (int n = 1; n <= kStrips; n++) want[900 + n] = tilde(Value(4, 6, n, 0, 0));
    for (int k = 1; k <= 2; k++) want[1260 + k] = tilde(Value(4, 33, k, 0, 0));
    return want;
  }

  // The slots that do not hold what they must ("slot: got, want"), at most
  // a few.
  std::string Mismatches(const std::map<int, std::string>& want) {
    std::string out;
    int shown = 0, count = 0;
    for (const auto& w : want) {
      std::string got = info.Get(kDevice, w.first);
      if (got == w.second) continue;
      count++;
      if (shown++ < 8) out += "\n  slot " + std::to_string(w.first) + ": \"" + got + "\", want \"" + w.second + "\"";
    }
    return count ? std::to_string(count) + " slots differ:" + out : "";
  }
};

TEST_F(StartUpPoll, FillsEveryPolledGroupsSlotWithTheConsolesState) {
  std::map<int, std::string> want = Expected();
  for (const auto& w : want) ASSERT_FALSE(w.second.empty() || w.second.find("?") != std::string::npos) << w.first;
  driver.reset(new gp::DriverProcess({std::to_string(kDevice)}));
  // The keep-alive follows the start-up poll.
  ASSERT_TRUE(console.WaitKeepAlive(0, 240000)) << driver->Output();
  // Values the poll brought in during a slot's hold-off follow on the tick
  // it ends.
  std::string differ;
  EXPECT_TRUE(tt::WaitFor([&] { return (differ = Mismatches(want)).empty(); }, 30000)) << differ;
  EXPECT_TRUE(driver->Running());
}

}  // namespace
