#pragma once
// A clock for the content tests whose sleeps pass at once: pacing and retries cost no time. Also
// used by the stand-alone drivers the tests start as programs of their own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace qvcam::content::testing {

// Sleeps end at once, moving the clock to their deadline.
class InstantClock final : public Clock {
 public:
  MonoTime now() const override {
    std::lock_guard g(mutex_);
    return MonoTime{} + std::chrono::hours(1) + offset_;
  }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, MonoTime deadline,
                  const std::function<bool()>& ready) override {
    if (ready()) return true;
    std::lock_guard g(mutex_);
    auto target = deadline - (MonoTime{} + std::chrono::hours(1));
    if (target > offset_) offset_ = target;
    slept_ += 1;
    return ready();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard g(mutex_);
    offset_ += d;
  }
  int slept() const {
    std::lock_guard g(mutex_);
    return slept_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds offset_{0};
  int slept_ = 0;
};

}  // namespace qvcam::content::testing
