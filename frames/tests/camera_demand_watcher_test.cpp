#include "frames/camera_demand_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <sstream>

#include "frames/tests/test_channel.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::frames {
namespace {

using namespace std::chrono_literals;
using namespace channel;
using testing::picture;
using testing::TestChannel;
using testing::unique_channel_name;

using Event = std::pair<std::string, nlohmann::json>;

Event demand(bool watching) { return {"camera-demand", nlohmann::json{{"watching", watching}}}; }

// A watcher on a fake clock; Media Foundation time follows the same clock, so a test moves
// both the watcher's ages and the heartbeat ages in the header with one advance().
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_clock(&clock_);
    set_log_folder(logs_.path());
  }
  void TearDown() override {
    watcher_.reset();
    sink_.reset();
    set_log_clock(nullptr);
  }

  int64_t mf() const { return 50'000'000'000 + (clock_.now() - MonoTime{}).count() / 100; }

  TestChannel& make_channel() {
    channel_.emplace(name_);
    channel_->init_header();
    return *channel_;
  }
  void reader_reads(int64_t ago = 0) { channel_->set_i64(offset::reader_heartbeat, mf() - ago); }
  void tick_after(std::chrono::nanoseconds d) {
    clock_.advance(d);
    watcher_->tick();
  }
  bool channel_open() {
    std::lock_guard lock(sink_->channel_lock());
    return sink_->channel_locked().has_value();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    auto names = *files::list(logs_.path());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::istringstream in(*files::read_all(logs_.path() / name));
      std::string line;
      while (std::getline(in, line)) {
        auto at = line.find("  [camera] ");
        if (at != std::string::npos) out.push_back(line.substr(at + 11));
      }
    }
    return out;
  }

  FakeClock clock_;
  qvcam::testing::TempFolder logs_;
  std::string name_ = unique_channel_name("watcher");
  std::optional<TestChannel> channel_;
  std::vector<Event> events_;
  std::unique_ptr<FrameSink> sink_ = std::make_unique<FrameSink>(
      clock_, [this] { return mf(); }, [this] { return std::vector{name_}; });
  std::unique_ptr<CameraDemandWatcher> watcher_ = std::make_unique<CameraDemandWatcher>(
      *sink_, [this](const std::string& e, const nlohmann::json& p) { events_.emplace_back(e, p); });
};

