/*
 * Tests Pacer, which on each due delivery picks what goes out and how long until the next one,
 * over a real FrameChannel fed by a TestWriter and driven by a fake clock. The kind chosen is a
 * fresh picture, a repeat of the held one, a paused or starting card, or the test picture.
 * deliver() steps the clock one millisecond at a time until try_begin_delivery allows a delivery,
 * then calls decide and report, so report's counters reach the shared header. Later tests cover
 * ChannelOpener's once-a-second retry, StreamStats' log lines and CardRedraw's redraw rule.
 */
#include "camera/common/pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/common/tests/channel_test_support.h"

namespace qvcam::camera {
namespace {

namespace ch = qvcam::channel;
using testing::flat_picture;
using testing::TestWriter;
using K = DeliveryKind;

// A stream on a real channel with a test writer, driven by the fake clock.
class PacingTest : public ::testing::Test {
 protected:
  // start_stream(false) begins a stream with the holding state cleared, as the last fixture test
  // shows for that argument.
  PacingTest() { pacer_.start_stream(false); }
  ~PacingTest() override {
    channel_.Close();
    remove_mapping_name(name_);
  }
  TestWriter& open() {
    EXPECT_EQ(channel_.Open(), kOk);
    writer_ = std::make_unique<TestWriter>(name_);
    return *writer_;
  }
  // Sequences count up from 1 and carry the clock's current time, so each picture is fresh when
  // published.
  void publish(uint8_t value) { writer_->publish(++seq_, flat_picture(value), clock_.mf_time()); }
  // Waits in 1 ms steps until a delivery is due, then decides and reports it.
  Decision deliver() {
    while (!pacer_.try_begin_delivery()) clock_.advance_ms(1);
    Decision d = pacer_.decide();
    pacer_.report(d, 1280, 720, true);
    return d;
  }

