/*
** Frame encoding and checking for window messages between threads (see
** msgwire.h). Every field of a received frame is checked here before the
** messaging code looks at it: another process of the same user may write
** anything to an endpoint.
*/
#include "msgwire.h"

#include <string.h>
#include <sys/mman.h>

#include <new>

namespace plat {

namespace {

constexpr uint32_t kWmCopyData = 0x004A;
// Blocks from this size on are mapped on their own; smaller ones come from
// the heap, which gives them back to its own free lists quickly enough.
constexpr size_t kMapFrom = 256 * 1024;

}  // namespace

void* MapBytes(size_t size) {
  if (size < kMapFrom) return ::operator new(size);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void UnmapBytes(void* p, size_t size) {
  if (!p) return;
  if (size < kMapFrom) {
    ::operator delete(p);
  } else {
    munmap(p, size);
  }
}

FrameHeader MakeHeader(uint8_t type, uint32_t originPid, uint32_t originTid, uint64_t requestId) {
  FrameHeader h;
  memset(&h, 0, sizeof h);
  h.magic = kFrameMagic;
  h.type = type;
  h.headerSize = sizeof(FrameHeader);
  h.originPid = originPid;
  h.originTid = originTid;
  h.requestId = requestId;
  return h;
}

bool DecodeFrame(const uint8_t* buf, size_t len, FrameHeader* out) {
  if (!buf || len < sizeof(FrameHeader) || len > kFrameMax) return false;
  FrameHeader h;
  memcpy(&h, buf, sizeof h);
  if (h.magic != kFrameMagic || h.headerSize != sizeof(FrameHeader)) return false;
  if (h.pieceLen != len - sizeof(FrameHeader)) return false;
  switch (h.type) {
    case kFrameSend:
      if (h.flags & ~(kFlagCopyData | kFlagMore)) return false;
      if (h.flags & kFlagCopyData) {
        if (h.msg != kWmCopyData || h.cbData > kCopyDataMax || h.pieceLen > h.cbData) return false;
        // More pieces follow exactly when this one does not hold all the data.
        if (((h.flags & kFlagMore) != 0) != (h.pieceLen < h.cbData)) return false;
      } else if (h.flags || h.cbData || h.pieceLen || h.dwData) {
        return false;
      }
      break;
    case kFramePost:
    case kFrameReply:
    case kFrameCancel:
      if (h.flags || h.cbData || h.pieceLen || h.dwData) return false;
      break;
    case kFramePiece:
      if (h.flags & ~kFlagMore) return false;
      if (h.pieceLen == 0 || h.cbData || h.dwData) return false;
      break;
    default:
      return false;
  }
  *out = h;
  return true;
}

Assembler::Result Assembler::Feed(const uint8_t* buf, size_t len, Incoming* out) {
  FrameHeader h;
  if (!DecodeFrame(buf, len, &h)) {
    joining_ = false;
    return kError;
  }
  const uint8_t* piece = buf + sizeof(FrameHeader);
  if (joining_) {
    if (h.type != kFramePiece || h.requestId != pending_.requestId ||
        h.pieceLen > expected_ - pending_.data.size()) {
      joining_ = false;
      pending_ = Incoming();
      return kError;
    }
    pending_.data.insert(pending_.data.end(), piece, piece + h.pieceLen);
    bool complete = pending_.data.size() == expected_;
    if (((h.flags & kFlagMore) != 0) == complete) {
      joining_ = false;
      pending_ = Incoming();
      return kError;
    }
    if (!complete) return kPartial;
    joining_ = false;
    *out = std::move(pending_);
    pending_ = Incoming();
    return kReady;
  }
  if (h.type != kFrameSend && h.type != kFramePost && h.type != kFrameCancel) return kError;
  Incoming m;
  m.type = h.type;
  m.originPid = h.originPid;
  m.originTid = h.originTid;
  m.requestId = h.requestId;
  m.hwnd = h.hwnd;
  m.msg = h.msg;
  m.wParam = h.wParam;
  m.lParam = h.lParam;
  if (h.flags & kFlagCopyData) {
    m.hasCopyData = true;
    m.dwData = h.dwData;
    // The whole announced size at once (checked against the largest
    // message above): the pieces then land in place, never copied again.
    m.data.reserve(h.cbData);
    m.data.assign(piece, piece + h.pieceLen);
    if (h.flags & kFlagMore) {
      expected_ = h.cbData;
      pending_ = std::move(m);
      joining_ = true;
      return kPartial;
    }
  }
  *out = std::move(m);
  return kReady;
}

bool DecodeReply(const uint8_t* buf, size_t len, uint64_t* requestId, int64_t* result) {
  FrameHeader h;
  if (!DecodeFrame(buf, len, &h) || h.type != kFrameReply) return false;
  *requestId = h.requestId;
  *result = (int64_t)h.lParam;
  return true;
}

}  // namespace plat
