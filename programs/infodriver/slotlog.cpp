/*
** The infodriver host's publications, kept once for all their readers (see
** slotlog.h).
*/
#include "slotlog.h"

#include <algorithm>

namespace {

// Entries stored in a device's log between two looks at what its readers
// still need: a look costs one step per reader.
constexpr size_t kTrimEvery = 64;

}  // namespace

// A negative device number is taken as 0, a reader of every device.
std::shared_ptr<SlotLog::Reader> SlotLog::Subscribe(int device, std::function<void()> notify) {
  auto r = std::make_shared<Reader>();
  r->device_ = device > 0 ? device : 0;
  r->notify_ = std::move(notify);
  std::lock_guard<std::mutex> lock(mtx_);
  // The start is the present end, so a new reader gets only later publications. For one device,
  // operator[] creates an empty log when none exists.
  r->next_ = r->device_ ? logs_[r->device_].end() : nextSeq_;
  readers_.push_back(r);
  return r;
}

void SlotLog::Unsubscribe(const std::shared_ptr<Reader>& reader) {
  std::lock_guard<std::mutex> lock(mtx_);
  readers_.erase(std::remove(readers_.begin(), readers_.end(), reader), readers_.end());
  for (auto& entry : logs_) {
    DeviceLog& log = entry.second;
    // With no readers left each log is emptied. first moves to the end, so the device's count goes
    // on from where it was.
    if (readers_.empty()) {
      // Nothing is kept for nobody; the memory goes with it.
      log.first = log.end();
      std::deque<Entry>().swap(log.entries);
      log.sinceTrim = 0;
    } else {
      // Otherwise each log drops what only the departed reader still held.
      Trim(entry.first, log);
    }
  }
}

bool SlotLog::Wanted(int device) {
  std::lock_guard<std::mutex> lock(mtx_);
  for (const auto& r : readers_) {
    if (r->device_ == 0 || r->device_ == device) return true;
  }
  return false;
}

void SlotLog::Append(int device, std::vector<std::string> texts) {
  if (texts.empty()) return;
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    bool wanted = false;
    for (const auto& r : readers_) wanted = wanted || r->device_ == 0 || r->device_ == device;
    // With no interested reader the texts are dropped and nextSeq_ does not move.
    if (!wanted) return;
    DeviceLog& log = logs_[device];
    for (std::string& text : texts) log.entries.push_back(Entry{nextSeq_++, std::move(text)});
    // A reader of this device that is further behind loses the oldest.
    while (log.entries.size() > keep_) {
      log.entries.pop_front();
      log.first++;
    }
    log.sinceTrim += texts.size();
    // Trimming costs one step per reader, so it runs only after every kTrimEvery stored entries.
    if (log.sinceTrim >= kTrimEvery) Trim(device, log);
    for (const auto& r : readers_) {
      if (totalLost_) {
        uint64_t behind = Behind(*r);
        // counted_ is the part of this reader's loss already added to totalLost_, so each lost
        // publication is counted once.
        if (behind > r->counted_) {
          *totalLost_ += behind - r->counted_;
          r->counted_ = behind;
        }
      }
      // Each reader is notified only once until Take finds it has nothing left.
      if ((r->device_ == 0 || r->device_ == device) && !r->told_ && r->notify_) {
        r->told_ = true;
        tell.push_back(r->notify_);
      }
    }
  }
  // Notifications run after the lock is released, so a notify function that calls Take does not
  // block on the same mutex.
  for (const auto& fn : tell) fn();
}

size_t SlotLog::FirstFrom(const DeviceLog& log, uint64_t seq) {
  // Entries in a log have rising numbers, so a binary search works; the result is the entry count
  // when none is at or after seq.
  auto it = std::lower_bound(log.entries.begin(), log.entries.end(), seq,
                             [](const Entry& e, uint64_t s) { return e.seq < s; });
  return (size_t)(it - log.entries.begin());
}

uint64_t SlotLog::Behind(const Reader& r) const {
  if (r.device_ == 0) {
    // With nextSeq_ 25000 and keep_ 20000, oldest is 5000, so a reader at 4000 is 1000 behind.
    uint64_t oldest = nextSeq_ > keep_ ? nextSeq_ - keep_ : 0;
    return r.next_ < oldest ? oldest - r.next_ : 0;
  }
  auto it = logs_.find(r.device_);
  return it != logs_.end() && r.next_ < it->second.first ? it->second.first - r.next_ : 0;
}

