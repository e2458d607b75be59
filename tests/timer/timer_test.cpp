// ctimer: ticks on a worker thread, first tick one period after Start, ids and
// periods carried, restart, stop, and no tick after Stop returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <future>
#include <poll.h>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "libtimer.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Tick {
  int id;
  int period;
  std::thread::id thread;
  Clock::time_point at;
};

struct Recorder : ccallback {
  std::mutex mtx;
  std::vector<Tick> ticks;
  std::function<void()> onTick;
  int Callback(int iId, int iMsg, int wParam, int wParam2, int, unsigned char* lParam) override {
    EXPECT_EQ(iId, 0);
    EXPECT_EQ(iMsg, CTIMER_TICK);
    EXPECT_EQ(lParam, nullptr);
    {
      std::lock_guard<std::mutex> lock(mtx);
      ticks.push_back({wParam, wParam2, std::this_thread::get_id(), Clock::now()});
    }
    if (onTick) onTick();
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mtx);
    return ticks.size();
  }
  std::vector<Tick> Snapshot() {
    std::lock_guard<std::mutex> lock(mtx);
    return ticks;
  }
};

TEST(Timer, FirstTickComesOnePeriodAfterStartOnAWorkerThread) {
  Recorder owner;
  ctimer timer(&owner);
  auto start = Clock::now();
  ASSERT_TRUE(timer.Start(1, 50));
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= 5; }, 5000));
  timer.Stop();
  auto ticks = owner.Snapshot();
  // Nothing at once: the first tick is about a period later, never early.
  EXPECT_GE(ticks[0].at - start, std::chrono::milliseconds(45));
  for (const auto& t : ticks) {
    EXPECT_EQ(t.id, 1);
    EXPECT_EQ(t.period, 50);
    EXPECT_NE(t.thread, std::this_thread::get_id());
  }
}

TEST(Timer, KeepsItsPeriodOverManyTicks) {
  Recorder owner;
  ctimer timer(&owner);
  ASSERT_TRUE(timer.Start(1, 20));
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= 26; }, 10000));
  timer.Stop();
  auto ticks = owner.Snapshot();
  // The schedule is fixed, so 25 intervals take about 25 periods whatever the
  // jitter of single ticks; the bounds are loose for a loaded machine.
  auto span = std::chrono::duration_cast<std::chrono::milliseconds>(ticks[25].at - ticks[0].at).count();
  EXPECT_GE(span, 25 * 20 - 20);
  EXPECT_LE(span, 25 * 20 * 3);
}

TEST(Timer, TwoTimersTickOnTwoThreadsNeitherTheCallers) {
  Recorder a, b;
  ctimer ta(&a), tb(&b);
  ta.Start(1, 20);
  tb.Start(2, 20);
  ASSERT_TRUE(tt::WaitFor([&] { return a.Count() >= 3 && b.Count() >= 3; }, 5000));
  ta.Stop();
  tb.Stop();
  std::set<std::thread::id> threadsA, threadsB;
  for (auto& t : a.Snapshot()) {
    EXPECT_EQ(t.id, 1);
    threadsA.insert(t.thread);
  }
  for (auto& t : b.Snapshot()) {
    EXPECT_EQ(t.id, 2);
    threadsB.insert(t.thread);
  }
  ASSERT_EQ(threadsA.size(), 1u);
  ASSERT_EQ(threadsB.size(), 1u);
  EXPECT_NE(*threadsA.begin(), *threadsB.begin());
  EXPECT_EQ(threadsA.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(threadsB.count(std::this_thread::get_id()), 0u);
}

TEST(Timer, RestartCarriesTheNewIdAndPeriod) {
  Recorder owner;
  ctimer timer(&owner);
  timer.Start(1, 20);
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= 2; }, 5000));
  timer.Start(3, 30);
  size_t before = owner.Count();
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= before + 3; }, 5000));
  timer.Stop();
  auto ticks = owner.Snapshot();
  EXPECT_EQ(ticks.back().id, 3);
  EXPECT_EQ(ticks.back().period, 30);
  // Once a tick with the new id came, no tick with the old one follows.
  bool seenNew = false;
  for (auto& t : ticks) {
    if (t.id == 3) seenNew = true;
    if (seenNew) {
      EXPECT_EQ(t.id, 3);
    }
  }
}

