// The window-message data channel between this process and a cdpeer process:
// the wire forms, results cut to 16 bits, text blocks returned, requests
// nested inside a send, a target that dies, and sends with a time limit to
// a peer that is stopped (SIGSTOP).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "libcopydata.h"
#include "testsupport.h"

namespace {

// Message numbers of the test's channel peer (cdpeer), counted from WM_USER.
constexpr unsigned Msg(unsigned n) { return WM_USER + n; }

// True while the process is stopped by a signal.
bool IsStopped(pid_t pid) {
  std::string stat = tt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && (stat[end + 2] == 'T' || stat[end + 2] == 't');
}

// The test's own channel end: answers the nested request 200 with 42 and
// the text "INNER"; request 201 stops the process stopOn201 and is
// answered 5.
struct Owner : ccallback {
  ccopydata* channel = nullptr;
  std::vector<std::string> seen;
  pid_t stopOn201 = 0;
  bool stopped = false;
  int Callback(int, int iMsg, int uMsg, int, int, unsigned char* lParam) override {
    if (iMsg == CCOPYDATA_MESSAGE && uMsg == (int)Msg(201) && stopOn201 > 0) {
      kill(stopOn201, SIGSTOP);
      tt::WaitFor([this] { return IsStopped(stopOn201); }, 5000);
      stopped = true;
      return 5;
    }
    if (iMsg != CCOPYDATA_MESSAGE || uMsg != (int)Msg(200)) return 0;
    if (channel && channel->IsReceivedBlock(lParam)) {
      seen.emplace_back(reinterpret_cast<char*>(lParam));
      strcpy(reinterpret_cast<char*>(lParam), "INNER");
    }
    return 42;
  }
};

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    out = tt::TestDir() + "/peer.txt";
    peer = tt::Child::Start({"cdpeer", "cd_peer"}, {}, out);
    ASSERT_TRUE(tt::WaitFor([&] { return tt::ReadFile(out).find("READY") != std::string::npos; }, 10000));
    channel = new ccopydata(&owner, "cd_test", 0);
    owner.channel = channel;
    target = channel->FindTargetWindow("cd_peer");
    ASSERT_NE(target, nullptr);
  }
  void TearDown() override { delete channel; }

  Owner owner;
  ccopydata* channel = nullptr;
  HWND target = nullptr;
  std::string out;
  tt::Child peer;
};

TEST_F(Channel, BlockRequestReturnsTheHandlersTextAndResult) {
  char text[CD_BLOCK_SIZE] = "hello";
  EXPECT_EQ(channel->CDSendMessage(target, Msg(100), 5, (long)text, 256, 1), 7);
  EXPECT_STREQ(text, "ABC");
  EXPECT_NE(tt::ReadFile(out).find("RX 100 5 hello"), std::string::npos);
}

TEST_F(Channel, ReplyTextIsCutToTheCallersLength) {
  char text[CD_BLOCK_SIZE] = "hello";
  channel->CDSendMessage(target, Msg(100), 0, (long)text, 3, 1);
  EXPECT_STREQ(text, "AB");
}

TEST_F(Channel, ResultsAndWParamTravelIn16Bits) {
  EXPECT_EQ(channel->CDSendNumericMessage(target, Msg(101), 0, 0), 1);       // 65537 seen as 1
  EXPECT_EQ(channel->CDSendNumericMessage(target, Msg(102), 70000, 0), 4464);  // wParam cut to 16 bits
  EXPECT_EQ(channel->CDSendNumericMessage(target, Msg(103), 0, 41), 42);
  EXPECT_EQ(channel->CDSendNumericMessage(target, Msg(103), 0, 1000), 1001);  // every call sends
}

TEST_F(Channel, RawSixteenByteMessageArrivesAsNumeric) {
  unsigned char raw[16] = "0000002a";
  EXPECT_EQ(channel->CDSendPointerMessage(target, Msg(103), 0, raw, 16), 1);  // SendMessageA's own result
  EXPECT_TRUE(tt::WaitFor([&] { return tt::ReadFile(out).find("RX 103 0 42") != std::string::npos; }, 5000));
}

