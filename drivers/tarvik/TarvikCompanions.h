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
*/
#ifndef TARVIK_TARVIKCOMPANIONS_H
#define TARVIK_TARVIKCOMPANIONS_H

#include <stddef.h>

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
};

class TarvikCompanions : public TarvikCodec {
 public:
  enum { kFound = 0, kNoEncoder = 1, kNoDecoder = 2 };

  TarvikCompanions(const TarvikSettings& settings, TarvikOut& out) : settings_(settings), out_(out) {}
  ~TarvikCompanions();
  TarvikCompanions(const TarvikCompanions&) = delete;
  TarvikCompanions& operator=(const TarvikCompanions&) = delete;

  // The two channels (reporting to owner) and both companions, found or
  // started: kFound, or which one could not be found.
  int Create(ccallback* owner);
  // Only the two channels (Create makes them first).
  void CreateChannels(ccallback* owner);
  // WM_CLOSE to both (the driver's end).
  void Close();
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

  const TarvikSettings& settings_;
  TarvikOut& out_;
  ccopydata* pCopydataEncode = nullptr;
  ccopydata* pCopydataDecode = nullptr;
  HWND hWndEmberEncode = nullptr;
  HWND hWndEmberDecode = nullptr;
  // Looked up after start-up and never read: the window that start-up
  // looked for, kept as the system keeps it.
  HWND hWndLocal = nullptr;
};

#endif
