// Windows and messages between processes of one desktop: sends of numbers,
// nested replies, two processes sending to each other at once, broadcasts
// answered during the broadcast, WM_COPYDATA of every size, FindWindowA
// across processes, processes that die before or during a send, and
// desktops that do not see each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "directory.h"
#include "msgwire.h"
#include "peer_proto.h"
#include "rawpost.h"
#include "testsupport.h"
#include "testwindow.h"

namespace {

// A peer process serving a window with the given title.
struct Peer {
  tt::Child child;
  std::string out;
  HWND hwnd = nullptr;
};

int g_peers = 0;

// Starts platform_peer with the arguments and waits for its "ready <hwnd>" line.
Peer StartPeer(std::vector<std::string> args, std::vector<std::string> env = {}) {
  Peer p;
  p.out = tt::TestDir() + "/peer" + std::to_string(++g_peers) + ".out";
  args.insert(args.begin(), "platform_peer");
  p.child = tt::Child::Start(args, env, p.out);
  unsigned long h = 0;
  tt::WaitFor([&] { return sscanf(tt::ReadFile(p.out).c_str(), "ready %lu", &h) == 1; }, 20000);
  p.hwnd = reinterpret_cast<HWND>((uintptr_t)h);
  return p;
}

Peer Serve(const std::string& title, const std::string& mode = "") {
  std::vector<std::string> args = {"serve", title};
  if (!mode.empty()) args.push_back(mode);
  return StartPeer(args);
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Lets this thread answer sends until pred holds (or the time is up).
bool PumpUntil(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(CrossProcess, SendsANumberAndGetsTheRightResult) {
  Peer p = Serve("Adder");
  ASSERT_NE(p.hwnd, nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "Adder"), p.hwnd);
  const struct {
    WPARAM w;
    LPARAM l;
  } cases[] = {{0, 0}, {1, 2}, {0x7FFFFFFF, 1}, {(WPARAM)-1, 5}, {0x123456789ull, -0x1000}, {0xFFFFFFFFull, 0xFFFFFFFFll}};
  for (const auto& c : cases) EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, c.w, c.l), (LRESULT)(c.w + c.l));
  // Handled on the peer's main thread (whose id is its pid).
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgWhere, 0, 0), (LRESULT)p.child.Pid());
  DWORD pid = 0;
  GetWindowThreadProcessId(p.hwnd, &pid);
  EXPECT_EQ(pid, (DWORD)p.child.Pid());
  char title[32];
  EXPECT_EQ(GetWindowTextA(p.hwnd, title, sizeof title), 5);
  EXPECT_STREQ(title, "Adder");
  EXPECT_TRUE(IsWindow(p.hwnd));
}

TEST(CrossProcess, NestedRepliesAreHandledInsideTheWait) {
  DWORD handler = 0;
  TestWindow mine("Bouncer", [&](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    if (m != peer::kMsgBounce) return false;
    handler = GetCurrentThreadId();
    *r = peer::Bounce(h, wp, lp);
    return true;
  });
  Peer p = Serve("BounceBack");
  ASSERT_NE(p.hwnd, nullptr);
  // Depth 2: the peer's handler sends to this thread's window while this
  // thread waits; depth 3 and more: that handler sends again, and so on.
  for (int depth : {1, 2, 3, 5}) {
    EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgBounce, reinterpret_cast<WPARAM>(mine.hwnd()), depth), 99 + depth);
  }
  EXPECT_EQ(handler, GetCurrentThreadId());
}

