/*
** The codec companion's window: requests from the driver in, frames and
** report texts back to the window that asked, signs of life to the driver.
**
** The window is the data channel's own (ccopydata). The channel hands its
** owner the message number, its wParam and the block, but neither the window
** that sent the WM_COPYDATA nor how many bytes came with it; the companion
** needs both (answers go to the requesting window, and a chunk's byte count
** must never reach past the bytes that arrived), so it subclasses the window
** and notes them before the channel handles the message.
*/
#include "companion.h"

#include "libgeneral.h"

#include <stdio.h>
#include <string.h>

#include <string_view>

#include "libdebug.h"

namespace diveviv {

bool ParseInstanceNumber(const char* text, int* number) {
  return text && text[0] != '-' && ParseWholeNumber(text, 0, 9999, number);
}

Identity IdentityFor(int number) {
  Identity id;
  id.number = number;
  id.encoder = number < 1000;
  char title[32];
  snprintf(title, sizeof title, id.encoder ? "DIVeviv_%03d" : "DIVeviv_%04d", number);
  id.title = title;
  id.driverTitle = id.encoder ? "QBCopydata_1" : "QBCopydata_2";
  snprintf(title, sizeof title, "Tarvik_%03d_ticks", number % 1000);
  id.deviceDriverTitle = title;
  return id;
}

void PadForChannel(std::vector<uint8_t>* bytes) {
  if (bytes->size() == CD_NUMERIC_SIZE) bytes->push_back(0);
}

// Hands the decoder's reports and trace lines on to the companion.
class Companion::ReportSender : public ember::ReportSink {
 public:
  explicit ReportSender(Companion& owner) : owner_(owner) {}
  void OnReport(const char* text, size_t length) override { owner_.SendReport(text, length); }
  void OnTrace(const char* line) override { ODS("%s: %s", owner_.id_.title.c_str(), line); }

 private:
  Companion& owner_;
};

Companion::Companion(const Identity& id) : id_(id) {}

Companion::~Companion() {
  if (channel_) {
    // Messages that come with the window's end (WM_DESTROY) reach nobody.
    channel_->pCallback = nullptr;
    channel_.reset();
  }
}

bool Companion::Create() {
  channel_.reset(new ccopydata(this, id_.title.c_str(), 0));
  HWND hWnd = channel_->hWnd;
  if (!hWnd) return false;
  // Nothing is dispatched to the window before the loop runs, so the
  // subclass is in place before the first message.
  SetWindowLongPtrA(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  channelProc_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc)));
  return channelProc_ != nullptr;
}

LRESULT CALLBACK Companion::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  Companion* self = reinterpret_cast<Companion*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
  if (!self || !self->channelProc_) return DefWindowProcA(hWnd, uMsg, wParam, lParam);
  if (uMsg == WM_COPYDATA) return self->OnCopyData(hWnd, uMsg, wParam, lParam);
  return CallWindowProcA(self->channelProc_, hWnd, uMsg, wParam, lParam);
}

LRESULT Companion::OnCopyData(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  // Requests nest (one can arrive while a send of ours waits), so the outer
  // request's sender and size come back afterwards.
  Incoming outer = incoming_;
  incoming_.sender = reinterpret_cast<HWND>(wParam);
  incoming_.size = cds && cds->lpData ? cds->cbData : 0;

  LRESULT result;
  unsigned int msg = cds ? (unsigned int)((cds->dwData >> 16) & 0xFFFF) : 0;
  unsigned int count = cds ? (unsigned int)(cds->dwData & 0xFFFF) : 0;
  if (!id_.encoder && msg == EMBER_MSG_DECODE && incoming_.size == CD_NUMERIC_SIZE && count == CD_NUMERIC_SIZE - 1) {
    // Fifteen console bytes in raw form (count + 1) make 16 bytes, the size
    // of the channel's numeric form: the channel would read them as a number
    // and the bytes would be lost. The decoder receives nothing else as
    // 3176, so it takes them as the chunk they are, and answers as the
    // channel answers every request.
    NoteRequester(incoming_.sender);
    Decode(static_cast<const unsigned char*>(cds->lpData), count);
    channel_->CDSendMessage(hWnd, incoming_.sender, CD_REPLY, 0, 0, 0, 0);
    result = 1;
  } else {
    result = CallWindowProcA(channelProc_, hWnd, uMsg, wParam, lParam);
  }
  incoming_ = outer;
  return result;
}

