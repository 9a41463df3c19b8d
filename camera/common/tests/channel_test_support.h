#pragma once
// A test writer that follows the program's publishing protocol over its own view of the same
// named mapping, and unique mapping names so tests never meet a real channel.
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "camera/common/channel_fields.h"
#include "camera/common/channel_mapping.h"
#include "camera/common/frame_channel_layout.h"

namespace qvcam::camera::testing {

inline std::string unique_channel_name() {
  static std::atomic<int> counter{0};
  static const unsigned run = std::random_device{}();
  return "Local\\QvcamTest_" + std::to_string(run) + "_" + std::to_string(counter++);
}

class TestWriter {
 public:
  explicit TestWriter(const std::string& name) : name_(name) {
    create_or_open_mapping(name, nullptr, channel::kMappingBytes, mapping_);
  }
  ~TestWriter() { close_mapping(mapping_); }
  uint8_t* view() const { return mapping_.view; }

  // Starts writing sequence `seq`: its slot's lock becomes odd.
  void begin(int64_t seq) {
    slot_ = channel::slot_of(seq);
    lock_ = lock(slot_).load();
    lock(slot_).store(lock_ | 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  void finish(int64_t seq, const std::vector<uint8_t>& picture, int64_t time) {
    std::memcpy(mapping_.view + channel::slot_data_offset(slot_), picture.data(), picture.size());
    fields::i64(mapping_.view, channel::slot_time_offset(slot_)).store(time, std::memory_order_release);
    lock(slot_).store((lock_ & ~int64_t{1}) + 2, std::memory_order_release);
    fields::i64(mapping_.view, channel::offset::latest).store(seq, std::memory_order_release);
    fields::i64(mapping_.view, channel::offset::writer_heartbeat).store(time);
  }
  void publish(int64_t seq, const std::vector<uint8_t>& picture, int64_t time) {
    begin(seq);
    finish(seq, picture, time);
  }
  int64_t i64(size_t offset) const { return fields::i64(mapping_.view, offset).load(); }
  uint32_t u32(size_t offset) const { return fields::u32(mapping_.view, offset).load(); }
  void set_u32(size_t offset, uint32_t v) { fields::u32(mapping_.view, offset).store(v); }
  void set_i64(size_t offset, int64_t v) { fields::i64(mapping_.view, offset).store(v); }
  std::atomic_ref<int64_t> lock(uint32_t slot) {
    return fields::i64(mapping_.view, channel::slot_lock_offset(slot));
  }

 private:
  std::string name_;
  ChannelMapping mapping_;
  uint32_t slot_ = 0;
  int64_t lock_ = 0;
};

// A 1280x720 NV12 picture filled with one byte value.
inline std::vector<uint8_t> flat_picture(uint8_t value) {
  return std::vector<uint8_t>(channel::kFrameBytes, value);
}

}  // namespace qvcam::camera::testing
