// The codec companion in its own processes, driven through the data channel
// as the driver drives it: request texts come back as their frames, console
// bytes split anywhere come back as reports in order, signs of life follow
// the driver's windows, WM_CLOSE and SIGTERM end it, bad input is traced and
// dropped, it starts as the driver starts it and only once per number; and
// together with the console simulator over loopback TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "embercodec.h"
#include "harness.h"
#include "rawpost.h"

namespace {

using ct::Driver;
using ct::Got;

constexpr int kWaitMs = 10000;  // for something that must happen

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string Hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    i += 2;
  }
  return out;
}

std::string Encoded(const std::string& text) {
  std::vector<uint8_t> frame;
  ember::Status s = ember::EncodeRequest(text, &frame);
  EXPECT_TRUE(s.ok) << s.reason;
  return Bytes(frame);
}

std::string FrameOf(const std::vector<ember::Param>& params) {
  std::vector<uint8_t> f;
  ember::EncodeFrame(params.data(), params.size(), &f);
  return Bytes(f);
}

ember::Param Number(std::vector<uint32_t> path, int64_t v) {
  ember::Param p;
  std::copy(path.begin(), path.end(), p.path);
  p.value.type = ember::Type::Integer;
  p.value.integer = v;
  return p;
}

ember::Param Text(std::vector<uint32_t> path, std::string_view v) {
  ember::Param p;
  std::copy(path.begin(), path.end(), p.path);
  p.value.type = ember::Type::Text;
  p.value.text = v;
  return p;
}

// ---------------------------------------------------------------------------
// Encoder

TEST(CompanionEncoder, EachRequestComesBackAsItsFrameToTheWindowThatAsked) {
  Driver driver;
  ct::Companion enc = ct::StartCompanion(5);
  ASSERT_NE(enc.hwnd, nullptr);
  struct Case {
    const char* text;
    int from;  // the driver's window that sends it
  };
  const Case cases[] = {
      {"4,1,12,19,3,1", 1},
      {"4,6,3,0,0,Main~Vocal", 1},          // text path: a UTF8String with spaces
      {"4,1,4,1,1,-1", 1},                  // query on a text path
      {"4,6,3,0,0,???", 1},
      {"4,7,5,98,1,-1", 1},
      {"4,2,303,25,11,1", 1},               // bus 303: a multi-byte tag
      {"6,253,348,4,0,0", 1},
      {"4,1,3,10,1,-7", 1},
      {"4,512,255,98,1,1020", 1},
      {"4,33,1,0,0,PFL~2", 1},
      {"4,1,9,1,1,A~label~that~is~rather~long~for~one~strip~of~the~console~surface", 1},
      {"4,1,12,19,8,0", 2},                 // asked from the other window: answered there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t mark = driver.Mark();
    EXPECT_EQ(driver.Request(enc.hwnd, c.text, c.from), 0);
    // The frame arrives while the request's send waits.
    std::vector<Got> got = driver.Since(mark, ct::kEncoded);
    ASSERT_EQ(got.size(), 1u);
    std::string want = Encoded(c.text);
    EXPECT_EQ(got[0].window, c.from);
    EXPECT_EQ(got[0].sender, enc.hwnd);
    EXPECT_EQ(got[0].wParam, want.size());
    EXPECT_EQ(got[0].size, want.size() == 16 ? 17u : want.size());
    EXPECT_NE(got[0].size, 16u);
    EXPECT_EQ(got[0].data, want);
  }
}

// ---------------------------------------------------------------------------
// Decoder

// Console traffic: five frames with junk and a keep-alive between them, and
// the reports they make, in order.
struct Traffic {
  std::string bytes;
  std::vector<std::string> reports;
  size_t labelFrameAt = 0, labelFrameSize = 0;  // the frame with the input label
  size_t busTagAt = 0;                           // the multi-byte tag of bus 303
};

