// Windows and messages inside one process: classes, creation and
// destruction, extra bytes, handles, FindWindowA, sends on the same and
// between threads (nested included), posted messages and the thread queue,
// time-outs, and the wake-up hook for a foreign event loop.
#include <gtest/gtest.h>

#include <poll.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "peer_proto.h"
#include "testsupport.h"
#include "testwindow.h"

namespace {

uintptr_t Value(HWND h) { return reinterpret_cast<uintptr_t>(h); }

// Runs GetMessageA/DispatchMessageA until WM_QUIT.
void RunLoop() {
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
}

// A thread with its own window and message loop; Stop() ends the loop.
class WindowThread {
 public:
  explicit WindowThread(const char* title, TestWindow::Handler handler = nullptr) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&, title, handler] {
      TestWindow w(title, handler);
      {
        std::lock_guard<std::mutex> g(m);
        hwnd_ = w.hwnd();
        tid_ = GetCurrentThreadId();
        ready = true;
      }
      cv.notify_all();
      RunLoop();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  ~WindowThread() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    PostThreadMessageA(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  DWORD tid() const { return tid_; }

 private:
  std::thread thread_;
  HWND hwnd_ = nullptr;
  DWORD tid_ = 0;
};

bool Add(HWND, UINT msg, WPARAM w, LPARAM l, LRESULT* r) {
  if (msg != peer::kMsgAdd) return false;
  *r = (LRESULT)(w + (WPARAM)l);
  return true;
}

TEST(WindowClasses, SecondRegistrationFailsQuietlyAndNamesIgnoreCase) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "Twice";
  EXPECT_NE(RegisterClassExA(&wc), 0);
  wc.lpszClassName = "TWICE";
  SetLastError(0);
  EXPECT_EQ(RegisterClassExA(&wc), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_ALREADY_EXISTS);
  // The class is usable by either spelling.
  HWND h = CreateWindowExA(0, "twice", "t", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  char cls[32];
  EXPECT_EQ(GetClassNameA(h, cls, sizeof cls), 5);
  EXPECT_STREQ(cls, "Twice");
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_EQ(CreateWindowExA(0, "Unknown", "t", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANNOT_FIND_WND_CLASS);
}

TEST(WindowLifecycle, CreationDeliversParamsAndDestructionItsMessagesInOrder) {
  std::vector<UINT> seen;
  void* createParam = nullptr;
  static std::vector<UINT>* s_seen;
  static void** s_param;
  s_seen = &seen;
  s_param = &createParam;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.cbWndExtra = 4;
  wc.lpszClassName = "Lifecycle";
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    s_seen->push_back(m);
    if (m == WM_CREATE) *s_param = reinterpret_cast<CREATESTRUCTA*>(l)->lpCreateParams;
    return DefWindowProcA(h, m, w, l);
  };
  ASSERT_NE(RegisterClassExA(&wc), 0);
  int marker = 0;
  HWND h = CreateWindowExA(0, "Lifecycle", "Life", 0, 0, 0, 483, 162, nullptr, nullptr, GetModuleHandleA(nullptr),
                           &marker);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(createParam, &marker);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (UINT)WM_NCCREATE);
  EXPECT_EQ(seen[1], (UINT)WM_CREATE);

  // Handles are plain numbers the components keep in 32-bit integers.
  EXPECT_GE(Value(h), 65536u);
  EXPECT_LT(Value(h), 1u << 31);
  EXPECT_EQ(FindWindowA("Lifecycle", "Life"), h);
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(h, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());

  seen.clear();
  EXPECT_TRUE(DestroyWindow(h));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (UINT)WM_DESTROY);
  EXPECT_EQ(seen[1], (UINT)WM_NCDESTROY);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(FindWindowA(nullptr, "Life"), nullptr);
  SetLastError(0);
  EXPECT_EQ(SendMessageA(h, peer::kMsgAdd, 1, 2), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(h));
}

