/*
 * Tests FrameSink, which keeps the last pushed picture and publishes each one of exactly
 * kFrameBytes into the first usable frame channel from a list of names. The tests cover the name
 * list chosen by Windows build, refusal of wrong sizes, finding a channel made after the sink, the
 * slot chosen as sequence mod three with a lock word made odd then even around each copy,
 * continuing from any header values another process left, the checks a mapping must pass before it
 * is written, republishing the last picture inside an age window, and closing without touching the
 * header. The fixture builds sinks on a fake clock whose time value the test sets.
 */
#include "frames/frame_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "frames/tests/test_channel.h"

namespace qvcam::frames {
namespace {

using namespace std::chrono_literals;
using namespace channel;
using testing::picture;
using testing::TestChannel;
using testing::unique_channel_name;

// A sink on a fake clock whose Media Foundation time moves only when the test says so.
class Sink : public ::testing::Test {
 protected:
  // Replaces any earlier sink; the names callback reads names_ at each call, so the list it sees
  // is whatever names_ holds at that moment.
  FrameSink& sink_for(std::vector<std::string> names) {
    names_ = std::move(names);
    sink_ = std::make_unique<FrameSink>(
        clock_, [this] { return mf_.load(); }, [this] { return names_; });
    return *sink_;
  }
  FakeClock clock_;
  // Read on every time request, so assigning it sets the time the next publish writes.
  std::atomic<int64_t> mf_{5'000'000'000};
  std::vector<std::string> names_;
  std::unique_ptr<FrameSink> sink_;
};

// In these cases an unknown build or one below 22000 gets only the local name; builds of 22000 and
// 26100 get the global name first and the local one after it.
TEST(FrameChannelNames, ChosenByWindowsBuild) {
  struct Case {
    std::optional<uint32_t> build;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {std::nullopt, {kLocalName}},
      {0, {kLocalName}},
      {21999, {kLocalName}},
      {22000, {kGlobalName, kLocalName}},
      {26100, {kGlobalName, kLocalName}},
  };
  // value_or(0) only labels a failing case; the missing build prints as 0.
  for (const auto& c : cases) EXPECT_EQ(frame_channel_names(c.build), c.names) << c.build.value_or(0);
}

TEST_F(Sink, WrongSizeIsRefusedAndTouchesNothing) {
  TestChannel ch(unique_channel_name("size"));
  ASSERT_TRUE(ch.ok());
  ch.init_header();
  auto& sink = sink_for({ch.name()});
  // A good first picture sets the state the refused pushes must leave alone; moving the clock
  // makes any change to last_frame_at show.
  ASSERT_TRUE(sink.push_frame(picture(1)));
  auto kept = sink.last_frame_at();
  clock_.advance(1s);

  // Empty, one byte short, one byte over and two pictures: every size but exactly kFrameBytes is
  // refused.
  const size_t sizes[] = {0, kFrameBytes - 1, kFrameBytes + 1, 2 * kFrameBytes};
  for (size_t size : sizes) {
    EXPECT_FALSE(sink.push_frame(picture(9, size))) << size;
  }
  EXPECT_EQ(sink.refused(), 4u);
  EXPECT_EQ(sink.published(), 1u);
  EXPECT_EQ(sink.last_frame(), picture(1));
  EXPECT_EQ(sink.last_frame_at(), kept);
  // latest still 1 and slot 1 still the first picture, so no refused push reached the channel.
  EXPECT_EQ(ch.i64(offset::latest), 1);
  EXPECT_EQ(ch.slot(1), picture(1));
}

TEST_F(Sink, WithoutAChannelPicturesOnlyBecomeTheLastPicture) {
  // No channel exists under this name, so pushes succeed but count as unpublished, and
  // last_frame_at is the clock time of the last push, 3s after the start.
  auto& sink = sink_for({unique_channel_name("absent")});
  EXPECT_EQ(sink.last_frame_at(), std::nullopt);
  EXPECT_TRUE(sink.last_frame().empty());
  clock_.advance(3s);
  ASSERT_TRUE(sink.push_frame(picture(1)));
  ASSERT_TRUE(sink.push_frame(picture(2)));
  EXPECT_EQ(sink.unpublished(), 2u);
  EXPECT_EQ(sink.published(), 0u);
  EXPECT_EQ(sink.last_frame(), picture(2));
  EXPECT_EQ(sink.last_frame_at(), MonoTime{} + 3s);

  // The next push tries again and finds the channel a component has just made.
  TestChannel ch(names_[0]);
  // Made after the sink was built; the next push finds it and publishes as sequence 1 into slot 1.
  ch.init_header();
  ASSERT_TRUE(sink.push_frame(picture(3)));
  EXPECT_EQ(sink.published(), 1u);
  EXPECT_EQ(ch.slot(1), picture(3));
}

TEST_F(Sink, PublishesIntoSlotSeqModThreeUnderTheSlotLock) {
  TestChannel ch(unique_channel_name("seq"));
  ch.init_header();
  // The slot's frame time is taken while the slot is still odd; record the lock word then.
  std::vector<int64_t> lock_during_write;
  names_ = {ch.name()};
  // Each time read returns one more than the last; before returning, the callback records the lock
  // word of any slot that is odd at that moment.
  int64_t mf = 1'000'000;
  FrameSink sink(
      clock_,
      [&] {
        // Scanning every slot catches the odd lock word of whichever slot is being written when
        // the sink asks for the time.
        for (uint32_t s = 0; s < kSlotCount; ++s) {
          if (ch.i64(slot_lock_offset(s)) & 1) lock_during_write.push_back(ch.i64(slot_lock_offset(s)));
        }
        return ++mf;
      },
      [this] { return names_; });

  struct Step {
    int64_t seq;
    uint32_t slot;
    int64_t lock_after;
  };
  // Sequences 1 to 4 go to slots 1, 2, 0 and 1 (sequence mod 3); each write adds 2 to the slot's
  // lock word, so slot 1 reads 2 after sequence 1 and 4 after sequence 4.
  const Step steps[] = {{1, 1, 2}, {2, 2, 2}, {3, 0, 2}, {4, 1, 4}};
  uint8_t tag = 10;
  for (const auto& step : steps) {
    lock_during_write.clear();
    ASSERT_TRUE(sink.push_frame(picture(tag)));
    EXPECT_EQ(ch.i64(offset::latest), step.seq);
    EXPECT_EQ(ch.slot(step.slot), picture(tag)) << "seq " << step.seq;
    EXPECT_EQ(ch.i64(slot_lock_offset(step.slot)), step.lock_after);
    // Exactly one time read happened while the slot was locked, seeing lock_after - 1, e.g. 3 on
    // the second write into slot 1.
    EXPECT_EQ(lock_during_write, std::vector<int64_t>{step.lock_after - 1});
    // First reading is the slot time (while odd), second the heartbeat.
    EXPECT_EQ(ch.i64(slot_time_offset(step.slot)), mf - 1);
    // The heartbeat gets the second read, one past the slot time.
    EXPECT_EQ(ch.i64(offset::writer_heartbeat), mf);
    ++tag;
  }
  EXPECT_EQ(sink.published(), 4u);
  EXPECT_EQ(sink.unpublished(), 0u);
}

// Header values come from another process: any value continues the numbering without overflow,
// and a lock word left odd by a dead writer ends even.
TEST_F(Sink, ContinuesFromWhateverTheHeaderHolds) {
  struct Case {
    int64_t latest;
    int64_t lock;  // lock word found in the slot the publish uses
    int64_t seq;
    uint32_t slot;
    int64_t lock_after;
    int64_t next_seq;  // used by the publish after this one
  };
  // Traced rows: latest 41 gives sequence 42 in slot 0 (42 mod 3); zero, negative and INT64_MIN
  // latest, and INT64_MAX, restart at 1; INT64_MAX - 1 gives INT64_MAX, whose slot is 1, and its
  // odd lock INT64_MAX ends at INT64_MIN (old - 1 + 2 wraps); an odd lock of -1 ends at 0, and an
  // even lock grows by 2.
  const Case cases[] = {
      {41, 0, 42, 0, 2, 43},
      {0, 7, 1, 1, 8, 2},  // odd: a writer stopped mid-copy; old - 1 + 2
      {-5, 0, 1, 1, 2, 2},
      {INT64_MIN, 0, 1, 1, 2, 2},
      {INT64_MAX, 0, 1, 1, 2, 2},  // the numbering wraps and starts again at 1
      {INT64_MAX - 1, INT64_MAX, INT64_MAX, 1, INT64_MIN, 1},
      {0, -1, 1, 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    TestChannel ch(unique_channel_name("untrusted"));
    ch.init_header();
    // Written before the sink exists, as if another process had left them.
    ch.set_i64(offset::latest, c.latest);
    ch.set_i64(slot_lock_offset(c.slot), c.lock);
    auto& sink = sink_for({ch.name()});
    ASSERT_TRUE(sink.push_frame(picture(3)));
    EXPECT_EQ(ch.i64(offset::latest), c.seq);
    EXPECT_EQ(ch.i64(slot_lock_offset(c.slot)), c.lock_after);
    EXPECT_EQ(ch.slot(c.slot), picture(3));
    // The second push shows where the numbering continues, e.g. 1 after sequence INT64_MAX.
    ASSERT_TRUE(sink.push_frame(picture(4)));
    EXPECT_EQ(ch.i64(offset::latest), c.next_seq);
    // Drops the sink while this case's channel still exists; the channel is removed when ch leaves
    // scope.
    sink_.reset();
  }
}

TEST_F(Sink, OpensTheFirstValidMappingInOrder) {
  std::string suffix = unique_channel_name("order").substr(6);  // drop "Local\"
  struct Case {
    const char* what;
    std::function<void(TestChannel& global)> spoil;
    bool global_used;
  };
  // Only the first case leaves the global channel usable; each other one must send the sink on to
  // the local channel, which always gets a valid header. Without root, give_away only changes the
  // mode and adds write access for others, which must still be refused.
  const Case cases[] = {
      {"valid", [](TestChannel& g) { g.init_header(); }, true},
      {"wrong magic", [](TestChannel& g) { g.init_header("QVCX"); }, false},
      {"wrong version", [](TestChannel& g) { g.init_header("QVCF", 2); }, false},
      {"not yet initialised", [](TestChannel&) {}, false},
      // Valid, but made by another account or open to writes by others: never published into.
      {"another user's", [](TestChannel& g) { g.init_header(), g.give_away(::geteuid() + 4242, 0600); }, false},
      {"others may write", [](TestChannel& g) { g.init_header(), g.give_away(::geteuid(), 0666); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestChannel global("Global\\" + suffix);
    TestChannel local("Local\\" + suffix);
    c.spoil(global);
    local.init_header();
    auto& sink = sink_for({global.name(), local.name()});
    ASSERT_TRUE(sink.push_frame(picture(5)));
    // Exactly one of the two channels receives sequence 1.
    EXPECT_EQ(global.i64(offset::latest), c.global_used ? 1 : 0);
    EXPECT_EQ(local.i64(offset::latest), c.global_used ? 0 : 1);
    sink_.reset();
  }
}

TEST_F(Sink, ASmallerMappingIsNeverWritten) {
  // Valid header, but one byte smaller than a full mapping.
  TestChannel small(unique_channel_name("small"), kMappingBytes - 1);
  ASSERT_TRUE(small.ok());
  small.init_header();
  auto& sink = sink_for({small.name()});
  // The push still succeeds; it counts as unpublished and the small mapping's latest stays 0.
  EXPECT_TRUE(sink.push_frame(picture(1)));
  EXPECT_EQ(sink.unpublished(), 1u);
  EXPECT_EQ(small.i64(offset::latest), 0);
}

TEST_F(Sink, RepublishesTheLastPictureOnlyWithinItsAgeWindow) {
  struct Case {
    std::chrono::nanoseconds age;
    bool sent;
  };
  // Sent only for ages from 300ms through 20s inclusive: 0ns and 290ms are too fresh and 20s + 1ns
  // too old.
  const Case cases[] = {
      {0ns, false}, {290ms, false}, {300ms, true}, {5s, true}, {20s, true}, {20s + 1ns, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    TestChannel ch(unique_channel_name("republish"));
    ch.init_header();
    // Pushes go to a name with no channel, so only republish_last_frame can write into ch.
    auto& sink = sink_for({unique_channel_name("page-only")});  // the page's pushes find no channel
    auto opened = open_frame_channel({ch.name()});
    ASSERT_TRUE(opened);
    EXPECT_EQ(sink.republish_last_frame(*opened), std::nullopt);  // nothing yet

    ASSERT_TRUE(sink.push_frame(picture(6)));
    auto at = sink.last_frame_at();
    clock_.advance(c.age);
    mf_ = 7'000'000'000;
    // Gives the picture's age when it was sent, std::nullopt when it was not.
    auto age = sink.republish_last_frame(*opened);
    if (c.sent) {
      EXPECT_EQ(age, c.age);
      EXPECT_EQ(ch.i64(offset::latest), 1);
      EXPECT_EQ(ch.slot(1), picture(6));
      EXPECT_EQ(ch.i64(slot_time_offset(1)), 7'000'000'000);  // the time of the republish
    } else {
      EXPECT_EQ(age, std::nullopt);
      EXPECT_EQ(ch.i64(offset::latest), 0);
    }
    // A republish changes neither last_frame_at nor the published and unpublished counters.
    EXPECT_EQ(sink.last_frame_at(), at);
    EXPECT_EQ(sink.published(), 0u);
    EXPECT_EQ(sink.unpublished(), 1u);
    sink_.reset();
  }
}

TEST_F(Sink, ClosingTheSinkLeavesTheHeaderAlone) {
  TestChannel ch(unique_channel_name("drop"));
  ch.init_header();
  // A reader heartbeat value the sink has no reason to write, so any change on close would show.
  ch.set_i64(offset::reader_heartbeat, 123);
  auto& sink = sink_for({ch.name()});
  ASSERT_TRUE(sink.push_frame(picture(1)));
  int64_t heartbeat = ch.i64(offset::writer_heartbeat);
  // Destroying the sink leaves both heartbeats and latest as they were.
  sink_.reset();
  EXPECT_EQ(ch.i64(offset::writer_heartbeat), heartbeat);
  EXPECT_EQ(ch.i64(offset::reader_heartbeat), 123);
  EXPECT_EQ(ch.i64(offset::latest), 1);
}

}  // namespace
}  // namespace qvcam::frames
