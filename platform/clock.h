#pragma once
// Every wait and timeout in the program goes through a Clock, so tests drive time instead of
// sleeping. `system_clock()` is the real one; `FakeClock` moves only when a test advances it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace qvcam {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Time since the machine started, sleep included (CLOCK_BOOTTIME). The fake one starts at one
  // hour and moves with advance().
  virtual std::chrono::nanoseconds since_boot() const;
  // With `lock` held on entry: waits on `cv` until `ready()` or until `deadline` on this clock.
  // Returns ready() as last seen. Any thread.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          MonoTime deadline, const std::function<bool()>& ready) = 0;
  void sleep_until(MonoTime deadline);
  void sleep_for(std::chrono::nanoseconds d) { sleep_until(now() + d); }
};

Clock& system_clock();

// Media Foundation system time stand-in: CLOCK_MONOTONIC in 100 ns units, the same in every
// process of the machine, so the frame channel's times compare across processes.
int64_t mf_system_time();

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall = WallTime{} + std::chrono::hours(24 * 365 * 55));
  MonoTime now() const override;
  WallTime wall_now() const override;
  std::chrono::nanoseconds since_boot() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                  const std::function<bool()>& ready) override;

  // Moves both clocks forward; sleepers whose deadline passed wake within a millisecond.
  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime wall);
  // Number of threads blocked in wait_until/sleep_until right now; lets a test wait until a
  // worker has reached its next wait before it advances time.
  int sleepers() const { return sleepers_.load(); }
  // Blocks (in real time, up to 10 s) until at least `n` threads are sleeping on this clock.
  bool wait_for_sleepers(int n) const;
  // The earliest deadline of the threads sleeping now (none while nobody sleeps) and how many
  // sleeps have ended so far, read together: a test that moves time up to that deadline waits
  // for `ended` to move instead of for a time; one that stops short of it need not wait at all.
  struct Sleeping {
    std::optional<MonoTime> earliest;
    uint64_t ended = 0;
  };
  Sleeping sleeping() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds offset_{0};
  WallTime wall_;
  std::atomic<int> sleepers_{0};
  std::multiset<MonoTime> deadlines_;
  uint64_t ended_ = 0;
};

}  // namespace qvcam