TEST_F(Channel, RequestSentDuringAnotherIsAnsweredAndTheOuterSendKeepsItsReply) {
  char text[CD_BLOCK_SIZE] = "cd_test";  // the peer sends its nested request back here
  EXPECT_EQ(channel->CDSendMessage(target, Msg(110), 0, (long)text, 256, 1), 99);
  EXPECT_STREQ(text, "OUTER:INNER:42");
  ASSERT_EQ(owner.seen.size(), 1u);
  EXPECT_EQ(owner.seen[0], "inner");
}

TEST_F(Channel, DeadTargetGivesThePreviousResultWithoutHanging) {
  char text[CD_BLOCK_SIZE] = "x";
  ASSERT_EQ(channel->CDSendMessage(target, Msg(100), 0, (long)text, 256, 1), 7);
  peer.Kill();
  char again[CD_BLOCK_SIZE] = "y";
  EXPECT_EQ(channel->CDSendMessage(target, Msg(101), 0, (long)again, 256, 1), 7);
  EXPECT_STREQ(again, "ABC");  // the last reply's text
  EXPECT_EQ(channel->CDSendNumericMessage(target, Msg(102), 9, 0), 7);
}

// A request is handled as if the peer had sent the message itself: numbers
// that another process could not send the window plainly (the system's
// own, one carrying a pointer, one the window keeps local) are answered 0
// and never reach it, and the peer goes on.
TEST_F(Channel, RequestsForMessagesTheWindowKeepsFromOtherProcessesAreRefused) {
  char text[CD_BLOCK_SIZE] = "title";
  EXPECT_EQ(channel->CDSendNumericMessage(target, Msg(150), 0, 0), 0);
  EXPECT_EQ(channel->CDSendMessage(target, Msg(150), 0, (long)text, 256, 1), 0);
  EXPECT_EQ(channel->CDSendNumericMessage(target, WM_CREATE, 0, 0x1000), 0);
  EXPECT_EQ(channel->CDSendMessage(target, WM_SETTEXT, 0, (long)text, 256, 1), 0);
  EXPECT_EQ(channel->CDSendMessage(target, WM_CREATE, 0, (long)text, 256, 1), 0);
  EXPECT_EQ(channel->CDSendNumericMessage(target, WM_COPYDATA, 0, 0x1000), 0);
  EXPECT_EQ(channel->CDSendNumericMessage(target, Msg(103), 0, 41), 42);
  EXPECT_EQ(tt::ReadFile(out).find("RX 150"), std::string::npos);
  EXPECT_EQ(FindWindowA(nullptr, "cd_peer"), target);
}

// ---------------------------------------------------------------------------
// Sends with a time limit to a stopped peer

