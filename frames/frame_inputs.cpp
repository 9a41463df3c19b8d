#include "frames/frame_inputs.h"

namespace qvcam::frames {

FrameBuffer& frame_buffer() {
  static FrameBuffer buffer;
  return buffer;
}

Result<nlohmann::json> frame_ready(FrameSink& sink, const FrameBuffer& buffer, uint64_t slot) {
  const std::byte* base = buffer.base.load(std::memory_order_acquire);
  if (slot >= FrameBuffer::kSlots || base == nullptr) return Error{"no frame buffer yet"};
  // The length is right by construction; the page does not rewrite this slot until we answer.
  (void)sink.push_frame(std::span(base + slot * kFrameBytes, kFrameBytes));
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> push_frame_ipc(FrameSink& sink, std::span<const std::byte> body) {
  if (!sink.push_frame(body)) return Error{"wrong frame size"};
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> camera_demand(const FrameSink& sink) {
  return nlohmann::json{{"watching", sink.watching()}};
}

SchemeAnswer frame_scheme_handler(FrameSink& sink, std::string_view method, std::span<const std::byte> body) {
  // The pre-flight never reaches the sink.
  if (method == "OPTIONS") return {204, {}};
  return {sink.push_frame(body) ? 200 : 400, {}};
}

}  // namespace qvcam::frames
