#pragma once
// Typed access to the frame channel's header fields inside a mapped view. The running fields
// are shared between processes, so every access is atomic.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "camera/common/frame_channel_layout.h"

namespace qvcam::camera::fields {

inline std::atomic_ref<int64_t> i64(uint8_t* view, size_t offset) {
  return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(view + offset));
}
inline std::atomic_ref<uint32_t> u32(uint8_t* view, size_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view + offset));
}

}  // namespace qvcam::camera::fields