TEST(WindowLifecycle, CreateReturningMinusOneFailsTheCreation) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = "Refuses";
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    return m == WM_CREATE ? -1 : DefWindowProcA(h, m, w, l);
  };
  ASSERT_NE(RegisterClassExA(&wc), 0);
  EXPECT_EQ(CreateWindowExA(0, "Refuses", "No", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "No"), nullptr);
  EXPECT_TRUE(UnregisterClassA("Refuses", nullptr));  // no window of it was left behind
}

TEST(WindowLifecycle, ExtraBytesHoldAPointerEvenWhenTheClassAsksForFour) {
  TestWindow w("Extra");
  ASSERT_NE(w.hwnd(), nullptr);
  // TestWindow keeps itself at offset 0 with cbWndExtra 4.
  EXPECT_EQ(GetWindowLongPtrA(w.hwnd(), 0), reinterpret_cast<LONG_PTR>(&w));
  EXPECT_EQ(SetWindowLongPtrA(w.hwnd(), GWLP_USERDATA, 0x1234567890LL), 0);
  EXPECT_EQ(GetWindowLongPtrA(w.hwnd(), GWLP_USERDATA), 0x1234567890LL);
  EXPECT_EQ(GetWindowLongPtrA(w.hwnd(), 0), reinterpret_cast<LONG_PTR>(&w));
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtrA(w.hwnd(), 8), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_INDEX);
}

TEST(WindowLifecycle, AStaleHandleNeverNamesALaterWindow) {
  HWND first;
  {
    TestWindow w("Stale");
    first = w.hwnd();
  }
  // More windows than the directory has entries, so every entry is reused.
  for (int i = 0; i < 4200; i++) {
    TestWindow w("Later");
    ASSERT_NE(w.hwnd(), nullptr);
    ASSERT_NE(w.hwnd(), first) << i;
    ASSERT_NE(Value(w.hwnd()), 0xFFFFu);
  }
  EXPECT_FALSE(IsWindow(first));
}

TEST(FindWindow, NewestOfSeveralWinsAndNamesIgnoreCase) {
  TestWindow older("Twin");
  HWND newer;
  {
    TestWindow second("Twin");
    newer = second.hwnd();
    EXPECT_EQ(FindWindowA(nullptr, "Twin"), newer);
    EXPECT_EQ(FindWindowA("tvktestwindow", "twin"), newer);
    EXPECT_EQ(FindWindowA("OtherClass", "Twin"), nullptr);
  }
  EXPECT_EQ(FindWindowA(nullptr, "Twin"), older.hwnd());
  EXPECT_EQ(FindWindowA(nullptr, "Nobody"), nullptr);
  char title[16];
  EXPECT_TRUE(SetWindowTextA(older.hwnd(), "Renamed"));
  EXPECT_EQ(FindWindowA(nullptr, "Renamed"), older.hwnd());
  EXPECT_EQ(FindWindowA(nullptr, "Twin"), nullptr);
  EXPECT_EQ(GetWindowTextA(older.hwnd(), title, 4), 3);
  EXPECT_STREQ(title, "Ren");
}

TEST(FindWindow, FindWindowExVisitsEveryMatchNewestFirst) {
  TestWindow oldest("Twin");
  TestWindow other("Single");
  WindowThread middle("twin");  // another thread's window
  TestWindow newest("TWIN");
  std::vector<HWND> seen;
  for (HWND h = FindWindowExA(nullptr, nullptr, nullptr, "Twin"); h && seen.size() < 10;
       h = FindWindowExA(nullptr, h, nullptr, "Twin"))
    seen.push_back(h);
  EXPECT_EQ(seen, (std::vector<HWND>{newest.hwnd(), middle.hwnd(), oldest.hwnd()}));
  EXPECT_EQ(FindWindowExA(nullptr, nullptr, nullptr, "Twin"), FindWindowA(nullptr, "Twin"));
  EXPECT_EQ(FindWindowExA(nullptr, nullptr, "tvktestwindow", "single"), other.hwnd());
  EXPECT_EQ(FindWindowExA(nullptr, nullptr, "OtherClass", "Twin"), nullptr);
  // Only top-level windows are searched.
  EXPECT_EQ(FindWindowExA(newest.hwnd(), nullptr, nullptr, "Twin"), nullptr);
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(seen[1], &pid), middle.tid());
}