TEST(Timer, NoTickAfterStopReturns) {
  Recorder owner;
  ctimer timer(&owner);
  // A slow handler: Stop is called while a tick may be in progress.
  owner.onTick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(15)); };
  timer.Start(1, 5);
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= 3; }, 5000));
  timer.Stop();
  size_t after = owner.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(owner.Count(), after);
  EXPECT_EQ(timer.hThread, nullptr);
}

TEST(Timer, StopOrRestartFromInsideATickNeitherHangsNorLeavesAStrayWorker) {
  Recorder owner;
  ctimer timer(&owner);
  std::atomic<int> calls{0};
  owner.onTick = [&] {
    if (++calls == 2) timer.Start(7, 10);  // restart from the tick itself
    if (calls == 5) timer.Stop();          // and stop from a tick
  };
  timer.Start(1, 10);
  ASSERT_TRUE(tt::WaitFor([&] { return calls >= 5; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 5);
  auto ticks = owner.Snapshot();
  EXPECT_EQ(ticks[0].id, 1);
  EXPECT_EQ(ticks.back().id, 7);
}

// A tick that restarts its own timer with a shorter period and then goes on
// working: the new timer's first tick still comes a period after the Start,
// and none of its ticks runs while the old handler is still busy.
TEST(Timer, RestartFromInsideABusyTickNeitherTicksAtOnceNorOverlaps) {
  struct Case {
    unsigned firstPeriod, secondPeriod;
    int busyMs;  // the old handler's work after its Start
  };
  const Case cases[] = {{100, 30, 60}, {50, 30, 0}, {20, 40, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstPeriod) + " then " + std::to_string(c.secondPeriod));
    Recorder owner;
    ctimer timer(&owner);
    std::atomic<int> inside{0}, overlaps{0}, calls{0};
    Clock::time_point restartedAt;
    owner.onTick = [&] {
      if (inside.fetch_add(1) != 0) overlaps++;
      if (++calls == 1) {
        restartedAt = Clock::now();
        timer.Start(4, c.secondPeriod);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.busyMs));
      }
      inside--;
    };
    ASSERT_TRUE(timer.Start(4, c.firstPeriod));
    ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= 4; }, 5000));
    timer.Stop();
    auto ticks = owner.Snapshot();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(ticks[1].period, (int)c.secondPeriod);
    // Never early: a period after the Start, or later when the old handler
    // was still working then.
    long long wantedMs = std::max<int>((int)c.secondPeriod, c.busyMs) - 5;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(ticks[1].at - restartedAt).count(), wantedMs);
  }
}

// The object may go while a worker left behind by a restart from a tick is
// still in that tick's handler: the destructor waits for it.
TEST(Timer, DestroyedWhileTheOldWorkerStillRunsItsTick) {
  Recorder owner;
  std::atomic<bool> first{true}, restarted{false}, finished{false};
  auto timer = std::make_unique<ctimer>(&owner);
  ctimer* t = timer.get();
  owner.onTick = [&] {
    if (!first.exchange(false)) return;
    t->Start(5, 1000);
    restarted = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t->uiId = 6;  // the object is still there
    finished = true;
  };
  ASSERT_TRUE(timer->Start(5, 10));
  ASSERT_TRUE(tt::WaitFor([&] { return restarted.load(); }, 5000));
  timer.reset();
  EXPECT_TRUE(finished);
}