TEST(CrossProcess, TwoProcessesSendingToEachOtherAtOnceBothComplete) {
  TestWindow mine("MutualHere", [](HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    if (m != peer::kMsgAdd) return false;
    *r = (LRESULT)(wp + (WPARAM)lp);
    return true;
  });
  const int kCount = 2000;
  std::string out = tt::TestDir() + "/mutual.out";
  auto child = tt::Child::Start({"platform_peer", "mutual", "MutualThere", "MutualHere", std::to_string(kCount)}, {}, out);
  HWND there = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (there = FindWindowA(nullptr, "MutualThere")) != nullptr; }, 20000));
  int wrong = 0;
  for (int i = 0; i < kCount; i++) {
    if (SendMessageA(there, peer::kMsgAdd, (WPARAM)i, 7) != i + 7) wrong++;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(PostMessageA(there, peer::kMsgQuit, 0, 0));
  int code = -1;
  ASSERT_TRUE(PumpUntil([&] { return child.Wait(0, &code); }, 60000));
  EXPECT_EQ(code, 0);
}

TEST(CrossProcess, BroadcastReachesThreeProcessesAndOneAnswersDuringIt) {
  std::vector<HWND> answers;
  int registered = 0;
  TestWindow mine("Registrar", [&](HWND, UINT m, WPARAM wp, LPARAM, LRESULT* r) {
    *r = 0;
    if (m == peer::kMsgAnswer) answers.push_back(reinterpret_cast<HWND>(wp));
    if (m == peer::kMsgRegister) registered++;
    return m == peer::kMsgAnswer || m == peer::kMsgRegister;
  });
  Peer a = Serve("BcastA"), b = Serve("BcastB", "answer"), c = Serve("BcastC");
  ASSERT_TRUE(a.hwnd && b.hwnd && c.hwnd);
  EXPECT_EQ(SendMessageA(HWND_BROADCAST, peer::kMsgRegister, reinterpret_cast<WPARAM>(mine.hwnd()), 0x8005), 1);
  for (Peer* p : {&a, &b, &c}) EXPECT_EQ(SendMessageA(p->hwnd, peer::kMsgCount, 0, 0), 1);
  EXPECT_EQ(registered, 1);  // this process's own window is a top-level window too
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], b.hwnd);
}

TEST(CrossProcess, CopyDataOfEverySizeCrossesIntactBothWays) {
  struct Echo {
    WPARAM from = 0;
    ULONG_PTR dwData = 0;
    std::vector<uint8_t> bytes;
    bool nullData = false;
  } echo;
  TestWindow mine("CopyHere", [&](HWND, UINT m, WPARAM wp, LPARAM lp, LRESULT* r) {
    if (m != WM_COPYDATA) return false;
    auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
    echo.from = wp;
    echo.dwData = cds->dwData;
    echo.nullData = cds->lpData == nullptr;
    echo.bytes.assign(static_cast<uint8_t*>(cds->lpData), static_cast<uint8_t*>(cds->lpData) + cds->cbData);
    *r = 1;
    return true;
  });
  Peer p = Serve("CopyThere");
  ASSERT_NE(p.hwnd, nullptr);
  for (size_t size : {0ul, 16ul, 513ul, 65536ul, 300001ul}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    peer::Pattern(data.data(), size, (unsigned)size);
    COPYDATASTRUCT cds{0xC0DE0000ul + size, (DWORD)size, size ? data.data() : nullptr};
    echo = Echo();
    // The peer answers cbData + 1 after sending the bytes back to wParam's window.
    EXPECT_EQ(SendMessageA(p.hwnd, WM_COPYDATA, reinterpret_cast<WPARAM>(mine.hwnd()), (LPARAM)&cds),
              (LRESULT)size + 1);
    EXPECT_EQ(echo.from, reinterpret_cast<WPARAM>(p.hwnd));
    EXPECT_EQ(echo.dwData, 0xC0DE0000ul + size + 1);
    EXPECT_TRUE(echo.bytes == data);
    EXPECT_EQ(echo.nullData, size == 0);
  }
}

// ---------------------------------------------------------------------------
// Messages that arrive only in part

// The resident memory of a process, in KiB (-1 when it cannot be read).
long RssKiB(pid_t pid) {
  std::string status = tt::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// The count in the last "dropped N" line of platform_peer stall's output.
int LastDropped(const std::string& out) {
  std::string text = tt::ReadFile(out);
  size_t at = text.rfind("dropped ");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + 8);
}

