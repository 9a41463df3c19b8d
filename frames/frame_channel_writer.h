#pragma once
// The program's side of the frame channel: opening a mapping a camera component created, and
// publishing pictures into its slots under each slot's sequence lock. Portable (no OS calls
// outside platform/), so the camera components' tests can use the same writer.
//
// Every header value was written by another process: sequence and lock arithmetic wraps
// instead of overflowing, and no header value ever decides an offset or a length.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "camera/common/frame_channel_layout.h"
#include "platform/shared_memory.h"

namespace qvcam::frames {

using channel::kFrameBytes;

// Media Foundation system time (100 ns units) as the writer reads it.
using MfNow = std::function<int64_t()>;

// The names to try, in order: the Global name then the Local one from build 22000 on, the
// Local one alone below that or when the build cannot be read.
std::vector<std::string> frame_channel_names(std::optional<uint32_t> windows_build);

struct OpenChannel {
  shm::SharedMemory mapping;  // kMappingBytes, header checked when opened
  int64_t next_seq = 1;       // the sequence the next publish uses (raised to 1 when below)
  std::byte* view() const { return mapping.data(); }
};

// The first name whose mapping opens with kMappingBytes, the magic and version 1, or none.
// Failures are not reported: they only mean "no channel". Caller holds the sink's channel lock.
std::optional<OpenChannel> open_frame_channel(const std::vector<std::string>& names);

// True when `view` starts with the magic and version 1.
bool channel_header_valid(const std::byte* view);

// Writes one kFrameBytes picture into slot (seq mod 3) of an open channel and advances
// `next_seq`; returns the sequence used. Caller holds the sink's channel lock (one writer).
int64_t publish_frame(OpenChannel& channel, const std::byte* picture, const MfNow& mf_now);

// The channel's overflow-free arithmetic, shared with the camera components' reader.
using channel::saturating_sub;
using channel::wrapping_add;

// Lock-free views of header fields in the shared mapping. The mapping is page-aligned and every
// field naturally aligned, as atomic_ref requires.
inline std::atomic_ref<int64_t> header_i64(std::byte* view, size_t offset) {
  return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(view + offset));
}
inline std::atomic_ref<uint32_t> header_u32(std::byte* view, size_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view + offset));
}
static_assert(std::atomic_ref<int64_t>::is_always_lock_free, "cross-process atomics must be lock-free");

}  // namespace qvcam::frames