Traffic ConsoleTraffic() {
  Traffic t;
  t.bytes += FrameOf({Number({4, 1, 12, 19, 8}, 1), Number({4, 1, 12, 19, 2}, 0), Number({4, 1, 12, 19, 3}, 1)});
  t.reports = {"\n4,1,12,19,8,1", "\n4,1,12,19,2,0", "\n4,1,12,19,3,1"};

  std::string label = FrameOf({Text({4, 1, 4, 1, 1}, "Main Vocal")});
  t.labelFrameAt = t.bytes.size();
  t.labelFrameSize = label.size();
  t.bytes += label;
  t.reports.push_back("\n4,1,4,1,1,Main~Vocal");

  t.bytes += "\r\nnoise";
  // A frame as a console sends it, coded by hand: channel 1's level set to 1000.
  t.bytes += Hex("7f 8f ff fe d9 5c 80 30 80 a4 18 31 16 a1 14 31 12 a1 10 31 0e a6 0c 31 0a e1 08 31 06 63 04 02 02 "
                 "03 e8 00 00 00 00");
  t.reports.push_back("\n4,1,1,6,1,1000");
  t.bytes += Bytes(std::vector<uint8_t>(ember::kKeepAlive, ember::kKeepAlive + sizeof ember::kKeepAlive));

  std::string bus = FrameOf({Number({4, 2, 303, 25, 11}, 1)});
  t.busTagAt = t.bytes.size() + bus.find("\xbf\x82\x2f");
  t.bytes += bus;
  t.reports.push_back("\n4,2,303,25,11,1");

  std::vector<ember::Param> eq;
  for (uint32_t k = 1; k <= 13; k++) {
    eq.push_back(Number({4, 1, 3, 9, k}, (int64_t)k * 5));
    t.reports.push_back("\n4,1,3,9," + std::to_string(k) + "," + std::to_string(k * 5));
  }
  t.bytes += FrameOf(eq);
  return t;
}

std::vector<std::string> Split(const std::string& bytes, std::vector<size_t> cuts) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t c : cuts) {
    out.push_back(bytes.substr(from, c - from));
    from = c;
  }
  out.push_back(bytes.substr(from));
  return out;
}

std::vector<std::string> Pieces(const std::string& bytes, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size(); i += size) out.push_back(bytes.substr(i, size));
  return out;
}

