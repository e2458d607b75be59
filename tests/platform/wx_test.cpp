// A wxWidgets program receives cross-process sends on its main thread
// through the wake-up hook while the toolkit's loop runs, answers them
// (nested sends included), and gets the answers to its other threads' sends
// delivered to its main thread's window.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "peer_proto.h"
#include "testsupport.h"
#include "testwindow.h"

namespace {

TEST(WxLoop, SendsReachTheMainThreadThroughTheWakeHook) {
  ASSERT_TRUE(tt::EnsureDisplay());
  TestWindow mine("WxBouncer", [](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    if (m == peer::kMsgBounce) {
      *r = peer::Bounce(h, wp, lp);
      return true;
    }
    if (m == WM_COPYDATA) {
      // Answer to the window named in wParam, as the data channel does.
      *r = SendMessageA(reinterpret_cast<HWND>(wp), peer::kMsgWhere, 0, 0);
      return true;
    }
    return false;
  });
  std::string out = tt::TestDir() + "/wx.out";
  // Leaks are checked in the child too, except for the toolkit's own libraries.
  auto child = tt::Child::Start({"platform_wxpeer", "WxPeer"}, {"LSAN_OPTIONS=suppressions=" TVK_TOOLKIT_LSAN_SUPP}, out);
  unsigned long h = 0;
  ASSERT_TRUE(tt::WaitFor([&] { return sscanf(tt::ReadFile(out).c_str(), "ready %lu", &h) == 1; }, 30000))
      << tt::ReadFile(out);
  HWND peerWnd = FindWindowA(nullptr, "WxPeer");
  ASSERT_EQ(reinterpret_cast<uintptr_t>(peerWnd), h);

  EXPECT_EQ(SendMessageA(peerWnd, peer::kMsgAdd, 40, 2), 42);
  // The toolkit's thread is the process's main thread (its id is the pid).
  EXPECT_EQ(SendMessageA(peerWnd, peer::kMsgWhere, 0, 0), (LRESULT)child.Pid());
  for (int depth : {2, 3}) {
    EXPECT_EQ(SendMessageA(peerWnd, peer::kMsgBounce, reinterpret_cast<WPARAM>(mine.hwnd()), depth), 99 + depth);
  }
  for (int i = 0; i < 200; i++) ASSERT_EQ(SendMessageA(peerWnd, peer::kMsgAdd, (WPARAM)i, 1), i + 1);

  // Another thread of the program sends here; this thread's answer goes to
  // the program's main thread, which handles it through the hook.
  EXPECT_EQ(SendMessageA(peerWnd, peer::kMsgThreadSend, reinterpret_cast<WPARAM>(mine.hwnd()), 0), 1);
  std::string expect = "thread-send " + std::to_string(child.Pid());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tt::ReadFile(out).find(expect) == std::string::npos && std::chrono::steady_clock::now() < end) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(tt::ReadFile(out).find(expect), std::string::npos) << tt::ReadFile(out);

  EXPECT_TRUE(PostMessageA(peerWnd, peer::kMsgQuit, 0, 0));
  int code = -1;
  EXPECT_TRUE(child.Wait(30000, &code));
  EXPECT_EQ(code, 0);
}

}  // namespace
