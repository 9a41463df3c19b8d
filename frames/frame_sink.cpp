/*
 * FrameSink takes pictures from any thread and keeps a copy of the latest one. push_frame checks
 * the length, then, under the channel lock, opens the frame channel if it has none and publishes
 * into it. It then stores the copy and its clock time under the separate last-picture lock.
 * republish_last_frame reuses that stored copy for a channel whose lock the caller already holds.
 */
#include "frames/frame_sink.h"

#include <cstring>
#include <utility>

#include "frames/windows_build.h"

namespace qvcam::frames {

FrameSink::FrameSink()
    : FrameSink(system_clock(), mf_system_time, [] { return frame_channel_names(windows_build()); }) {}

FrameSink::FrameSink(Clock& clock, MfNow mf_now, NamesFn names)
    : clock_(clock), mf_now_(std::move(mf_now)), names_(std::move(names)) {}

FrameSink::~FrameSink() {
  // The channel lock is taken so that a watcher thread still inside channel_lock() finishes before
  // the channel is reset.
  std::lock_guard lock(channel_mutex_);
  channel_.reset();
}

bool FrameSink::push_frame(std::span<const std::byte> picture) {
  if (picture.size() != kFrameBytes) {
    refused_.fetch_add(1);
    return false;
  }
  std::lock_guard channel_lock(channel_mutex_);
  // Each push without a channel tries to open one again, with the names asked anew, so a channel
  // that appears later is used from the next picture on.
  if (!channel_) channel_ = open_frame_channel(names_());
  // The picture counts as unpublished unless it was published. Either counter rises only after the
  // copy is stored.
  std::atomic<uint64_t>* counter = &unpublished_;
  if (channel_) {
    publish_frame(*channel_, picture.data(), mf_now_);
    counter = &published_;
  }
  {
    std::lock_guard last_lock(last_mutex_);
    // The storage grows once to a picture and is reused: no allocation after the first.
    last_frame_.resize(kFrameBytes);
    std::memcpy(last_frame_.data(), picture.data(), kFrameBytes);
    last_frame_at_ = clock_.now();
  }
  counter->fetch_add(1);
  return true;
}

std::optional<Duration> FrameSink::republish_last_frame(OpenChannel& channel) {
  std::lock_guard last_lock(last_mutex_);
  if (!last_frame_at_) return std::nullopt;
  // If the stored time is ahead of the clock, the age is clamped to zero. Zero is under
  // kRepublishMinAge, so nothing is published.
  Duration age =
      std::max(Duration::zero(), std::chrono::duration_cast<Duration>(clock_.now() - *last_frame_at_));
  if (age < kRepublishMinAge || age > kRepublishMaxAge || last_frame_.size() != kFrameBytes)
    return std::nullopt;
  // The slot time is now, not the picture's: readers treat it as fresh.
  publish_frame(channel, last_frame_.data(), mf_now_);
  return age;
}

std::vector<std::byte> FrameSink::last_frame() const {
  std::lock_guard last_lock(last_mutex_);
  return last_frame_;
}

std::optional<MonoTime> FrameSink::last_frame_at() const {
  std::lock_guard last_lock(last_mutex_);
  return last_frame_at_;
}

}  // namespace qvcam::frames
