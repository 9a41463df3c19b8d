/*
 * Reader side of a shared-memory frame channel, plus the pacing and pixel code the pin uses with
 * it. FrameChannel::Open creates or opens a named mapping and writes the header fields, then the
 * magic. Read stamps a heartbeat and copies the latest slot under a lock-counter check,
 * NewerPictureWaiting peeks at the same sequence, and ReportDelivery adds delivery counters back
 * into the mapping. decide_delivery turns each Read result into a picture or card kind while
 * updating the caller's Pacing, and delivery_interval picks the wait before the next sample.
 * build_scale_maps precomputes the nearest-neighbour rows and columns that convert_nv12_to_bgr24
 * uses to crop and scale the 1280×720 NV12 picture into padded BGR rows.
 */
#include "camera/dshow/core_shim.h"

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qvcam::core {

namespace ch = qvcam::channel;

int64_t mf_time() {
  // The frequency is read once, and mf_time returns the counter in 100 ns units.
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  const int64_t ticks = c.QuadPart;
  // Splitting ticks into whole seconds and a remainder keeps ticks × 10,000,000 from overflowing.
  // With frequency 3,000,000 and 4,500,000 ticks this gives 10,000,000 + 5,000,000 = 15,000,000,
  // that is 1.5 s.
  return (ticks / frequency) * 10'000'000 + (ticks % frequency) * 10'000'000 / frequency;
}

namespace {

// Empty means logging is off; init_trace fills it.
wchar_t g_log_file[MAX_PATH] = L"";

HRESULT last_error_hr() {
  const DWORD code = GetLastError();
  // Codes that are zero or already negative as an int pass through unchanged. Positive Win32 codes
  // are wrapped as HRESULTs.
  return static_cast<int>(code) <= 0 ? static_cast<HRESULT>(code) : HRESULT_FROM_WIN32(code);
}

template <class T>
std::atomic_ref<T> field(uint8_t* view, size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(view + offset));
}

}  // namespace

void init_trace() {
  // GetEnvironmentVariableW returns the needed size when the buffer is too small. An overlong path
  // therefore turns logging off instead of being used truncated.
  if (GetEnvironmentVariableW(L"QVCAM_LOG_FILE", g_log_file, MAX_PATH) >= MAX_PATH) g_log_file[0] = L'\0';
}

void log(const char* format, ...) {
  if (g_log_file[0] == L'\0') return;
  char text[2046];
  va_list args;
  va_start(args, format);
  // Leaves a spare byte so the terminator can become a newline. A 3000-character message gives n =
  // 3000 and is cut to 2044 characters, and the newline replaces the terminator at index 2044.
  const int n = vsnprintf(text, sizeof text - 1, format, args);
  va_end(args);
  if (n < 0) return;
  const size_t length = std::min(static_cast<size_t>(n), sizeof text - 2);
  text[length] = '\n';
  // The file is opened for append on each line and closed again, so no handle stays open and other
  // processes may share it meanwhile.
  HANDLE file = CreateFileW(g_log_file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(length + 1), &written, nullptr);
  CloseHandle(file);
}

HRESULT FrameChannel::Open() {
  // Calling Open again while already mapped does nothing.
  if (view_ != nullptr) return S_OK;
  // Everyone and app containers may read and write, at low integrity, so sandboxed class apps
  // can use the channel too.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)(A;;GRGW;;;WD)(A;;GRGW;;;AC)S:(ML;;NW;;;LW)",
          SDDL_REVISION_1, &sd, nullptr)) {
    return last_error_hr();
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0,
                                static_cast<DWORD>(ch::kMappingBytes), ch::kLocalNameW);
  // The error is captured before LocalFree, which could overwrite the thread's last error.
  const HRESULT create_error = mapping_ == nullptr ? last_error_hr() : S_OK;
  LocalFree(sd);
  if (mapping_ == nullptr) return create_error;
  view_ = static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, ch::kMappingBytes));
  if (view_ == nullptr) {
    const HRESULT hr = last_error_hr();
    CloseHandle(mapping_);
    mapping_ = nullptr;
    return hr;
  }
  auto put32 = [this](size_t off, uint32_t v) { std::memcpy(view_ + off, &v, 4); };
  put32(ch::offset::version, ch::kVersion);
  put32(ch::offset::width, ch::kWidth);
  put32(ch::offset::height, ch::kHeight);
  put32(ch::offset::pixel_format, ch::kPixelFormatNv12);
  put32(ch::offset::frame_bytes, ch::kFrameBytes);
  put32(ch::offset::slot_count, ch::kSlotCount);
  put32(ch::offset::data_offset, ch::kDataOffset);
  // The header fields go in first and the magic last, behind a full fence. Anyone who sees the
  // magic therefore also sees a complete header.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(view_ + ch::offset::magic, ch::kMagic, 4);
  // A fresh mapping has no picture seen yet, so the first valid sequence counts as new.
  last_seen_ = 0;
  return S_OK;
}