TEST(FindWindow, MessageOnlyWindowsAreNotFoundNorBroadcastTo) {
  int got = 0;
  static int* s_got = &got;
  s_got = &got;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = "MsgOnly";
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == peer::kMsgRegister) ++*s_got;
    return DefWindowProcA(h, m, w, l);
  };
  ASSERT_NE(RegisterClassExA(&wc), 0);
  HWND h = CreateWindowExA(0, "MsgOnly", "Hidden", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "Hidden"), nullptr);
  SendMessageA(HWND_BROADCAST, peer::kMsgRegister, 0, 0);
  EXPECT_EQ(got, 0);
  SendMessageA(h, peer::kMsgRegister, 0, 0);
  EXPECT_EQ(got, 1);
  DestroyWindow(h);
}

struct SendCase {
  WPARAM w;
  LPARAM l;
};

const SendCase kSendCases[] = {
    {0, 0}, {1, 2}, {0x7FFFFFFF, 1}, {(WPARAM)-1, 5}, {0x123456789ull, -0x1000}, {0xFFFFFFFFull, 0xFFFFFFFFll},
};

TEST(SendMessage, SameThreadIsADirectCall) {
  DWORD handler = 0;
  BOOL inSend = TRUE;
  TestWindow w("Direct", [&](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    handler = GetCurrentThreadId();
    inSend = InSendMessage();
    return Add(h, m, wp, lp, r);
  });
  for (const auto& c : kSendCases) EXPECT_EQ(SendMessageA(w.hwnd(), peer::kMsgAdd, c.w, c.l), (LRESULT)(c.w + c.l));
  EXPECT_EQ(handler, GetCurrentThreadId());
  EXPECT_FALSE(inSend);
}

TEST(SendMessage, ToAnotherThreadRunsOnTheOwnerWhileItSitsInGetMessage) {
  std::atomic<DWORD> handler{0};
  std::atomic<int> inSend{-1};
  WindowThread owner("Owner", [&](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    handler = GetCurrentThreadId();
    inSend = InSendMessage();
    return Add(h, m, wp, lp, r);
  });
  for (const auto& c : kSendCases) EXPECT_EQ(SendMessageA(owner.hwnd(), peer::kMsgAdd, c.w, c.l), (LRESULT)(c.w + c.l));
  EXPECT_EQ(handler.load(), owner.tid());
  EXPECT_EQ(inSend.load(), 1);

  // Several threads at once (timer threads sending through the window thread).
  std::vector<std::thread> senders;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        if (SendMessageA(owner.hwnd(), peer::kMsgAdd, (WPARAM)i, t * 1000) != i + t * 1000) wrong++;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SendMessage, NestedSendsBetweenThreadsAreHandledInsideTheWait) {
  // This thread's window bounces back to the other thread's and so on.
  TestWindow mine("Mine", [](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    if (m != peer::kMsgBounce) return false;
    *r = peer::Bounce(h, wp, lp);
    return true;
  });
  WindowThread other("Other", [](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    if (m != peer::kMsgBounce) return false;
    *r = peer::Bounce(h, wp, lp);
    return true;
  });
  for (int depth : {1, 2, 3, 6}) {
    EXPECT_EQ(SendMessageA(other.hwnd(), peer::kMsgBounce, reinterpret_cast<WPARAM>(mine.hwnd()), depth), 99 + depth);
  }
}

