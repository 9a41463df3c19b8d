#include "pages/camera/native/shared_buffers.h"

#include <gtest/gtest.h>

#include <thread>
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

// A web view that notes the thread of every request made of it.
class ThreadNotingView final : public SharedBufferView {
 public:
  Result<std::byte*> create(size_t size) override {
    threads.push_back(std::this_thread::get_id());
    memory.assign(size, std::byte{0});
    return memory.data();
  }
  Result<void> post(std::byte*, size_t, const std::string&) override {
    threads.push_back(std::this_thread::get_id());
    return {};
  }
  std::vector<std::byte> memory;
  std::vector<std::thread::id> threads;
};

// The command runs on a worker; creating and posting happen on the event loop, and the worker's
// answer waits for them.
TEST(RequestFrameBufferCommand, CreatesAndPostsOnTheEventLoopAndAnswersAfterThem) {
  webview::QueueLoop loop;
  std::thread::id loop_id;
  std::thread loop_thread([&] {
    loop_id = std::this_thread::get_id();
    loop.run();
  });
  ThreadNotingView view;
  auto answer = request_frame_buffer_on(loop, view);
  loop.quit();
  loop_thread.join();
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_TRUE(answer->is_null());
  ASSERT_FALSE(view.threads.empty());  // at least the post
  for (auto id : view.threads) EXPECT_EQ(id, loop_id);
}

TEST(RequestFrameBufferCommand, AJobTheLoopDropsAnswersClosedChannel) {
  struct DroppingLoop final : webview::MainLoop {
    void post(std::function<void()>) override {}
  } loop;
  ThreadNotingView view;
  auto answer = request_frame_buffer_on(loop, view);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, "receiving on a closed channel");
  EXPECT_TRUE(view.threads.empty());
}

}  // namespace
}  // namespace qvcam::camera_page