tt::Child StartStall(HWND to, const std::string& out, std::vector<std::string> args) {
  args.insert(args.begin(), {"platform_peer", "stall", std::to_string((uintptr_t)to)});
  return tt::Child::Start(args, {}, out);
}

constexpr long kMiB = 1 << 20;
constexpr long kLimitKiB = 256 * 1024;

// Six connections each hold 60 MiB of a 64 MiB message and stop (360 MiB in
// all): past the limit of 256 MiB the stalest are dropped, so the receiver
// keeps four; a complete message of the largest size still arrives whole,
// room being made for it the same way; the receiver's memory stays under
// the limit throughout.
TEST(HalfSent, PastTheLimitTheStalestGoAndALargeMessageStillArrivesWhole) {
  // The stall time is far out: only the limit is at work here.
  Peer p = StartPeer({"serve", "Hoarder"}, {std::string(PLAT_MESSAGE_STALL_ENV) + "=600000"});
  ASSERT_NE(p.hwnd, nullptr);
  long base = RssKiB(p.child.Pid());
  ASSERT_GT(base, 0);
  std::string out = tt::TestDir() + "/stall-limit.out";
  tt::Child stall = StartStall(p.hwnd, out, {"6", std::to_string(plat::kCopyDataMax), std::to_string(60 * kMiB)});
  ASSERT_TRUE(tt::WaitFor([&] { return tt::ReadFile(out).find("sent") != std::string::npos; }, 60000));
  ASSERT_TRUE(tt::WaitFor([&] { return LastDropped(out) == 2; }, 10000)) << tt::ReadFile(out);
  long held = RssKiB(p.child.Pid()) - base;
  if (tt::kResidentSizeIsTheProgramsOwn) {
    EXPECT_LT(held, kLimitKiB + 8 * 1024);
    EXPECT_GT(held, 4 * 56 * 1024);  // the four left are kept meanwhile
  }

  std::vector<uint8_t> back;
  TestWindow mine("LargeHere", [&](HWND, UINT m, WPARAM, LPARAM lp, LRESULT* r) {
    if (m != WM_COPYDATA) return false;
    auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
    back.assign(static_cast<uint8_t*>(cds->lpData), static_cast<uint8_t*>(cds->lpData) + cds->cbData);
    *r = 1;
    return true;
  });
  std::vector<uint8_t> data(plat::kCopyDataMax);
  peer::Pattern(data.data(), data.size(), 64);
  COPYDATASTRUCT cds{0x64, (DWORD)data.size(), data.data()};
  // The peer echoes the bytes to this window and answers their count + 1.
  EXPECT_EQ(SendMessageA(p.hwnd, WM_COPYDATA, reinterpret_cast<WPARAM>(mine.hwnd()), (LPARAM)&cds),
            (LRESULT)data.size() + 1);
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(tt::WaitFor([&] { return LastDropped(out) == 3; }, 10000)) << tt::ReadFile(out);
  if (tt::kResidentSizeIsTheProgramsOwn) {
    EXPECT_LT(RssKiB(p.child.Pid()) - base, kLimitKiB + 8 * 1024);
  }
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 1, 1), 2);
}