// Sends SIGCONT to a process after a long while, unless it is dismissed
// first: a send that ignored its limit then returns late and fails the test
// instead of hanging it.
class ContinueLater {
 public:
  ContinueLater(pid_t pid, int ms) {
    thread_ = std::thread([this, pid, ms] {
      std::unique_lock<std::mutex> lock(m_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; })) {
        fired_ = true;
        kill(pid, SIGCONT);
      }
    });
  }
  ~ContinueLater() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Fired() const { return fired_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

long ElapsedMs(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

constexpr unsigned kLimitMs = 1000;
constexpr long kHangGuardMs = 15000;  // far beyond the limit; not a measure of speed

TEST_F(Channel, EverySendFormGivesUpAtItsLimitAndTheStoppedPeerNeverHandlesIt) {
  EXPECT_EQ(channel->GetSendTimeout(), 0u);
  channel->SetSendTimeout(kLimitMs);
  ASSERT_EQ(channel->CDSendNumericMessage(target, Msg(103), 0, 1), 2);  // a live peer answers as ever
  EXPECT_EQ(channel->LastSendTimedOut(), 0);

  peer.Kill(SIGSTOP);
  ContinueLater guard(peer.Pid(), (int)kHangGuardMs);
  char block[CD_BLOCK_SIZE] = "withdrawn";
  unsigned char raw[40] = "withdrawn raw";
  struct Case {
    const char* form;
    std::function<long()> send;
    long result;  // the previous reply's, as when no reply comes; the raw form's own 0
  };
  const Case cases[] = {
      {"numeric", [&] { return channel->CDSendNumericMessage(target, Msg(103), 31, 0); }, 2},
      {"block", [&] { return channel->CDSendMessage(target, Msg(100), 32, (long)block, 256, 1); }, 2},
      {"pointer", [&] { return channel->CDSendPointerMessage(target, Msg(100), 33, (unsigned char*)block); }, 2},
      {"raw", [&] { return channel->CDSendPointerMessage(target, Msg(102), 34, raw, (int)sizeof raw); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    long result = -1;
    long ms = ElapsedMs([&] { result = c.send(); });
    EXPECT_EQ(channel->LastSendTimedOut(), 1);
    EXPECT_EQ(result, c.result);
    EXPECT_GE(ms, (long)kLimitMs - 50);  // it did wait for the peer
    EXPECT_LT(ms, kHangGuardMs);
  }
  EXPECT_FALSE(guard.Fired());

  // Once the peer goes on it drops every withdrawn request, and the next
  // send is answered.
  peer.Kill(SIGCONT);
  EXPECT_EQ(channel->CDSendNumericMessage(target, Msg(103), 0, 41), 42);
  EXPECT_EQ(channel->LastSendTimedOut(), 0);
  std::string seen = tt::ReadFile(out);
  for (const char* withdrawn : {"RX 103 31", "RX 100 32", "RX 100 33", "RX 102 34"})
    EXPECT_EQ(seen.find(withdrawn), std::string::npos) << withdrawn << " was handled:\n" << seen;
}

// The peer stops inside its handler: the request was taken, the wait for
// its reply is what runs out. The late reply, once the peer goes on, does
// not disturb the sends that follow.
TEST_F(Channel, AReplyThatDoesNotComeInTimeIsGivenUp) {
  channel->SetSendTimeout(kLimitMs);
  ContinueLater guard(peer.Pid(), (int)kHangGuardMs);
  char text[CD_BLOCK_SIZE] = "stop";
  long ms = ElapsedMs([&] { channel->CDSendMessage(target, Msg(120), 0, (long)text, 256, 1); });
  EXPECT_EQ(channel->LastSendTimedOut(), 1);
  EXPECT_LT(ms, kHangGuardMs);
  EXPECT_FALSE(guard.Fired());
  EXPECT_STRNE(text, "LATE");
  ASSERT_TRUE(tt::WaitFor([&] { return IsStopped(peer.Pid()); }, 10000));
  peer.Kill(SIGCONT);
  EXPECT_EQ(channel->CDSendNumericMessage(target, Msg(103), 0, 41), 42);
  EXPECT_EQ(channel->LastSendTimedOut(), 0);
  char again[CD_BLOCK_SIZE] = "again";
  EXPECT_EQ(channel->CDSendMessage(target, Msg(100), 0, (long)again, 256, 1), 7);
  EXPECT_STREQ(again, "ABC");
}

// Without a limit a send waits for a stopped peer for as long as the stop
// lasts, and is then answered as usual.
TEST_F(Channel, WithoutALimitASendWaitsOutTheStop) {
  peer.Kill(SIGSTOP);
  pid_t pid = peer.Pid();
  std::thread later([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, SIGCONT);
  });
  char text[CD_BLOCK_SIZE] = "waited";
  EXPECT_EQ(channel->CDSendMessage(target, Msg(100), 5, (long)text, 256, 1), 7);
  later.join();
  EXPECT_STREQ(text, "ABC");
  EXPECT_EQ(channel->LastSendTimedOut(), 0);
  EXPECT_NE(tt::ReadFile(out).find("RX 100 5 waited"), std::string::npos);
}

// The limit holds for the replies this end sends too: a requester that is
// stopped while its request is handled costs no more than the limit, and
// never handles the withdrawn reply when it goes on.
TEST_F(Channel, AReplyToAStoppedRequesterGivesUpAtTheLimit) {
  channel->SetSendTimeout(kLimitMs);
  std::string said = tt::TestDir() + "/requester.txt";
  tt::Child requester =
      tt::Child::Start({"cdpeer", "send", "cd_test", std::to_string(Msg(201)), "0", "0"}, {}, said);
  owner.stopOn201 = requester.Pid();
  ContinueLater guard(requester.Pid(), (int)kHangGuardMs);
  ASSERT_TRUE(tt::WaitFor(
      [&] {
        PlatHandlePending();
        return owner.stopped;
      },
      (int)kHangGuardMs));
  EXPECT_EQ(channel->LastSendTimedOut(), 1);
  EXPECT_FALSE(guard.Fired());
  requester.Kill(SIGCONT);
  int code = -1;
  ASSERT_TRUE(requester.Wait(10000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(tt::ReadFile(said), "RESULT 0\n");  // the reply 5 never reached it
}

// A raw window in this process that records what a channel sender puts on
// the wire.
struct Captured {
  unsigned long dwData = 0;
  std::vector<unsigned char> bytes;
  HWND wParam = nullptr;
  HWND sender = nullptr;  // the sender's window as the desktop knew it then
  std::atomic<bool> got{false};
};
Captured g_captured;

LRESULT CALLBACK SpyProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA) {
    auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lParam);
    g_captured.dwData = (unsigned long)cds->dwData;
    const unsigned char* p = static_cast<const unsigned char*>(cds->lpData);
    g_captured.bytes.assign(p, p + cds->cbData);
    g_captured.wParam = (HWND)wParam;
    // Looked up while the sender still waits for this answer: it ends as
    // soon as it has it.
    g_captured.sender = FindWindowA(nullptr, "cdpeer_sender");
    g_captured.got = true;
    return 1;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

TEST(ChannelWire, NumericRequestIsSixteenBytesOfEightHexDigits) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = SpyProc;
  wc.lpszClassName = "spy";
  RegisterClassA(&wc);
  HWND spy = CreateWindowExA(0, "spy", "cd_spy", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(spy, nullptr);
  auto sender = tt::Child::Start({"cdpeer", "send", "cd_spy", "2732", "70000", "255"});
  ASSERT_TRUE(tt::WaitFor(
      [&] {
        PlatHandlePending();
        return g_captured.got.load();
      },
      10000));
  const unsigned char expected[16] = {'0', '0', '0', '0', '0', '0', 'f', 'f', 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(g_captured.bytes.size(), 16u);
  EXPECT_EQ(memcmp(g_captured.bytes.data(), expected, 16), 0);
  EXPECT_EQ(g_captured.dwData, (2732ul << 16) | 4464ul);
  EXPECT_NE(g_captured.sender, nullptr);
  EXPECT_EQ(g_captured.wParam, g_captured.sender);
  DestroyWindow(spy);
}

// What a receiver learns of a block's real size: the handler always sees at
// least a full block, so a count claimed beside the data must be checked
// against the bytes that came.
const unsigned int kSizeMsg = 3000;  // a message another process may send

struct SizeOwner : ccallback {
  ccopydata* channel = nullptr;
  std::vector<std::pair<bool, size_t>> seen;  // (a block, its size)
  int Callback(int, int iMsg, int uMsg, int, int, unsigned char* lParam) override {
    if (iMsg != CCOPYDATA_MESSAGE || uMsg != kSizeMsg) return 0;
    seen.emplace_back(channel->IsReceivedBlock(lParam), channel->ReceivedBlockSize(lParam));
    return 0;
  }
};

TEST(ChannelReceivedSize, RawBlocksReportTheBytesThatCameAndNumbersNone) {
  SizeOwner owner;
  ccopydata receiver(&owner, "cd_size_rx", 0);
  owner.channel = &receiver;
  ccopydata sender(nullptr, "cd_size_tx", 0);
  std::vector<unsigned char> data(5000, 0x5a);
  const int kSizes[] = {1, 17, 512, 514, 5000};
  for (int size : kSizes) sender.CDSendPointerMessage(receiver.hWnd, kSizeMsg, 0, data.data(), size);
  char text[CD_BLOCK_SIZE] = "text";
  sender.CDSendMessage(receiver.hWnd, kSizeMsg, 0, (long)text, 0, 1);
  sender.CDSendNumericMessage(receiver.hWnd, kSizeMsg, 0, 1234);
  ASSERT_EQ(owner.seen.size(), 7u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_TRUE(owner.seen[i].first) << kSizes[i];
    EXPECT_EQ(owner.seen[i].second, (size_t)kSizes[i]);
  }
  EXPECT_EQ(owner.seen[5], std::make_pair(true, (size_t)CD_BLOCK_SIZE));
  EXPECT_EQ(owner.seen[6], std::make_pair(false, (size_t)0));  // a number is no block
  EXPECT_EQ(receiver.ReceivedBlockSize(data.data()), 0u);      // outside a request: nothing
}

}  // namespace
