// cinfolink's check of its infodriver (CheckHost) against the real host as a
// child process that is killed and started again: a dead host is noticed
// without a message to it, a new one is registered with once and then left
// alone, and both links of one device (main and reserve) come back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include "libinfolink.h"
#include "testsupport.h"

using json = nlohmann::json;

namespace {

const char kHostTitle[] = "TOLVAN Infodriver";

// Handles messages for this thread's windows until the future is ready.
template <typename T>
T Pump(std::future<T>& f) {
  while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) PlatHandlePending();
  return f.get();
}

bool PumpUntil(const std::function<bool()>& pred, int ms) {
  return tt::WaitFor(
      [&] {
        PlatHandlePending();
        return pred();
      },
      ms);
}

// One infodriver host as a child process on the test's desktop.
class HostProcess {
 public:
  bool Start(const std::string& name) {
    std::string out = tt::TestDir() + "/" + name + ".txt";
    child_ = tt::Child::Start({"infodriver", "--port", "0"}, {}, out);
    const char kSays[] = "HTTP on 127.0.0.1:";
    if (!tt::WaitFor([&] { return tt::ReadFile(out).find(kSays) != std::string::npos; }, 10000)) return false;
    std::string text = tt::ReadFile(out);
    port_ = atoi(text.c_str() + text.find(kSays) + sizeof kSays - 1);
    window_ = FindWindowA(nullptr, kHostTitle);
    return port_ > 0 && window_ != nullptr;
  }
  void Kill() {
    child_.Kill(SIGKILL);
    child_.Wait(10000);
  }
  tt::Child& Process() { return child_; }
  HWND Window() const { return window_; }
  // A GET made from another thread while this one handles messages, since
  // the host may call back into this process's windows.
  json Get(const std::string& path) {
    int port = port_;
    auto f = std::async(std::launch::async, [port, path] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(20);
      auto r = cli.Get(path.c_str());
      return r ? json::parse(r->body, nullptr, false) : json();
    });
    return Pump(f);
  }
  // The device's entry in GET /devices (null when it is not listed).
  json Device(int device) {
    json all = Get("/devices");
    if (all.contains("devices") && all["devices"].is_array()) {
      for (const json& d : all["devices"])
        if (d["device"] == device) return d;
    }
    return json();
  }

 private:
  tt::Child child_;
  int port_ = 0;
  HWND window_ = nullptr;
};

// A driver as the link sees it: records the callback codes.
struct Driver : ccallback {
  std::mutex mtx;
  std::vector<int> codes;
  int Callback(int, int iMsg, int, int, int, unsigned char*) override {
    std::lock_guard<std::mutex> lock(mtx);
    codes.push_back(iMsg);
    return 0;
  }
  int Count(int code) {
    std::lock_guard<std::mutex> lock(mtx);
    int n = 0;
    for (int c : codes) n += c == code;
    return n;
  }
};

// A top-level window of this process that counts the registrations it
// receives: every broadcast reaches it.
int g_registrationsSeen = 0;

