/*
 * Checks that FakeClock wakes sleepers only when time is advanced, keeps wall and monotonic time
 * moving together, and that mf_system_time counts in 100 ns units.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace qvcam {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesOnlyWhenTimeIsAdvancedPastItsDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(4s);
    woke = true;
  });
  // Waits until the sleeper is registered, so the advance cannot happen before it starts sleeping.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // This is 1 ms short of the 4 s deadline; the real 20 ms pause gives a wrongly woken thread time
  // to set `woke`.
  clock.advance(3999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, WaitReturnsAtOnceWhenReady) {
  FakeClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  std::thread setter([&] {
    std::lock_guard g(m);
    flag = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // The predicate becomes true without the fake clock ever being advanced, so the wait returns
  // true well before the one-hour deadline.
  EXPECT_TRUE(clock.wait_until(lock, cv, clock.now() + 1h, [&] { return flag; }));
  lock.unlock();
  setter.join();
}

TEST(FakeClock, WallMovesWithMonotonic) {
  FakeClock clock;
  auto wall = clock.wall_now();
  auto mono = clock.now();
  clock.advance(90s);
  EXPECT_EQ(clock.wall_now() - wall, 90s);
  EXPECT_EQ(clock.now() - mono, 90s);
}

TEST(MfSystemTime, IsMonotonicIn100NsUnits) {
  auto a = mf_system_time();
  std::this_thread::sleep_for(5ms);
  auto b = mf_system_time();
  // 5 ms is 50,000 units of 100 ns; the upper bound, 5 s, allows for scheduling delays.
  EXPECT_GE(b - a, 50'000);
  EXPECT_LT(b - a, 50'000'000);
}

}  // namespace
}  // namespace qvcam
