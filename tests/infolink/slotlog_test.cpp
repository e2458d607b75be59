// The host's publication log on its own: readers of one device and of every
// device get each publication once and in order, readers that fall behind
// lose the oldest and are told how many, a publication is stored once
// however many readers wait, what no reader needs goes, and a reader is
// told of new publications once until it has taken them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "slotlog.h"

namespace {

// Publications of slots first to last of a device, as readers take them:
// "device:prefix slot;".
void Publish(SlotLog& log, int device, int first, int last, const std::string& prefix) {
  std::vector<std::string> texts;
  for (int s = first; s <= last; s++) texts.push_back(std::to_string(device) + ":" + prefix + std::to_string(s) + ";");
  log.Append(device, std::move(texts));
}

struct Log {
  SlotLog log;
  std::atomic<uint64_t> lost{0};
  explicit Log(size_t keep = SlotLog::kKeep) : log(keep, &lost) {}
  std::string TakeAll(SlotLog::Reader& r, size_t* lost = nullptr) {
    size_t l = 0;
    bool more = false;
    std::string out = log.Take(r, 1 << 20, &l, &more);
    if (lost) *lost = l;
    EXPECT_FALSE(more);
    return out;
  }
};

TEST(SlotLog, ReadersTakeWhatIsPublishedAfterTheySubscribeOnceAndInOrder) {
  Log l;
  const std::string one = "a", two = "b";
  auto early = l.log.Subscribe(0);
  Publish(l.log, 1, 1, 2, one);
  auto all = l.log.Subscribe(0);
  auto dev1 = l.log.Subscribe(1);
  auto dev2 = l.log.Subscribe(2);
  Publish(l.log, 1, 3, 3, one);
  Publish(l.log, 2, 7, 8, two);
  Publish(l.log, 1, 4, 4, one);
  EXPECT_EQ(l.TakeAll(*early), "1:a1;1:a2;1:a3;2:b7;2:b8;1:a4;");
  EXPECT_EQ(l.TakeAll(*all), "1:a3;2:b7;2:b8;1:a4;");
  EXPECT_EQ(l.TakeAll(*dev1), "1:a3;1:a4;");
  EXPECT_EQ(l.TakeAll(*dev2), "2:b7;2:b8;");
  for (auto* r : {&early, &all, &dev1, &dev2}) EXPECT_EQ(l.TakeAll(**r), "");
  Publish(l.log, 2, 9, 9, two);
  EXPECT_EQ(l.TakeAll(*all), "2:b9;");
  EXPECT_EQ(l.TakeAll(*dev1), "");
  EXPECT_EQ(l.TakeAll(*dev2), "2:b9;");
}

TEST(SlotLog, AReaderTakesInPiecesOfTheSizeAskedAndIsToldMoreWaits) {
  Log l;
  const std::string slots = "x";
  auto r = l.log.Subscribe(5);
  Publish(l.log, 5, 1, 3, slots);  // "5:x1;" is 5 bytes each
  size_t lost = 0;
  bool more = false;
  EXPECT_EQ(l.log.Take(*r, 1, &lost, &more), "5:x1;");  // at least one
  EXPECT_TRUE(more);
  EXPECT_EQ(l.log.Take(*r, 10, &lost, &more), "5:x2;5:x3;");
  EXPECT_FALSE(more);
}

// With room for 5: readers 3 behind lose nothing, readers 8 behind lose the
// oldest 3, whether they read one device or every one.
TEST(SlotLog, AReaderFurtherBehindThanWhatIsKeptLosesTheOldestAndIsToldHowMany) {
  struct Case {
    int device;  // of the reader
    int published;
    size_t lost;
    std::string taken;
  };
  const Case cases[] = {
      {3, 3, 0, "3:s1;3:s2;3:s3;"},
      {3, 8, 3, "3:s4;3:s5;3:s6;3:s7;3:s8;"},
      {0, 3, 0, "3:s1;3:s2;3:s3;"},
      {0, 8, 3, "3:s4;3:s5;3:s6;3:s7;3:s8;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("reader of device " + std::to_string(c.device) + ", " + std::to_string(c.published) + " published");
    Log l(5);
    const std::string slots = "s";
    auto r = l.log.Subscribe(c.device);
    for (int s = 1; s <= c.published; s++) Publish(l.log, 3, s, s, slots);
    size_t lost = 99;
    EXPECT_EQ(l.TakeAll(*r, &lost), c.taken);
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(l.lost, c.lost);  // the host's count of what every reader lost
    Publish(l.log, 3, 9, 9, slots);
    EXPECT_EQ(l.TakeAll(*r, &lost), "3:s9;");
    EXPECT_EQ(lost, 0u);
  }
}

// Another device's publications count against a reader of every device (the
// last publications of all devices are kept for it), never against a
// reader of one device.
TEST(SlotLog, AReaderOfOneDeviceKeepsItsOwnWhateverOtherDevicesPublish) {
  Log l(5);
  const std::string slots = "s";
  auto dev1 = l.log.Subscribe(1);
  auto all = l.log.Subscribe(0);
  Publish(l.log, 1, 1, 2, slots);
  Publish(l.log, 2, 1, 10, slots);
  size_t lost = 0;
  EXPECT_EQ(l.TakeAll(*dev1, &lost), "1:s1;1:s2;");
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(l.TakeAll(*all, &lost), "2:s6;2:s7;2:s8;2:s9;2:s10;");
  EXPECT_EQ(lost, 7u);
}

// Two hundred readers that never take: each publication is stored once, and
// no more than what is kept for them; once they go, nothing is stored.
TEST(SlotLog, APublicationIsStoredOnceHoweverManyReadersWaitAndGoesWithThem) {
  Log l(1000);
  const std::string slots = "text of the slot ";
  std::vector<std::shared_ptr<SlotLog::Reader>> stalled;
  for (int i = 0; i < 200; i++) stalled.push_back(l.log.Subscribe(i % 2 ? 1 : 0));
  for (int round = 0; round < 3; round++) Publish(l.log, 1, 1, 4096, slots);
  EXPECT_EQ(l.log.Stored(), 1000u);
  auto reader = l.log.Subscribe(1);
  for (auto& r : stalled) l.log.Unsubscribe(r);
  // What only the stalled readers needed has gone; the one left needs nothing yet.
  EXPECT_EQ(l.log.Stored(), 0u);
  Publish(l.log, 1, 1, 100, slots);
  EXPECT_LE(l.log.Stored(), 100u);
  l.TakeAll(*reader);
  Publish(l.log, 1, 1, 100, slots);  // what it has taken is dropped as more comes
  EXPECT_LT(l.log.Stored(), 100u + 64u);
  l.log.Unsubscribe(reader);
  EXPECT_EQ(l.log.Stored(), 0u);
  Publish(l.log, 1, 1, 100, slots);  // nobody reads: nothing is kept
  EXPECT_EQ(l.log.Stored(), 0u);
}

TEST(SlotLog, AReaderIsToldOnceUntilItHasTakenEverything) {
  Log l;
  const std::string slots = "t";
  int told1 = 0, told2 = 0;
  auto r1 = l.log.Subscribe(1, [&] { told1++; });
  auto r2 = l.log.Subscribe(2, [&] { told2++; });
  for (int s = 1; s <= 3; s++) Publish(l.log, 1, s, s, slots);
  EXPECT_EQ(told1, 1);
  EXPECT_EQ(told2, 0);
  size_t lost;
  bool more;
  l.log.Take(*r1, 1, &lost, &more);  // one of three: it still has some
  Publish(l.log, 1, 4, 4, slots);
  EXPECT_EQ(told1, 1);
  l.TakeAll(*r1);
  Publish(l.log, 1, 5, 5, slots);
  EXPECT_EQ(told1, 2);
  EXPECT_EQ(told2, 0);
}

}  // namespace
