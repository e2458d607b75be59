/*
** The infodriver host's publications, kept once for all their readers.
**
** Each publication of a slot is stored once, in the log of its device, as
** the text readers send for it (made once, before it is stored). A reader
** (one event stream) holds only its place: for a reader of one device the
** count of that device's publications it has taken, for a reader of every
** device the number of the next publication it wants (publications are
** numbered across devices in the order they were made). So a reader that
** stops reading costs nothing while it waits, however many there are.
**
** What readers still need is kept: up to kKeep publications per device for
** a reader of one device, the last kKeep publications of all devices for a
** reader of every device. A reader that falls further behind loses the
** oldest and is told how many. What no reader needs any more goes; with no
** readers nothing is stored at all.
**
** Any thread may append and take; one lock guards the log. Readers are told
** of new publications through their notify function, called without the
** lock and only when the reader had nothing left to take (a reader that has
** not taken everything yet has been told already).
*/
#ifndef TARVIK_SLOTLOG_H
#define TARVIK_SLOTLOG_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SlotLog {
 public:
  static constexpr size_t kKeep = 20000;

  // totalLost, when given, counts what every reader lost, as soon as it is
  // lost (a reader that does not take learns it only when it takes again).
  explicit SlotLog(size_t keep = kKeep, std::atomic<uint64_t>* totalLost = nullptr)
      : keep_(keep ? keep : 1), totalLost_(totalLost) {}

  class Reader;
  // A new reader of one device (device > 0) or of every device (0); it
  // takes what is published from now on. notify is called (on the
  // appending thread) when publications arrive for a reader that had none
  // left to take.
  std::shared_ptr<Reader> Subscribe(int device, std::function<void()> notify = nullptr);
  // The reader takes nothing more; what only it still needed goes.
  void Unsubscribe(const std::shared_ptr<Reader>& reader);

  // Whether some reader takes publications of the device.
  bool Wanted(int device);
  // Stores publications of the device, in order: the text a reader takes
  // for each (nothing when no reader takes the device's publications).
  void Append(int device, std::vector<std::string> texts);

  // The reader's next publications, oldest first, their texts joined until
  // they reach maxBytes (at least one is taken when any waits). *lost: how
  // many it missed (fell too far behind) since its last call; *more: some
  // are still waiting.
  std::string Take(Reader& reader, size_t maxBytes, size_t* lost, bool* more);

  // Publications stored now, of all devices.
  size_t Stored();

 private:
  struct Entry {
    uint64_t seq;
    std::string text;  // what a reader takes for it
  };
  struct DeviceLog {
    std::deque<Entry> entries;
    uint64_t first = 0;  // the device's count of the publication entries.front() is
    size_t sinceTrim = 0;  // entries stored since the last Trim
    uint64_t end() const { return first + entries.size(); }
  };

  // Index of the first entry of the log numbered seq or later.
  static size_t FirstFrom(const DeviceLog& log, uint64_t seq);
  bool Pending(const Reader& r) const;
  // How many publications the reader has lost so far.
  uint64_t Behind(const Reader& r) const;
  // Drops the entries of a device's log that no reader needs.
  void Trim(int device, DeviceLog& log);

  size_t keep_;
  std::atomic<uint64_t>* totalLost_;
  std::mutex mtx_;
  std::map<int, DeviceLog> logs_;
  uint64_t nextSeq_ = 0;
  std::vector<std::shared_ptr<Reader>> readers_;
};

class SlotLog::Reader {
 public:
  int device() const { return device_; }

 private:
  friend class SlotLog;
  int device_ = 0;
  uint64_t next_ = 0;  // one device: the device's count; every device: a number
  bool told_ = false;  // notified, and not yet taken everything since
  uint64_t counted_ = 0;  // of what it has lost, how much is in totalLost already
  std::function<void()> notify_;
};

#endif