TEST(CompanionDecoder, ConsoleBytesSplitAnywhereComeBackAsReportsInOrder) {
  Traffic t = ConsoleTraffic();
  ASSERT_NE(t.busTagAt, std::string::npos);
  Driver driver;
  ct::Companion dec = ct::StartCompanion(1005);
  ASSERT_NE(dec.hwnd, nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  size_t l = t.labelFrameAt;
  const Case cases[] = {
      {"all in one chunk", {t.bytes}},
      {"one byte a chunk", Pieces(t.bytes, 1)},
      // 15 bytes make 16 in raw form, the size of the channel's numeric form.
      {"fifteen bytes a chunk", Pieces(t.bytes, 15)},
      {"the label frame over three chunks", Split(t.bytes, {l + 4, l + t.labelFrameSize / 2})},
      {"cuts inside a frame begin and inside a multi-byte tag", Split(t.bytes, {l + 7, t.busTagAt + 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = driver.Mark();
    for (const std::string& chunk : c.chunks) EXPECT_EQ(driver.Chunk(dec.hwnd, chunk), 1);
    // Every report arrives while the send of the chunk that completes it waits.
    EXPECT_EQ(driver.Reports(mark), t.reports);
    for (const Got& g : driver.Since(mark, ct::kDecoded)) {
      EXPECT_EQ(g.window, 2);
      EXPECT_EQ(g.sender, dec.hwnd);
      EXPECT_EQ(g.wParam, g.data.size());
      EXPECT_LT(g.data.size(), 64u);
    }
  }
}

TEST(CompanionDecoder, AChunkSentWhileAReportIsBeingHandledIsDecodedAfterTheCurrentOne) {
  Driver driver;
  ct::Companion dec = ct::StartCompanion(1005);
  ASSERT_NE(dec.hwnd, nullptr);
  std::string first = FrameOf({Number({4, 1, 1, 19, 8}, 1), Number({4, 1, 1, 19, 2}, 1)}) +
                      FrameOf({Text({4, 6, 1, 0, 0}, "Strip One")});
  // The nested chunk ends in half a frame that the next chunk completes.
  std::string next = FrameOf({Number({4, 7, 1, 98, 1}, 900), Number({4, 7, 2, 98, 1}, 901)});
  std::string nested = next.substr(0, next.size() / 2);
  bool sent = false;
  driver.onGot = [&](const Got& g) {
    if (g.msg != ct::kDecoded || sent) return;
    sent = true;
    EXPECT_EQ(driver.Chunk(dec.hwnd, nested), 1);
  };
  size_t mark = driver.Mark();
  EXPECT_EQ(driver.Chunk(dec.hwnd, first), 1);
  driver.onGot = nullptr;
  EXPECT_TRUE(sent);
  EXPECT_EQ(driver.Chunk(dec.hwnd, next.substr(nested.size())), 1);
  EXPECT_EQ(driver.Reports(mark), (std::vector<std::string>{"\n4,1,1,19,8,1", "\n4,1,1,19,2,1", "\n4,6,1,0,0,Strip~One",
                                                             "\n4,7,1,98,1,900", "\n4,7,2,98,1,901"}));
}

// ---------------------------------------------------------------------------
// Signs of life

TEST(CompanionSignOfLife, EachInstanceGreetsItsOwnDriverWindowAboutEveryTwoSeconds) {
  Driver driver;
  ct::Companion enc = ct::StartCompanion(5);
  ct::Companion dec = ct::StartCompanion(1005);
  ASSERT_NE(enc.hwnd, nullptr);
  ASSERT_NE(dec.hwnd, nullptr);
  size_t mark = driver.Mark();
  const int kSpanMs = 7000;
  ct::PumpFor(kSpanMs);
  std::vector<Got> signs = driver.Since(mark, ct::kDecode);
  int fromEnc = 0, fromDec = 0;
  for (const Got& g : signs) {
    EXPECT_EQ(g.size, 0u);  // posted: no data, and the companion waits for no answer
    if (g.sender == enc.hwnd) {
      EXPECT_EQ(g.window, 1);
      fromEnc++;
    } else {
      EXPECT_EQ(g.sender, dec.hwnd);
      EXPECT_EQ(g.window, 2);
      fromDec++;
    }
  }
  // About one every two seconds; bounds wide enough for a busy machine.
  for (int n : {fromEnc, fromDec}) {
    EXPECT_GE(n, 2);
    EXPECT_LE(n, kSpanMs / 2000 + 2);
  }
  // Nothing else came.
  EXPECT_EQ(signs.size(), driver.Mark() - mark);
}

TEST(CompanionSignOfLife, FollowsTheWindowThatLastAskedAndADriverThatStartedAgain) {
  // The companion runs before the driver's windows exist.
  ct::Companion enc = ct::StartCompanion(5);
  ASSERT_NE(enc.hwnd, nullptr);
  auto driver = std::make_unique<Driver>();
  auto signOn = [&](int window, size_t since) { return !driver->Since(since, ct::kDecode, window).empty(); };
  EXPECT_TRUE(ct::Pump([&] { return signOn(1, 0); }, kWaitMs));

  // A request from window 2: from now on the signs of life go there.
  EXPECT_EQ(driver->Request(enc.hwnd, "4,1,1,19,3,-1", 2), 0);
  size_t afterRequest = driver->Mark();
  EXPECT_TRUE(ct::Pump([&] { return driver->Since(afterRequest, ct::kDecode, 2).size() >= 2; }, kWaitMs));
  // A sign of life already on its way to window 1 when the request came may
  // arrive after it, but none comes there once one has come to window 2.
  const std::vector<Got>& all = driver->All();
  size_t firstOn2 = afterRequest;
  while (firstOn2 < all.size() && !(all[firstOn2].msg == ct::kDecode && all[firstOn2].window == 2)) firstOn2++;
  EXPECT_TRUE(driver->Since(firstOn2, ct::kDecode, 1).empty());

  // The driver ends and starts again: new windows, and the one that asked
  // is gone; the signs of life find the new window 1 by its title.
  driver.reset();
  ct::PumpFor(1500);
  driver = std::make_unique<Driver>();
  EXPECT_TRUE(ct::Pump([&] { return signOn(1, 0); }, kWaitMs));
  EXPECT_TRUE(driver->Since(0, ct::kDecode, 2).empty());
  // And it still encodes for the new driver.
  size_t mark = driver->Mark();
  EXPECT_EQ(driver->Request(enc.hwnd, "4,1,1,19,3,1"), 0);
  ASSERT_EQ(driver->Since(mark, ct::kEncoded).size(), 1u);
  EXPECT_EQ(driver->Since(mark, ct::kEncoded)[0].data, Encoded("4,1,1,19,3,1"));
}

// ---------------------------------------------------------------------------
// Ending

// Waits for the child to end while this thread answers sends.
bool WaitExit(tt::Child& child, int* code) {
  return ct::Pump([&] { return child.Wait(0, code); }, kWaitMs);
}

TEST(CompanionLifecycle, EndsCleanlyOnWMCloseAndOnSigterm) {
  struct Case {
    const char* how;
    int number;
  };
  const Case cases[] = {{"WM_CLOSE", 5}, {"WM_CLOSE", 1005}, {"SIGTERM", 5}, {"SIGTERM", 1005}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.number));
    Driver driver;
    ct::Companion comp = ct::StartCompanion(c.number);
    ASSERT_NE(comp.hwnd, nullptr);
    if (std::string(c.how) == "WM_CLOSE") {
      // The driver's shutdown: a send that returns once the companion has handled it.
      SendMessageA(comp.hwnd, WM_CLOSE, 0, 0);
    } else {
      kill(comp.child.Pid(), SIGTERM);
    }
    int code = -1;
    EXPECT_TRUE(WaitExit(comp.child, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(FindWindowA(nullptr, ct::TitleFor(c.number).c_str()), nullptr);
  }
}

TEST(CompanionLifecycle, SigtermEndsItEvenWhileItWaitsOnADriverThatDoesNotAnswer) {
  tt::TraceCapture trace;
  ASSERT_TRUE(trace.Listening());
  ct::Companion enc = ct::StartCompanion(5);
  ASSERT_NE(enc.hwnd, nullptr);
  // The driver's windows belong to a thread that never takes its messages.
  HWND stuck = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::thread owner([&] {
    Driver driver;
    {
      std::lock_guard<std::mutex> g(m);
      stuck = driver.Window(1);
    }
    cv.notify_all();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return stuck != nullptr; });
  }
  // A request in that window's name: the encoder's frame goes back to it,
  // and that send waits for ever. This thread gives up its own wait.
  char block[CD_BLOCK_SIZE] = "4,1,1,19,3,1";
  COPYDATASTRUCT cds;
  cds.dwData = ((ULONG_PTR)ct::kEncode << 16) | 69;
  cds.cbData = CD_BLOCK_SIZE;
  cds.lpData = block;
  DWORD_PTR result = 0;
  SendMessageTimeoutA(enc.hwnd, WM_COPYDATA, (WPARAM)stuck, (LPARAM)&cds, SMTO_NORMAL, 1000, &result);
  kill(enc.child.Pid(), SIGTERM);
  int code = -1;
  bool ended = enc.child.Wait(kWaitMs, &code);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  owner.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(code, 128 + SIGTERM);
}

// Another process of the desktop can post anything to the companion's window
// and write a thread message for its thread by hand; none of it may end it
// (its own stop and tick come as thread messages of its process).
TEST(CompanionLifecycle, NoMessageFromAnotherProcessEndsOrCrashesIt) {
  Driver driver;
  ct::Companion enc = ct::StartCompanion(5);
  ASSERT_NE(enc.hwnd, nullptr);
  const struct {
    bool thread;
    UINT msg;
    WPARAM w;
    LPARAM l;
  } cases[] = {
      {false, WM_CREATE, 0, 0x1000}, {false, WM_SETTEXT, 0, 0x1000}, {false, WM_DESTROY, 0, 0},
      {false, WM_QUIT, 0, 0},        {true, WM_APP + 2, SIGTERM, 0}, {true, WM_APP + 1, 0, 0},
      {true, WM_QUIT, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.thread ? "thread message " : "posted ") + std::to_string(c.msg));
    if (c.thread) {
      ASSERT_TRUE(rawpost::PostToThreadOf(enc.hwnd, c.msg, c.w, c.l));
    } else {
      ASSERT_TRUE(PostMessageA(enc.hwnd, c.msg, c.w, c.l));
    }
    size_t mark = driver.Mark();
    EXPECT_EQ(driver.Request(enc.hwnd, "4,1,2,19,3,1"), 0);
    EXPECT_EQ(driver.Since(mark, ct::kEncoded).size(), 1u);
    EXPECT_TRUE(enc.child.Running());
  }
}

// ---------------------------------------------------------------------------
// Bad input

TEST(CompanionBadInput, GarbageRequestsAreTracedAndDroppedAndTheEncoderGoesOn) {
  tt::TraceCapture trace;
  ASSERT_TRUE(trace.Listening());
  Driver driver;
  ct::Companion enc = ct::StartCompanion(5);
  ASSERT_NE(enc.hwnd, nullptr);
  const char* garbage[] = {"hello", "", "4,1,12,19,3", "4,1,x,19,3,1", "4,1,12,19,3,99999999999999999999",
                           "-4,1,12,19,3,1", "4,1,12,19,3\x01,1"};
  for (const char* text : garbage) {
    SCOPED_TRACE(text);
    trace.Clear();
    size_t mark = driver.Mark();
    EXPECT_EQ(driver.Request(enc.hwnd, text), 0);
    EXPECT_TRUE(driver.Since(mark, ct::kEncoded).empty());
    EXPECT_TRUE(ct::WaitForTrace(trace, {"DIVeviv_005: request dropped"}));
  }
  // The same message number sent as a plain message carries only a number
  // where the text would be: not read.
  trace.Clear();
  EXPECT_EQ(SendMessageA(enc.hwnd, ct::kEncode, 69, 0x1000), 0);
  EXPECT_TRUE(ct::WaitForTrace(trace, {"DIVeviv_005:", "without channel data"}));

  size_t mark = driver.Mark();
  EXPECT_EQ(driver.Request(enc.hwnd, "4,7,2,98,1,612"), 0);
  ASSERT_EQ(driver.Since(mark, ct::kEncoded).size(), 1u);
  EXPECT_EQ(driver.Since(mark, ct::kEncoded)[0].data, Encoded("4,7,2,98,1,612"));
}

TEST(CompanionBadInput, CorruptChunksAreTracedAndDroppedAndTheDecoderGoesOn) {
  tt::TraceCapture trace;
  ASSERT_TRUE(trace.Listening());
  Driver driver;
  ct::Companion dec = ct::StartCompanion(1005);
  ASSERT_NE(dec.hwnd, nullptr);
  std::string good = FrameOf({Number({4, 7, 3, 98, 1}, 612)});
  std::string begin = good.substr(0, 9);
  struct Case {
    const char* name;
    std::string bytes;
    const char* traced;
  };
  const Case cases[] = {
      {"junk", "not a frame at all", "bytes outside a frame skipped"},
      // A container whose length runs past its parent's.
      {"a broken frame", begin + Hex("a4 05 31 7f 00 00 00 00 00 00 00"), "frame dropped"},
      {"a broken frame and then a good one", begin + Hex("a4 05 31 7f") + good, "frame dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    size_t mark = driver.Mark();
    EXPECT_EQ(driver.Chunk(dec.hwnd, c.bytes), 1);
    // Whatever is left of the bad bytes is settled by the good frame after them.
    EXPECT_EQ(driver.Chunk(dec.hwnd, good), 1);
    EXPECT_TRUE(ct::WaitForTrace(trace, {"DIVeviv_1005:", c.traced}));
    std::vector<std::string> reports = driver.Reports(mark);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "\n4,7,3,98,1,612");
  }

  // A count beyond the bytes that came is not believed.
  trace.Clear();
  size_t mark = driver.Mark();
  EXPECT_EQ(driver.RawChunk(dec.hwnd, 600, good), 1);
  EXPECT_TRUE(ct::WaitForTrace(trace, {"DIVeviv_1005: chunk dropped", "600"}));
  EXPECT_TRUE(driver.Reports(mark).empty());
  // Nor is the number sent as a plain message.
  EXPECT_EQ(SendMessageA(dec.hwnd, ct::kDecode, 20, 0x1000), 0);
  EXPECT_TRUE(ct::WaitForTrace(trace, {"DIVeviv_1005:", "without channel data"}));

  mark = driver.Mark();
  EXPECT_EQ(driver.Chunk(dec.hwnd, good), 1);
  EXPECT_EQ(driver.Reports(mark), std::vector<std::string>{"\n4,7,3,98,1,612"});
}

// ---------------------------------------------------------------------------
// Starting

TEST(CompanionStart, StartedAsTheDriverStartsItItsWindowIsThereOnceItIsIdle) {
  // As at the driver's start: its channel windows exist and nobody answers
  // on them while it waits for the companion to become idle.
  Driver driver;
  const std::pair<const char*, const char*> cases[] = {{"DIVeviv.exe 005", "DIVeviv_005"},
                                                       {"DIVeviv.exe 1005", "DIVeviv_1005"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_EQ(FindWindowA(nullptr, c.second), nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION pi{};
    std::string line = c.first;
    ASSERT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    EXPECT_EQ(WaitForInputIdle(pi.hProcess, 20000), 0u);
    HWND hwnd = FindWindowA(nullptr, c.second);
    EXPECT_NE(hwnd, nullptr);
    // The driver's shutdown.
    SendMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

TEST(CompanionStart, ASecondStartForTheSameNumberEndsAndTheFirstGoesOn) {
  Driver driver;
  ct::Companion first = ct::StartCompanion(5);
  ASSERT_NE(first.hwnd, nullptr);
  for (const char* arg : {"005", "5"}) {
    SCOPED_TRACE(arg);
    std::string out = tt::TestDir() + "/second.out";
    tt::Child second = tt::Child::Start({"/bin/sh", "-c", tt::ProgramPath("DIVeviv") + " " + arg + " 2>&1"}, {}, out);
    int code = -1;
    ASSERT_TRUE(second.Wait(kWaitMs, &code));
    EXPECT_EQ(code, 1);
    EXPECT_NE(tt::ReadFile(out).find("DIVeviv_005 is already running"), std::string::npos) << tt::ReadFile(out);
  }
  EXPECT_EQ(FindWindowA(nullptr, "DIVeviv_005"), first.hwnd);
  size_t mark = driver.Mark();
  EXPECT_EQ(driver.Request(first.hwnd, "4,1,2,19,3,1"), 0);
  EXPECT_EQ(driver.Since(mark, ct::kEncoded).size(), 1u);
  // The decoder of the same device is another title and starts.
  ct::Companion dec = ct::StartCompanion(1005);
  EXPECT_NE(dec.hwnd, nullptr);
}

// Instances for one number started at the same moment: exactly one stays,
// every round, and it is the one whose window is found.
TEST(CompanionStart, OfSeveralStartedAtOnceForOneNumberExactlyOneStays) {
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    std::vector<tt::Child> starts;
    for (int i = 0; i < 4; i++) starts.push_back(tt::Child::Start({"DIVeviv", "007"}));
    int ended = 0;
    ASSERT_TRUE(ct::Pump([&] {
      ended = 0;
      for (auto& c : starts) ended += c.Running() ? 0 : 1;
      return ended >= 3;
    }, kWaitMs));
    int running = 0;
    pid_t survivor = -1;
    for (auto& c : starts) {
      if (c.Running()) {
        running++;
        survivor = c.Pid();
      }
    }
    ASSERT_EQ(running, 1);
    HWND w = FindWindowA(nullptr, "DIVeviv_007");
    ASSERT_NE(w, nullptr);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    EXPECT_EQ((pid_t)pid, survivor);
    for (auto& c : starts) c.Kill();
    ASSERT_TRUE(ct::Pump([] { return FindWindowA(nullptr, "DIVeviv_007") == nullptr; }, kWaitMs));
  }
}

TEST(CompanionStart, ABadCommandLineEndsWithUsageATraceAndNoWindow) {
  tt::TraceCapture trace;
  ASSERT_TRUE(trace.Listening());
  const std::vector<std::vector<std::string>> cases = {
      {}, {"abc"}, {"-5"}, {"12abc"}, {"10000"}, {""}, {"5", "6"}, {" 5"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : "\"" + args[0] + "\"");
    std::vector<std::string> argv = {"/bin/sh", "-c", tt::ProgramPath("DIVeviv") + " \"$@\" 2>&1", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = tt::TestDir() + "/usage.out";
    trace.Clear();
    tt::Child c = tt::Child::Start(argv, {}, out);
    int code = -1;
    ASSERT_TRUE(c.Wait(kWaitMs, &code));
    EXPECT_EQ(code, 2);
    EXPECT_NE(tt::ReadFile(out).find("usage: DIVeviv NNN"), std::string::npos) << tt::ReadFile(out);
    EXPECT_TRUE(tt::WaitFor([&] { return !trace.Matching({"DIVeviv: bad command line"}).empty(); }, kWaitMs));
  }
  EXPECT_EQ(FindWindowA(nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// With the console simulator

using tt::ConnectLoopback;

// The driver's side of link 2: encoded frames to the console, console bytes
// to the decoder as they arrive.
class Link {
 public:
  Link(Driver& driver, HWND encoder, HWND decoder, int port)
      : driver_(driver), encoder_(encoder), decoder_(decoder), fd_(ConnectLoopback(port)) {}
  ~Link() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // A request through the encoder, its frame written to the console.
  bool Send(const std::string& text) {
    size_t mark = driver_.Mark();
    if (driver_.Request(encoder_, text) != 0) return false;
    std::vector<Got> got = driver_.Since(mark, ct::kEncoded);
    if (got.size() != 1) return false;
    return send(fd_, got[0].data.data(), got[0].data.size(), MSG_NOSIGNAL) == (ssize_t)got[0].data.size();
  }

  // The next report from the decoder, relaying console bytes meanwhile; ""
  // when none comes in time.
  std::string Next() {
    auto end = ct::Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (taken_ >= Reports().size()) {
      if (ct::Clock::now() > end) return "";
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        char buf[6511];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return "";
        driver_.Chunk(decoder_, std::string(buf, (size_t)n));
      }
      MSG m;
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    }
    return Reports()[taken_++];
  }

  // Relays console bytes for ms and passes over the reports they bring (a
  // query's answer carries the rest of the queried node after the one asked).
  void SkipRest(int ms) {
    auto end = ct::Clock::now() + std::chrono::milliseconds(ms);
    while (ct::Clock::now() < end) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        char buf[6511];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        driver_.Chunk(decoder_, std::string(buf, (size_t)n));
      }
      MSG m;
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    }
    taken_ = Reports().size();
  }

 private:
  std::vector<std::string> Reports() const { return driver_.Reports(0); }

  Driver& driver_;
  HWND encoder_, decoder_;
  int fd_;
  size_t taken_ = 0;
};

TEST(CompanionWithConsole, EveryKindOfParameterIsSetAndQueriedThroughBothInstances) {
  std::string simOut = tt::TestDir() + "/embersim.out";
  tt::Child sim = tt::Child::Start({"embersim", "--port", "0", "--no-stdin", "--inputs", "8", "--strips", "8",
                                    "--buses", "4", "--outputs", "4", "--patch-outputs", "4", "--user-params", "4"},
                                   {}, simOut);
  int port = 0;
  static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(tt::WaitFor(
      [&] {
        std::smatch m;
        std::string text = tt::ReadFile(simOut);
        if (!std::regex_search(text, m, listening)) return false;
        port = std::stoi(m[1]);
        return true;
      },
      kWaitMs));

  Driver driver;
  ct::Companion enc = ct::StartCompanion(5);
  ct::Companion dec = ct::StartCompanion(1005);
  ASSERT_NE(enc.hwnd, nullptr);
  ASSERT_NE(dec.hwnd, nullptr);
  Link link(driver, enc.hwnd, dec.hwnd, port);
  ASSERT_TRUE(link.Ok());

  struct Row {
    const char* kind;
    const char* set;
    const char* query;
    const char* report;  // after the set, and the answer to the query
  };
  const Row rows[] = {
      {"channel open", "4,1,3,19,8,0", "4,1,3,19,8,-1", "\n4,1,3,19,8,0"},
      {"channel on master", "4,1,3,19,2,0", "4,1,3,19,2,-1", "\n4,1,3,19,2,0"},
      {"channel on air", "4,1,3,19,3,1", "4,1,3,19,3,-1", "\n4,1,3,19,3,1"},
      {"user function 1", "4,1,3,15,2,1", "4,1,3,15,2,-1", "\n4,1,3,15,2,1"},
      {"user function 2", "4,1,3,15,3,1", "4,1,3,15,3,-1", "\n4,1,3,15,3,1"},
      {"user function 3", "4,1,3,16,2,1", "4,1,3,16,2,-1", "\n4,1,3,16,2,1"},
      {"user function 4", "4,1,3,16,3,1", "4,1,3,16,3,-1", "\n4,1,3,16,3,1"},
      {"user parameter 1", "4,12,2,15,2,1", "4,12,2,15,2,-1", "\n4,12,2,15,2,1"},
      {"user parameter 2", "4,12,2,15,3,1", "4,12,2,15,3,-1", "\n4,12,2,15,3,1"},
      {"strip label", "4,6,2,0,0,Drums~Left", "4,6,2,0,0,???", "\n4,6,2,0,0,Drums~Left"},
      {"cue 1", "4,2,302,25,11,1", "4,2,302,25,11,-1", "\n4,2,302,25,11,1"},
      {"cue 2", "4,2,302,25,12,1", "4,2,302,25,12,-1", "\n4,2,302,25,12,1"},
      {"cue lock", "4,2,304,25,20,1", "4,2,304,25,20,-1", "\n4,2,304,25,20,1"},
      {"silence", "4,2,302,6,2,1", "4,2,302,6,2,-1", "\n4,2,302,6,2,1"},
      {"talkback inhibit", "6,253,302,4,0,1", "6,253,302,4,0,-1", "\n6,253,302,4,0,1"},
      {"cue selection 1", "4,33,1,0,0,PFL~2", "4,33,1,0,0,???", "\n4,33,1,0,0,PFL~2"},
      {"cue selection 2", "4,33,2,0,0,AFL~Aux", "4,33,2,0,0,???", "\n4,33,2,0,0,AFL~Aux"},
      {"input label", "4,1,3,1,1,Guest~Mic~2", "4,1,3,1,1,-1", "\n4,1,3,1,1,Guest~Mic~2"},
      {"output gain", "4,7,2,98,1,612", "4,7,2,98,1,-1", "\n4,7,2,98,1,612"},
      {"patch output gain", "4,512,3,98,1,1020", "4,512,3,98,1,-1", "\n4,512,3,98,1,1020"},
      {"equaliser on", "4,1,3,9,1,1", "4,1,3,9,1,-1", "\n4,1,3,9,1,1"},
      {"equaliser band gain", "4,1,3,9,2,50", "4,1,3,9,2,-1", "\n4,1,3,9,2,50"},
      {"equaliser band Q", "4,1,3,9,6,12", "4,1,3,9,6,-1", "\n4,1,3,9,6,12"},
      {"equaliser band frequency", "4,1,3,9,13,120", "4,1,3,9,13,-1", "\n4,1,3,9,13,120"},
      {"dynamics", "4,1,3,10,1,-7", "4,1,3,10,1,-1", "\n4,1,3,10,1,-7"},
      {"pan value", "4,1,8,8,1,64", "4,1,8,8,1,-1", "\n4,1,8,8,1,64"},
      {"pan state", "4,1,8,8,2,2", "4,1,8,8,2,-1", "\n4,1,8,8,2,2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    ASSERT_TRUE(link.Send(r.set));
    EXPECT_EQ(link.Next(), r.report);
    ASSERT_TRUE(link.Send(r.query));
    EXPECT_EQ(link.Next(), r.report);  // the one asked for comes first
    link.SkipRest(200);
  }
}

}  // namespace