LRESULT CALLBACK SpyProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INFO_REGISTER) g_registrationsSeen++;
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND MakeSpy() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = SpyProc;
  wc.lpszClassName = "registration_spy";
  RegisterClassA(&wc);
  return CreateWindowExA(0, "registration_spy", "registration_spy", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

const int kAllCaps = INFO_CAP_STATUS | INFO_CAP_LINES | INFO_CAP_REFUSALS | INFO_CAP_SLOTSKEPT;

TEST(HostCheck, AKilledHostIsNoHostAndANewOneIsFoundOnceThenKept) {
  HostProcess first;
  ASSERT_TRUE(first.Start("first"));
  Driver driver;
  cinfolink link(&driver, 12);
  ASSERT_EQ(link.Initialise(), 1);
  ASSERT_EQ(link.UpdateSlot(5, "before"), 1);
  EXPECT_EQ(link.HostCaps(), kAllCaps);
  HWND spy = MakeSpy();
  ASSERT_NE(spy, nullptr);
  g_registrationsSeen = 0;

  // A living host: the check sends nothing, so a stopped host cannot hold
  // it either.
  EXPECT_EQ(link.CheckHost(), CINFOLINK_HOST_SAME);
  first.Process().Kill(SIGSTOP);
  std::future<int> stopped = std::async(std::launch::async, [&] { return link.CheckHost(); });
  bool answered = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  first.Process().Kill(SIGCONT);
  int result = Pump(stopped);
  EXPECT_TRUE(answered);
  EXPECT_EQ(result, CINFOLINK_HOST_SAME);
  EXPECT_EQ(g_registrationsSeen, 0);

  // Killed: no host, nothing known to send to, and the search goes on.
  first.Kill();
  EXPECT_EQ(link.CheckHost(), CINFOLINK_HOST_NONE);
  EXPECT_EQ(link.hWndInfodriver, nullptr);
  EXPECT_EQ(link.HostCaps(), 0);
  EXPECT_EQ(link.SendSlotRange(5, 5, 0, 0), 3);
  EXPECT_EQ(link.CheckHost(), CINFOLINK_HOST_NONE);
  EXPECT_EQ(g_registrationsSeen, 2);

  // A new host: registered with once, its capabilities announced again.
  HostProcess second;
  ASSERT_TRUE(second.Start("second"));
  ASSERT_NE(second.Window(), first.Window());
  EXPECT_EQ(link.CheckHost(), CINFOLINK_HOST_FOUND);
  EXPECT_EQ(link.hWndInfodriver, second.Window());
  EXPECT_EQ(link.HostCaps(), kAllCaps);
  json entry = second.Device(12);
  ASSERT_FALSE(entry.is_null()) << second.Get("/devices").dump();
  EXPECT_EQ(entry["link"], (unsigned long)(uintptr_t)link.hWnd);
  EXPECT_EQ(entry["linkAlive"], true);
  int seen = g_registrationsSeen;
  EXPECT_EQ(link.CheckHost(), CINFOLINK_HOST_SAME);
  EXPECT_EQ(g_registrationsSeen, seen);

  // The new host holds none of the old texts; what the owner publishes again
  // arrives.
  EXPECT_EQ(second.Get("/devices/12/slots/5")["text"], "");
  EXPECT_EQ(link.UpdateSlot(5, "before"), 1);
  EXPECT_EQ(second.Get("/devices/12/slots/5")["text"], "before");
  DestroyWindow(spy);
}

TEST(HostCheck, WithNoHostEverKnownTheFirstOneToStartIsFound) {
  Driver driver;
  cinfolink link(&driver, 3);
  ASSERT_EQ(link.Initialise(), 0);
  EXPECT_EQ(link.CheckHost(), CINFOLINK_HOST_NONE);
  HostProcess host;
  ASSERT_TRUE(host.Start("host"));
  EXPECT_EQ(link.CheckHost(), CINFOLINK_HOST_FOUND);
  EXPECT_EQ(link.CheckHost(), CINFOLINK_HOST_SAME);
  EXPECT_FALSE(host.Device(3).is_null());
}

// Main and reserve of one device: both register with the new host, the one
// that checks first as its link and the other as the second link, which the
// host tells the device is in use, as at a first start.
TEST(HostCheck, MainAndReserveOfOneDeviceBothRegisterWithTheNewHost) {
  HostProcess first;
  ASSERT_TRUE(first.Start("first"));
  Driver mainDriver, reserveDriver;
  cinfolink main(&mainDriver, 7), reserve(&reserveDriver, 7);
  ASSERT_EQ(main.Initialise(), 1);
  ASSERT_EQ(reserve.Initialise(), 1);
  ASSERT_TRUE(PumpUntil([&] { return reserveDriver.Count(CINFOLINK_DEVICEIDINUSE) == 1; }, 10000));

  first.Kill();
  EXPECT_EQ(main.CheckHost(), CINFOLINK_HOST_NONE);
  EXPECT_EQ(reserve.CheckHost(), CINFOLINK_HOST_NONE);
  HostProcess second;
  ASSERT_TRUE(second.Start("second"));
  EXPECT_EQ(main.CheckHost(), CINFOLINK_HOST_FOUND);
  EXPECT_EQ(reserve.CheckHost(), CINFOLINK_HOST_FOUND);
  json entry = second.Device(7);
  ASSERT_FALSE(entry.is_null()) << second.Get("/devices").dump();
  EXPECT_EQ(entry["link"], (unsigned long)(uintptr_t)main.hWnd);
  EXPECT_EQ(entry["reserve"], (unsigned long)(uintptr_t)reserve.hWnd);
  EXPECT_EQ(entry["linkAlive"], true);
  EXPECT_EQ(entry["reserveAlive"], true);
  EXPECT_TRUE(PumpUntil([&] { return reserveDriver.Count(CINFOLINK_DEVICEIDINUSE) == 2; }, 10000));
  EXPECT_EQ(mainDriver.Count(CINFOLINK_DEVICEIDINUSE), 0);
  EXPECT_EQ(main.CheckHost(), CINFOLINK_HOST_SAME);
  EXPECT_EQ(reserve.CheckHost(), CINFOLINK_HOST_SAME);
  EXPECT_EQ(main.HostCaps(), kAllCaps);
  EXPECT_EQ(reserve.HostCaps(), kAllCaps);
}

}  // namespace