// A message that stops growing is dropped once the stall time has passed,
// and its memory goes back to the system; one that keeps growing, however
// slowly, stays.
TEST(HalfSent, OneThatStopsGrowingIsDroppedAfterTheStallTimeAndOneThatGrowsStays) {
  Peer p = StartPeer({"serve", "Waiter"}, {std::string(PLAT_MESSAGE_STALL_ENV) + "=1000"});
  ASSERT_NE(p.hwnd, nullptr);
  long base = RssKiB(p.child.Pid());
  ASSERT_GT(base, 0);
  std::string stalledOut = tt::TestDir() + "/stalled.out", slowOut = tt::TestDir() + "/slow.out";
  tt::Child stalled = StartStall(p.hwnd, stalledOut, {"1", std::to_string(32 * kMiB), std::to_string(24 * kMiB)});
  // A piece of 4 KiB every quarter of a second: well within the stall time.
  tt::Child slow = StartStall(p.hwnd, slowOut, {"1", std::to_string(32 * kMiB), "65536", "250"});
  ASSERT_TRUE(tt::WaitFor([&] { return LastDropped(stalledOut) == 1; }, 20000)) << tt::ReadFile(stalledOut);
  if (tt::kResidentSizeIsTheProgramsOwn) {
    EXPECT_LT(RssKiB(p.child.Pid()) - base, 8 * 1024);
  }
  // Well past the stall time again: the slow one is still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(LastDropped(slowOut), 0) << tt::ReadFile(slowOut);
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 2, 2), 4);
}

TEST(CrossProcess, FindWindowSeesOtherProcessesNewestFirstAndNotAfterDestruction) {
  Peer older = Serve("Shared Title");
  ASSERT_NE(older.hwnd, nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "Shared Title"), older.hwnd);
  Peer newer = Serve("Shared Title");
  ASSERT_NE(newer.hwnd, nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "shared title"), newer.hwnd);
  EXPECT_EQ(FindWindowA(peer::kClass, "Shared Title"), newer.hwnd);
  EXPECT_EQ(FindWindowA("NoSuchClass", "Shared Title"), nullptr);
  // WM_CLOSE destroys the newer window (and its loop ends).
  EXPECT_EQ(SendMessageA(newer.hwnd, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(FindWindowA(nullptr, "Shared Title"), older.hwnd);
  int code = -1;
  EXPECT_TRUE(newer.child.Wait(20000, &code));
  EXPECT_EQ(code, 0);
}

// Across processes wParam and lParam are only numbers: whatever another
// process sends or posts, the peer must neither follow one as a pointer nor
// be made to stop, and the messages it keeps local never reach it.
TEST(CrossProcess, MessagesFromAnotherProcessNeverCrashOrStopTheReceiver) {
  Peer p = Serve("KeepsItsTitle");
  ASSERT_NE(p.hwnd, nullptr);
  const struct {
    bool post;
    UINT msg;
    WPARAM w;
    LPARAM l;
  } cases[] = {
      {false, WM_SETTEXT, 0, 0x1000},   {false, WM_GETTEXT, 64, 0x1000}, {false, WM_CREATE, 0, 0x1000},
      {true, WM_CREATE, 0, 0x1000},     {true, WM_NCCREATE, 0, 0x1000},  {true, WM_SETTEXT, 0, 0x1000},
      {true, WM_GETTEXT, 64, 0x1000},   {true, WM_COPYDATA, 0, 0x1000},  {true, WM_DESTROY, 0, 0},
      {true, WM_QUIT, 0, 0},            {true, WM_TIMER, 1, 0x1000},     {false, WM_DESTROY, 0, 0},
      {false, 0x10000 + WM_USER, 1, 1}, {false, peer::kMsgLocal, 0, 0},  {true, peer::kMsgLocal, 0, 0},
  };
  for (const auto& c : cases) {
    if (c.post) {
      PostMessageA(p.hwnd, c.msg, c.w, c.l);
    } else {
      EXPECT_EQ(SendMessageA(p.hwnd, c.msg, c.w, c.l), 0) << "message " << c.msg;
    }
    // The peer is still there and answers; a post is handled before this send.
    EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 1, 1), 2) << (c.post ? "posted " : "sent ") << c.msg;
  }
  EXPECT_TRUE(p.child.Running());
  EXPECT_EQ(FindWindowA(nullptr, "KeepsItsTitle"), p.hwnd);
  EXPECT_FALSE(SetWindowTextA(p.hwnd, "Other"));
  // Its own process's messages are never affected.
  TestWindow mine("Mine", [](HWND, UINT m, WPARAM w, LPARAM l, LRESULT* r) {
    *r = (LRESULT)(w + (WPARAM)l);
    return m == peer::kMsgAdd;
  });
  PlatKeepMessagesLocal(mine.hwnd(), peer::kMsgAdd, peer::kMsgAdd);
  EXPECT_EQ(SendMessageA(mine.hwnd(), peer::kMsgAdd, 2, 3), 5);
  EXPECT_FALSE(PlatForeignMessageAllowed(mine.hwnd(), peer::kMsgAdd));
  EXPECT_TRUE(PlatForeignMessageAllowed(mine.hwnd(), peer::kMsgAdd + 1));
  EXPECT_FALSE(PlatForeignMessageAllowed(mine.hwnd(), WM_CREATE));
  EXPECT_FALSE(PlatKeepMessagesLocal(p.hwnd, WM_USER, WM_USER));  // another process's window
}

