/*
** The frame reassembler: a byte stream cut anywhere in, whole frames out.
**
** A frame's end cannot be found by looking for 00 00 00 00 (a value may
** contain zeros), so the reader follows the BER structure: it keeps a stack
** of the open constructed elements and the position of the next header, and
** resumes there when more bytes arrive. Each byte is scanned once however the
** stream is split. Primitive contents are stepped over, not read, so a frame
** begin inside a text never confuses it; a frame tag met as an element header
** means the frame before it was cut short, and the reader resynchronises.
**
** Resynchronising tries the frame begins after a failed frame's first byte,
** but only within a budget: the frames begun inside the stretch a failed
** frame's scan covered may scan its length again in all, but no more than
** 64 KiB, and one that gets past what is left of it gives up (bytes that hide a frame begin every few
** bytes, each starting a frame as long as the last, would otherwise cost a
** whole buffer's scan per begin). Bytes taken in are
** moved down only once the consumed part is at least as long as the rest.
*/
#include <algorithm>
#include <cstring>
#include <limits>

#include "embercodec.h"

namespace ember {

namespace {
constexpr size_t kOpen = std::numeric_limits<size_t>::max();  // indefinite length
// What the frames tried inside a failed one's stretch may scan in all: as
// much as the stretch, up to a bound far above any frame a console sends.
constexpr uint64_t kResyncBudget = 64 * 1024;
}

Reassembler::Reassembler(size_t maxFrame) : maxFrame_(std::max(maxFrame, sizeof kKeepAlive)) {}

void Reassembler::Reset() {
  buf_.clear();
  base_ = 0;
  head_ = 0;
  failedEnd_ = 0;
  budget_ = 0;
  inFrame_ = false;
  scan_ = 0;
  depth_ = 0;
}

void Reassembler::BeginFrame() {
  inFrame_ = true;
  // A frame begun inside a failed one's stretch may scan what is left of the budget.
  scanLimit_ = base_ + head_ < failedEnd_ ? (size_t)std::min<uint64_t>(budget_, kOpen - 1) : kOpen;
  scan_ = sizeof kFrameBegin;
  // The header opened two elements of indefinite length: the frame and its SEQUENCE.
  depth_ = 2;
  ends_[0] = ends_[1] = kOpen;
  limits_[0] = limits_[1] = kOpen;
}

void Reassembler::Feed(const uint8_t* data, size_t size, FrameSink& sink) {
  while (size > 0) {
    // The consumed part goes once it is at least as long as what is left,
    // so each byte is moved a bounded number of times.
    if (head_ > 0 && head_ >= buf_.size() - head_) {
      buf_.erase(buf_.begin(), buf_.begin() + (std::ptrdiff_t)head_);
      base_ += head_;
      head_ = 0;
    }
    // Never take in more than one frame's worth: whatever Process leaves
    // behind is below maxFrame_, so the buffer stays within it.
    size_t room = maxFrame_ - (buf_.size() - head_);
    size_t take = std::min(size, room);
    buf_.insert(buf_.end(), data, data + take);
    data += take;
    size -= take;
    Process(sink);
  }
}

void Reassembler::Process(FrameSink& sink) {
  for (;;) {
    const uint8_t* b = buf_.data() + head_;
    size_t n = buf_.size() - head_;
    if (!inFrame_) {
      const uint8_t* hit = std::search(b, b + n, kFrameBegin, kFrameBegin + sizeof kFrameBegin);
      size_t skip;
      if (hit != b + n) {
        skip = (size_t)(hit - b);
      } else {
        // Keep a tail that could be the start of a frame begin.
        size_t keep = std::min(n, sizeof kFrameBegin - 1);
        while (keep > 0 && memcmp(b + n - keep, kFrameBegin, keep) != 0) keep--;
        skip = n - keep;
      }
      if (skip) {
        sink.OnJunk(skip);
        head_ += skip;
      }
      if (hit == b + n) return;
      BeginFrame();
      continue;
    }

    const char* why = nullptr;
    switch (ScanFrame(&why)) {
      case Scan::Complete: {
        size_t size = scan_;
        inFrame_ = false;
        head_ += size;
        sink.OnFrame(b, size);
        break;
      }
      case Scan::NeedMore:
        if (n < maxFrame_) return;
        why = "frame longer than the buffer limit";
        // fall through
      case Scan::Bad:
        sink.OnBadFrame(why ? why : "malformed frame");
        Resync(sink);
        break;
    }
  }
}

// After a failed frame: on to the next frame begin after its first byte, or,
// once the frames begun inside an earlier failed one have spent their
// budget, after the stretch that one's scan covered.
void Reassembler::Resync(FrameSink& sink) {
  uint64_t start = base_ + head_;
  uint64_t reach = start + scan_;
  if (start >= failedEnd_) {
    failedEnd_ = reach;
    budget_ = std::min<uint64_t>(scan_, kResyncBudget);
  } else {
    budget_ = budget_ > scan_ ? budget_ - scan_ : 0;
    if (reach > failedEnd_) failedEnd_ = reach;
  }
  inFrame_ = false;
  if (budget_ > 0 || failedEnd_ <= start + 1) {
    head_ += 1;
    return;
  }
  size_t skip = (size_t)(failedEnd_ - start);
  sink.OnJunk(skip - 1);
  head_ += skip;
}

Reassembler::Scan Reassembler::ScanFrame(const char** why) {
  const uint8_t* f = buf_.data() + head_;
  size_t n = buf_.size() - head_;
  while (depth_ > 0) {
    if (scanLimit_ != kOpen && scan_ > scanLimit_) {
      *why = "resynchronisation gave up inside a broken stretch";
      return Scan::Bad;
    }
    size_t top = ends_[depth_ - 1];
    size_t limit = limits_[depth_ - 1];
    if (top != kOpen && scan_ == top) {
      depth_--;
      continue;
    }
    // An element of indefinite length must close before any definite-length
    // element around it ends.
    if (limit != kOpen && scan_ >= limit) {
      *why = "element runs past its container";
      return Scan::Bad;
    }
    size_t avail = limit == kOpen ? n : std::min(n, limit);
    ber::Header h;
    switch (ber::ReadHeader(f + scan_, avail - scan_, &h, why)) {
      case ber::Read::Ok: break;
      case ber::Read::NeedMore:
        if (limit != kOpen && limit <= n) {  // the header is cut by the container's end
          *why = "element runs past its container";
          return Scan::Bad;
        }
        return Scan::NeedMore;
      case ber::Read::Bad: return Scan::Bad;
    }
    if (h.IsEndOfContents()) {
      if (h.length != 0 || h.size != 2) {  // exactly the two octets 00 00
        *why = "malformed end-of-contents";
        return Scan::Bad;
      }
      if (top != kOpen) {
        *why = "end-of-contents inside a definite-length element";
        return Scan::Bad;
      }
      scan_ += 2;
      depth_--;
      continue;
    }
    if (h.tagClass == ber::kApplication && h.tag == kFrameTag) {
      *why = "frame begin inside a frame";
      return Scan::Bad;
    }
    size_t end = kOpen;
    if (!h.indefinite) {
      uint64_t e = (uint64_t)scan_ + h.size + h.length;
      if (e > maxFrame_) {
        *why = "element longer than the frame limit";
        return Scan::Bad;
      }
      end = (size_t)e;
      if (limit != kOpen && end > limit) {
        *why = "element runs past its container";
        return Scan::Bad;
      }
    }
    if (h.constructed) {
      if (depth_ >= kMaxNesting) {
        *why = "elements nested too deeply";
        return Scan::Bad;
      }
      ends_[depth_] = end;
      limits_[depth_] = end != kOpen ? end : limit;
      depth_++;
      scan_ += h.size;
    } else {
      if (end > n) return Scan::NeedMore;
      scan_ = end;
    }
  }
  return Scan::Complete;
}

}  // namespace ember