void FrameChannel::Close() {
  if (view_ != nullptr) {
    // Zeroes the heartbeat that Read stamps, so the last stamp does not outlive this reader.
    field<int64_t>(view_, ch::offset::reader_heartbeat).store(0);
    UnmapViewOfFile(view_);
    view_ = nullptr;
  }
  if (mapping_ != nullptr) {
    CloseHandle(mapping_);
    mapping_ = nullptr;
  }
}

int FrameChannel::Read(uint8_t* dst, int64_t* time) {
  *time = 0;
  if (view_ == nullptr) return kNoPicture;
  const int64_t now = mf_time();
  // Every call with a view stamps the heartbeat, even when it returns no picture.
  field<int64_t>(view_, ch::offset::reader_heartbeat).exchange(now);
  if (field<uint32_t>(view_, ch::offset::test_picture).load() != 0) return kTestPicture;
  const int64_t seq = field<int64_t>(view_, ch::offset::latest).load(std::memory_order_acquire);
  // A latest sequence of zero or less means no picture has been published.
  if (seq <= 0) return kNoPicture;
  const uint32_t slot = ch::slot_of(seq);
  const int64_t lock1 = field<int64_t>(view_, ch::slot_lock_offset(slot)).load(std::memory_order_acquire);
  const int64_t picture_time =
      field<int64_t>(view_, ch::slot_time_offset(slot)).load(std::memory_order_acquire);
  // An odd lock value means the slot is being written, and the result is reported as nothing new.
  if ((lock1 & 1) != 0) return kNothingNew;
  // Staleness is tested before the seen check, so a picture that stops updating reports kStale
  // rather than kNothingNew.
  if (now - picture_time > ch::kStaleAfter) return kStale;
  if (seq == last_seen_) return kNothingNew;
  // Copy first, then reread the lock behind a fence. If the lock moved, the copy may mix two
  // pictures, so it is discarded without advancing last_seen_.
  std::memcpy(dst, view_ + ch::slot_data_offset(slot), ch::kFrameBytes);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const int64_t lock2 = field<int64_t>(view_, ch::slot_lock_offset(slot)).load(std::memory_order_acquire);
  if (lock2 != lock1) return kNothingNew;
  last_seen_ = seq;
  *time = picture_time;
  return kFresh;
}

bool FrameChannel::NewerPictureWaiting() const {
  if (view_ == nullptr) return false;
  // Runs the same sequence tests as Read, but without copying, stamping the heartbeat, or checking
  // the slot lock and age.
  if (field<uint32_t>(view_, ch::offset::test_picture).load() != 0) return false;
  const int64_t seq = field<int64_t>(view_, ch::offset::latest).load(std::memory_order_acquire);
  return seq > 0 && seq != last_seen_;
}

void FrameChannel::ReportDelivery(uint32_t width, uint32_t height, bool nv12, int kind, int64_t latency) {
  if (view_ == nullptr) return;
  field<uint32_t>(view_, ch::offset::out_width).store(width);
  field<uint32_t>(view_, ch::offset::out_height).store(height);
  field<uint32_t>(view_, ch::offset::out_format).store(nv12 ? ch::kOutNv12 : ch::kOutRgb);
  field<int64_t>(view_, ch::offset::delivered).fetch_add(1);
  int64_t zero = 0;
  // first_picture is set only while it is still zero, so it keeps the time of the first delivery
  // into this mapping.
  field<int64_t>(view_, ch::offset::first_picture).compare_exchange_strong(zero, mf_time());
  // Kind 1 counts as held and kinds 2 and up as cards. Only kind 0 with a non-negative latency
  // feeds latency_sum and fresh, so their ratio is the mean latency of fresh pictures.
  if (kind == 1) {
    field<int64_t>(view_, ch::offset::held).fetch_add(1);
  } else if (kind >= 2) {
    field<int64_t>(view_, ch::offset::cards).fetch_add(1);
  } else if (latency >= 0) {
    field<int64_t>(view_, ch::offset::latency_sum).fetch_add(latency);
    field<int64_t>(view_, ch::offset::fresh).fetch_add(1);
  }
}

int64_t delivery_interval(const Pacing& pacing, const FrameChannel& channel) {
  // The shortest wait applies when a newer picture is already waiting, the longest while pictures
  // flow, and the middle one otherwise: 280,000 < 333,333 < 500,000.
  if (channel.NewerPictureWaiting()) return 280'000;
  if (pacing.flowing) return 500'000;
  return 333'333;
}