// Thread messages cannot be posted to another process with the layer's
// calls, but a frame written by hand can carry one: it is dropped.
TEST(CrossProcess, AThreadMessageFromAnotherProcessIsDropped) {
  Peer p = StartPeer({"threadquit", "ThreadQuitter"});
  ASSERT_NE(p.hwnd, nullptr);
  ASSERT_TRUE(rawpost::PostToThreadOf(p.hwnd, peer::kMsgQuit, 0, 0));
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 1, 1), 2);
  EXPECT_TRUE(p.child.Running());
}

// A send that timed out on a stopped process is withdrawn: when the process
// goes on, it does not handle it late.
TEST(CrossProcess, ASendThatTimedOutOnAStoppedProcessIsNeverHandled) {
  Peer p = Serve("Sleeper");
  ASSERT_NE(p.hwnd, nullptr);
  ASSERT_EQ(SendMessageA(p.hwnd, peer::kMsgCount, 0, 0), 0);
  kill(p.child.Pid(), SIGSTOP);
  DWORD_PTR r = 7;
  SetLastError(0);
  EXPECT_EQ(SendMessageTimeoutA(p.hwnd, peer::kMsgRegister, 0, 0, SMTO_NORMAL, 200, &r), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
  kill(p.child.Pid(), SIGCONT);
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgCount, 0, 0), 0);
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 1, 1), 2);
}

std::vector<std::string> FilesOf(const std::string& dir, pid_t pid) {
  std::vector<std::string> out;
  std::string prefix = std::to_string(pid) + "-";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

TEST(CrossProcess, SendToAKilledProcessReturnsZeroAtOnceAndItsEntriesAreCleaned) {
  Peer p = Serve("Doomed");
  ASSERT_NE(p.hwnd, nullptr);
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 2, 3), 5);  // a cached connection exists now
  pid_t pid = p.child.Pid();
  p.child.Kill(9);
  auto start = std::chrono::steady_clock::now();
  SetLastError(0);
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 2, 3), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 2, 3), 0);
  EXPECT_FALSE(PostMessageA(p.hwnd, peer::kMsgAdd, 2, 3));
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_FALSE(IsWindow(p.hwnd));
  EXPECT_EQ(FindWindowA(nullptr, "Doomed"), nullptr);
  // Its lock file and endpoint are gone.
  std::string desktop = PlatDesktopPath();
  EXPECT_TRUE(FilesOf(desktop + "/proc", pid).empty());
  EXPECT_TRUE(FilesOf(desktop + "/ep", pid).empty());
}

TEST(CrossProcess, AProcessKilledDuringASendReleasesTheWaiter) {
  Peer p = Serve("Stuck");
  ASSERT_NE(p.hwnd, nullptr);
  std::thread killer([&] {
    if (tt::WaitFor([&] { return tt::ReadFile(p.out).find("blocked") != std::string::npos; }, 20000)) {
      p.child.Kill(9);
    }
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgBlock, 0, 0), 0);
  killer.join();
  EXPECT_LT(ElapsedMs(start), 30000);
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 1, 1), 0);
}

