#include "frames/frame_inputs.h"

#include <algorithm>
#include <cctype>

namespace qvcam::frames {
namespace {

// "application/json", any letter case, parameters ignored.
bool is_json_type(std::string_view content_type) {
  auto end = content_type.find(';');
  std::string_view type = content_type.substr(0, end);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view json = "application/json";
  return type.size() == json.size() && std::equal(type.begin(), type.end(), json.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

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

Result<nlohmann::json> push_frame_ipc(FrameSink& sink, std::span<const std::byte> body,
                                      std::string_view content_type) {
  if (is_json_type(content_type)) return Error{"expected raw bytes"};
  if (!sink.push_frame(body)) return Error{"wrong frame size"};
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> camera_demand(const FrameSink& sink) {
  return nlohmann::json{{"watching", sink.watching()}};
}

SchemeAnswer frame_scheme_handler(FrameSink& sink, std::string_view method, std::span<const std::byte> body,
                                  std::string_view own_origin) {
  SchemeAnswer answer;
  answer.headers = {
      {"Access-Control-Allow-Origin", std::string(own_origin)},
      {"Access-Control-Allow-Methods", "POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "*"},
      {"Vary", "Origin"},
  };
  if (method == "OPTIONS") {
    answer.status = 204;
    return answer;
  }
  answer.status = sink.push_frame(body) ? 200 : 400;
  return answer;
}

}  // namespace qvcam::frames
