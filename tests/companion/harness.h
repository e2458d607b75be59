/*
** The companion tests' stand-in for the driver: the two channel windows
** "QBCopydata_1" and "QBCopydata_2" on the test's thread, sends made exactly
** as the driver makes them (a request text in block form from window 1,
** console bytes in raw form, count + 1 bytes, from window 2), and a record of
** every message that comes back. Also: companion processes, a pump for the
** test's thread, and a catcher of debug-string lines.
*/
#ifndef TARVIK_TESTS_COMPANION_HARNESS_H
#define TARVIK_TESTS_COMPANION_HARNESS_H

#include <string.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcallback.h"
#include "libcopydata.h"
#include "libdebug.h"
#include "testsupport.h"
#include "tracecapture.h"

namespace ct {

using Clock = std::chrono::steady_clock;

constexpr unsigned kEncode = 3175;
constexpr unsigned kDecode = 3176;  // console bytes to the decoder; a sign of life from either
constexpr unsigned kEncoded = 3177;
constexpr unsigned kDecoded = 3178;

// Lets the test's thread answer sends and take posted messages until pred
// holds or the time is up.
inline bool Pump(const std::function<bool()>& pred, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    if (pred()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline void PumpFor(int ms) {
  Pump([] { return false; }, ms);
}

// One channel message that reached one of the driver's windows.
struct Got {
  int window = 0;         // 1: QBCopydata_1, 2: QBCopydata_2
  unsigned msg = 0;       // channel message number
  unsigned wParam = 0;    // its wParam (16 bits)
  size_t size = 0;        // bytes that came with the WM_COPYDATA (0: posted)
  HWND sender = nullptr;  // the window that sent it (posted: named in wParam)
  std::string data;       // 3177: the first wParam bytes; 3178: the text
  Clock::time_point at;
};

class Driver : public ccallback {
 public:
  Driver() {
    channels_[0].reset(new ccopydata(this, "QBCopydata_1", 1));
    channels_[1].reset(new ccopydata(this, "QBCopydata_2", 2));
    for (int i = 0; i < 2; i++) {
      hwnds_[i] = channels_[i]->hWnd;
      SetWindowLongPtrA(hwnds_[i], GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      procs_[i] = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrA(hwnds_[i], GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Proc)));
    }
  }
  ~Driver() override {
    for (auto& c : channels_) {
      c->pCallback = nullptr;
      c.reset();
    }
  }

  HWND Window(int w) const { return channels_[w - 1]->hWnd; }

  // A request text to the encoder, as the driver sends it (wParam 69, block
  // form); returns the channel's result.
  long Request(HWND encoder, const std::string& text, int from = 1) {
    return channels_[from - 1]->CDSendPointerMessage(encoder, kEncode, 69,
                                                      reinterpret_cast<unsigned char*>(const_cast<char*>(text.c_str())));
  }

  // Console bytes to the decoder, as the driver sends them: wParam the count,
  // count + 1 bytes (the last one not the console's). The raw form returns
  // what the send returned: 1 when a channel window took it.
  long Chunk(HWND decoder, const std::string& bytes, int from = 2, unsigned char extra = 0xA5) {
    std::vector<unsigned char> raw(bytes.begin(), bytes.end());
    raw.push_back(extra);
    return channels_[from - 1]->CDSendPointerMessage(decoder, kDecode, (unsigned)bytes.size(), raw.data(),
                                                      (int)raw.size());
  }

  // Raw form with a count and size of the caller's choosing.
  long RawChunk(HWND decoder, unsigned count, const std::string& bytes, int from = 2) {
    std::vector<unsigned char> raw(bytes.begin(), bytes.end());
    return channels_[from - 1]->CDSendPointerMessage(decoder, kDecode, count, raw.data(), (int)raw.size());
  }

  const std::vector<Got>& All() const { return got_; }
  size_t Mark() const { return got_.size(); }
  // Messages of one number from index `since` on (window 0: either).
  std::vector<Got> Since(size_t since, unsigned msg, int window = 0) const {
    std::vector<Got> out;
    for (size_t i = since; i < got_.size(); i++)
      if (got_[i].msg == msg && (window == 0 || got_[i].window == window)) out.push_back(got_[i]);
    return out;
  }
  std::vector<std::string> Reports(size_t since) const {
    std::vector<std::string> out;
    for (const Got& g : Since(since, kDecoded)) out.push_back(g.data);
    return out;
  }

  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override {
    unsigned msg = (unsigned)wParam;
    if (iMsg != CCOPYDATA_MESSAGE || msg < kDecode || msg > kDecoded) return 0;
    Got g;
    g.window = iId;
    g.msg = msg;
    g.wParam = (unsigned)wParam2 & 0xFFFF;
    g.size = incomingSize_;
    g.sender = incomingSender_;
    g.at = Clock::now();
    if (channels_[iId - 1]->IsReceivedBlock(lParam)) {
      const char* p = reinterpret_cast<const char*>(lParam);
      if (msg == kEncoded)
        g.data.assign(p, std::min<size_t>(g.wParam, g.size));
      else if (msg == kDecoded)
        g.data.assign(p, strnlen(p, CD_BLOCK_SIZE));
    }
    got_.push_back(g);
    if (onGot) onGot(got_.back());
    return 0;
  }

  // Called for each message once it is recorded, inside its handling (so a
  // send made here nests inside the companion's send).
  std::function<void(const Got&)> onGot;

 private:
  // Notes the sender and size of each WM_COPYDATA, which the channel does
  // not pass on, then lets the channel handle it. A posted sign of life
  // names the companion's window in its wParam, as a WM_COPYDATA names its
  // sender, and brings no data.
  static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    Driver* self = reinterpret_cast<Driver*>(GetWindowLongPtrA(h, GWLP_USERDATA));
    WNDPROC next = self->procs_[h == self->hwnds_[0] ? 0 : 1];
    if (m != WM_COPYDATA && m != kDecode) return CallWindowProcA(next, h, m, w, l);
    const COPYDATASTRUCT* cds = m == WM_COPYDATA ? reinterpret_cast<const COPYDATASTRUCT*>(l) : nullptr;
    HWND outerSender = self->incomingSender_;
    size_t outerSize = self->incomingSize_;
    self->incomingSender_ = reinterpret_cast<HWND>(w);
    self->incomingSize_ = cds ? cds->cbData : 0;
    LRESULT r = CallWindowProcA(next, h, m, w, l);
    self->incomingSender_ = outerSender;
    self->incomingSize_ = outerSize;
    return r;
  }

  std::unique_ptr<ccopydata> channels_[2];
  HWND hwnds_[2] = {nullptr, nullptr};
  WNDPROC procs_[2] = {nullptr, nullptr};
  HWND incomingSender_ = nullptr;
  size_t incomingSize_ = 0;
  std::vector<Got> got_;
};

// A companion process ("DIVeviv NNN") and its window.
struct Companion {
  tt::Child child;
  HWND hwnd = nullptr;
  std::string out;
};

inline std::string TitleFor(int number) {
  char t[32];
  snprintf(t, sizeof t, number < 1000 ? "DIVeviv_%03d" : "DIVeviv_%04d", number);
  return t;
}

// Starts the companion and waits (pumping) for its window.
inline Companion StartCompanion(int number) {
  static int started = 0;
  Companion c;
  c.out = tt::TestDir() + "/diveviv." + std::to_string(++started) + ".out";
  char arg[16];
  snprintf(arg, sizeof arg, "%03d", number);
  c.child = tt::Child::Start({"DIVeviv", arg}, {}, c.out);
  std::string title = TitleFor(number);
  Pump([&] { return (c.hwnd = FindWindowA(nullptr, title.c_str())) != nullptr; }, 20000);
  return c;
}


// Waits (handling this thread's messages) until a trace line with every
// part has come.
inline bool WaitForTrace(tt::TraceCapture& trace, const std::vector<std::string>& parts, int ms = 10000) {
  return Pump([&] { return !trace.Matching(parts).empty(); }, ms);
}

}  // namespace ct

#endif
