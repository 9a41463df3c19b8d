#pragma once
// A frame channel made the way a camera component makes it, under a name no other test process
// uses; removed again at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "camera/common/frame_channel_layout.h"
#include "frames/frame_channel_writer.h"
#include "platform/shared_memory.h"

namespace qvcam::frames::testing {

inline std::string unique_channel_name(const std::string& tag, bool global = false) {
  static std::atomic<int> counter{0};
  return std::string(global ? "Global\\" : "Local\\") + "QvcamFramesTest_" + tag + "_" +
         std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

class TestChannel {
 public:
  // `size` smaller than the channel makes a mapping the writer must refuse.
  explicit TestChannel(std::string name, size_t size = channel::kMappingBytes) : name_(std::move(name)) {
    shm::remove(name_);
    auto made = shm::SharedMemory::create(name_, size);
    if (made.ok()) mapping_ = std::move(*made);
  }
  ~TestChannel() {
    mapping_.close();
    shm::remove(name_);
  }
  TestChannel(const TestChannel&) = delete;
  TestChannel& operator=(const TestChannel&) = delete;

  // The component's header: constants, a full fence, then the magic.
  void init_header(const char* magic = "QVCF", uint32_t version = channel::kVersion) {
    set_u32(channel::offset::version, version);
    set_u32(channel::offset::width, channel::kWidth);
    set_u32(channel::offset::height, channel::kHeight);
    set_u32(channel::offset::pixel_format, channel::kPixelFormatNv12);
    set_u32(channel::offset::frame_bytes, channel::kFrameBytes);
    set_u32(channel::offset::slot_count, channel::kSlotCount);
    set_u32(channel::offset::data_offset, channel::kDataOffset);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::memcpy(view(), magic, 4);
  }

  // Hands the object to `owner` with `mode`, as if another account had made it first. Giving it
  // to another user needs root (as the tests run); otherwise only the mode changes.
  void give_away(uid_t owner, mode_t mode) {
    int fd = ::shm_open(shm::posix_name(name_).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, ::geteuid() == 0 ? mode : (mode | S_IWOTH)), 0);
    if (::geteuid() == 0) ASSERT_EQ(::fchown(fd, owner, static_cast<gid_t>(-1)), 0);
    ::close(fd);
  }

  bool ok() const { return mapping_.is_open(); }
  const std::string& name() const { return name_; }
  std::byte* view() const { return mapping_.data(); }
  int64_t i64(size_t off) const { return header_i64(view(), off).load(); }
  void set_i64(size_t off, int64_t v) { header_i64(view(), off).store(v); }
  uint32_t u32(size_t off) const { return header_u32(view(), off).load(); }
  void set_u32(size_t off, uint32_t v) { header_u32(view(), off).store(v); }
  std::vector<std::byte> slot(uint32_t s) const {
    const std::byte* p = view() + channel::slot_data_offset(s);
    return std::vector<std::byte>(p, p + channel::kFrameBytes);
  }

 private:
  std::string name_;
  shm::SharedMemory mapping_;
};

// A picture whose every byte depends on `tag`, so a picture in the wrong place shows.
inline std::vector<std::byte> picture(uint8_t tag, size_t size = channel::kFrameBytes) {
  std::vector<std::byte> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = std::byte(static_cast<uint8_t>(tag + i * 7));
  return out;
}

}  // namespace qvcam::frames::testing
