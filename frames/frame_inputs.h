#pragma once
// The three roads by which the camera page hands a composed picture to the frame sink, and the
// `camera_demand` command. Handlers take the sink and the request parts explicitly; none of them
// looks at the pixels.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frames/frame_sink.h"
#include "platform/result.h"

namespace qvcam::frames {

// The web-view shared buffer of kind "qvcam-frames": two picture slots the page fills in turn.
// Our web view offers no shared buffers, so the base stays null and the page posts to the
// frame scheme instead; the road stays for a host that has them.
struct FrameBuffer {
  static constexpr const char* kKind = "qvcam-frames";
  static constexpr size_t kSlots = 2;
  static constexpr size_t kSize = kSlots * kFrameBytes;  // 2,764,800
  // Set once by whoever creates the buffer; never changes afterwards.
  std::atomic<const std::byte*> base{nullptr};
};

// The process-wide descriptor.
FrameBuffer& frame_buffer();

// Command `frame_ready` {"slot": non-negative integer} (async): publishes the named slot of the
// shared buffer. Error "no frame buffer yet". Runs on a worker of the asynchronous runtime.
Result<nlohmann::json> frame_ready(FrameSink& sink, const FrameBuffer& buffer, uint64_t slot);

// Command `push_frame_ipc` (sync, raw body): the body is one picture; a wrong length answers
// "wrong frame size". The dispatcher refuses a JSON body before this runs.
Result<nlohmann::json> push_frame_ipc(FrameSink& sink, std::span<const std::byte> body);

// Command `camera_demand` (inline): {"watching": bool}.
Result<nlohmann::json> camera_demand(const FrameSink& sink);

struct SchemeAnswer {
  int status = 200;
  std::string body;
};

// Scheme `qvframe`, any path: OPTIONS answers 204; any other method publishes the body and
// answers 200, or 400 for a wrong length. Cross-origin headers are the loopback server's, which
// knows our origins. Runs on the thread that serves the request.
SchemeAnswer frame_scheme_handler(FrameSink& sink, std::string_view method, std::span<const std::byte> body);

inline constexpr const char* kFrameScheme = "qvframe";

}  // namespace qvcam::frames
