#pragma once
// The reader's side of the frame channel (layout in frame_channel_layout.h): the camera
// component creates or opens the mapping, polls the newest complete slot and reports what it
// delivered. One FrameChannel per stream; every call runs on that stream's delivering thread.
#include <cstdint>
#include <functional>
#include <string>

#include "camera/common/camera_clock.h"
#include "camera/common/channel_mapping.h"
#include "camera/common/frame_channel_layout.h"
#include "camera/common/hresult.h"

namespace qvcam::camera {

// Which component owns the reader: decides the names tried and the security descriptor.
enum class ChannelOwner { dshow, media_source };

struct ChannelNames {
  std::string first;
  std::string fallback;  // tried when `first` cannot be created; empty for none
};

ChannelNames default_channel_names(ChannelOwner owner);
const char* channel_sddl(ChannelOwner owner);

enum class ReadResult : int { fresh = 0, nothing_new = 1, stale = 2, no_picture = 3, test_picture = 4 };

using channel::DeliveryKind;

class FrameChannel {
 public:
  FrameChannel(ChannelOwner owner, CameraClock& clock);
  FrameChannel(ChannelOwner owner, CameraClock& clock, ChannelNames names);
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // Creates or opens the mapping and writes the header constants; S_OK when already open.
  HResult Open();
  // Copies the newest complete picture into `dest` (kFrameBytes) when it is new to this
  // reader. For fresh, `out_time` is its completion time; otherwise 0. When the slot changed
  // during the copy `dest` holds a torn picture: callers read into scratch space.
  ReadResult Read(uint8_t* dest, int64_t& out_time);
  void Close();

  // Statistics of one delivery; latency is -1 for anything but a fresh picture.
  void ReportDelivery(uint32_t width, uint32_t height, bool nv12, DeliveryKind kind, int64_t latency);
  void NoteStreamStart();
  void NoteFirstRequest();
  void NoteStreamStop();

  bool is_open() const { return mapping_.view != nullptr; }
  int64_t last_seen() const { return last_seen_; }
  // A picture this reader has not copied is ready and young enough to be delivered: the test
  // for the short pacing interval.
  bool newer_picture_waiting() const;
  const std::string& opened_name() const { return opened_name_; }
  uint8_t* view() const { return mapping_.view; }

  // Runs between copying a slot and checking its lock again, so tests can tear a read.
  void set_after_copy_hook(std::function<void()> hook) { after_copy_ = std::move(hook); }

 private:
  ChannelOwner owner_;
  CameraClock& clock_;
  ChannelNames names_;
  ChannelMapping mapping_;
  std::string opened_name_;
  int64_t last_seen_ = 0;
  std::function<void()> after_copy_;
};

}  // namespace qvcam::camera
