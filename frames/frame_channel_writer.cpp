#include "frames/frame_channel_writer.h"

#include <cstring>

namespace qvcam::frames {

using namespace channel;

std::vector<std::string> frame_channel_names(std::optional<uint32_t> windows_build) {
  if (windows_build && *windows_build >= 22000) return {kGlobalName, kLocalName};
  return {kLocalName};
}

bool channel_header_valid(const std::byte* view) {
  uint32_t version = 0;
  std::memcpy(&version, view + offset::version, sizeof version);
  return std::memcmp(view + offset::magic, kMagic, sizeof kMagic) == 0 && version == kVersion;
}

std::optional<OpenChannel> open_frame_channel(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto mapping = shm::SharedMemory::open_existing(name, kMappingBytes);
    if (!mapping.ok()) continue;
    std::atomic_thread_fence(std::memory_order_acquire);   // pairs with the creator's fence before the magic
    if (!channel_header_valid(mapping->data())) continue;  // the mapping closes as it goes
    int64_t latest = header_i64(mapping->data(), offset::latest).load(std::memory_order_acquire);
    return OpenChannel{std::move(*mapping), wrapping_add(latest, 1)};
  }
  return std::nullopt;
}

int64_t publish_frame(OpenChannel& channel, const std::byte* picture, const MfNow& mf_now) {
  std::byte* view = channel.view();
  const int64_t seq = channel.next_seq >= 2 ? channel.next_seq : 1;
  const uint32_t slot = slot_of(seq);
  auto lock = header_i64(view, slot_lock_offset(slot));
  const int64_t old = lock.load(std::memory_order_relaxed);

  // Odd while the slot is written; the full fence orders the mark before the first byte copied.
  lock.store(old | 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(view + slot_data_offset(slot), picture, kFrameBytes);
  header_i64(view, slot_time_offset(slot)).store(mf_now(), std::memory_order_relaxed);
  // A lock word left odd by a writer that died mid-copy still ends on the next even value.
  lock.store(wrapping_add(old & ~int64_t{1}, 2), std::memory_order_release);
  header_i64(view, offset::latest).store(seq, std::memory_order_release);
  header_i64(view, offset::writer_heartbeat).store(mf_now(), std::memory_order_release);

  channel.next_seq = wrapping_add(seq, 1);
  return seq;
}

}  // namespace qvcam::frames