int Companion::Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) {
  if (iMsg != CCOPYDATA_MESSAGE) return 0;
  const char* title = id_.title.c_str();
  unsigned int msg = (unsigned int)wParam;
  switch (msg) {
    case WM_CLOSE:
      if (!closeRequested_) ODS("%s: asked to close", title);
      closeRequested_ = true;
      PostQuitMessage(0);
      return 0;

    case EMBER_MSG_ENCODE:
    case EMBER_MSG_DECODE: {
      // A request carries a block of the channel; the same number sent as a
      // plain message has only a number for lParam and is not read.
      if (!channel_->IsReceivedBlock(lParam)) {
        ODS("%s: message %u without channel data ignored", title, msg);
        return 0;
      }
      if (msg == EMBER_MSG_ENCODE && !id_.encoder) {
        ODS("%s: a request text sent to the decoder ignored", title);
        return 0;
      }
      if (msg == EMBER_MSG_DECODE && id_.encoder) {
        ODS("%s: console bytes sent to the encoder ignored", title);
        return 0;
      }
      NoteRequester(incoming_.sender);
      if (msg == EMBER_MSG_ENCODE) {
        Encode(lParam);
      } else {
        // The raw form is count + 1 bytes; the count says how many are the
        // console's. A count beyond what arrived is not believed.
        size_t count = (size_t)(wParam2 & 0xFFFF);
        if (count > incoming_.size) {
          ODS("%s: chunk dropped: it claims %zu bytes and carries %zu", title, count, incoming_.size);
          return 0;
        }
        Decode(lParam, count);
      }
      return 0;
    }

    default:
      // Ordinary window messages of the window come here too; only a block
      // of the channel says that a peer asked for something unknown.
      if (channel_->IsReceivedBlock(lParam)) ODS("%s: channel message %u ignored", title, msg);
      return 0;
  }
}

void Companion::NoteRequester(HWND sender) { requester_ = sender; }

void Companion::Encode(const unsigned char* block) {
  // The channel's block holds at least CD_BLOCK_SIZE bytes and ends in zero.
  const char* text = reinterpret_cast<const char*>(block);
  std::string_view line(text, strnlen(text, CD_BLOCK_SIZE));
  std::vector<uint8_t> frame;
  ember::Status s = ember::EncodeRequest(line, &frame);
  if (!s) {
    ODS("%s: request dropped: %s", id_.title.c_str(), s.reason.c_str());
    return;
  }
  unsigned int count = (unsigned int)frame.size();
  PadForChannel(&frame);
  channel_->CDSendPointerMessage(incoming_.sender, EMBER_MSG_ENCODED, count, frame.data(), (int)frame.size());
}

void Companion::Decode(const unsigned char* data, size_t count) {
  HWND from = incoming_.sender;
  if (feeding_) {
    // A chunk nested in one of our sends: decoded when the current one is done.
    queued_.push_back(Chunk{from, std::vector<uint8_t>(data, data + count)});
    return;
  }
  feeding_ = true;
  FeedOne(from, data, count);
  while (!queued_.empty()) {
    Chunk next = std::move(queued_.front());
    queued_.pop_front();
    FeedOne(next.from, next.bytes.data(), next.bytes.size());
  }
  feeding_ = false;
}

void Companion::FeedOne(HWND from, const uint8_t* data, size_t count) {
  if (from != streamFrom_) {
    // Bytes from another window are another connection's: a partial frame
    // of the old one must not swallow the start of the new one.
    if (streamFrom_)
      ODS("%s: console bytes now come from window %lu; a partial frame of the previous one is dropped",
          id_.title.c_str(), (unsigned long)(uintptr_t)from);
    decoder_.Reset();
    streamFrom_ = from;
  }
  ReportSender sink(*this);
  decoder_.Feed(data, count, sink);
}

void Companion::SendReport(const char* text, size_t length) {
  // Reports go to the window whose bytes are being decoded.
  channel_->CDSendPointerMessage(streamFrom_, EMBER_MSG_DECODED, (unsigned int)length,
                                 reinterpret_cast<unsigned char*>(const_cast<char*>(text)));
}

HWND Companion::DriverWindow() {
  if (requester_ && IsWindow(requester_)) return requester_;
  requester_ = nullptr;
  if (deviceDriver_ && IsWindow(deviceDriver_)) return deviceDriver_;
  deviceDriver_ = nullptr;
  // With several devices on the machine every driver has a window titled
  // driverTitle, and the newest is some other device's: the one wanted is
  // on the thread that owns the window naming this device's driver. While
  // that driver has no such window yet, nothing is sent. Once found it is
  // kept while it lives, so a second's look costs nothing however many
  // drivers run.
  HWND own = FindWindowA(nullptr, id_.deviceDriverTitle.c_str());
  if (own) {
    DWORD pid = 0, ownPid = 0;
    DWORD thread = GetWindowThreadProcessId(own, &ownPid);
    const char* title = id_.driverTitle.c_str();
    for (HWND h = FindWindowExA(nullptr, nullptr, nullptr, title); h; h = FindWindowExA(nullptr, h, nullptr, title)) {
      if (GetWindowThreadProcessId(h, &pid) == thread && pid == ownPid) return deviceDriver_ = h;
    }
    return nullptr;
  }
  return FindWindowA(nullptr, id_.driverTitle.c_str());
}

void Companion::SignOfLife() {
  if (closeRequested_ || !channel_) return;
  HWND to = DriverWindow();
  if (to != lastTarget_) {
    if (to)
      ODS("%s: signs of life go to window %lu", id_.title.c_str(), (unsigned long)(uintptr_t)to);
    else
      ODS("%s: no driver window (%s) for signs of life", id_.title.c_str(), id_.driverTitle.c_str());
    lastTarget_ = to;
  }
  if (!to) return;
  // Posted to the driver's channel window, which hands any plain message to
  // its owner as that channel message: the driver needs only the number, and
  // a post costs neither side an answer (a channel request is four messages
  // and held the companion until the driver got to it). wParam names this
  // window; it carries no data.
  PostMessageA(to, EMBER_MSG_DECODE, (WPARAM)(uintptr_t)channel_->hWnd, 0);
}

}  // namespace diveviv
