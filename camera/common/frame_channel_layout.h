#pragma once
// The frame channel: the named shared-memory mapping through which the program hands composed
// pictures to the camera components. The one definition of its layout, used by the program's
// writer (frames/) and the components' reader (camera/common/). Portable: no platform headers.
//
// All integers are little-endian and naturally aligned; times are Media Foundation system time
// (100 ns units). A freshly created mapping is all zero.
#include <cstddef>
#include <cstdint>

namespace qvcam::channel {

inline constexpr char kMagic[4] = {'Q', 'V', 'C', 'F'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kWidth = 1280;
inline constexpr uint32_t kHeight = 720;
inline constexpr uint32_t kPixelFormatNv12 = 1;
inline constexpr uint32_t kFrameBytes = kWidth * kHeight * 3 / 2;  // 1,382,400
inline constexpr uint32_t kSlotCount = 3;
inline constexpr uint32_t kHeaderBytes = 4096;
inline constexpr uint32_t kDataOffset = kHeaderBytes;
inline constexpr size_t kMappingBytes = size_t{kHeaderBytes} + size_t{kSlotCount} * kFrameBytes;  // 4,151,296

// Names of the mapping; the suffix is the same in both namespaces.
inline constexpr const char* kGlobalName = "Global\\BrindlemossCam_Frames_v1";
inline constexpr const char* kLocalName = "Local\\BrindlemossCam_Frames_v1";
inline constexpr const wchar_t* kGlobalNameW = L"Global\\BrindlemossCam_Frames_v1";
inline constexpr const wchar_t* kLocalNameW = L"Local\\BrindlemossCam_Frames_v1";

// A picture older than this (3 s) is stale to readers.
inline constexpr int64_t kStaleAfter = 30'000'000;
// The program counts a reader as watching while its heartbeat is nonzero and younger than 1 s.
inline constexpr int64_t kReaderActiveFor = 10'000'000;

// `out_format` values.
inline constexpr uint32_t kOutNv12 = 1;
inline constexpr uint32_t kOutRgb = 2;

// Delivery kinds reported by the readers.
enum class DeliveryKind : int { fresh = 0, held = 1, paused_card = 2, starting_card = 3, test_picture = 4 };

// Byte offsets of the header fields. "Component" fields are written by the camera components,
// "writer" fields by the program.
namespace offset {
inline constexpr size_t magic = 0;                 // 4 ASCII bytes, written last, after a full fence
inline constexpr size_t version = 4;               // u32, component
inline constexpr size_t width = 8;                 // u32, component
inline constexpr size_t height = 12;               // u32, component
inline constexpr size_t pixel_format = 16;         // u32, component
inline constexpr size_t frame_bytes = 20;          // u32, component
inline constexpr size_t slot_count = 24;           // u32, component
inline constexpr size_t data_offset = 28;          // u32, component
inline constexpr size_t latest = 32;               // i64, writer: newest complete sequence; <= 0 none
inline constexpr size_t slot_lock = 40;            // 3 x i64, writer: sequence lock of slot i at 40 + 8i
inline constexpr size_t slot_time = 72;            // 3 x i64, writer: completion time of slot i
inline constexpr size_t test_picture = 104;        // u32, nonzero: readers deliver their test picture
inline constexpr size_t writer_heartbeat = 112;    // i64, writer
inline constexpr size_t reader_heartbeat = 120;    // i64, component; 0 when a reader closes
inline constexpr size_t out_width = 128;           // u32, component
inline constexpr size_t out_height = 132;          // u32, component
inline constexpr size_t out_format = 136;          // u32, component
inline constexpr size_t delivered = 144;           // i64, component
inline constexpr size_t held = 152;                // i64, component
inline constexpr size_t cards = 160;               // i64, component
inline constexpr size_t latency_sum = 168;         // i64, component
inline constexpr size_t fresh = 176;               // i64, component
inline constexpr size_t starts = 184;              // i64, media source only
inline constexpr size_t stops = 192;               // i64, media source only
inline constexpr size_t last_start = 200;          // i64, media source only
inline constexpr size_t first_request = 208;       // i64, media source only
inline constexpr size_t first_picture = 216;       // i64
inline constexpr size_t last_stop = 224;           // i64, media source only
inline constexpr size_t delivered_at_start = 232;  // i64, media source only
inline constexpr size_t cards_at_start = 240;      // i64, media source only
}  // namespace offset

// Signed 64-bit arithmetic on values another process wrote (sequences, locks, times): no
// overflow, ever, whatever the header holds.
constexpr int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

constexpr size_t slot_lock_offset(uint32_t slot) { return offset::slot_lock + 8 * size_t{slot}; }
constexpr size_t slot_time_offset(uint32_t slot) { return offset::slot_time + 8 * size_t{slot}; }
constexpr size_t slot_data_offset(uint32_t slot) { return kDataOffset + size_t{slot} * kFrameBytes; }

// The slot of a sequence number; `seq` must be positive (readers and writer check first).
constexpr uint32_t slot_of(int64_t seq) {
  return static_cast<uint32_t>(static_cast<uint64_t>(seq) % kSlotCount);
}

static_assert(kFrameBytes == 1'382'400);
static_assert(kMappingBytes == 4'151'296);
static_assert(offset::cards_at_start + 8 <= kHeaderBytes);
static_assert(slot_of(1) == 1 && slot_of(3) == 0 && slot_of(4) == 1);
static_assert(saturating_sub(1, INT64_MIN) == INT64_MAX && saturating_sub(-2, INT64_MAX) == INT64_MIN);
static_assert(wrapping_add(INT64_MAX, 1) == INT64_MIN);

}  // namespace qvcam::channel
