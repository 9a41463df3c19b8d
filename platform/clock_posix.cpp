/*
 * Implements the clocks for POSIX. RealClock reads the steady and system clocks and waits on the
 * given condition variable directly. FakeClock keeps a nanosecond offset and a wall time under one
 * mutex, and its waiters poll in 1 ms real-time steps against that offset. sleep_until, on either
 * clock, waits with a private condition variable and a predicate that is never true, so only the
 * deadline ends it. FakeClock also records each waiter's deadline in a multiset and counts
 * finished sleeps, so tests can see who waits and until when.
 */
#include "platform/clock.h"

#include <time.h>

#include <thread>

namespace qvcam {
namespace {

class RealClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                  const std::function<bool()>& ready) override {
    // The predicate's value at the end is what is returned, so a wait that times out while ready()
    // is true still reports ready.
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

std::chrono::nanoseconds Clock::since_boot() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void Clock::sleep_until(MonoTime deadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  // No other thread can notify this local cv and the predicate never holds, so the wait lasts
  // exactly until the deadline on this clock.
  wait_until(lock, cv, deadline, [] { return false; });
}

Clock& system_clock() {
  static RealClock clock;
  return clock;
}

int64_t mf_system_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Converts to 100 ns units, and the part below 100 ns is dropped: 2 s and 350 ns give 20'000'000
  // + 3 = 20'000'003.
  return static_cast<int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

FakeClock::FakeClock(WallTime wall) : wall_(wall) {}

MonoTime FakeClock::now() const {
  std::lock_guard g(mutex_);
  // Fake monotonic time is steady_clock's epoch plus everything advanced so far; it starts at the
  // epoch.
  return MonoTime{} + std::chrono::duration_cast<MonoTime::duration>(offset_);
}

WallTime FakeClock::wall_now() const {
  std::lock_guard g(mutex_);
  return wall_;
}

std::chrono::nanoseconds FakeClock::since_boot() const {
  std::lock_guard g(mutex_);
  return std::chrono::hours(1) + offset_;
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           MonoTime deadline, const std::function<bool()>& ready) {
  // Polls in short real-time steps: advance() need not know the waiter's condition variable,
  // and a notify on `cv` still wakes the waiter at once.
  std::multiset<MonoTime>::iterator mine;
  {
    std::lock_guard g(mutex_);
    // A multiset keeps equal deadlines of different waiters apart, and the saved iterator later
    // erases exactly this waiter's entry.
    mine = deadlines_.insert(deadline);
  }
  ++sleepers_;
  bool result = false;
  for (;;) {
    if (ready()) {
      result = true;
      break;
    }
    // now() takes mutex_ itself, so it is called outside any lock_guard; the deadline is compared
    // in fake time, while the 1 ms wait below is real time.
    if (now() >= deadline) break;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  {
    std::lock_guard g(mutex_);
    deadlines_.erase(mine);
    // Counted for every finished wait, whether it ended ready or timed out.
    ++ended_;
  }
  --sleepers_;
  return result;
}

FakeClock::Sleeping FakeClock::sleeping() const {
  std::lock_guard g(mutex_);
  Sleeping s;
  if (!deadlines_.empty()) s.earliest = *deadlines_.begin();
  s.ended = ended_;
  return s;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard g(mutex_);
  offset_ += d;
  // advance moves wall time along with monotonic time, while set_wall changes only wall time.
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void FakeClock::set_wall(WallTime wall) {
  std::lock_guard g(mutex_);
  wall_ = wall;
}

bool FakeClock::wait_for_sleepers(int n) const {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 200 µs of real time and gives up after 10 s of real time.
  while (sleepers_.load() < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace qvcam
