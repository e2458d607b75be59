/*
** Internal: the layer's wire format between processes, the frames that
** carry window messages between the threads of a desktop over their
** endpoint sockets (one sequenced packet per frame).
**
** A send travels as one frame, or for a large WM_COPYDATA as a first frame
** followed by piece frames; the reply comes back on the same connection; a
** post gets no reply. Everything here is pure encoding and decoding with no
** I/O, so that any bytes a peer may write can be fed to it (fuzz target).
*/
#ifndef TARVIK_PLATFORM_MSGWIRE_H
#define TARVIK_PLATFORM_MSGWIRE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace plat {

// kFrameCancel withdraws a send whose sender stopped waiting (its time-out
// passed): one the receiver has not started handling is dropped unanswered.
enum FrameType : uint8_t { kFrameSend = 1, kFrameReply = 2, kFramePost = 3, kFramePiece = 4, kFrameCancel = 5 };
enum FrameFlag : uint8_t { kFlagCopyData = 1, kFlagMore = 2 };

constexpr uint32_t kFrameMagic = 0x4D4B5654;  // "TVKM"
constexpr size_t kPieceMax = 65536;           // data bytes in one frame
constexpr uint32_t kCopyDataMax = 64u << 20;  // largest WM_COPYDATA carried

// Memory for the bytes of a WM_COPYDATA. A large block is mapped from the
// system on its own and unmapped when it is freed, so the memory of a
// message, handled or dropped half-way, goes back to the system at once (the
// heap would keep much of it); and a block reserved for a message's announced
// size takes memory only as its bytes arrive.
void* MapBytes(size_t size);
void UnmapBytes(void* p, size_t size);

template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(MapBytes(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { UnmapBytes(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const MappedAllocator<U>&) const { return false; }
};

using CopyBytes = std::vector<uint8_t, MappedAllocator<uint8_t>>;

struct FrameHeader {
  uint32_t magic;
  uint8_t type;
  uint8_t flags;
  uint16_t headerSize;  // sizeof(FrameHeader), so a changed layout is refused
  uint32_t originPid;
  uint32_t originTid;
  uint64_t requestId;
  uint32_t hwnd;     // target window; 0 for a thread message
  uint32_t msg;
  uint64_t wParam;
  uint64_t lParam;   // the result, in a reply
  uint64_t dwData;   // WM_COPYDATA
  uint32_t cbData;   // WM_COPYDATA: total bytes of the message
  uint32_t pieceLen; // data bytes that follow this header
};
static_assert(sizeof(FrameHeader) == 64, "frame header layout");

constexpr size_t kFrameMax = sizeof(FrameHeader) + kPieceMax;

// A header for a frame of the given type, every other field zero.
FrameHeader MakeHeader(uint8_t type, uint32_t originPid, uint32_t originTid, uint64_t requestId);

// Checks one received frame on its own: size, magic, type, flags and the
// consistency of its sizes. On success *out holds the header; the piece
// data (out->pieceLen bytes) follows it in buf.
bool DecodeFrame(const uint8_t* buf, size_t len, FrameHeader* out);

// A whole sent or posted message as the receiving thread handles it.
struct Incoming {
  uint8_t type = 0;  // kFrameSend, kFramePost or kFrameCancel (requestId names the send)
  uint32_t originPid = 0;
  uint32_t originTid = 0;
  uint64_t requestId = 0;
  uint32_t hwnd = 0;
  uint32_t msg = 0;
  uint64_t wParam = 0;
  uint64_t lParam = 0;
  bool hasCopyData = false;
  uint64_t dwData = 0;
  CopyBytes data;  // WM_COPYDATA bytes (cbData of them)
};

// Joins the frames that arrive on one accepted connection into messages.
// Only sends, posts, their pieces and cancels are valid there; anything else, or a
// piece that does not continue the message being joined, is an error after
// which the connection must be dropped.
class Assembler {
 public:
  enum Result { kError, kPartial, kReady };
  Result Feed(const uint8_t* buf, size_t len, Incoming* out);
  bool Joining() const { return joining_; }
  // Bytes of the message being joined that have arrived so far (the memory
  // it holds; the rest of its announced size is reserved, not used).
  size_t Held() const { return joining_ ? pending_.data.size() : 0; }

 private:
  bool joining_ = false;
  uint32_t expected_ = 0;
  Incoming pending_;
};

// Checks a frame received on an outgoing connection: only replies arrive
// there. On success *requestId and *result are set.
bool DecodeReply(const uint8_t* buf, size_t len, uint64_t* requestId, int64_t* result);

}  // namespace plat

#endif
