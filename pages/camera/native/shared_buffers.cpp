#include "pages/camera/native/shared_buffers.h"

#include <future>
#include <memory>
#include <mutex>

#include "frames/frame_inputs.h"

namespace qvcam::camera_page {
namespace {

class LoopbackWebView final : public SharedBufferView {
 public:
  Result<std::byte*> create(size_t) override { return Error{kNoSharedBuffers}; }
  Result<void> post(std::byte*, size_t, const std::string&) override { return Error{kNoSharedBuffers}; }
};

}  // namespace

SharedBufferView& loopback_web_view() {
  static LoopbackWebView view;
  return view;
}

Result<nlohmann::json> request_frame_buffer(SharedBufferView& view) {
  // The buffer outlives every page: made once, never freed, so its base never changes.
  static std::mutex creating;
  static std::byte* base = nullptr;
  auto& descriptor = frames::frame_buffer();
  {
    std::lock_guard g(creating);
    if (!base) {
      auto made = view.create(frames::FrameBuffer::kSize);
      if (!made) return made.error();
      base = *made;
      descriptor.base.store(base, std::memory_order_release);
    }
  }
  nlohmann::json additional = {{"kind", frames::FrameBuffer::kKind}};
  if (auto posted = view.post(base, frames::FrameBuffer::kSize, additional.dump()); !posted) return posted.error();
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> request_frame_buffer_on(webview::MainLoop& loop, SharedBufferView& view) {
  auto job = std::make_shared<std::packaged_task<Result<nlohmann::json>()>>(
      [&view] { return request_frame_buffer(view); });
  auto answer = job->get_future();
  // The loop alone owns the job from here, so a job it drops breaks the promise.
  loop.post([job = std::move(job)] { (*job)(); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Error{kClosedChannel};  // the job was dropped without running
  }
}

}  // namespace qvcam::camera_page
