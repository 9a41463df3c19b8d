#pragma once
// Memory the camera page shares with the program, so pictures need not travel as request
// bodies. The web view decides whether such buffers exist; when they do not, the page hears a
// refusal and posts every picture to the frame scheme instead.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/webview/host.h"

namespace qvcam::camera_page {

// What the calling window's web view can do with a buffer shared with its page.
class SharedBufferView {
 public:
  virtual ~SharedBufferView() = default;
  // Creates a buffer of `size` bytes and answers where it lies in this process.
  virtual Result<std::byte*> create(size_t size) = 0;
  // Hands the buffer to the page with `additional` (a JSON text) as its description.
  virtual Result<void> post(std::byte* base, size_t size, const std::string& additional) = 0;
};

// The web views of this program: Chromium pages on the loopback server have no shared memory.
SharedBufferView& loopback_web_view();

inline constexpr const char* kNoSharedBuffers = "this web view offers no shared buffers";

// Creates the frame buffer once (its base becomes visible to `frame_ready`) and posts it to the
// page on every call. Answers null, or the web view's error text. Event-loop thread: creation
// and posting must not race.
Result<nlohmann::json> request_frame_buffer(SharedBufferView& view);

inline constexpr const char* kClosedChannel = "receiving on a closed channel";

// Command `request_frame_buffer` (asynchronous): runs request_frame_buffer on the event loop and
// waits for its answer without a deadline; kClosedChannel when the loop drops the job. Any
// thread but the event loop's.
Result<nlohmann::json> request_frame_buffer_on(webview::MainLoop& loop, SharedBufferView& view);

}  // namespace qvcam::camera_page