// A child forked without exec must not keep its parent's endpoint or lock:
// once the parent is killed, sends to its windows fail at once instead of
// waiting for a child that never answers them, and the child works on its own.
TEST(CrossProcess, AForkedChildNeitherKeepsItsParentAliveNorAnswersForIt) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // the orphaned child is ours to reap
  Peer p = StartPeer({"forkserve", "Forker"});
  ASSERT_NE(p.hwnd, nullptr);
  unsigned long h = 0;
  int forked = 0;
  ASSERT_EQ(sscanf(tt::ReadFile(p.out).c_str(), "ready %lu %d", &h, &forked), 2);
  HWND child = nullptr;
  ASSERT_TRUE(tt::WaitFor([&] { return (child = FindWindowA(nullptr, "Forker-child")) != nullptr; }, 20000));
  EXPECT_EQ(SendMessageA(child, peer::kMsgAdd, 1, 2), 3);
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 1, 2), 3);
  p.child.Kill(9);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 1, 2), 0);
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_EQ(FindWindowA(nullptr, "Forker"), nullptr);
  EXPECT_EQ(SendMessageA(child, peer::kMsgAdd, 2, 2), 4);
  kill(forked, SIGKILL);
  waitpid(forked, nullptr, 0);
}

// Another process of the same user may write anything to an endpoint: a
// send for a window that does not exist is answered 0, garbage drops the
// connection, and the endpoint's owner carries on.
TEST(CrossProcess, AnEndpointAnswersUnknownWindowsWithZeroAndDropsGarbage) {
  Peer p = Serve("Sturdy");
  ASSERT_NE(p.hwnd, nullptr);
  std::vector<std::string> eps = FilesOf(std::string(PlatDesktopPath()) + "/ep", p.child.Pid());
  ASSERT_EQ(eps.size(), 1u);
  std::string path = std::string(PlatDesktopPath()) + "/ep/" + eps[0];
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto exchange = [&](uint32_t hwnd, uint64_t id) -> int64_t {
    plat::FrameHeader h = plat::MakeHeader(plat::kFrameSend, (uint32_t)getpid(), 1, id);
    h.hwnd = hwnd;
    h.msg = peer::kMsgAdd;
    h.wParam = 40;
    h.lParam = 2;
    EXPECT_EQ(send(fd, &h, sizeof h, MSG_NOSIGNAL), (ssize_t)sizeof h);
    uint8_t buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    uint64_t got = 0;
    int64_t result = -1;
    EXPECT_TRUE(n > 0 && plat::DecodeReply(buf, (size_t)n, &got, &result));
    EXPECT_EQ(got, id);
    return result;
  };
  EXPECT_EQ(exchange(0x3FFF0FFF, 7), 0);  // no such window
  EXPECT_EQ(exchange(0, 8), 0);
  EXPECT_EQ(exchange((uint32_t)(uintptr_t)p.hwnd, 9), 42);
  const char garbage[] = "not a frame";
  EXPECT_EQ(send(fd, garbage, sizeof garbage, MSG_NOSIGNAL), (ssize_t)sizeof garbage);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // dropped
  close(fd);
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 2, 3), 5);
}

TEST(CrossProcess, PostedMessagesReachTheOtherProcess) {
  Peer p = Serve("PostTarget");
  ASSERT_NE(p.hwnd, nullptr);
  EXPECT_TRUE(PostMessageA(p.hwnd, peer::kMsgQuit, 0, 0));
  int code = -1;
  EXPECT_TRUE(p.child.Wait(20000, &code));
  EXPECT_EQ(code, 0);
}

