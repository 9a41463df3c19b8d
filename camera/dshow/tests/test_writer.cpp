// Test writer: publishes the known picture into the frame channel about 30 times a second, the
// way the program's frame sink does, until it is ended or its time runs out (first argument,
// seconds, default 60). Waits for a camera to create the channel.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera/common/frame_channel_layout.h"
#include "camera/dshow/tests/test_picture.h"

namespace ch = qvcam::channel;

namespace {

int64_t mf_time() {
  LARGE_INTEGER f{}, c{};
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return (c.QuadPart / f.QuadPart) * 10'000'000 + (c.QuadPart % f.QuadPart) * 10'000'000 / f.QuadPart;
}

template <class T>
std::atomic_ref<T> field(uint8_t* view, size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(view + offset));
}

}  // namespace

int main(int argc, char** argv) {
  const ULONGLONG limit_ms = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60) * 1000;
  const ULONGLONG begin = GetTickCount64();
  std::vector<uint8_t> picture(ch::kFrameBytes);
  qvcam::dshow::testing::FillTestPicture(picture.data());

  uint8_t* view = nullptr;
  while (view == nullptr && GetTickCount64() - begin < limit_ms) {
    HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, ch::kLocalNameW);
    if (mapping != nullptr) {
      view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, ch::kMappingBytes));
      if (view != nullptr && std::memcmp(view + ch::offset::magic, ch::kMagic, 4) != 0) {
        UnmapViewOfFile(view);
        view = nullptr;
      }
      if (view == nullptr) CloseHandle(mapping);  // kept open while we publish
    }
    if (view == nullptr) Sleep(10);
  }
  if (view == nullptr) return 1;

  int64_t next = field<int64_t>(view, ch::offset::latest).load() + 1;
  while (GetTickCount64() - begin < limit_ms) {
    const int64_t seq = next < 1 ? 1 : next;
    const uint32_t slot = ch::slot_of(seq);
    const int64_t lock = field<int64_t>(view, ch::slot_lock_offset(slot)).load();
    field<int64_t>(view, ch::slot_lock_offset(slot)).store(lock | 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::memcpy(view + ch::slot_data_offset(slot), picture.data(), ch::kFrameBytes);
    field<int64_t>(view, ch::slot_time_offset(slot)).store(mf_time(), std::memory_order_release);
    field<int64_t>(view, ch::slot_lock_offset(slot))
        .store((lock & ~int64_t{1}) + 2, std::memory_order_release);
    field<int64_t>(view, ch::offset::latest).store(seq, std::memory_order_release);
    field<int64_t>(view, ch::offset::writer_heartbeat).store(mf_time(), std::memory_order_release);
    next = seq + 1;
    Sleep(33);
  }
  return 0;
}
