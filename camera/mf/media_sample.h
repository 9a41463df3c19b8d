#pragma once
// A Media Foundation sample as the shared pixel code writes into it: the first buffer, locked
// through IMF2DBuffer2 when it offers that (the frame server's pitch) or as plain bytes.
// Lives on the delivering thread for the length of one delivery.
#include <mfobjects.h>

#include <optional>

#include "camera/common/pixels.h"

namespace qvcam::mf {

// The shared pixel code's name for a negotiated subtype.
camera::Subtype subtype_of(const GUID& subtype);

class MediaSampleBuffer final : public camera::SampleBuffer {
 public:
  explicit MediaSampleBuffer(IMFMediaBuffer* buffer);  // takes its own reference
  ~MediaSampleBuffer() override;
  MediaSampleBuffer(const MediaSampleBuffer&) = delete;
  MediaSampleBuffer& operator=(const MediaSampleBuffer&) = delete;

  bool has_2d() const override { return buffer2d_ != nullptr; }
  camera::HResult lock_2d(uint8_t** first_row, ptrdiff_t* pitch, uint32_t* length) override;
  camera::HResult unlock_2d() override;
  camera::HResult contiguous_length(uint32_t* length) override;
  camera::HResult lock(uint8_t** data, uint32_t* max_length) override;
  camera::HResult unlock() override;
  camera::HResult set_current_length(uint32_t length) override;

 private:
  IMFMediaBuffer* buffer_;
  IMF2DBuffer2* buffer2d_ = nullptr;
};

class MediaSampleTarget final : public camera::MediaSample {
 public:
  explicit MediaSampleTarget(IMFSample* sample) : sample_(sample) {}
  camera::HResult buffer(camera::SampleBuffer** out) override;

 private:
  IMFSample* sample_;
  std::optional<MediaSampleBuffer> buffer_;
};

}  // namespace qvcam::mf