TEST(SendMessage, TimeoutGivesUpAndTheLateReplyDoesNotConfuseLaterSends) {
  std::atomic<bool> release{false}, entered{false};
  WindowThread owner("Slow", [&](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    if (m == peer::kMsgBlock) {
      entered = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *r = 77;
      return true;
    }
    return Add(h, m, wp, lp, r);
  });
  // Keep the owner busy in a handler, so the next send cannot be answered.
  std::thread busy([&] { SendMessageA(owner.hwnd(), peer::kMsgBlock, 0, 0); });
  ASSERT_TRUE(tt::WaitFor([&] { return entered.load(); }, 10000));
  DWORD_PTR result = 99;
  SetLastError(0);
  EXPECT_EQ(SendMessageTimeoutA(owner.hwnd(), peer::kMsgAdd, 1, 2, SMTO_NORMAL, 100, &result), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
  EXPECT_EQ(result, 0u);
  release = true;
  busy.join();
  EXPECT_EQ(SendMessageA(owner.hwnd(), peer::kMsgAdd, 20, 22), 42);
  EXPECT_EQ(SendMessageTimeoutA(owner.hwnd(), peer::kMsgAdd, 5, 6, SMTO_NORMAL, 5000, &result), 1);
  EXPECT_EQ(result, 11u);
}

TEST(PostedMessages, QueueOrderPeekFiltersAndQuit) {
  std::vector<WPARAM> dispatched;
  TestWindow w("Posts", [&](HWND, UINT m, WPARAM wp, LPARAM, LRESULT* r) {
    if (m != WM_USER + 50) return false;
    dispatched.push_back(wp);
    *r = 0;
    return true;
  });
  for (WPARAM i = 1; i <= 3; i++) EXPECT_TRUE(PostMessageA(w.hwnd(), WM_USER + 50, i, 0));
  EXPECT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 51, 9, 0));
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, 1u);
  // A filter skips to the thread message.
  ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 51, WM_USER + 51, PM_REMOVE));
  EXPECT_EQ(m.hwnd, nullptr);
  EXPECT_EQ(m.wParam, 9u);
  PostQuitMessage(5);
  int got = 0;
  while ((got = GetMessageA(&m, nullptr, 0, 0)) > 0) DispatchMessageA(&m);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(m.message, (UINT)WM_QUIT);
  EXPECT_EQ(m.wParam, 5u);
  EXPECT_EQ(dispatched, (std::vector<WPARAM>{1, 2, 3}));
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));

  COPYDATASTRUCT cds{};
  EXPECT_FALSE(PostMessageA(w.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MESSAGE_SYNC_ONLY);
  EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_THREAD_ID);
}

TEST(PostedMessages, PostsFromOtherThreadsWakeGetMessage) {
  std::atomic<int> count{0};
  TestWindow w("Wake", [&](HWND, UINT m, WPARAM, LPARAM, LRESULT* r) {
    if (m == WM_USER + 60 && ++count == 100) PostQuitMessage(0);
    *r = 0;
    return m == WM_USER + 60;
  });
  std::thread poster([&] {
    for (int i = 0; i < 100; i++) PostMessageA(w.hwnd(), WM_USER + 60, 0, 0);
  });
  RunLoop();
  poster.join();
  EXPECT_EQ(count.load(), 100);
}

// A thread that runs another event loop: the hook wakes it, it calls
// PlatHandlePending, and the hook stays quiet until then.
TEST(WakeHook, ForeignLoopHandlesSendsAndPostsThroughTheHook) {
  struct Loop {
    std::mutex m;
    std::condition_variable cv;
    int wakes = 0;
  } loop;
  std::atomic<int> posted{0};
  TestWindow w("Hooked", [&](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    if (m == WM_USER + 70) {
      posted++;
      *r = 0;
      return true;
    }
    return Add(h, m, wp, lp, r);
  });
  ASSERT_TRUE(PlatSetWakeHook(
      [](void* ctx) {
        auto* l = static_cast<Loop*>(ctx);
        std::lock_guard<std::mutex> g(l->m);
        l->wakes++;
        l->cv.notify_all();
      },
      &loop));

  std::atomic<LRESULT> result{0};
  std::thread sender([&] { result = SendMessageA(w.hwnd(), peer::kMsgAdd, 40, 2); });
  {
    std::unique_lock<std::mutex> lock(loop.m);
    ASSERT_TRUE(loop.cv.wait_for(lock, std::chrono::seconds(10), [&] { return loop.wakes > 0; }));
  }
  // Not handled yet: the hook is not called again in the meantime.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> g(loop.m);
    EXPECT_EQ(loop.wakes, 1);
  }
  EXPECT_GE(PlatHandlePending(), 1);
  sender.join();
  EXPECT_EQ(result.load(), 42);

  std::thread poster([&] { PostMessageA(w.hwnd(), WM_USER + 70, 0, 0); });
  poster.join();
  {
    std::unique_lock<std::mutex> lock(loop.m);
    ASSERT_TRUE(loop.cv.wait_for(lock, std::chrono::seconds(10), [&] { return loop.wakes > 1; }));
  }
  PlatHandlePending();
  EXPECT_EQ(posted.load(), 1);

  EXPECT_TRUE(PlatSetWakeHook(nullptr, nullptr));
  int before;
  {
    std::lock_guard<std::mutex> g(loop.m);
    before = loop.wakes;
  }
  std::thread late([&] { PostMessageA(w.hwnd(), WM_USER + 70, 0, 0); });
  late.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(loop.m);
  EXPECT_EQ(loop.wakes, before);
}

