// Several devices on one desktop: every driver titles its channel windows
// alike ("QBCopydata_1", "QBCopydata_2"), so a codec companion that no driver
// has asked anything yet must find its own device's driver, not the newest
// window of that title. Stand-in drivers run on threads of their own, each
// with the window that names its device, as the driver has.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// A driver's channel windows and its device's window on a thread of their
// own; what reached them is read once the thread has ended.
class DeviceDriver {
 public:
  // channelsAfterMs: the channel windows come that long after the window
  // naming the device, as in a driver's start-up.
  explicit DeviceDriver(int device, int channelsAfterMs = 0) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&, device, channelsAfterMs] {
      char title[32];
      snprintf(title, sizeof title, "Tarvik_%03d_ticks", device);
      HWND named = CDCreateHiddenWindow("TARVIKTICKS", title, DefWindowProcA, nullptr);
      {
        std::lock_guard<std::mutex> g(m);
        ready = true;
      }
      cv.notify_all();
      ct::PumpFor(channelsAfterMs);
      ct::Driver driver;
      ct::Pump([this] { return stop_.load(); }, 120000);
      got_ = driver.All();
      DestroyWindow(named);
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  ~DeviceDriver() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The windows that sent signs of life (3176) to channel window w.
  std::set<HWND> Greeted(int w) const {
    std::set<HWND> out;
    for (const ct::Got& g : got_)
      if (g.msg == ct::kDecode && g.window == w) out.insert(g.sender);
    return out;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<ct::Got> got_;
};

TEST(ManyDevices, CompanionsGreetTheDriverOfTheirOwnDevice) {
  // Device 5's driver first, device 6's last: the newest "QBCopydata_1" is 6's.
  DeviceDriver five(5), six(6);
  ct::Companion enc5 = ct::StartCompanion(5), dec5 = ct::StartCompanion(1005);
  ct::Companion enc6 = ct::StartCompanion(6), dec6 = ct::StartCompanion(1006);
  for (HWND h : {enc5.hwnd, dec5.hwnd, enc6.hwnd, dec6.hwnd}) ASSERT_NE(h, nullptr);
  // Signs of life come about every two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  five.Stop();
  six.Stop();
  EXPECT_EQ(five.Greeted(1), std::set<HWND>{enc5.hwnd});
  EXPECT_EQ(five.Greeted(2), std::set<HWND>{dec5.hwnd});
  EXPECT_EQ(six.Greeted(1), std::set<HWND>{enc6.hwnd});
  EXPECT_EQ(six.Greeted(2), std::set<HWND>{dec6.hwnd});
}

TEST(ManyDevices, ACompanionWaitsForItsOwnDriverRatherThanGreetAnother) {
  // Device 7's driver runs; device 8's names its device now and has its
  // channel windows only later. 8's encoder greets nobody meanwhile, then
  // its own driver.
  DeviceDriver seven(7);
  DeviceDriver eight(8, 3000);
  ct::Companion enc8 = ct::StartCompanion(8);
  ASSERT_NE(enc8.hwnd, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  seven.Stop();
  eight.Stop();
  EXPECT_TRUE(seven.Greeted(1).empty());
  EXPECT_EQ(eight.Greeted(1), std::set<HWND>{enc8.hwnd});
}

}  // namespace
