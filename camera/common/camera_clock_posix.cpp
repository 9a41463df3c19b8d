/*
 * Implements the camera clocks outside Windows on CLOCK_MONOTONIC, reading the clock once per call
 * for both the 100 ns count and the millisecond tick; system_camera_clock returns one
 * function-local static instance.
 */
#include <time.h>

#include "camera/common/camera_clock.h"

namespace qvcam::camera {
namespace {

class MonotonicClock final : public CameraClock {
 public:
  int64_t mf_time() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // tv_nsec / 100 turns nanoseconds into 100 ns units, so 2 s and 500 ns give 20'000'005.
    return static_cast<int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
  }
  uint64_t tick_ms() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
  }
};

}  // namespace

CameraClock& system_camera_clock() {
  static MonotonicClock clock;
  return clock;
}

}  // namespace qvcam::camera
