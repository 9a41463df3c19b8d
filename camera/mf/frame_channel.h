#pragma once
// The media source's reader of the frame channel (layout in camera/common/frame_channel_layout.h):
// creates or opens the named mapping at stream start, copies the newest complete picture and
// keeps the delivery statistics. Stand-in until the shared camera core's reader is linked in.
// One per stream; used under the stream's lock.
#include <windows.h>

#include <cstdint>

#include "camera/common/frame_channel_layout.h"

namespace qvcam::mf {

enum class ReadResult : int { fresh = 0, nothing_new = 1, stale = 2, no_picture = 3, test_picture = 4 };
using channel::DeliveryKind;

class FrameChannel {
 public:
  FrameChannel() = default;
  ~FrameChannel() { Close(); }
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  HRESULT Open();
  ReadResult Read(uint8_t* dest, int64_t& out_time);
  void Close();

  void ReportDelivery(uint32_t width, uint32_t height, bool nv12, DeliveryKind kind, int64_t latency);
  void NoteStreamStart();
  void NoteFirstRequest();
  void NoteStreamStop();

  bool is_open() const { return view_ != nullptr; }
  // A picture this reader has not copied waits: the short pacing interval applies.
  bool newer_picture_waiting() const;

 private:
  HANDLE mapping_ = nullptr;
  uint8_t* view_ = nullptr;
  int64_t last_seen_ = 0;
};

}  // namespace qvcam::mf