TEST_F(Watcher, WithoutAChannelNothingHappensForFiveMinutes) {
  for (int i = 0; i < 8; ++i) tick_after(50s);
  EXPECT_FALSE(channel_open());
  EXPECT_FALSE(sink_->watching());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(Watcher, AReaderCountsWhileItsHeartbeatIsUnderOneSecondOld) {
  struct Case {
    const char* what;
    std::optional<int64_t> ago;  // none: heartbeat 0
    bool active;
  };
  const Case cases[] = {
      {"0.99 s", 9'900'000, true},
      {"1 s", 10'000'000, false},
      {"ahead of the clock", -50'000'000, true},
      {"closed (0)", std::nullopt, false},
      {"far past", INT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    events_.clear();
    sink_ = std::make_unique<FrameSink>(
        clock_, [this] { return mf(); }, [this] { return std::vector{name_}; });
    watcher_ = std::make_unique<CameraDemandWatcher>(
        *sink_, [this](const std::string& e, const nlohmann::json& p) { events_.emplace_back(e, p); });
    make_channel();
    clock_.advance(50ms);
    if (c.ago) {
      // Written as the raw value a reader may leave, overflow included.
      channel_->set_i64(offset::reader_heartbeat, *c.ago == INT64_MAX ? INT64_MIN : mf() - *c.ago);
    }
    watcher_->tick();
    EXPECT_EQ(sink_->watching(), c.active);
    EXPECT_EQ(events_, c.active ? std::vector{demand(true)} : std::vector<Event>{});
    // Nobody has read yet and nobody reads now: the view is closed again on the same tick.
    EXPECT_EQ(channel_open(), c.active);
    EXPECT_EQ(channel_->i64(offset::writer_heartbeat), mf());
    channel_.reset();
  }
}

TEST_F(Watcher, WatchingEndsAfterFiveSilentSecondsAndTheViewAfterFifteen) {
  make_channel();
  reader_reads();
  tick_after(50ms);  // the reader's heartbeat is 50 ms old: active
  ASSERT_TRUE(sink_->watching());
  // From here on the reader is silent; its last active tick was at 50 ms.
  tick_after(5s - 1ns);
  EXPECT_TRUE(sink_->watching());
  tick_after(1ns);
  EXPECT_FALSE(sink_->watching());
  tick_after(5s);
  EXPECT_EQ(events_, (std::vector{demand(true), demand(false)}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "a class app opened Brindlemoss Cam",
                         "no class app has asked for a picture for 5 s (closed or paused its camera)"}));

  tick_after(5s);  // exactly 15 s since the last active tick: kept
  EXPECT_TRUE(channel_open());
  int64_t beat = channel_->i64(offset::writer_heartbeat);
  EXPECT_EQ(beat, mf());
  tick_after(50ms);
  EXPECT_FALSE(channel_open());
  // An unread mapping is opened, given a heartbeat and closed again on every tick...
  tick_after(50ms);
  EXPECT_FALSE(channel_open());
  EXPECT_EQ(channel_->i64(offset::writer_heartbeat), beat + 1'000'000);
  EXPECT_FALSE(sink_->watching());

  // ...until a reader comes back and it stays open.
  reader_reads();
  tick_after(50ms);
  EXPECT_TRUE(channel_open());
  EXPECT_TRUE(sink_->watching());
  EXPECT_EQ(events_.size(), 3u);
}

TEST_F(Watcher, AStartingReaderGetsTheLastPictureWhenThePageHasStopped) {
  struct Case {
    const char* what;
    bool channel_before_push;  // the page's pushes opened it, or the watcher opens it
    std::chrono::milliseconds age;
    bool republished;
  };
  const Case cases[] = {
      {"watcher opens, page active", false, 200ms, false},
      {"watcher opens, page stopped", false, 500ms, true},
      {"already open, page active", true, 200ms, false},
      {"already open, page stopped", true, 500ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    sink_ = std::make_unique<FrameSink>(
        clock_, [this] { return mf(); }, [this] { return std::vector{name_}; });
    watcher_ = std::make_unique<CameraDemandWatcher>(*sink_, nullptr);
    if (c.channel_before_push) make_channel();
    ASSERT_TRUE(sink_->push_frame(picture(9)));
    int64_t latest = c.channel_before_push ? 1 : 0;
    if (!c.channel_before_push) make_channel();
    clock_.advance(c.age - 50ms);
    reader_reads();
    size_t logged = lines().size();
    tick_after(50ms);
    EXPECT_EQ(channel_->i64(offset::latest), c.republished ? latest + 1 : latest);
    std::vector<std::string> expected = {"a class app opened Brindlemoss Cam"};
    if (c.republished) {
      uint32_t slot = slot_of(latest + 1);
      EXPECT_EQ(channel_->slot(slot), picture(9));
      EXPECT_EQ(channel_->i64(slot_time_offset(slot)), mf());
      expected.insert(
          expected.begin(),
          "a class app opened the camera while the page sent nothing for 0.5 s: it got the last picture");
    }
    auto all = lines();
    EXPECT_EQ(std::vector(all.begin() + static_cast<ptrdiff_t>(logged), all.end()), expected);
    // Once watching, the reader's later reads bring no second copy.
    reader_reads();
    tick_after(1s);
    EXPECT_EQ(channel_->i64(offset::latest), c.republished ? latest + 1 : latest);
    EXPECT_EQ(sink_->published(), c.channel_before_push ? 1u : 0u);
    channel_.reset();
    sink_.reset();
  }
}

// A class app holding the channel without reading it (a paused stream) gets the last picture on
// every tick while the page is silent, but the log hears of it once for each such stretch.
TEST_F(Watcher, APausedStreamIsHandedTheLastPictureEveryTickAndLoggedOncePerSilence) {
  const std::string line =
      "a class app opened the camera while the page sent nothing for {} s: it got the last picture";
  auto said = [&](const char* seconds) {
    std::string l = line;
    return l.replace(l.find("{}"), 2, seconds);
  };
  auto republishes = [&] {
    size_t n = 0;
    for (const auto& l : lines()) n += l.starts_with("a class app opened the camera while");
    return n;
  };
  make_channel();  // the class app's, with no reader heartbeat
  ASSERT_TRUE(sink_->push_frame(picture(4)));
  tick_after(50ms);  // closes the view the push opened: nobody reads
  clock_.advance(400ms);
  int64_t latest = channel_->i64(offset::latest);
  for (int i = 0; i < 60; ++i) tick_after(50ms);
  EXPECT_EQ(channel_->i64(offset::latest), latest + 60) << "handed over on every tick";
  EXPECT_FALSE(channel_open()) << "closed again after each tick: nobody reads";
  EXPECT_EQ(lines(), std::vector{said("0.5")});

  // The page sends again and falls silent: a new stretch, a new line.
  ASSERT_TRUE(sink_->push_frame(picture(5)));
  for (int i = 0; i < 20; ++i) tick_after(50ms);
  EXPECT_EQ(lines(), (std::vector{said("0.5"), said("0.3")}));

  // Past 20 s the picture is no longer handed over; a picture sent after that starts anew.
  clock_.advance(20s);
  latest = channel_->i64(offset::latest);
  tick_after(50ms);
  EXPECT_EQ(channel_->i64(offset::latest), latest);
  ASSERT_TRUE(sink_->push_frame(picture(6)));
  clock_.advance(1s);
  for (int i = 0; i < 5; ++i) tick_after(50ms);
  EXPECT_EQ(republishes(), 3u);

  // A class app that then starts reading is told apart from the unread stretch.
  reader_reads();
  tick_after(50ms);
  EXPECT_TRUE(sink_->watching());
  EXPECT_EQ(republishes(), 3u) << "the tick it is first seen hands over within the same stretch";
}

// What the reader keeps in the header, for one stream start.
struct StreamStart {
  int64_t count;
  uint32_t format;
  int64_t request_after;  // 100 ns after the start; -1: not yet
  int64_t picture_after;
  int64_t delivered, delivered_at_start, cards, cards_at_start;
};

TEST_F(Watcher, LogsEachConnectionStartFirstTenSecondsAndStop) {
  make_channel();
  auto start = [&](const StreamStart& s) {
    int64_t at = mf();
    channel_->set_u32(offset::out_width, 1280);
    channel_->set_u32(offset::out_height, 720);
    channel_->set_u32(offset::out_format, s.format);
    channel_->set_i64(offset::starts, s.count);
    channel_->set_i64(offset::last_start, at);
    channel_->set_i64(offset::first_request, s.request_after < 0 ? 0 : at + s.request_after);
    channel_->set_i64(offset::first_picture, s.picture_after < 0 ? 0 : at + s.picture_after);
    channel_->set_i64(offset::delivered, s.delivered);
    channel_->set_i64(offset::delivered_at_start, s.delivered_at_start);
    channel_->set_i64(offset::cards, s.cards);
    channel_->set_i64(offset::cards_at_start, s.cards_at_start);
    channel_->set_i64(offset::stops, 0);
    channel_->set_i64(offset::last_stop, 0);
    return at;
  };
  auto tick_reading = [&](std::chrono::nanoseconds d) {
    clock_.advance(d);
    reader_reads();
    watcher_->tick();
  };

  int64_t at = start({1, kOutNv12, 4'215'000, 6'000'000, 300, 10, 25, 5});
  tick_reading(0ns);
  tick_reading(10s - 1ns);  // not yet 10 s
  tick_reading(1ns);
  tick_reading(1s);  // nothing new
  channel_->set_i64(offset::last_stop, at + 123'456'789);
  channel_->set_i64(offset::stops, 1);
  tick_reading(50ms);

  start({5, kOutRgb, -1, -1, 0, 0, 0, 0});
  tick_reading(50ms);
  start({3, kOutRgb, -1, -1, 0, 0, 0, 0});  // a new channel: its counters began again
  tick_reading(50ms);
  tick_reading(10s);

  std::vector<std::string> expected = {
      "class app connection #1: it started the camera (1280x720 NV12)",
      "a class app opened Brindlemoss Cam",
      "class app connection #1, its first 10 s: first request for a picture after 422 ms; first picture sent "
      "after 600 ms; 290 pictures sent (270 webcam, 20 message cards)",
      "class app connection #1: it stopped the camera after 12.3 s",
      "class app connection #5: it started the camera (1280x720 RGB32)",
      "class app connection #3: it started the camera (1280x720 RGB32)",
      "class app connection #3, its first 10 s: first request for a picture after not yet; first picture "
      "sent "
      "after not yet; 0 pictures sent (0 webcam, 0 message cards); IT NEVER ASKED FOR A PICTURE",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(Watcher, LogsFiveMinuteTotalsFromTheReadersCounters) {
  make_channel();
  auto counters = [&](int64_t delivered, int64_t held, int64_t cards, int64_t fresh) {
    channel_->set_i64(offset::delivered, delivered);
    channel_->set_i64(offset::held, held);
    channel_->set_i64(offset::cards, cards);
    channel_->set_i64(offset::fresh, fresh);
  };
  auto tick_reading = [&](std::chrono::nanoseconds d) {
    clock_.advance(d);
    reader_reads();
    watcher_->tick();
  };
  counters(10, 1, 1, 8);
  tick_reading(50ms);  // the window's snapshot
  counters(110, 6, 6, 98);
  tick_reading(300s - 50ms - 1ns);
  tick_reading(1ns);       // 300 s: totals, and a new window from here
  counters(30, 2, 3, 25);  // went down: a new channel, counted from zero
  tick_reading(300s);
  tick_reading(300s);  // nothing delivered in this window: no line
  counters(INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX);
  tick_reading(300s);

  auto all = lines();
  std::vector<std::string> totals;
  std::copy_if(all.begin(), all.end(), std::back_inserter(totals),
               [](const std::string& l) { return l.starts_with("last 5 min"); });
  EXPECT_EQ(totals, (std::vector<std::string>{
                        "last 5 min: class app got 100 pictures (90 webcam, 5 repeats, 5 cards)",
                        "last 5 min: class app got 30 pictures (25 webcam, 2 repeats, 3 cards)",
                        "last 5 min: class app got 9223372036854775777 pictures (9223372036854775782 webcam, "
                        "9223372036854775805 repeats, 9223372036854775804 cards)"}));
}

// Another process writes these fields: extreme values give odd numbers in the log, never an
// overflow (the sanitizer build stops the test on one).
TEST_F(Watcher, ExtremeReaderFieldsNeverOverflow) {
  make_channel();
  auto fill = [&](int64_t v) {
    for (size_t off : {offset::delivered, offset::held, offset::cards, offset::fresh, offset::stops,
                       offset::last_start, offset::first_request, offset::first_picture, offset::last_stop,
                       offset::delivered_at_start, offset::cards_at_start}) {
      channel_->set_i64(off, v);
    }
  };
  const int64_t values[][2] = {
      {INT64_MAX, INT64_MIN}, {INT64_MIN, INT64_MAX}, {1, INT64_MIN}, {INT64_MAX, 1}};
  for (const auto& v : values) {
    fill(v[0]);
    channel_->set_i64(offset::starts, v[1] > 0 ? v[1] : 1);
    channel_->set_i64(offset::last_start, v[1]);
    channel_->set_i64(offset::first_request, v[0]);
    channel_->set_i64(offset::delivered_at_start, v[1]);
    channel_->set_i64(offset::cards_at_start, v[0]);
    reader_reads();
    tick_after(0ns);
    tick_after(301s);
    channel_->set_i64(offset::starts, 0);  // next row counts as a new channel
    tick_after(0ns);
  }
  EXPECT_FALSE(lines().empty());
}

TEST(WatcherThread, TicksEveryFiftyMillisecondsOfItsClock) {
  FakeClock clock;
  std::string name = unique_channel_name("thread");
  TestChannel ch(name);
  ch.init_header();
  ch.set_i64(offset::reader_heartbeat, INT64_MAX);  // a reader ahead of the clock: always active
  auto sink = std::make_shared<FrameSink>(
      clock, [] { return int64_t{777}; }, [&] { return std::vector{name}; });
  auto thread = start_camera_demand_watcher(sink, nullptr);
  ASSERT_TRUE(thread.ok());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(49ms);
  EXPECT_EQ(ch.i64(offset::writer_heartbeat), 0);  // the first tick begins with the sleep
  clock.advance(1ms);
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!sink->watching() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(sink->watching());
  EXPECT_EQ(ch.i64(offset::writer_heartbeat), 777);
  thread->request_stop();
  thread->join();
}

}  // namespace
}  // namespace qvcam::frames
