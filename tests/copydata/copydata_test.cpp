// The window-message data channel between this process and a cdpeer process:
// the wire forms, results cut to 16 bits, text blocks returned, requests
// nested inside a send, and a target that dies.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "libcopydata.h"
#include "testsupport.h"

namespace {

// Message numbers of the test's channel peer (cdpeer), counted from WM_USER.
constexpr unsigned Msg(unsigned n) { return WM_USER + n; }

// The test's own channel end: answers the nested request 200 with 42 and
// the text "INNER".
struct Owner : ccallback {
  ccopydata* channel = nullptr;
  std::vector<std::string> seen;
  int Callback(int, int iMsg, int uMsg, int, int, unsigned char* lParam) override {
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