  FakeCameraClock clock_;
  std::string name_ = testing::unique_channel_name();
  FrameChannel channel_{ChannelOwner::media_source, clock_, {name_, ""}};
  std::vector<std::string> lines_;
  // pacer_ is declared after the channel, clock and lines_ it uses, so they exist when it is
  // built; its log lines land in lines_.
  Pacer pacer_{channel_, clock_, [this](std::string_view l) { lines_.emplace_back(l); }};
  std::unique_ptr<TestWriter> writer_;
  int64_t seq_ = 0;
};

TEST_F(PacingTest, WithoutTheProgramTheStartingCardShowsAndItsTextChangesAfter5s) {
  EXPECT_EQ(deliver().kind, K::starting_card);  // no channel
  clock_.advance_ms(5000);
  EXPECT_EQ(deliver().kind, K::starting_card);
  EXPECT_EQ(pacer_.ms_since_start(), 5000u);  // exactly 5,000 ms: still "One moment."
  EXPECT_STREQ(card_texts(K::starting_card, pacer_.ms_since_start()).body, "One moment.");
  clock_.advance_ms(1);
  // One millisecond past 5,000 ms, the starting card's body text changes.
  EXPECT_STREQ(card_texts(K::starting_card, pacer_.ms_since_start()).body,
               "Teacher: open Brindlemoss Cam on your computer.");
  EXPECT_STREQ(card_texts(K::starting_card, 0).title, "Starting camera\u2026");
  EXPECT_STREQ(card_texts(K::paused_card, 0).title, "Camera paused");
  EXPECT_STREQ(card_texts(K::paused_card, 0).body, "The picture will be back in a moment.");
  open();
  EXPECT_EQ(deliver().kind, K::starting_card);  // open but nothing published
  // With the channel open but empty, the starting card still goes out at the card interval and no
  // log line appears.
  EXPECT_EQ(pacer_.interval(), kIntervalCards);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PacingTest, AStalePictureAtStartShowsPausedCardsAtThirtyASecond) {
  auto& w = open();
  w.publish(1, flat_picture(5), clock_.mf_time() - 10 * 10'000'000);  // 10 s old
  Decision first = deliver();
  EXPECT_EQ(first.kind, K::paused_card);
  // The unseen stale picture must not hold the 28 ms interval for ever.
  EXPECT_EQ(pacer_.interval(), kIntervalCards);
  const int64_t before = clock_.mf_time();
  EXPECT_EQ(deliver().kind, K::paused_card);
  // mf_time counts 10,000,000 units a second, as the 10 s age above shows, so 10,000 units is one
  // millisecond. The second card therefore comes within one of deliver's millisecond steps after
  // kIntervalCards.
  EXPECT_GE(clock_.mf_time() - before, kIntervalCards);
  EXPECT_LT(clock_.mf_time() - before, kIntervalCards + 10'000);
  EXPECT_TRUE(lines_.empty());  // no holding line without a fresh picture first
  EXPECT_EQ(w.i64(ch::offset::cards), 2);
}

TEST_F(PacingTest, PicturesStopThenHoldThenPauseThenFlowAgain) {
  auto& w = open();
  publish(1);
  EXPECT_EQ(deliver().kind, K::fresh);
  const int64_t last_good = clock_.mf_time();
  std::vector<K> kinds;
  while (clock_.mf_time() - last_good <= ch::kStaleAfter) kinds.push_back(deliver().kind);
  // Repeats at 50 ms while the picture is young, then the holding line once.
  for (size_t i = 0; i + 1 < kinds.size(); ++i) ASSERT_EQ(kinds[i], K::held) << i;
  // Repeats 50 ms apart land at 50 through 3,000 ms while the age is at most 3 s, which makes 60.
  // Because the loop checks before each delivery, a 61st goes out at 3,050 ms, and that one is
  // allowed a different kind.
  EXPECT_EQ(kinds.size(), 61u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "no new picture from the app for 3 s: holding the last one");
  EXPECT_TRUE(pacer_.holding());
  // Held until 20 s after the last fresh picture, then the paused card.
  Decision d;
  do {
    d = deliver();
    // Until kHoldFor after the last fresh picture every delivery must be a repeat; the first
    // delivery of any other kind ends the loop.
    if (clock_.mf_time() - last_good < kHoldFor) {
      ASSERT_EQ(d.kind, K::held);
    }
  } while (d.kind == K::held);
  EXPECT_EQ(d.kind, K::paused_card);
  EXPECT_GE(clock_.mf_time() - last_good, kHoldFor);
  EXPECT_FALSE(pacer_.flowing());
  EXPECT_EQ(pacer_.interval(), kIntervalCards);
  EXPECT_EQ(lines_.size(), 1u);
  // One fresh picture: flowing again, with its line.
  publish(2);
  // Publishing alone switches the interval to kIntervalNewPicture, before any delivery is made.
  EXPECT_EQ(pacer_.interval(), kIntervalNewPicture);
  EXPECT_EQ(deliver().kind, K::fresh);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "pictures from the app are flowing again");
  EXPECT_EQ(pacer_.frame()[0], 2);
  // About 20 s of repeats at 50 ms each pushes the held counter well past 300.
  EXPECT_GT(w.i64(ch::offset::held), 300);
  EXPECT_EQ(w.i64(ch::offset::fresh), 2);
}

TEST_F(PacingTest, PicturesAt25ASecondGoOutOneForOne) {
  open();
  int64_t previous = -1;
  int fresh = 0;
  for (int ms = 0; ms < 2000; ++ms) {
    // A picture every 40 ms for 2 s makes 50. Each is delivered once, at least kIntervalNewPicture
    // after the previous one, and this loop never calls report.
    if (ms % 40 == 0) publish(static_cast<uint8_t>(ms / 40));
    if (pacer_.try_begin_delivery()) {
      const Decision d = pacer_.decide();
      ASSERT_EQ(d.kind, K::fresh) << "at " << ms << " ms";
      if (previous >= 0) {
        ASSERT_GE(d.now - previous, kIntervalNewPicture);
      }
      previous = d.now;
      ++fresh;
    }
    clock_.advance_ms(1);
  }
  EXPECT_EQ(fresh, 50);  // every picture, none twice
}

TEST_F(PacingTest, AGapLongerThan50msGetsOneRepeatThenTheNextPictureAfter28ms) {
  open();
  publish(1);
  EXPECT_EQ(deliver().kind, K::fresh);
  const int64_t t0 = clock_.mf_time();
  Decision repeat = deliver();
  EXPECT_EQ(repeat.kind, K::held);
  // With no new picture, the repeat comes exactly kIntervalFlowing after the fresh delivery.
  EXPECT_EQ(repeat.now - t0, kIntervalFlowing);
  clock_.advance_ms(5);
  publish(2);  // arrives 5 ms after the repeat
  Decision next = deliver();
  EXPECT_EQ(next.kind, K::fresh);
  // A picture arriving 5 ms after the repeat still waits the full kIntervalNewPicture, counted
  // from the repeat.
  EXPECT_EQ(next.now - repeat.now, kIntervalNewPicture);
}

TEST_F(PacingTest, TestPictureReplacesTheHeldPictureAndKeepsHolding) {
  auto& w = open();
  publish(1);
  deliver();
  clock_.advance(ch::kStaleAfter + 1);
  EXPECT_EQ(deliver().kind, K::held);
  ASSERT_TRUE(pacer_.holding());
  w.set_u32(ch::offset::test_picture, 1);
  // The test picture replaces the held picture in the output, while holding stays set and the
  // interval stays kIntervalFlowing; clearing the flag brings back the held picture.
  EXPECT_EQ(deliver().kind, K::test_picture);
  EXPECT_TRUE(pacer_.holding());
  EXPECT_EQ(pacer_.interval(), kIntervalFlowing);
  w.set_u32(ch::offset::test_picture, 0);
  EXPECT_EQ(deliver().kind, K::held);
}

TEST_F(PacingTest, ATornReadNeverBecomesTheHeldPicture) {
  auto& w = open();
  publish(7);
  ASSERT_EQ(deliver().kind, K::fresh);
  publish(8);
  // The writer rewrites the slot mid-copy with a half-written picture.
  channel_.set_after_copy_hook([&] {
    // seq_ + 3 falls in the same slot as seq_, so that slot's lock turns odd during the copy, and
    // the first 1000 bytes of the slot are overwritten.
    w.begin(seq_ + 3);
    std::memset(w.view() + ch::slot_data_offset(ch::slot_of(seq_)), 0xEE, 1000);
  });
  const Decision torn = deliver();
  channel_.set_after_copy_hook(nullptr);
  EXPECT_EQ(torn.kind, K::held);
  // The torn copy is discarded: the delivery is a repeat, and the pacer's frame still holds
  // picture 7 at its first byte, its 999th byte and its last byte.
  for (size_t i : {size_t{0}, size_t{999}, size_t{ch::kFrameBytes} - 1}) EXPECT_EQ(pacer_.frame()[i], 7) << i;
}

TEST_F(PacingTest, LatencyOfFreshPicturesIsReported) {
  auto& w = open();
  publish(1);
  clock_.advance_ms(12);
  EXPECT_EQ(deliver().kind, K::fresh);
  // The latency reported is the picture's age when delivered, so 12 ms becomes 12 × kUnitsPerMs,
  // and report's true flag records NV12 output.
  EXPECT_EQ(w.i64(ch::offset::latency_sum), 12 * kUnitsPerMs);
  EXPECT_EQ(w.u32(ch::offset::out_format), ch::kOutNv12);
}

TEST_F(PacingTest, MediaSourceKeepsHoldingAcrossARestartTheDirectShowPinDoesNot) {
  open();
  publish(1);
  deliver();
  clock_.advance(ch::kStaleAfter + 1);
  deliver();
  ASSERT_TRUE(pacer_.holding());
  // Restarting with true keeps holding but stops flowing, so the stale picture gives a paused
  // card; restarting with false clears holding.
  pacer_.start_stream(true);
  EXPECT_TRUE(pacer_.holding());
  EXPECT_FALSE(pacer_.flowing());
  EXPECT_EQ(deliver().kind, K::paused_card);  // stale and not flowing
  pacer_.start_stream(false);
  EXPECT_FALSE(pacer_.holding());
}

TEST(ChannelOpener, RetriesOnceASecondAndLogsTheFirstFailureOnly) {
  FakeCameraClock clock;
  const std::string name = testing::unique_channel_name();
#ifdef _WIN32
  FrameChannel channel(ChannelOwner::dshow, clock, {"Nowhere\\QvcamTest", ""});
#else
  FrameChannel channel(ChannelOwner::dshow, clock, {"Local\\no/such", ""});
#endif
  std::vector<std::string> lines;
  LineSink sink = [&](std::string_view l) { lines.emplace_back(l); };
  ChannelOpener opener;
  // The first failed attempt logs one line with the error code and a note that it will retry.
  opener.ensure(channel, clock, sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("can't reach the Brindlemoss Cam app's pictures yet (0x8007"));
  EXPECT_TRUE(lines[0].ends_with("); trying again every second"));
  clock.advance_ms(999);
  opener.ensure(channel, clock, sink);
  clock.advance_ms(1);
  // A second attempt runs once a full second has passed, and retries are not logged.
  opener.ensure(channel, clock, sink);  // a second attempt, not logged
  EXPECT_EQ(lines.size(), 1u);
  FrameChannel good(ChannelOwner::dshow, clock, {name, ""});
  ChannelOpener fresh_opener;
  // A new opener on a creatable name opens the channel and logs that it is connected.
  fresh_opener.ensure(good, clock, sink);
  EXPECT_TRUE(good.is_open());
  EXPECT_EQ(lines.back(), "connected to the Brindlemoss Cam app's pictures");
  good.Close();
  remove_mapping_name(name);
}

TEST(StreamStats, FirstPictureAndThirtySecondLines) {
  std::vector<std::string> lines;
  LineSink sink = [&](std::string_view l) { lines.emplace_back(l); };
  StreamStats stats;
  stats.start(1000);
  // The first delivery after start logs its delay, 1120 − 1000 = 120 ms, together with its kind
  // and size.
  stats.delivered(K::starting_card, 640, 480, 1120, sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "first picture sent 120 ms after the stream started (a card, 640x480)");
  for (int i = 0; i < 10; ++i) stats.delivered(K::fresh, 640, 480, 2000 + i, sink);
  for (int i = 0; i < 5; ++i) stats.delivered(K::held, 640, 480, 3000 + i, sink);
  EXPECT_EQ(lines.size(), 1u);
  // The delivery at 31,000 ms, 30 s after start, logs the window's totals including itself: 1 + 10
  // + 5 + 1 = 17 pictures, 10 fresh and 2 cards. The next window then counts from zero.
  stats.delivered(K::paused_card, 640, 480, 31'000, sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "streaming: 17 pictures in the last 30 s (10 new from the app, 2 cards)");
  stats.delivered(K::fresh, 640, 480, 61'000, sink);
  EXPECT_EQ(lines.back(), "streaming: 1 pictures in the last 30 s (1 new from the app, 0 cards)");
}

TEST(CardRedraw, RedrawsOnANewTextOrAfter100ms) {
  CardRedraw redraw;
  // card_kind gives 0 for the paused card, 2 for the starting card up to 5,000 ms and 1 after
  // that, matching the change in body text.
  EXPECT_EQ(CardRedraw::card_kind(K::paused_card, 0), 0);
  EXPECT_EQ(CardRedraw::card_kind(K::starting_card, 5000), 2);
  EXPECT_EQ(CardRedraw::card_kind(K::starting_card, 5001), 1);
  EXPECT_TRUE(redraw.needs_drawing(2, 0));
  redraw.drawn(2, 1000);
  // A drawn kind is redrawn after 100 ms (1099 no, 1100 yes) or at once when the kind differs, and
  // forget makes the next call draw.
  EXPECT_FALSE(redraw.needs_drawing(2, 1099));
  EXPECT_TRUE(redraw.needs_drawing(2, 1100));
  EXPECT_TRUE(redraw.needs_drawing(1, 1001));
  redraw.forget();
  EXPECT_TRUE(redraw.needs_drawing(2, 1001));
}

}  // namespace
}  // namespace qvcam::camera