TEST(Desktop, TwoDesktopsDoNotSeeEachOtherAndEachIsPrivate) {
  TestWindow mine("HereOnly");
  std::string other = tt::TestDir() + "/desktop2";
  Peer p = StartPeer({"serve", "ThereOnly"}, {std::string("TARVIK_DESKTOP=") + other});
  ASSERT_NE(p.hwnd, nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "ThereOnly"), nullptr);
  auto findFrom = [&](const std::string& desktop, const char* title) {
    std::string out = tt::TestDir() + "/find.out";
    auto c = tt::Child::Start({"platform_peer", "find", title}, {"TARVIK_DESKTOP=" + desktop}, out);
    c.Wait(20000);
    return strtoul(tt::ReadFile(out).c_str(), nullptr, 10);
  };
  EXPECT_EQ(findFrom(other, "HereOnly"), 0ul);
  EXPECT_EQ(findFrom(other, "ThereOnly"), (unsigned long)(uintptr_t)p.hwnd);
  EXPECT_EQ(findFrom(PlatDesktopPath(), "HereOnly"), (unsigned long)(uintptr_t)mine.hwnd());
  for (const std::string& dir : {std::string(PlatDesktopPath()), other}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

// Every regular file of the desktop folder and its sub-folders.
std::vector<std::string> DesktopFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        for (const std::string& f : DesktopFiles(path)) out.push_back(f);
      } else if (S_ISREG(st.st_mode)) {
        out.push_back(path);
      }
    }
    closedir(d);
  }
  return out;
}

// A careless process cuts the desktop's files short or fills them with
// junk, and tries the same on the shared window table: programs that map
// the desktop's state must neither die (SIGBUS) nor stop finding windows.
TEST(Desktop, FilesCutShortOrOverwrittenKillNobody) {
  Peer p = Serve("Survivor");
  ASSERT_NE(p.hwnd, nullptr);
  OutputDebugStringA("the debug channel is set up in this process too\n");
  for (const std::string& f : DesktopFiles(PlatDesktopPath())) {
    EXPECT_EQ(truncate(f.c_str(), 0), 0) << f;
    FILE* out = fopen(f.c_str(), "w");
    if (out) {
      fputs("junk junk junk", out);
      fclose(out);
    }
  }
  // The table itself cannot be cut, whoever holds it.
  plat::Directory* d = plat::Directory::Get();
  ASSERT_NE(d, nullptr);
  EXPECT_NE(ftruncate(d->TableFd(), 0), 0);
  OutputDebugStringA("still here\n");
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 20, 22), 42);
  EXPECT_EQ(FindWindowA(nullptr, "Survivor"), p.hwnd);
  Peer q = Serve("Newcomer");
  ASSERT_NE(q.hwnd, nullptr);
  EXPECT_EQ(SendMessageA(q.hwnd, peer::kMsgAdd, 1, 2), 3);
  EXPECT_EQ(FindWindowA(nullptr, "Survivor"), p.hwnd);
  EXPECT_TRUE(p.child.Running());
}

// Entries that all look half-written (a writer died in every one, or junk):
// look-ups give up on them at once, and the next process to start keeps the
// live windows among them and frees the rest.
TEST(Desktop, EntriesLeftHalfWrittenNeitherHangLookupsNorHideLiveWindowsForLong) {
  Peer p = Serve("Beneath");
  ASSERT_NE(p.hwnd, nullptr);
  plat::Directory* d = plat::Directory::Get();
  ASSERT_NE(d, nullptr);
  const size_t page = 4096, entry = (plat::Directory::TableSize() - page) / plat::kDirEntries;
  for (int i = 0; i < plat::kDirEntries; i++) {
    uint32_t odd = 1;
    ASSERT_EQ(pwrite(d->TableFd(), &odd, sizeof odd, (off_t)(page + (size_t)i * entry)), (ssize_t)sizeof odd);
  }
  auto lookup = std::async(std::launch::async, [] { return FindWindowA(nullptr, "Nobody"); });
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(lookup.get(), nullptr);
  // A process starting (here: one that looks the window up) repairs the table.
  std::string out = tt::TestDir() + "/find.out";
  tt::Child finder = tt::Child::Start({"platform_peer", "find", "Beneath"}, {}, out);
  ASSERT_TRUE(finder.Wait(60000));
  EXPECT_EQ(strtoul(tt::ReadFile(out).c_str(), nullptr, 10), (unsigned long)(uintptr_t)p.hwnd);
  EXPECT_EQ(FindWindowA(nullptr, "Beneath"), p.hwnd);
  EXPECT_EQ(SendMessageA(p.hwnd, peer::kMsgAdd, 1, 2), 3);
}

