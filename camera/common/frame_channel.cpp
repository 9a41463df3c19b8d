/*
 * Implements the reader's side of the frame channel. Open creates or opens the mapping, trying the
 * fallback name only when no object could be created. It writes the header constants and stores
 * the magic last. Read uses per-slot locks in the manner of a sequence lock: it checks the test
 * flag, the slot's lock, the picture's age and this reader's last sequence, copies the slot, then
 * rereads the lock to reject a torn copy. last_seen_ is state that Read and newer_picture_waiting
 * share. The statistics methods update counters in the shared header, and each of them, like Read,
 * does nothing on a closed channel.
 */
#include "camera/common/frame_channel.h"

#include <atomic>
#include <cstring>

#include "camera/common/channel_fields.h"
#include "camera/common/trace.h"

namespace qvcam::camera {

namespace ch = qvcam::channel;
using fields::i64;
using fields::u32;

// The media source tries the Global name and falls back to Local; the DirectShow reader has only
// Local, with no fallback.
ChannelNames default_channel_names(ChannelOwner owner) {
  // The frame server runs in another session than the program: it needs the Global name.
  if (owner == ChannelOwner::media_source) return {ch::kGlobalName, ch::kLocalName};
  return {ch::kLocalName, ""};
}

const char* channel_sddl(ChannelOwner owner) {
  if (owner == ChannelOwner::media_source) return "D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;BA)(A;;GRGW;;;IU)";
  // Everyone, app containers and low integrity: sandboxed class apps must open it too.
  return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)(A;;GRGW;;;WD)(A;;GRGW;;;AC)S:(ML;;NW;;;LW)";
}

FrameChannel::FrameChannel(ChannelOwner owner, CameraClock& clock)
    : FrameChannel(owner, clock, default_channel_names(owner)) {}

FrameChannel::FrameChannel(ChannelOwner owner, CameraClock& clock, ChannelNames names)
    : owner_(owner), clock_(clock), names_(std::move(names)) {}

FrameChannel::~FrameChannel() { Close(); }

HResult FrameChannel::Open() {
  // Open can be called again safely: an open channel keeps its mapping and its header.
  if (is_open()) return kOk;
  MappingResult result =
      create_or_open_mapping(names_.first, channel_sddl(owner_), ch::kMappingBytes, mapping_);
  std::string name = names_.first;
  // Only a name that yields no mapping object sends us to the fallback; an object we got but
  // cannot map (or a descriptor we cannot build) is the error itself.
  if (result.failed == MappingStep::create && !names_.fallback.empty()) {
    trace("FrameChannel: Global mapping failed (%u), using Local", static_cast<unsigned>(result.error));
    result = create_or_open_mapping(names_.fallback, channel_sddl(owner_), ch::kMappingBytes, mapping_);
    name = names_.fallback;
  }
  // A failure from either attempt becomes an HResult built from the operating system's error code.
  if (!result.ok()) return hresult_from_os_error(result.error);
  uint8_t* v = mapping_.view;
  // Constants first, magic last behind a full fence: whoever sees the magic sees the header.
  u32(v, ch::offset::version).store(ch::kVersion);
  u32(v, ch::offset::width).store(ch::kWidth);
  u32(v, ch::offset::height).store(ch::kHeight);
  u32(v, ch::offset::pixel_format).store(ch::kPixelFormatNv12);
  u32(v, ch::offset::frame_bytes).store(ch::kFrameBytes);
  u32(v, ch::offset::slot_count).store(ch::kSlotCount);
  u32(v, ch::offset::data_offset).store(ch::kDataOffset);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t magic;
  std::memcpy(&magic, ch::kMagic, 4);
  u32(v, ch::offset::magic).store(magic);
  opened_name_ = name;
  // With last_seen_ reset to 0, the next Read treats any positive sequence as new.
  last_seen_ = 0;
  return kOk;
}

