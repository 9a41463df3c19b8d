#pragma once
// The frame sink: keeps the camera page's last picture and publishes every picture into the
// frame channel while a camera component has one open. One per process, shared by reference
// counting between the command handlers, the frame scheme and the camera-demand watcher.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frames/frame_channel_writer.h"
#include "platform/clock.h"

namespace qvcam::frames {

using Duration = std::chrono::nanoseconds;

// A class app that starts reading gets the last picture when it is this old (both inclusive):
// younger means the page is sending anyway, older means it is not worth showing.
inline constexpr Duration kRepublishMinAge = std::chrono::milliseconds(300);
inline constexpr Duration kRepublishMaxAge = std::chrono::seconds(20);

class FrameSink {
 public:
  using NamesFn = std::function<std::vector<std::string>()>;

  // The program's sink: real clocks, and the channel names for the Windows build read anew at
  // every opening attempt.
  FrameSink();
  // `names` is asked again at every opening attempt (the build may be read anew each time).
  FrameSink(Clock& clock, MfNow mf_now, NamesFn names);
  ~FrameSink();  // unmaps a present channel without writing its header
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  // Keeps the picture and publishes it when a channel is (or can be) opened. False only when
  // the length is not kFrameBytes: then nothing is copied and `refused` rises. Any thread.
  bool push_frame(std::span<const std::byte> picture);

  // Publishes the last picture into `channel` when it is 0.3 s to 20 s old; returns its age,
  // or none when nothing was written. Changes no counter. Caller holds channel_lock().
  std::optional<Duration> republish_last_frame(OpenChannel& channel);

  // The names to try now, in order.
  std::vector<std::string> channel_names() const { return names_(); }

  // The channel and its lock, for the camera-demand watcher. Lock order: channel_lock() before
  // the last-picture lock; nothing takes channel_lock() while holding the latter.
  std::mutex& channel_lock() { return channel_mutex_; }
  std::optional<OpenChannel>& channel_locked() { return channel_; }  // channel_lock() held

  uint64_t published() const { return published_.load(); }
  uint64_t refused() const { return refused_.load(); }
  uint64_t unpublished() const { return unpublished_.load(); }

  // A class app asked for a picture within the last 5 s. Changed only by the watcher.
  bool watching() const { return watching_.load(); }
  bool exchange_watching(bool value) { return watching_.exchange(value); }

  // Copy of the last picture and when it came (empty and none before the first). Any thread.
  std::vector<std::byte> last_frame() const;
  std::optional<MonoTime> last_frame_at() const;

  Clock& clock() const { return clock_; }
  int64_t mf_now() const { return mf_now_(); }

 private:
  Clock& clock_;
  MfNow mf_now_;
  NamesFn names_;

  std::mutex channel_mutex_;
  std::optional<OpenChannel> channel_;

  mutable std::mutex last_mutex_;
  std::vector<std::byte> last_frame_;
  std::optional<MonoTime> last_frame_at_;

  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> unpublished_{0};
  std::atomic<bool> watching_{false};
};

}  // namespace qvcam::frames
