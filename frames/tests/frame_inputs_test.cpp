/*
 * Tests the entry points that hand pictures and requests to a FrameSink from outside: frame_ready
 * copies one slot of a shared buffer, push_frame_ipc takes raw bytes, frame_scheme_handler answers
 * each request method, and camera_demand reports the watching flag. Every test shares one fixture,
 * whose sink publishes only into a freshly made test channel and always reads the time as 1, so
 * published pictures can be read back from that channel's slots.
 */
#include "frames/frame_inputs.h"

#include <gtest/gtest.h>

#include "frames/tests/test_channel.h"

namespace qvcam::frames {
namespace {

using testing::picture;
using testing::TestChannel;
using testing::unique_channel_name;

class FrameInputs : public ::testing::Test {
 protected:
  FakeClock clock_;
  TestChannel channel_{unique_channel_name("inputs")};
  // channel_ is declared above sink_, so it is constructed before the sink that names it; the
  // names callback lists only this fixture's channel.
  FrameSink sink_{clock_, [] { return int64_t{1}; }, [this] { return std::vector{channel_.name()}; }};
  void SetUp() override {
    // Stops the test here rather than letting init_header write into a mapping that was never
    // made.
    ASSERT_TRUE(channel_.ok());
    channel_.init_header();
  }
  // True only while nothing reached the sink by any path: no counter moved and no last picture was
  // kept.
  bool sink_untouched() const {
    return sink_.published() == 0 && sink_.refused() == 0 && sink_.unpublished() == 0 &&
           sink_.last_frame().empty();
  }
};

TEST_F(FrameInputs, FrameReadyCopiesTheNamedSlotOfTheSharedBuffer) {
  // Two pictures back to back: slot 0 at offset 0 and slot 1 at offset kFrameBytes.
  std::vector<std::byte> shared(FrameBuffer::kSize);
  auto first = picture(1), second = picture(2);
  std::copy(first.begin(), first.end(), shared.begin());
  std::copy(second.begin(), second.end(), shared.begin() + kFrameBytes);

  FrameBuffer buffer;
  // While base is still null, even a valid slot gets the same refusal as an out-of-range one.
  auto before = frame_ready(sink_, buffer, 0);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text, "no frame buffer yet");

  buffer.base = shared.data();
  // Every index past the two pictures is refused with the same text, including UINT64_MAX, and
  // none of them touch the sink.
  for (uint64_t slot : {uint64_t{2}, uint64_t{3}, UINT64_MAX}) {
    auto r = frame_ready(sink_, buffer, slot);
    ASSERT_FALSE(r.ok()) << slot;
    EXPECT_EQ(r.error().text, "no frame buffer yet");
  }
  EXPECT_TRUE(sink_untouched());

  // Slot 1 holds the second picture; as the channel's first publish, sequence 1, it lands in
  // channel slot 1.
  auto r = frame_ready(sink_, buffer, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(sink_.last_frame(), second);
  EXPECT_EQ(channel_.slot(1), second);

  // This second publish is sequence 2, so slot 0 of the shared buffer lands in channel slot 2.
  ASSERT_TRUE(frame_ready(sink_, buffer, 0).ok());
  EXPECT_EQ(channel_.slot(2), first);
  EXPECT_EQ(frame_buffer().base.load(), nullptr);  // our web view has no shared buffers
}

TEST_F(FrameInputs, PushFrameIpcTakesRawBytesOfOnePicture) {
  // One byte short of a picture is refused and counted, and does not become the last picture.
  auto wrong = push_frame_ipc(sink_, picture(1, kFrameBytes - 1));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text, "wrong frame size");
  EXPECT_EQ(sink_.refused(), 1u);
  EXPECT_TRUE(sink_.last_frame().empty());

  // The two good pushes are sequences 1 and 2, so the later picture (seed 4) ends in channel slot
  // 2.
  for (int seed : {3, 4}) {
    auto r = push_frame_ipc(sink_, picture(seed));
    ASSERT_TRUE(r.ok()) << seed;
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_EQ(sink_.published(), 2u);
  EXPECT_EQ(channel_.slot(2), picture(4));
}

TEST_F(FrameInputs, FrameSchemeAnswersEveryMethod) {
  struct Case {
    const char* method;
    size_t size;
    int status;
    uint64_t refused;
    uint64_t published;
  };
  // The refused and published columns are running totals after each call: the empty POST lifts
  // refused to 1, the bodiless GET to 2, while the PUT publishes the second picture.
  const Case cases[] = {
      {"OPTIONS", kFrameBytes, 204, 0, 0},  // the pre-flight never reaches the sink
      {"POST", kFrameBytes, 200, 0, 1},    {"POST", 0, 400, 1, 1}, {"GET", 0, 400, 2, 1},
      {"PUT", kFrameBytes, 200, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A size of 0 makes an empty body.
    auto answer = frame_scheme_handler(sink_, c.method, picture(7, c.size));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(sink_.refused(), c.refused);
    EXPECT_EQ(sink_.published(), c.published);
  }
}

TEST_F(FrameInputs, CameraDemandReportsTheWatchingFlag) {
  EXPECT_EQ(*camera_demand(sink_), nlohmann::json::parse(R"({"watching":false})"));
  sink_.exchange_watching(true);
  EXPECT_EQ(*camera_demand(sink_), nlohmann::json::parse(R"({"watching":true})"));
}

}  // namespace
}  // namespace qvcam::frames
