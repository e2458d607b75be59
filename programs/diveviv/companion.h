/*
** The codec companion's window and what it does with the channel messages
** it receives: one instance is either the encoder (request texts in, Ember
** frames out) or the decoder (console bytes in, report texts out), and sends
** the driver a sign of life when its loop asks for one.
**
** Everything here runs on the thread that created the window: requests
** arrive through the window-message data channel and every send to the
** driver is made on that thread.
*/
#ifndef TARVIK_DIVEVIV_COMPANION_H
#define TARVIK_DIVEVIV_COMPANION_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "embercodec.h"
#include "libcallback.h"
#include "libcopydata.h"

// Channel messages between the driver and the companion.
#define EMBER_MSG_ENCODE 3175   // driver to encoder: one request text (block form)
#define EMBER_MSG_DECODE 3176   // driver to decoder: console bytes (raw form); companion to driver: sign of life
#define EMBER_MSG_ENCODED 3177  // encoder to driver: the bytes of one frame (raw form)
#define EMBER_MSG_DECODED 3178  // decoder to driver: one report text (block form)

namespace diveviv {

// The instance number from the command line: decimal digits only (leading
// zeros allowed, as in "005"), 0 to 9999. False for anything else.
bool ParseInstanceNumber(const char* text, int* number);

// What a number makes of an instance: below 1000 the encoder, titled
// "DIVeviv_%03d"; 1000 and above the decoder, titled "DIVeviv_%04d". The
// title of the driver's window that it serves before any request arrives,
// and the title of the window by which the driver of its device (the number
// below 1000) is known: every driver has windows of driverTitle, one
// "Tarvik_NNN_ticks" window of its own device, on the same thread.
struct Identity {
  int number = 0;
  bool encoder = true;
  std::string title;
  std::string driverTitle;
  std::string deviceDriverTitle;
};
Identity IdentityFor(int number);

// A frame's bytes as the encoder sends them: a message of exactly 16 bytes
// would be taken for the channel's numeric form, so such a frame gets a
// trailing zero byte (the byte count sent beside it stays 16).
void PadForChannel(std::vector<uint8_t>* bytes);

class Companion : public ccallback {
 public:
  explicit Companion(const Identity& id);
  ~Companion() override;
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // Creates the window (titled id.title). False when that failed.
  bool Create();
  HWND Window() const { return channel_ ? channel_->hWnd : nullptr; }
  const Identity& Id() const { return id_; }

  // Sends one sign of life to the driver: to the window that last sent a
  // request while it exists, else to the window titled driverTitle of the
  // driver of this device when that driver runs, else (no driver names its
  // device) to the window titled driverTitle if there is one. Called from
  // the message loop, never inside a send.
  void SignOfLife();

  // True once WM_CLOSE has arrived.
  bool CloseRequested() const { return closeRequested_; }

  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

 private:
  // What the channel does not hand on to its owner: which window sent the
  // WM_COPYDATA being handled and how many bytes it carried.
  struct Incoming {
    HWND sender = nullptr;
    size_t size = 0;
  };

  static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  LRESULT OnCopyData(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

  void Encode(const unsigned char* block);
  void Decode(const unsigned char* data, size_t count);
  void FeedOne(HWND from, const uint8_t* data, size_t count);
  void SendReport(const char* text, size_t length);
  void NoteRequester(HWND sender);
  HWND DriverWindow();

  class ReportSender;

  Identity id_;
  std::unique_ptr<ccopydata> channel_;
  WNDPROC channelProc_ = nullptr;
  Incoming incoming_;
  HWND requester_ = nullptr;   // the window that sent the last request
  HWND deviceDriver_ = nullptr;  // this device's driver's window, once found
  HWND lastTarget_ = nullptr;  // where the last sign of life went (for the trace)
  bool closeRequested_ = false;

  // Decoder: the reassembler keeps partial frames across chunks of the
  // window that sends them (streamFrom_, where the reports go). A chunk that
  // arrives while another is being decoded (nested in a report's send) waits
  // its turn, so the reassembler is never entered twice.
  struct Chunk {
    HWND from;
    std::vector<uint8_t> bytes;
  };
  ember::Decoder decoder_;
  HWND streamFrom_ = nullptr;
  std::deque<Chunk> queued_;
  bool feeding_ = false;
};

}  // namespace diveviv

#endif
