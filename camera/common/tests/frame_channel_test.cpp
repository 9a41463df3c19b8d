/*
 * Tests the FrameChannel reader against a TestWriter that publishes into its own view of the same
 * named mapping, under a unique name and driven by a fake clock. The fixture opens the reader
 * first, so the reader writes the header, and then attaches the writer. Each Read copies one whole
 * frame into dest_ and reports the picture's time, or 0, in time_. The tests cover slot choice by
 * sequence, the odd lock of a slot being written, ageing into stale, the test-picture flag,
 * heartbeats, delivery and stream counters, and how Open fails or falls back on each platform.
 */
#include "camera/common/frame_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "camera/common/tests/channel_test_support.h"
#include "camera/common/trace.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qvcam::camera {
namespace {

namespace ch = qvcam::channel;
using testing::flat_picture;
using testing::TestWriter;

class FrameChannelTest : public ::testing::Test {
 protected:
  // The reader is closed before its name is removed; writer_ is destroyed after this body runs,
  // which closes the writer's own view.
  ~FrameChannelTest() override {
    reader_.Close();
    remove_mapping_name(name_);
  }
  // Opens the reader, then the test writer on the same mapping.
  TestWriter& open() {
    EXPECT_EQ(reader_.Open(), kOk);
    writer_ = std::make_unique<TestWriter>(name_);
    return *writer_;
  }
  // dest_ holds exactly kFrameBytes, the size Read copies.
  ReadResult read() { return reader_.Read(dest_.data(), time_); }