TEST(Timer, NullOwnerRunsAndCallsNothing) {
  ctimer timer(nullptr);
  EXPECT_TRUE(timer.Start(1, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(timer.Stop());
}

// A rest lets the next expiries go by without a tick and keeps the schedule:
// the first tick after a rest of n comes no sooner than n + 1 periods after
// the expiry before it, and TakeRested counts the n.
TEST(Timer, ARestLetsThatManyExpiriesGoByAndKeepsTheSchedule) {
  Recorder owner;
  ctimer timer(&owner);
  std::atomic<bool> rested{false};
  owner.onTick = [&] {
    if (!rested.exchange(true)) {
      timer.Rest(10);  // from the tick: the expiries after this one
    }
  };
  ASSERT_TRUE(timer.Start(1, 20));
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= 2; }, 10000));
  auto ticks = owner.Snapshot();
  // The first tick after is at the eleventh expiry after the one whose tick
  // rested (allowing that tick to have come late by up to two periods).
  EXPECT_GE(ticks[1].at - ticks[0].at, std::chrono::milliseconds(9 * 20));
  EXPECT_EQ(timer.TakeRested(), 10u);
  EXPECT_EQ(timer.TakeRested(), 0u);  // taken once
  // Then ticks come every period again.
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= 6; }, 10000));
  timer.Stop();
  EXPECT_EQ(timer.TakeRested(), 0u);
}

// As the driver does it: a tick hands its work to another thread, which
// rests the timer once the work is done, while the worker already sleeps
// towards the next expiry. The rest moves that wake-up: no tick comes at the
// expiry it covers, and ticks come again after it.
TEST(Timer, ARestFromAnotherThreadMovesTheSleepingWorkersNextTick) {
  Recorder owner;
  ctimer timer(&owner);
  std::atomic<int> handedOver{0};
  owner.onTick = [&] { handedOver++; };
  ASSERT_TRUE(timer.Start(1, 40));
  ASSERT_TRUE(tt::WaitFor([&] { return handedOver.load() >= 1; }, 10000));
  timer.Rest(5);
  size_t atRest = owner.Count();
  auto restedAt = Clock::now();
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() > atRest; }, 10000));
  // The next tick is at the sixth expiry after the one just gone (the rest
  // was set within that period, give or take a period on a busy machine).
  EXPECT_GE(owner.Snapshot()[atRest].at - restedAt, std::chrono::milliseconds(4 * 40));
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= atRest + 3; }, 10000));
  timer.Stop();
  EXPECT_EQ(timer.TakeRested(), 5u);
}

// Rest(0) ends a long rest at once (the worker does not sleep it out), and
// what went by is counted; Start ends a rest too, and Stop does not wait for
// one to end.
TEST(Timer, ALongRestEndsAtOnceOnRestZeroStartOrStop) {
  Recorder owner;
  ctimer timer(&owner);
  ASSERT_TRUE(timer.Start(1, 20));
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= 1; }, 10000));
  auto restFrom = Clock::now();
  timer.Rest(1000000);
  size_t before = owner.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(owner.Count(), before + 1);  // at most one already on its way
  before = owner.Count();
  timer.Rest(0);
  auto restTo = Clock::now();
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= before + 3; }, 10000));
  // As many as fell between the two calls, give or take the edges.
  long periods = (long)std::chrono::duration_cast<std::chrono::milliseconds>(restTo - restFrom).count() / 20;
  long gone = (long)timer.TakeRested();
  EXPECT_GE(gone, periods - 2);
  EXPECT_LE(gone, periods + 1);

  timer.Rest(1000000);
  ASSERT_TRUE(timer.Start(2, 20));
  before = owner.Count();
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= before + 3; }, 10000));
  EXPECT_EQ(timer.TakeRested(), 0u);

  timer.Rest(1000000);
  auto stopped = std::async(std::launch::async, [&] { return timer.Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
}


// ---- served by the owner's loop ----

// The owner's loop, as a test runs it on its own thread: waits for the
// timer's descriptor and serves it, until done() holds or ms have passed.
// Counts the loop's wake-ups.
struct Loop {
  ctimer& timer;
  int wakeUps = 0;
  bool RunUntil(const std::function<bool()>& done, int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{timer.Fd(), POLLIN, 0};
      if (poll(&p, 1, left) > 0) {
        wakeUps++;
        timer.Serve();
      }
    }
    return true;
  }
};