ReadResult FrameChannel::Read(uint8_t* dest, int64_t& out_time) {
  out_time = 0;
  if (!is_open()) return ReadResult::no_picture;
  uint8_t* v = mapping_.view;
  const int64_t now = clock_.mf_time();
  // The heartbeat is stored on every Read, including the early returns below, so the header
  // records when a reader last polled.
  i64(v, ch::offset::reader_heartbeat).exchange(now);
  // The test flag wins over any stored picture.
  if (u32(v, ch::offset::test_picture).load() != 0) return ReadResult::test_picture;
  const int64_t seq = i64(v, ch::offset::latest).load(std::memory_order_acquire);
  // A sequence of 0 or less means that no picture has been published.
  if (seq <= 0) return ReadResult::no_picture;
  const uint32_t slot = ch::slot_of(seq);
  const int64_t lock_before = i64(v, ch::slot_lock_offset(slot)).load(std::memory_order_acquire);
  const int64_t time = i64(v, ch::slot_time_offset(slot)).load(std::memory_order_acquire);
  // An odd lock value counts as a slot in progress, so nothing is copied from it.
  if (lock_before & 1) return ReadResult::nothing_new;
  // Age comes before "already copied", so a picture that aged out reads stale for everyone.
  if (ch::saturating_sub(now, time) > ch::kStaleAfter) return ReadResult::stale;
  if (seq == last_seen_) return ReadResult::nothing_new;
  std::memcpy(dest, v + ch::slot_data_offset(slot), ch::kFrameBytes);
  if (after_copy_) after_copy_();
  // The fence orders the copy's loads before the lock is read again.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A changed lock means the slot was rewritten during the copy; last_seen_ stays unchanged, so
  // the next Read tries the slot again.
  if (i64(v, ch::slot_lock_offset(slot)).load(std::memory_order_acquire) != lock_before) {
    return ReadResult::nothing_new;
  }
  last_seen_ = seq;
  out_time = time;
  return ReadResult::fresh;
}

void FrameChannel::Close() {
  // The heartbeat is zeroed before unmapping so that the header stops showing this reader.
  if (mapping_.view) i64(mapping_.view, ch::offset::reader_heartbeat).store(0);
  close_mapping(mapping_);
  opened_name_.clear();
}

// Mirrors Read's test flag, sequence and age checks without looking at the slot lock or copying
// anything.
bool FrameChannel::newer_picture_waiting() const {
  if (!is_open()) return false;
  uint8_t* v = mapping_.view;
  if (u32(v, ch::offset::test_picture).load() != 0) return false;
  const int64_t seq = i64(v, ch::offset::latest).load(std::memory_order_acquire);
  if (seq <= 0 || seq == last_seen_) return false;
  // A stale picture is never copied, so it would stay "newer" for ever; it is not waiting.
  const int64_t time = i64(v, ch::slot_time_offset(ch::slot_of(seq))).load(std::memory_order_acquire);
  return ch::saturating_sub(clock_.mf_time(), time) <= ch::kStaleAfter;
}

// The output size and format are overwritten on each call. first_picture is set only while it is
// zero, so it keeps the first delivery since NoteStreamStart cleared it.
void FrameChannel::ReportDelivery(uint32_t width, uint32_t height, bool nv12, DeliveryKind kind,
                                  int64_t latency) {
  if (!is_open()) return;
  uint8_t* v = mapping_.view;
  u32(v, ch::offset::out_width).store(width);
  u32(v, ch::offset::out_height).store(height);
  u32(v, ch::offset::out_format).store(nv12 ? ch::kOutNv12 : ch::kOutRgb);
  i64(v, ch::offset::delivered).fetch_add(1);
  int64_t zero = 0;
  i64(v, ch::offset::first_picture).compare_exchange_strong(zero, clock_.mf_time());
  switch (kind) {
    case DeliveryKind::held:
      i64(v, ch::offset::held).fetch_add(1);
      break;
    case DeliveryKind::paused_card:
    case DeliveryKind::starting_card:
    case DeliveryKind::test_picture:
      i64(v, ch::offset::cards).fetch_add(1);
      break;
    case DeliveryKind::fresh:
      // A negative latency adds to neither latency_sum nor fresh, so their ratio stays an average
      // over measured pictures only.
      if (latency >= 0) {
        i64(v, ch::offset::latency_sum).fetch_add(latency);
        i64(v, ch::offset::fresh).fetch_add(1);
      }
      break;
  }
}

// Clearing first_request and first_picture lets their compare-exchanges record again. Snapshotting
// delivered and cards lets this stream's counts be taken as differences.
void FrameChannel::NoteStreamStart() {
  if (!is_open()) return;
  uint8_t* v = mapping_.view;
  i64(v, ch::offset::first_request).exchange(0);
  i64(v, ch::offset::first_picture).exchange(0);
  i64(v, ch::offset::delivered_at_start).exchange(i64(v, ch::offset::delivered).load());
  i64(v, ch::offset::cards_at_start).exchange(i64(v, ch::offset::cards).load());
  i64(v, ch::offset::last_start).exchange(clock_.mf_time());
  i64(v, ch::offset::starts).fetch_add(1);
}

void FrameChannel::NoteFirstRequest() {
  if (!is_open()) return;
  int64_t zero = 0;
  // The compare-exchange from zero keeps only the first request after a stream start.
  i64(mapping_.view, ch::offset::first_request).compare_exchange_strong(zero, clock_.mf_time());
}

void FrameChannel::NoteStreamStop() {
  if (!is_open()) return;
  i64(mapping_.view, ch::offset::last_stop).exchange(clock_.mf_time());
  i64(mapping_.view, ch::offset::stops).fetch_add(1);
}

}  // namespace qvcam::camera