  FakeCameraClock clock_;
  std::string name_ = testing::unique_channel_name();
  // reader_ is declared after clock_ and name_, so both are built before it takes them; moving it
  // above them would hand it an unconstructed string.
  FrameChannel reader_{ChannelOwner::dshow, clock_, {name_, ""}};
  std::unique_ptr<TestWriter> writer_;
  std::vector<uint8_t> dest_ = std::vector<uint8_t>(ch::kFrameBytes);
  // A nonzero start value shows that Read overwrites time_, which the first test's expected 0
  // proves.
  int64_t time_ = -7;
};

TEST_F(FrameChannelTest, ClosedOrEmptyChannelHasNoPicture) {
  // Before Open, the read fails with no picture and still sets time_ to 0.
  EXPECT_EQ(read(), ReadResult::no_picture);
  EXPECT_EQ(time_, 0);
  auto& w = open();
  EXPECT_EQ(read(), ReadResult::no_picture);
  // A read on an open but empty channel still stamps the reader heartbeat with the clock's current
  // time.
  EXPECT_EQ(w.i64(ch::offset::reader_heartbeat), clock_.mf_time());
  w.set_i64(ch::offset::latest, -5);  // damaged by someone: still nothing
  EXPECT_EQ(read(), ReadResult::no_picture);
}

TEST_F(FrameChannelTest, OpenWritesTheHeaderAndKeepsWhatAnotherReaderLeft) {
  auto& w = open();
  EXPECT_EQ(std::memcmp(w.view(), ch::kMagic, 4), 0);
  EXPECT_EQ(w.u32(ch::offset::version), 1u);
  EXPECT_EQ(w.u32(ch::offset::width), 1280u);
  EXPECT_EQ(w.u32(ch::offset::height), 720u);
  EXPECT_EQ(w.u32(ch::offset::pixel_format), 1u);
  // 1,382,400 bytes is 1280 × 720 × 1.5, one NV12 picture of the size flat_picture fills.
  EXPECT_EQ(w.u32(ch::offset::frame_bytes), 1'382'400u);
  EXPECT_EQ(w.u32(ch::offset::slot_count), 3u);
  EXPECT_EQ(w.u32(ch::offset::data_offset), 4096u);

  w.publish(1, flat_picture(9), clock_.mf_time());
  // This delivery bumps the held counter, which the second reader's Open below must leave at 1.
  reader_.ReportDelivery(640, 480, false, DeliveryKind::held, -1);
  // Open on an open channel rewrites nothing.
  w.set_u32(ch::offset::width, 77);
  // Reopening an already open reader returns kOk and leaves the width of 77 in place.
  EXPECT_EQ(reader_.Open(), kOk);
  EXPECT_EQ(w.u32(ch::offset::width), 77u);

  // A second reader (another class app) opens the same mapping: pictures and counters stay.
  FrameChannel second(ChannelOwner::dshow, clock_, {name_, ""});
  // A new FrameChannel opening the same name rewrites the header, so the width returns to 1280.
  // The latest sequence and the held counter survive, and its first read takes the picture already
  // published.
  ASSERT_EQ(second.Open(), kOk);
  EXPECT_EQ(w.u32(ch::offset::width), 1280u);
  EXPECT_EQ(w.i64(ch::offset::latest), 1);
  EXPECT_EQ(w.i64(ch::offset::held), 1);
  EXPECT_EQ(second.Read(dest_.data(), time_), ReadResult::fresh);
  EXPECT_EQ(dest_[0], 9);
}

TEST_F(FrameChannelTest, EachSequenceIsReadFromItsSlot) {
  auto& w = open();
  // Fill every slot with a different picture; the newest sequence picks the slot.
  w.publish(3, flat_picture(30), clock_.mf_time());  // slot 0
  w.publish(1, flat_picture(10), clock_.mf_time());  // slot 1
  w.publish(2, flat_picture(20), clock_.mf_time());  // slot 2
  struct Case {
    int64_t latest;
    uint8_t expected;
  };
  // The slot is the sequence modulo three, so latest 4 reads slot 1 and gets 10. The order 1, 3, 2
  // also shows that a latest below the last one read still reads as fresh.
  for (const Case& c : {Case{1, 10}, Case{3, 30}, Case{2, 20}, Case{4, 10}}) {
    w.set_i64(ch::offset::latest, c.latest);
    ASSERT_EQ(read(), ReadResult::fresh) << c.latest;
    EXPECT_EQ(dest_[0], c.expected) << c.latest;
    // Checking the last byte as well shows that the whole frame, not just its start, came from
    // that slot.
    EXPECT_EQ(dest_[ch::kFrameBytes - 1], c.expected) << c.latest;
    EXPECT_EQ(reader_.last_seen(), c.latest);
  }
}

TEST_F(FrameChannelTest, ASlotBeingWrittenIsNotReadUntilFinished) {
  auto& w = open();
  w.publish(1, flat_picture(1), clock_.mf_time());
  ASSERT_EQ(read(), ReadResult::fresh);
  // begin(2) makes slot 2's lock odd, so the reader refuses that slot, reports nothing new and
  // keeps last_seen at 1.
  w.begin(2);
  w.set_i64(ch::offset::latest, 2);  // a damaged order: newest points at the open slot
  EXPECT_EQ(read(), ReadResult::nothing_new);
  EXPECT_EQ(reader_.last_seen(), 1);
  // finish leaves the lock even and two higher than before, so the same sequence now reads fresh.
  w.finish(2, flat_picture(2), clock_.mf_time());
  EXPECT_EQ(read(), ReadResult::fresh);
  EXPECT_EQ(dest_[5], 2);
}

TEST_F(FrameChannelTest, AgeDecidesStaleBeforeAlreadyCopied) {
  auto& w = open();
  const int64_t t = clock_.mf_time();
  w.publish(1, flat_picture(1), t);
  clock_.advance(ch::kStaleAfter);  // exactly 3 s old: still fresh
  EXPECT_EQ(read(), ReadResult::fresh);
  EXPECT_EQ(time_, t);
  EXPECT_EQ(read(), ReadResult::nothing_new);  // two reads, no publish between
  clock_.advance(1);
  // Age is judged before the already-copied case, so this read reports stale rather than nothing
  // new.
  EXPECT_EQ(read(), ReadResult::stale);  // copied before, aged out now
  EXPECT_EQ(time_, 0);
}

// Any process may damage the header: a slot time at either end of the range is judged by the
// same overflow-free difference as the writer's, never by one that wraps.
TEST_F(FrameChannelTest, DamagedSlotTimesAreJudgedWithoutOverflow) {
  auto& w = open();
  const int64_t now = clock_.mf_time();
  struct Case {
    int64_t time;
    ReadResult result;
  };
  // Each case publishes the next sequence with its own picture, so only the slot time decides.
  // newer_picture_waiting agrees with Read in every case, and time_ holds the slot time only when
  // the picture is fresh.
  const Case cases[] = {
      {INT64_MIN, ReadResult::stale},
      {INT64_MIN + 1, ReadResult::stale},
      {now - ch::kStaleAfter - 1, ReadResult::stale},
      {INT64_MAX, ReadResult::fresh},  // from the future: not old
      {now - ch::kStaleAfter, ReadResult::fresh},
  };
  int64_t seq = 0;
  for (const Case& c : cases) {
    ++seq;
    w.publish(seq, flat_picture(static_cast<uint8_t>(seq)), c.time);
    EXPECT_EQ(reader_.newer_picture_waiting(), c.result == ReadResult::fresh) << c.time;
    EXPECT_EQ(read(), c.result) << c.time;
    EXPECT_EQ(time_, c.result == ReadResult::fresh ? c.time : 0) << c.time;
  }
}

TEST_F(FrameChannelTest, TestPictureWinsAndStillRefreshesTheHeartbeat) {
  auto& w = open();
  w.publish(1, flat_picture(1), clock_.mf_time());
  // A nonzero test_picture field overrides the unread real picture on every read, and each of
  // those reads still refreshes the heartbeat.
  w.set_u32(ch::offset::test_picture, 1);
  for (int i = 0; i < 3; ++i) {
    clock_.advance_ms(10);
    EXPECT_EQ(read(), ReadResult::test_picture);
    EXPECT_EQ(w.i64(ch::offset::reader_heartbeat), clock_.mf_time());
  }
  // While the flag is set nothing counts as waiting, even though sequence 1 was never copied;
  // clearing the flag lets that picture read fresh.
  EXPECT_FALSE(reader_.newer_picture_waiting());
  w.set_u32(ch::offset::test_picture, 0);
  EXPECT_EQ(read(), ReadResult::fresh);
}

TEST_F(FrameChannelTest, AWriteDuringTheCopyIsNotTaken) {
  auto& w = open();
  w.publish(1, flat_picture(1), clock_.mf_time());
  // The writer has cycled through all three slots and rewrites slot 1 while we copy it.
  reader_.set_after_copy_hook([&] { w.publish(4, flat_picture(4), clock_.mf_time()); });
  EXPECT_EQ(read(), ReadResult::nothing_new);
  EXPECT_EQ(reader_.last_seen(), 0);
  EXPECT_EQ(time_, 0);
  reader_.set_after_copy_hook(nullptr);
  // With the hook removed, the next read takes sequence 4 whole.
  EXPECT_EQ(read(), ReadResult::fresh);
  EXPECT_EQ(reader_.last_seen(), 4);
  EXPECT_EQ(dest_[100], 4);
}

// A picture counts as waiting only on an open channel, when its sequence has not been copied and
// its age is within kStaleAfter.
TEST_F(FrameChannelTest, OnlyAYoungUnseenPictureCountsAsWaiting) {
  EXPECT_FALSE(reader_.newer_picture_waiting());  // closed
  auto& w = open();
  EXPECT_FALSE(reader_.newer_picture_waiting());  // nothing published
  w.publish(1, flat_picture(1), clock_.mf_time());
  EXPECT_TRUE(reader_.newer_picture_waiting());
  ASSERT_EQ(read(), ReadResult::fresh);
  EXPECT_FALSE(reader_.newer_picture_waiting());  // already copied
  w.publish(2, flat_picture(2), clock_.mf_time() - ch::kStaleAfter - 1);
  EXPECT_FALSE(reader_.newer_picture_waiting());  // unseen but stale: never to be copied
}

TEST_F(FrameChannelTest, CloseClearsTheHeartbeatEvenWithAnotherReader) {
  auto& w = open();
  FrameChannel other(ChannelOwner::dshow, clock_, {name_, ""});
  ASSERT_EQ(other.Open(), kOk);
  EXPECT_EQ(other.Read(dest_.data(), time_), ReadResult::no_picture);
  // The other reader's read stamped the shared heartbeat, so it is nonzero before reader_ closes.
  EXPECT_NE(w.i64(ch::offset::reader_heartbeat), 0);
  reader_.Close();
  EXPECT_FALSE(reader_.is_open());
  // Close zeroes the shared heartbeat even while another reader still has the mapping open; that
  // reader's next read stamps it again.
  EXPECT_EQ(w.i64(ch::offset::reader_heartbeat), 0);
  reader_.Close();  // closing twice does nothing
  clock_.advance_ms(5);
  EXPECT_EQ(other.Read(dest_.data(), time_), ReadResult::no_picture);
  EXPECT_EQ(w.i64(ch::offset::reader_heartbeat), clock_.mf_time());
}

TEST_F(FrameChannelTest, DeliveriesAreCountedByKind) {
  reader_.ReportDelivery(1, 1, true, DeliveryKind::fresh, 5);  // closed: nothing, no crash
  auto& w = open();
  const int64_t opened_at = clock_.mf_time();
  reader_.ReportDelivery(1280, 720, true, DeliveryKind::fresh, 200'000);
  clock_.advance_ms(33);
  reader_.ReportDelivery(640, 480, false, DeliveryKind::held, -1);
  reader_.ReportDelivery(640, 480, false, DeliveryKind::paused_card, -1);
  reader_.ReportDelivery(640, 480, false, DeliveryKind::starting_card, -1);
  reader_.ReportDelivery(640, 480, false, DeliveryKind::test_picture, -1);
  reader_.ReportDelivery(1920, 1080, false, DeliveryKind::fresh, 100'000);
  reader_.ReportDelivery(1920, 1080, false, DeliveryKind::fresh, -1);  // no latency: not fresh-counted
  // The seven deliveries made after Open all count, and the one made before Open does not. The
  // test picture, paused card and starting card make up the three cards.
  EXPECT_EQ(w.i64(ch::offset::delivered), 7);
  EXPECT_EQ(w.i64(ch::offset::held), 1);
  EXPECT_EQ(w.i64(ch::offset::cards), 3);
  // Only the two fresh reports that carry a latency count as fresh, and 200,000 plus 100,000 gives
  // the sum of 300,000. The last fresh report, with -1, counts only in delivered.
  EXPECT_EQ(w.i64(ch::offset::fresh), 2);
  EXPECT_EQ(w.i64(ch::offset::latency_sum), 300'000);
  EXPECT_EQ(w.i64(ch::offset::first_picture), opened_at);  // set once, by the first delivery
  EXPECT_EQ(w.u32(ch::offset::out_width), 1920u);
  EXPECT_EQ(w.u32(ch::offset::out_height), 1080u);
  // Width, height and format follow the latest report. Its false flag gives the RGB output format,
  // while the pacing tests pass true and get NV12.
  EXPECT_EQ(w.u32(ch::offset::out_format), ch::kOutRgb);
}

TEST_F(FrameChannelTest, StreamBookkeeping) {
  auto& w = open();
  reader_.ReportDelivery(1280, 720, true, DeliveryKind::starting_card, -1);
  reader_.ReportDelivery(1280, 720, true, DeliveryKind::held, -1);
  clock_.advance_ms(100);
  const int64_t start = clock_.mf_time();
  // NoteStreamStart clears first_picture and first_request, snapshots the running totals as
  // delivered_at_start 2 and cards_at_start 1, stamps last_start and counts one start.
  reader_.NoteStreamStart();
  EXPECT_EQ(w.i64(ch::offset::first_picture), 0);
  EXPECT_EQ(w.i64(ch::offset::first_request), 0);
  EXPECT_EQ(w.i64(ch::offset::delivered_at_start), 2);
  EXPECT_EQ(w.i64(ch::offset::cards_at_start), 1);
  EXPECT_EQ(w.i64(ch::offset::last_start), start);
  EXPECT_EQ(w.i64(ch::offset::starts), 1);
  clock_.advance_ms(10);
  reader_.NoteFirstRequest();
  const int64_t first_request = clock_.mf_time();
  clock_.advance_ms(10);
  reader_.NoteFirstRequest();  // only the first one counts
  EXPECT_EQ(w.i64(ch::offset::first_request), first_request);
  // NoteStreamStop stamps last_stop with the current time and counts one stop.
  reader_.NoteStreamStop();
  EXPECT_EQ(w.i64(ch::offset::last_stop), clock_.mf_time());
  EXPECT_EQ(w.i64(ch::offset::stops), 1);
}

// A name the operating system refuses to create.
#ifdef _WIN32
const std::string kUncreatable = "Nowhere\\QvcamTest";
#else
const std::string kUncreatable = "Local\\no/such/name";
#endif

TEST(FrameChannelOpen, MediaSourceFallsBackToTheSecondNameAndTracesWhy) {
  FakeCameraClock clock;
  std::vector<std::u16string> traced;
  // The sink collects trace lines only between trace_load and trace_unload, and it is reset to
  // nullptr before traced goes out of scope.
  set_trace_event_sink([&](std::u16string_view m) { traced.emplace_back(m); });
  trace_load();
  const std::string fallback = testing::unique_channel_name();
  FrameChannel channel(ChannelOwner::media_source, clock, {kUncreatable, fallback});
  // The first name cannot be created, so the media source opens the fallback and reports it
  // through opened_name.
  EXPECT_EQ(channel.Open(), kOk);
  EXPECT_EQ(channel.opened_name(), fallback);
  trace_unload();
  set_trace_event_sink(nullptr);
  // Exactly one trace line is written; it names the failed first mapping and says the Local name
  // is used.
  ASSERT_EQ(traced.size(), 1u);
  const std::string line = utf8_of(traced[0]);
  EXPECT_TRUE(line.starts_with("FrameChannel: Global mapping failed (")) << line;
  EXPECT_TRUE(line.ends_with("), using Local")) << line;
  channel.Close();
  remove_mapping_name(fallback);
}

// Holds `name` as an object that exists but cannot be mapped at the channel's size.
class UnmappableObject {
 public:
  // The object stays until this instance is destroyed; ok() tells whether creating it succeeded,
  // and the test stops if it did not.
  explicit UnmappableObject(const std::string& name) {
#ifdef _WIN32
    std::wstring wide(name.begin(), name.end());
    // An existing object keeps its size: the reader's 4 MB view of it fails.
    handle_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, wide.c_str());
#else
    // A pipe opens like a shared-memory object but cannot be sized or mapped.
    path_ = "/dev/shm" + posix_shm_name(name);
    made_ = mkfifo(path_.c_str(), 0600) == 0;
#endif
  }
  ~UnmappableObject() {
#ifdef _WIN32
    if (handle_ != nullptr) CloseHandle(handle_);
#else
    // Only a FIFO this instance made is unlinked, so a failed mkfifo never removes some other file
    // at that path.
    if (made_) unlink(path_.c_str());
#endif
  }
#ifdef _WIN32
  bool ok() const { return handle_ != nullptr; }
#else
  bool ok() const { return made_; }
#endif

 private:
#ifdef _WIN32
  HANDLE handle_ = nullptr;
#else
  std::string path_;
  bool made_ = false;
#endif
};

// Reports whether a mapping of this name exists: on Windows by opening it read-only and closing
// the handle at once, on POSIX by looking for its file under /dev/shm.
bool MappingNameExists(const std::string& name) {
#ifdef _WIN32
  std::wstring wide(name.begin(), name.end());
  HANDLE handle = OpenFileMappingW(FILE_MAP_READ, FALSE, wide.c_str());
  if (handle != nullptr) CloseHandle(handle);
  return handle != nullptr;
#else
  return access(("/dev/shm" + posix_shm_name(name)).c_str(), F_OK) == 0;
#endif
}

TEST(FrameChannelOpen, AnObjectThatCannotBeMappedIsTheErrorAndNoFallback) {
  FakeCameraClock clock;
  const std::string first = testing::unique_channel_name(), fallback = testing::unique_channel_name();
  UnmappableObject blocker(first);
  ASSERT_TRUE(blocker.ok());
  std::vector<std::u16string> traced;
  set_trace_event_sink([&](std::u16string_view m) { traced.emplace_back(m); });
  trace_load();
  FrameChannel channel(ChannelOwner::media_source, clock, {first, fallback});
  // The first name exists but cannot be mapped at the channel's size, so Open fails outright
  // instead of trying the fallback.
  const HResult hr = channel.Open();
  trace_unload();
  set_trace_event_sink(nullptr);
  EXPECT_TRUE(failed(hr));
  // The high half 0x8007 is the form hresult_from_os_error gives an operating-system error code.
  EXPECT_EQ(static_cast<uint32_t>(hr) & 0xFFFF0000u, 0x80070000u);
  EXPECT_FALSE(channel.is_open());
  EXPECT_EQ(traced.size(), 0u) << "no fallback, so no fallback line";
  // The fallback name was never created; removing it afterwards only guards against a leftover.
  EXPECT_FALSE(MappingNameExists(fallback));
  remove_mapping_name(fallback);
}

TEST(FrameChannelOpen, FailureIsAWindowsErrorAndLeavesTheChannelClosed) {
  FakeCameraClock clock;
  // The DirectShow owner has no fallback name, so a single uncreatable name means failure.
  FrameChannel channel(ChannelOwner::dshow, clock, {kUncreatable, ""});
  const HResult hr = channel.Open();
  EXPECT_TRUE(failed(hr));
  EXPECT_EQ(static_cast<uint32_t>(hr) & 0xFFFF0000u, 0x80070000u);
  EXPECT_FALSE(channel.is_open());
  std::vector<uint8_t> dest(ch::kFrameBytes);
  int64_t time = 5;
  // A channel left closed by a failed Open reads as no picture, the same as one never opened.
  EXPECT_EQ(channel.Read(dest.data(), time), ReadResult::no_picture);
}

TEST(FrameChannelOpen, EachComponentUsesItsOwnNames) {
  // The DirectShow pin uses only the Local name, while the media source tries the Global name
  // first and falls back to Local.
  EXPECT_EQ(default_channel_names(ChannelOwner::dshow).first, "Local\\BrindlemossCam_Frames_v1");
  EXPECT_EQ(default_channel_names(ChannelOwner::dshow).fallback, "");
  EXPECT_EQ(default_channel_names(ChannelOwner::media_source).first, "Global\\BrindlemossCam_Frames_v1");
  EXPECT_EQ(default_channel_names(ChannelOwner::media_source).fallback, "Local\\BrindlemossCam_Frames_v1");
#ifndef _WIN32
  // On POSIX the Local prefix becomes a leading slash, and the Global prefix becomes a leading
  // slash followed by "Global.".
  EXPECT_EQ(posix_shm_name("Local\\BrindlemossCam_Frames_v1"), "/BrindlemossCam_Frames_v1");
  EXPECT_EQ(posix_shm_name("Global\\BrindlemossCam_Frames_v1"), "/Global.BrindlemossCam_Frames_v1");
#endif
}

#ifndef _WIN32
// An object of the channel's name that another account made first, or that others may write, is
// never opened: that account could read the pictures or shrink the object under the view.
TEST(FrameChannelOpen, AnObjectOfAnotherUserOrOpenToWritesIsRefused) {
  FakeCameraClock clock;
  for (bool other_owner : {true, false}) {
    if (other_owner && geteuid() != 0) continue;  // only root can give an object away
    const std::string name = testing::unique_channel_name();
    // O_EXCL fails if the name already exists, so the object under test is the one made here with
    // mode 0600.
    int fd = shm_open(posix_shm_name(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // One case hands the object to another user ID; the other keeps it owned here but makes it
    // writable by all with 0666. Open must refuse both.
    if (other_owner)
      ASSERT_EQ(fchown(fd, geteuid() + 4242, static_cast<gid_t>(-1)), 0);
    else
      ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    FrameChannel channel(ChannelOwner::dshow, clock, {name, ""});
    EXPECT_TRUE(failed(channel.Open())) << other_owner;
    EXPECT_FALSE(channel.is_open());
    remove_mapping_name(name);
  }
}
#endif

}  // namespace
}  // namespace qvcam::camera
