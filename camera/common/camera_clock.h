#pragma once
// The two clocks the camera components read: Media Foundation system time (100 ns units, the
// same in every process, so the frame channel's times compare across processes) and the
// millisecond tick that drives card texts and log timers. Behind an interface so that tests
// drive time instead of sleeping; portable to the Windows build.
#include <atomic>
#include <cstdint>

namespace qvcam::camera {

class CameraClock {
 public:
  virtual ~CameraClock() = default;
  virtual int64_t mf_time() const = 0;   // 100 ns units
  virtual uint64_t tick_ms() const = 0;  // milliseconds
};

// The real clocks: MFGetSystemTime and GetTickCount64 on Windows, CLOCK_MONOTONIC here.
CameraClock& system_camera_clock();

// Moves only when a test says so; both clocks move together. Any thread.
class FakeCameraClock final : public CameraClock {
 public:
  explicit FakeCameraClock(int64_t mf_start = 1'000'000'000'000, uint64_t tick_start = 100'000'000)
      : mf_(mf_start), tick_(tick_start) {}
  int64_t mf_time() const override { return mf_.load(); }
  uint64_t tick_ms() const override { return tick_.load(); }
  // Advances by `units` of 100 ns; the tick follows in whole milliseconds.
  void advance(int64_t units) {
    int64_t before = mf_.fetch_add(units);
    tick_.fetch_add(static_cast<uint64_t>((before + units) / 10'000 - before / 10'000));
  }
  void advance_ms(int64_t ms) { advance(ms * 10'000); }

 private:
  std::atomic<int64_t> mf_;
  std::atomic<uint64_t> tick_;
};

inline constexpr int64_t kUnitsPerMs = 10'000;

}  // namespace qvcam::camera
