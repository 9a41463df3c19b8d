/*
 * Adapts a Media Foundation sample to the shared pixel code's SampleBuffer and MediaSample
 * interfaces. MediaSampleTarget fetches the sample's first buffer on first request and keeps it
 * wrapped in a MediaSampleBuffer, which holds its own reference to that buffer and, when offered,
 * to its IMF2DBuffer2 view. lock_2d and unlock_2d go through that view with write access, while
 * lock and unlock use the plain bytes.
 */
#include "camera/mf/media_sample.h"

#include <mfapi.h>

#include "camera/common/trace.h"

namespace qvcam::mf {

// Any subtype other than NV12 or RGB32 maps to other, and the pixel code decides what to do with
// it.
camera::Subtype subtype_of(const GUID& subtype) {
  if (subtype == MFVideoFormat_NV12) return camera::Subtype::nv12;
  if (subtype == MFVideoFormat_RGB32) return camera::Subtype::rgb32;
  return camera::Subtype::other;
}

MediaSampleBuffer::MediaSampleBuffer(IMFMediaBuffer* buffer) : buffer_(buffer) {
  buffer_->AddRef();
  // When the query fails there is no 2D view, so has_2d() reports false and the caller takes the
  // plain lock path.
  if (FAILED(buffer_->QueryInterface(IID_IMF2DBuffer2, reinterpret_cast<void**>(&buffer2d_))))
    buffer2d_ = nullptr;
}

MediaSampleBuffer::~MediaSampleBuffer() {
  if (buffer2d_ != nullptr) buffer2d_->Release();
  buffer_->Release();
}

camera::HResult MediaSampleBuffer::lock_2d(uint8_t** first_row, ptrdiff_t* pitch, uint32_t* length) {
  BYTE* row = nullptr;
  BYTE* start = nullptr;
  LONG row_pitch = 0;
  DWORD bytes = 0;
  const HRESULT hr = buffer2d_->Lock2DSize(MF2DBuffer_LockFlags_Write, &row, &row_pitch, &start, &bytes);
  if (FAILED(hr)) return hr;
  *first_row = row;
  *pitch = row_pitch;
  *length = bytes;
  return S_OK;
}

camera::HResult MediaSampleBuffer::unlock_2d() { return buffer2d_->Unlock2D(); }

camera::HResult MediaSampleBuffer::contiguous_length(uint32_t* length) {
  DWORD bytes = 0;
  const HRESULT hr = buffer2d_->GetContiguousLength(&bytes);
  *length = bytes;
  return hr;
}

camera::HResult MediaSampleBuffer::lock(uint8_t** data, uint32_t* max_length) {
  BYTE* bytes = nullptr;
  DWORD max = 0;
  const HRESULT hr = buffer_->Lock(&bytes, &max, nullptr);
  if (FAILED(hr)) return hr;
  *data = bytes;
  *max_length = max;
  return S_OK;
}

camera::HResult MediaSampleBuffer::unlock() { return buffer_->Unlock(); }

camera::HResult MediaSampleBuffer::set_current_length(uint32_t length) {
  return buffer_->SetCurrentLength(length);
}

camera::HResult MediaSampleTarget::buffer(camera::SampleBuffer** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (sample_ == nullptr) return E_POINTER;
  if (!buffer_) {
    IMFMediaBuffer* first = nullptr;
    QVCAM_CHECK(sample_->GetBufferByIndex(0, &first));
    buffer_.emplace(first);
    // emplace took its own reference, so the one GetBufferByIndex returned is released here.
    first->Release();
  }
  *out = &*buffer_;
  return S_OK;
}

}  // namespace qvcam::mf
