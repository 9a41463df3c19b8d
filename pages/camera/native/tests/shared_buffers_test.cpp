#include "pages/camera/native/shared_buffers.h"

#include <gtest/gtest.h>

#include <vector>

#include "frames/frame_inputs.h"

namespace qvcam::camera_page {
namespace {

// A web view that has shared buffers, failing its posts on request.
class BufferWebView final : public SharedBufferView {
 public:
  Result<std::byte*> create(size_t size) override {
    ++created;
    memory.assign(size, std::byte{0});
    return memory.data();
  }
  Result<void> post(std::byte* base, size_t size, const std::string& additional) override {
    if (fail_post) return Error{"the page has gone"};
    posts.push_back({base, size, additional});
    return {};
  }
  struct Post {
    std::byte* base;
    size_t size;
    std::string additional;
  };
  std::vector<std::byte> memory;
  int created = 0;
  bool fail_post = false;
  std::vector<Post> posts;
};

// One story, in order: the buffer is process-wide and never made twice.
TEST(RequestFrameBuffer, RefusedWithoutSharedMemoryThenMadeOnceAndPostedOnEveryCall) {
  auto refused = request_frame_buffer(loopback_web_view());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, kNoSharedBuffers);
  EXPECT_EQ(frames::frame_buffer().base.load(), nullptr);  // frame_ready keeps answering "no frame buffer yet"

  BufferWebView view;
  view.fail_post = true;
  auto failed = request_frame_buffer(view);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "the page has gone");
  const std::byte* base = frames::frame_buffer().base.load();
  EXPECT_EQ(base, view.memory.data());  // a failed post keeps the buffer made before it

  view.fail_post = false;
  for (int i = 0; i < 2; ++i) {
    auto r = request_frame_buffer(view);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_EQ(view.created, 1);
  ASSERT_EQ(view.posts.size(), 2u);
  for (const auto& p : view.posts) {
    EXPECT_EQ(p.base, base);
    EXPECT_EQ(p.size, 2u * 1280 * 720 * 3 / 2);
    EXPECT_EQ(p.additional, R"({"kind":"qvcam-frames"})");
  }
  EXPECT_EQ(frames::frame_buffer().base.load(), base);
}

}  // namespace
}  // namespace qvcam::camera_page
