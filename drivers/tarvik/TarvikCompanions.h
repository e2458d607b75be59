/*
** TarvikCompanions: the two codec companions and the driver's channels to
** them. The driver never codes Ember itself: request texts go to the
** encoder instance ("DIVeviv 005", window DIVeviv_005) as message 3175 and
** its frames come back as 3177; console bytes go to the decoder instance
** ("DIVeviv 1005", window DIVeviv_1005) as 3176 and its report texts come
** back as 3178. Both companions also send a small 3176 about once a second,
** a sign of life. The channels report to the driver, which serialises their
** messages like every other event.
**
** A companion whose window is missing is started, as "DIVeviv.exe NNN"
** beside the driver; one that has gone is started again at the next link
** check.
**
** Every send to a companion has a time limit (kSendLimitMs): a companion
** that is stopped or stuck must not hold the window thread, and with it the
** router side and the infodriver's answers. One that does not answer in
** time counts as gone: its process is ended (it cannot be trusted to go on
** where it stopped), the owner of the console link is told (OnGone), and
** the next link check starts it again as it starts one that died.
*/
#ifndef TARVIK_TARVIKCOMPANIONS_H
#define TARVIK_TARVIKCOMPANIONS_H

#include <stddef.h>

#include <functional>

#include <windows.h>

#include "TarvikParts.h"
#include "libcallback.h"

struct TarvikSettings;
class ccopydata;

// What the console link needs of the companions (the requests go the
// TarvikEncoder way).
class TarvikCodec : public TarvikEncoder {
 public:
  // Console bytes to the decoder, in pieces it can take.
  virtual void SendToDecoder(const unsigned char* data, int count) = 0;
  // Starts a companion whose window has gone again; true when one had gone.
  virtual bool Revive() = 0;
  // True when data is the block of a channel message being handled by one
  // of the two channels; *size (when given) gets the bytes that came with it.
  virtual bool IsChannelBlock(const void* data, size_t* size) const = 0;
  // fn runs when a companion was ended for not answering a send in time
  // (inside that send's caller).
  virtual void OnGone(std::function<void()> fn) { (void)fn; }
};

class TarvikCompanions : public TarvikCodec {
 public:
  enum { kFound = 0, kNoEncoder = 1, kNoDecoder = 2 };
  // How long a send to a companion may wait for its answer.
  static const unsigned int kSendLimitMs = 1000;

  TarvikCompanions(const TarvikSettings& settings, TarvikOut& out) : settings_(settings), out_(out) {}
  ~TarvikCompanions();
  TarvikCompanions(const TarvikCompanions&) = delete;
  TarvikCompanions& operator=(const TarvikCompanions&) = delete;

  // The two channels (reporting to owner) and both companions, found or
  // started: kFound, or which one could not be found.
  int Create(ccallback* owner);
  // Only the two channels (Create makes them first).
  void CreateChannels(ccallback* owner);
  // WM_CLOSE to both (the driver's end), unless another live driver of the
  // device uses them (OtherDriverUses).
  void Close();
  bool OtherDriverUses() const;
  // The window title of the encoder (DIVeviv_005) or the decoder
  // (DIVeviv_1005).
  void Title(bool decoder, char* title, int size) const;

  // Ends both channels (the driver's end).
  void Destroy();

  // TarvikCodec.
  void SendRequest(const char* text) override;
  void Windows(int* own, int* encoder) const override;
  void SendToDecoder(const unsigned char* data, int count) override;
  bool Revive() override;
  bool IsChannelBlock(const void* data, size_t* size) const override;
  void OnGone(std::function<void()> fn) override { onGone_ = std::move(fn); }
  // Companions ended so far for not answering in time.
  int Ended() const { return iEnded; }

  HWND Encoder() const { return hWndEmberEncode; }
  HWND Decoder() const { return hWndEmberDecode; }
  // The encoder channel's own window (the window the companions answer).
  HWND Own() const;
  // The decoder channel's own window (the window the decoder answers).
  HWND DecoderChannel() const;
  HWND Local() const { return hWndLocal; }

 private:
  // waitMs: how long a companion just started may take to show its window.
  HWND FindOrStart(bool decoder, int waitMs);
  // After a send through channel to *phWnd: a companion that did not answer
  // in time is ended and forgotten, and the owner told.
  void CheckAnswered(ccopydata* channel, HWND* phWnd);

  const TarvikSettings& settings_;
  TarvikOut& out_;
  ccopydata* pCopydataEncode = nullptr;
  ccopydata* pCopydataDecode = nullptr;
  HWND hWndEmberEncode = nullptr;
  HWND hWndEmberDecode = nullptr;
  // Looked up after start-up and never read: the window that start-up
  // looked for, kept as the system keeps it.
  HWND hWndLocal = nullptr;
  std::function<void()> onGone_;
  int iEnded = 0;
};

#endif
