#pragma once
// A sample over plain memory, for reading what the stream's drawing surface produces without a
// Media Foundation sample around it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "camera/common/pixels.h"
#include "camera/mf/test_pattern.h"

namespace qvcam::mf::test {

struct FlatBuffer final : camera::SampleBuffer {
  std::vector<uint8_t>* bytes = nullptr;
  bool has_2d() const override { return false; }
  camera::HResult lock_2d(uint8_t**, ptrdiff_t*, uint32_t*) override { return camera::kUnexpected; }
  camera::HResult unlock_2d() override { return camera::kOk; }
  camera::HResult contiguous_length(uint32_t*) override { return camera::kUnexpected; }
  camera::HResult lock(uint8_t** data, uint32_t* length) override {
    *data = bytes->data(), *length = static_cast<uint32_t>(bytes->size());
    return camera::kOk;
  }
  camera::HResult unlock() override { return camera::kOk; }
  camera::HResult set_current_length(uint32_t) override { return camera::kOk; }
};

struct FlatSample final : camera::MediaSample {
  FlatBuffer buffer_;
  explicit FlatSample(std::vector<uint8_t>& bytes) { buffer_.bytes = &bytes; }
  camera::HResult buffer(camera::SampleBuffer** out) override {
    *out = &buffer_;
    return camera::kOk;
  }
};

// The drawn picture converted to `subtype` with rows packed one after another.
inline void copy_drawn_picture(TestPattern& pattern, camera::Subtype subtype, std::vector<uint8_t>& out) {
  FlatSample sample(out);
  ASSERT_HRESULT_SUCCEEDED(pattern.CopyToSample(&sample, subtype));
}

}  // namespace qvcam::mf::test