TEST(ServedTimer, TicksOnTheServingThreadOnePeriodApartWithNoWorker) {
  Recorder owner;
  ctimer timer(&owner);
  auto start = Clock::now();
  ASSERT_TRUE(timer.StartServed(3, 50));
  EXPECT_EQ(timer.hThread, nullptr);
  Loop loop{timer};
  ASSERT_TRUE(loop.RunUntil([&] { return owner.Count() >= 6; }, 10000));
  auto ticks = owner.Snapshot();
  EXPECT_GE(ticks[0].at - start, std::chrono::milliseconds(45));
  // The schedule is fixed: five intervals take about five periods.
  EXPECT_GE(ticks[5].at - ticks[0].at, std::chrono::milliseconds(5 * 50 - 10));
  for (const auto& t : ticks) {
    EXPECT_EQ(t.id, 3);
    EXPECT_EQ(t.period, 50);
    EXPECT_EQ(t.thread, std::this_thread::get_id());
  }
  // One wake-up a tick, the swallowed first expiry's included.
  EXPECT_LE(loop.wakeUps, 6 + 2);
}

// A rest set from inside a tick (as the driver sets it after each event)
// keeps the loop asleep through the expiries it covers, and they are counted.
TEST(ServedTimer, ARestKeepsTheLoopAsleepThroughIt) {
  Recorder owner;
  ctimer timer(&owner);
  bool rested = false;
  owner.onTick = [&] {
    if (!rested) timer.Rest(10);
    rested = true;
  };
  ASSERT_TRUE(timer.StartServed(1, 20));
  Loop loop{timer};
  ASSERT_TRUE(loop.RunUntil([&] { return owner.Count() >= 1; }, 10000));
  int wakeUpsBefore = loop.wakeUps;
  ASSERT_TRUE(loop.RunUntil([&] { return owner.Count() >= 2; }, 10000));
  auto ticks = owner.Snapshot();
  EXPECT_GE(ticks[1].at - ticks[0].at, std::chrono::milliseconds(9 * 20));
  EXPECT_EQ(loop.wakeUps - wakeUpsBefore, 1);  // only for the tick after the rest
  EXPECT_EQ(timer.TakeRested(), 10u);
  // A rest from outside a tick moves the armed wake-up too.
  timer.Rest(5);
  auto restedAt = Clock::now();
  wakeUpsBefore = loop.wakeUps;
  ASSERT_TRUE(loop.RunUntil([&] { return owner.Count() >= 3; }, 10000));
  EXPECT_GE(owner.Snapshot()[2].at - restedAt, std::chrono::milliseconds(4 * 20));
  EXPECT_LE(loop.wakeUps - wakeUpsBefore, 2);  // the expiry the rest passed over may already have been due
}

// Stopped (also from inside its own tick), a served timer's descriptor stays
// quiet and Serve delivers nothing; started again, served or with a worker,
// it ticks with its new id.
TEST(ServedTimer, StopQuietsItAndItStartsAgainEitherWay) {
  Recorder owner;
  ctimer timer(&owner);
  owner.onTick = [&] {
    if (owner.Count() == 2) timer.Stop();
  };
  ASSERT_TRUE(timer.StartServed(1, 20));
  Loop loop{timer};
  ASSERT_TRUE(loop.RunUntil([&] { return owner.Count() >= 2; }, 10000));
  EXPECT_FALSE(loop.RunUntil([&] { return owner.Count() > 2; }, 200));
  int wakeUps = loop.wakeUps;
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 100));
  EXPECT_EQ(loop.wakeUps, wakeUps);  // nothing wakes the loop
  timer.Serve();
  EXPECT_EQ(owner.Count(), 2u);

  owner.onTick = nullptr;
  ASSERT_TRUE(timer.StartServed(2, 20));
  ASSERT_TRUE(loop.RunUntil([&] { return owner.Count() >= 3; }, 10000));
  EXPECT_EQ(owner.Snapshot()[2].id, 2);

  ASSERT_TRUE(timer.Start(4, 20));  // a worker again: ticks come without the loop
  ASSERT_TRUE(tt::WaitFor([&] { return owner.Count() >= 5; }, 10000));
  timer.Stop();
  auto ticks = owner.Snapshot();
  EXPECT_EQ(ticks[4].id, 4);
  EXPECT_NE(ticks[4].thread, std::this_thread::get_id());
}

}  // namespace