// A loop that watches the thread's wait descriptor itself: it turns readable
// for what arrives, from other threads and from the thread's own handlers,
// and is quiet once PlatHandlePending has handled it (a loop that polls it
// would otherwise spin).
TEST(MessageFd, ReadableWhileWorkWaitsQuietOnceHandled) {
  std::atomic<int> first{0}, second{0};
  TestWindow w("Watched", [&](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    *r = 0;
    if (m == WM_USER + 71) {
      first++;
      PostMessageA(h, WM_USER + 72, 0, 0);  // to itself, for the next round
      return true;
    }
    if (m == WM_USER + 72) {
      second++;
      return true;
    }
    return Add(h, m, wp, lp, r);
  });
  int fd = PlatMessageFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(PlatMessageFd(), fd);
  auto readable = [fd](int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
  };
  PlatHandlePending();
  EXPECT_FALSE(readable(0));

  // A send from another thread waits until the loop hands it over.
  std::atomic<LRESULT> result{0};
  std::thread sender([&] { result = SendMessageA(w.hwnd(), peer::kMsgAdd, 40, 2); });
  EXPECT_TRUE(readable(10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), 0);
  for (int i = 0; i < 100 && result.load() == 0; i++)
    if (readable(100)) PlatHandlePending();
  sender.join();
  EXPECT_EQ(result.load(), 42);
  // The sender's end of its connection going away is work too; once that
  // is handled the descriptor is quiet.
  auto drain = [&] {
    for (int i = 0; i < 10 && readable(50); i++) PlatHandlePending();
  };
  drain();
  EXPECT_FALSE(readable(0));

  // A post whose handler posts again to its own window: the descriptor says
  // so after the first round, and is quiet after the second.
  std::thread poster([&] { PostMessageA(w.hwnd(), WM_USER + 71, 0, 0); });
  poster.join();
  ASSERT_TRUE(readable(10000));
  PlatHandlePending();
  EXPECT_EQ(first.load(), 1);
  EXPECT_TRUE(readable(0));  // the handler's own post
  drain();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
  EXPECT_FALSE(readable(0));

  // A post that comes in while a handler waits inside the layer for an
  // answer is taken in there but handled only in a later round: the
  // descriptor must say so when the round ends, or it waits for whatever
  // next wakes the loop.
  std::atomic<int> third{0};
  WindowThread helper("Helper", [&](HWND, UINT m, WPARAM, LPARAM, LRESULT* r) {
    if (m != WM_USER + 74) return false;
    PostMessageA(w.hwnd(), WM_USER + 75, 0, 0);
    *r = 1;
    return true;
  });
  w.SetHandler([&](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    *r = 0;
    if (m == WM_USER + 73) {
      SendMessageA(helper.hwnd(), WM_USER + 74, 0, 0);
      return true;
    }
    if (m == WM_USER + 75) {
      third++;
      return true;
    }
    return false;
  });
  std::thread asker([&] { PostMessageA(w.hwnd(), WM_USER + 73, 0, 0); });
  asker.join();
  ASSERT_TRUE(readable(10000));
  PlatHandlePending();
  EXPECT_EQ(third.load(), 0);
  EXPECT_TRUE(readable(0));
  drain();
  EXPECT_EQ(third.load(), 1);
}

}  // namespace