// A desktop folder that was open to everybody: it is made private, and
// nothing found in it is followed. Links named like the desktop's files
// point at a file of the user's that must stay as it is.
TEST(Desktop, AFolderOpenToOthersIsMadePrivateAndNoLinkInItIsFollowed) {
  std::string desktop = tt::TestDir() + "/open-desktop";
  ASSERT_EQ(mkdir(desktop.c_str(), 0777), 0);
  ASSERT_EQ(chmod(desktop.c_str(), 0777), 0);
  std::string precious = tt::TestDir() + "/precious.txt";
  {
    FILE* f = fopen(precious.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("precious\n", f);
    fclose(f);
  }
  for (const char* name : {"dbgview.state", "windows-1.tbl", "windows.lock", "dbgview.sock"}) {
    ASSERT_EQ(symlink(precious.c_str(), (desktop + "/" + name).c_str()), 0) << name;
  }
  const std::vector<std::string> env = {"TARVIK_DESKTOP=" + desktop};
  std::string out = tt::TestDir() + "/open.out";
  tt::Child viewer = tt::Child::Start({"dbgview", "--plain", "--lines", "1"}, env, out);
  Peer p = StartPeer({"serve", "OnOpenDesktop"}, env);
  ASSERT_NE(p.hwnd, nullptr);
  for (int i = 0; i < 50 && viewer.Running(); i++) {
    tt::Child talker = tt::Child::Start({"platform_peer", "ods", "hello\n"}, env);
    talker.Wait(20000);
    tt::WaitFor([&] { return !viewer.Running(); }, 200);
  }
  EXPECT_EQ(tt::ReadFile(out), "hello\n");
  EXPECT_EQ(tt::ReadFile(precious), "precious\n");
  struct stat st;
  ASSERT_EQ(stat(desktop.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat((desktop + "/windows.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(p.child.Running());
}

// Starters that find a link where a desktop file belongs all make it afresh
// together: every one of them must end up holding the same file, the one the
// name shows, or two processes would lock different files and each believe
// itself alone (two window tables on one desktop).
TEST(Desktop, StartersMakingAFileAfreshTogetherAllHoldTheOneTheNameShows) {
  std::string dir = tt::TestDir() + "/afresh";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string target = tt::TestDir() + "/elsewhere.txt";
  std::string path = dir + "/windows.lock";
  constexpr int kStarters = 6;
  for (int round = 0; round < 100; round++) {
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    std::atomic<int> ready{0};
    int fds[kStarters];
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; i++) {
      starters.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kStarters) {
        }
        fds[i] = plat::OpenDesktopFile(path, O_RDWR | O_CREAT, 0600);
      });
    }
    for (auto& t : starters) t.join();
    struct stat named;
    ASSERT_EQ(lstat(path.c_str(), &named), 0);
    ASSERT_TRUE(S_ISREG(named.st_mode));
    for (int i = 0; i < kStarters; i++) {
      ASSERT_GE(fds[i], 0) << "round " << round;
      struct stat held;
      ASSERT_EQ(fstat(fds[i], &held), 0);
      EXPECT_EQ(held.st_ino, named.st_ino) << "round " << round << ", starter " << i;
      close(fds[i]);
    }
    if (HasFailure()) break;
  }
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link's target must never be made";
}

}  // namespace