bool SlotLog::Pending(const Reader& r) const {
  if (r.device_ == 0) return r.next_ < nextSeq_;
  auto it = logs_.find(r.device_);
  return it != logs_.end() && r.next_ < it->second.end();
}

void SlotLog::Trim(int device, DeviceLog& log) {
  log.sinceTrim = 0;
  uint64_t oldest = nextSeq_ > keep_ ? nextSeq_ - keep_ : 0;  // what a reader of every device may still take
  uint64_t need = log.end();
  for (const auto& r : readers_) {
    if (r->device_ == device) {
      need = std::min(need, r->next_);
    } else if (r->device_ == 0) {
      // A reader of every device holds a number across devices. It is turned into this log's count
      // through FirstFrom and never taken below oldest, which that reader has lost anyway.
      need = std::min<uint64_t>(need, log.first + FirstFrom(log, std::max(r->next_, oldest)));
    }
  }
  while (log.first < need && !log.entries.empty()) {
    log.entries.pop_front();
    log.first++;
  }
}

std::string SlotLog::Take(Reader& r, size_t maxBytes, size_t* lost, bool* more) {
  std::lock_guard<std::mutex> lock(mtx_);
  std::string out;
  uint64_t missed = 0;
  if (r.device_ > 0) {
    // The log is created empty if this device has none.
    DeviceLog& log = logs_[r.device_];
    if (r.next_ < log.first) {
      missed = log.first - r.next_;
      r.next_ = log.first;
    }
    // At least one entry is taken even when it alone exceeds maxBytes.
    while (r.next_ < log.end() && (out.empty() || out.size() < maxBytes)) {
      out += log.entries[(size_t)(r.next_ - log.first)].text;
      r.next_++;
    }
  } else {
    uint64_t oldest = nextSeq_ > keep_ ? nextSeq_ - keep_ : 0;
    if (r.next_ < oldest) {
      missed = oldest - r.next_;
      r.next_ = oldest;
    }
    // The devices' logs merged in the order of their publications.
    std::vector<std::pair<const DeviceLog*, size_t>> at;
    for (const auto& entry : logs_) {
      size_t i = FirstFrom(entry.second, r.next_);
      if (i < entry.second.entries.size()) at.push_back({&entry.second, i});
    }
    // Each pass takes the smallest number among the logs' next entries.
    while (out.empty() || out.size() < maxBytes) {
      std::pair<const DeviceLog*, size_t>* pick = nullptr;
      for (auto& a : at) {
        if (a.second < a.first->entries.size() &&
            (!pick || a.first->entries[a.second].seq < pick->first->entries[pick->second].seq))
          pick = &a;
      }
      if (!pick) break;
      const Entry& e = pick->first->entries[pick->second++];
      // A jump in numbers counts publications whose entries were trimmed away.
      missed += e.seq - r.next_;  // numbers no log holds any more
      out += e.text;
      r.next_ = e.seq + 1;
    }
    // Numbers left that no log holds any more are gone.
    bool held = false;
    for (const auto& a : at) held = held || a.second < a.first->entries.size();
    // When no log holds anything further, every number below nextSeq_ is gone.
    if (!held && r.next_ < nextSeq_) {
      missed += nextSeq_ - r.next_;
      r.next_ = nextSeq_;
    }
  }
  bool pending = Pending(r);
  // told_ is reset only when nothing waits, so the next Append notifies again.
  if (!pending) r.told_ = false;
  // Only the part of the loss that Append has not already counted goes into totalLost_.
  if (totalLost_ && missed > r.counted_) *totalLost_ += missed - r.counted_;
  r.counted_ = 0;
  if (lost) *lost = (size_t)missed;
  if (more) *more = pending;
  return out;
}

size_t SlotLog::Stored() {
  std::lock_guard<std::mutex> lock(mtx_);
  size_t n = 0;
  for (const auto& entry : logs_) n += entry.second.entries.size();
  return n;
}