Decision decide_delivery(Pacing& pacing, FrameChannel& channel, uint8_t* frame, int64_t now) {
  // Kinds: 0 is the fresh picture, 1 repeats the last one, and 2, 3 and 4 are kCardPaused,
  // kCardStarting and kCardTest.
  Decision d;
  switch (channel.Read(frame, &d.picture_time)) {
    case kTestPicture:
      d.kind = 4;
      break;
    case kFresh:
      pacing.flowing = true;
      pacing.last_good = now;
      if (pacing.holding) log("pictures from the app are flowing again");
      pacing.holding = false;
      d.kind = 0;
      break;
    case kStale:
      if (pacing.flowing) {
        // Logging happens only on the change into holding, not on every stale read.
        if (!pacing.holding) log("no new picture from the app for 3 s: holding the last one");
        pacing.holding = true;
        // While stale, the last picture is held only until 200,000,000 after the last fresh one.
        // Past that, flowing is cleared and later reads show the paused or starting card until a
        // fresh picture arrives.
        if (now - pacing.last_good < 200'000'000) {
          d.kind = 1;
        } else {
          pacing.flowing = false;
          d.kind = 2;
        }
      } else {
        d.kind = 2;
      }
      break;
    case kNothingNew:
      // Nothing new while flowing repeats the last picture; before anything has flowed, it shows
      // the starting card.
      d.kind = pacing.flowing ? 1 : 3;
      break;
    default:
      // kNoPicture, and any other result, shows the starting card.
      d.kind = 3;
      break;
  }
  return d;
}

void build_scale_maps(int width, int height, std::vector<uint32_t>& columns, std::vector<uint32_t>& rows) {
  columns.resize(static_cast<size_t>(width));
  rows.resize(static_cast<size_t>(height));
  const double w = width, h = height;
  // The width of the 1280-wide source that keeps the output's aspect ratio at full height. For
  // 640×480 this gives 960, centred by an offset of 160.
  const double crop = width * 9 == height * 16 ? 1280.0 : w * 720.0 / h;
  for (int j = 0; j < width; ++j) {
    // Samples at pixel centres: for 640×480, column 0 maps to 160 and column 639 to 1119. The min
    // stops rounding from passing the last source column.
    columns[static_cast<size_t>(j)] =
        std::min(static_cast<uint32_t>((j + 0.5) * crop / w + (1280.0 - crop) * 0.5), uint32_t{1279});
  }
  for (int i = 0; i < height; ++i) {
    // Rows always span all 720 source lines: for height 480, row 0 maps to 0 and row 479 to 719.
    rows[static_cast<size_t>(i)] = std::min(static_cast<uint32_t>((i + 0.5) * 720.0 / h), uint32_t{719});
  }
}

namespace {
inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
}  // namespace

void convert_nv12_to_bgr24(const uint8_t* nv12, uint8_t* out, int width, int height, bool top_down,
                           const std::vector<uint32_t>& columns, const std::vector<uint32_t>& rows) {
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  const uint8_t* luma = nv12;
  // Chroma follows the 1280×720 luma plane, with one interleaved U, V row for every two luma rows.
  const uint8_t* chroma = nv12 + size_t{1280} * 720;
  for (int i = 0; i < height; ++i) {
    const uint32_t r = rows[static_cast<size_t>(i)];
    const uint8_t* yrow = luma + size_t{r} * 1280;
    const uint8_t* crow = chroma + size_t{r / 2} * 1280;
    // For bottom-up output, row i is written to output row height − 1 − i.
    uint8_t* dst = out + stride * static_cast<size_t>(top_down ? i : height - 1 - i);
    for (int j = 0; j < width; ++j) {
      const uint32_t c = columns[static_cast<size_t>(j)];
      const int d = 298 * yrow[c];
      // Each chroma pair is shared by two pixels, so the column is rounded down to even for U, and
      // the next byte is V.
      const int u = crow[c & ~1u];
      const int v = crow[(c & ~1u) + 1];
      // Integer arithmetic with 8 fraction bits: the shift drops them, and clamp8 keeps each
      // channel in 0..255, written as B, G, R.
      dst[3 * j] = clamp8((d + 516 * u - 70'688) >> 8);
      dst[3 * j + 1] = clamp8((d - 100 * u - 208 * v + 34'784) >> 8);
      dst[3 * j + 2] = clamp8((d + 409 * v - 56'992) >> 8);
    }
  }
}

}  // namespace qvcam::core
