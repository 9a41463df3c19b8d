/*
 * Maps the shared frame channel on the camera side. Open creates or opens the named mapping and
 * writes the layout header, and only then the magic. Read copies the latest complete NV12 slot,
 * and Close unmaps. Read checks the slot's lock word before and after copying, so a copy that
 * overlaps a write is dropped. The Report and Note methods write delivery counts and stream times
 * into the same mapping, and each does nothing when no view is mapped.
 */
#include "camera/mf/frame_channel.h"

#include <mfidl.h>
#include <sddl.h>

#include <atomic>
#include <cstring>

#include "camera/mf/trace.h"

namespace qvcam::mf {
namespace {

namespace off = channel::offset;

// Full access for LocalSystem, LocalService (the frame server) and Administrators; read and
// write for interactive users (the program).
constexpr const wchar_t* kSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;BA)(A;;GRGW;;;IU)";

template <typename T>
std::atomic_ref<T> field(uint8_t* view, size_t offset) {
  // atomic_ref over the mapped bytes lets both processes use a field atomically; the language
  // requires each offset to be aligned for T.
  return std::atomic_ref<T>(*reinterpret_cast<T*>(view + offset));
}

HRESULT from_win32(DWORD code) {
  // Zero and values that are already negative HRESULTs pass through unchanged. Any other code
  // becomes a Win32-facility error, so 5 becomes 0x80070005.
  if (static_cast<LONG>(code) <= 0) return static_cast<HRESULT>(code);
  return static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

}  // namespace

HRESULT FrameChannel::Open() {
  if (view_ != nullptr) return S_OK;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return from_win32(GetLastError());
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, &security, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(channel::kMappingBytes), channel::kGlobalNameW);
  // If the Global name cannot be created, the session-local name is tried with the same size and
  // security.
  if (handle == nullptr) {
    trace("FrameChannel: Global mapping failed (%u), using Local", static_cast<unsigned>(GetLastError()));
    handle = CreateFileMappingW(INVALID_HANDLE_VALUE, &security, PAGE_READWRITE, 0,
                                static_cast<DWORD>(channel::kMappingBytes), channel::kLocalNameW);
  }
  // Read before LocalFree, so it holds the error from the last CreateFileMappingW call.
  DWORD error = GetLastError();
  LocalFree(descriptor);
  if (handle == nullptr) return from_win32(error);
  void* view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, channel::kMappingBytes);
  if (view == nullptr) {
    error = GetLastError();
    CloseHandle(handle);
    return from_win32(error);
  }
  mapping_ = handle;
  view_ = static_cast<uint8_t*>(view);
  field<uint32_t>(view_, off::version).store(channel::kVersion, std::memory_order_relaxed);
  field<uint32_t>(view_, off::width).store(channel::kWidth, std::memory_order_relaxed);
  field<uint32_t>(view_, off::height).store(channel::kHeight, std::memory_order_relaxed);
  field<uint32_t>(view_, off::pixel_format).store(channel::kPixelFormatNv12, std::memory_order_relaxed);
  field<uint32_t>(view_, off::frame_bytes).store(channel::kFrameBytes, std::memory_order_relaxed);
  field<uint32_t>(view_, off::slot_count).store(channel::kSlotCount, std::memory_order_relaxed);
  field<uint32_t>(view_, off::data_offset).store(channel::kDataOffset, std::memory_order_relaxed);
  // The fence orders the header stores before the magic, so a peer that sees the magic also finds
  // the layout fields written.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(view_ + off::magic, channel::kMagic, 4);
  last_seen_ = 0;
  return S_OK;
}

ReadResult FrameChannel::Read(uint8_t* dest, int64_t& out_time) {
  out_time = 0;
  if (view_ == nullptr) return ReadResult::no_picture;
  const int64_t now = MFGetSystemTime();
  // Updated on every call, even when nothing is read, so the stored time shows that a reader is
  // polling.
  field<int64_t>(view_, off::reader_heartbeat).exchange(now);
  if (field<uint32_t>(view_, off::test_picture).load() != 0) return ReadResult::test_picture;
  const int64_t seq = field<int64_t>(view_, off::latest).load(std::memory_order_acquire);
  if (seq <= 0) return ReadResult::no_picture;
  const uint32_t slot = channel::slot_of(seq);
  const int64_t lock1 =
      field<int64_t>(view_, channel::slot_lock_offset(slot)).load(std::memory_order_acquire);
  const int64_t time = field<int64_t>(view_, channel::slot_time_offset(slot)).load(std::memory_order_acquire);
  // An odd lock value means the writer is inside the slot; the frame is skipped rather than waited
  // for.
  if (lock1 & 1) return ReadResult::nothing_new;
  // A frame whose time lags now by more than kStaleAfter is reported stale, even if it was never
  // read.
  if (now - time > channel::kStaleAfter) return ReadResult::stale;
  if (seq == last_seen_) return ReadResult::nothing_new;
  std::memcpy(dest, view_ + channel::slot_data_offset(slot), channel::kFrameBytes);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const int64_t lock2 =
      field<int64_t>(view_, channel::slot_lock_offset(slot)).load(std::memory_order_acquire);
  // If the lock word changed during the copy, the writer touched the slot and dest may hold a
  // mixed frame. The frame is discarded and last_seen_ is not advanced.
  if (lock2 != lock1) return ReadResult::nothing_new;
  last_seen_ = seq;
  out_time = time;
  return ReadResult::fresh;
}

void FrameChannel::Close() {
  if (view_ != nullptr) {
    field<int64_t>(view_, off::reader_heartbeat).store(0);
    UnmapViewOfFile(view_);
    view_ = nullptr;
  }
  if (mapping_ != nullptr) {
    CloseHandle(mapping_);
    mapping_ = nullptr;
  }
}

bool FrameChannel::newer_picture_waiting() const {
  if (view_ == nullptr) return false;
  if (field<uint32_t>(view_, off::test_picture).load() != 0) return false;
  const int64_t seq = field<int64_t>(view_, off::latest).load(std::memory_order_acquire);
  // Applies Read's sequence test without the lock or staleness checks, so true does not promise
  // that Read returns fresh.
  return seq > 0 && seq != last_seen_;
}

void FrameChannel::ReportDelivery(uint32_t width, uint32_t height, bool nv12, DeliveryKind kind,
                                  int64_t latency) {
  if (view_ == nullptr) return;
  field<uint32_t>(view_, off::out_width).store(width);
  field<uint32_t>(view_, off::out_height).store(height);
  field<uint32_t>(view_, off::out_format).store(nv12 ? channel::kOutNv12 : channel::kOutRgb);
  field<int64_t>(view_, off::delivered).fetch_add(1);
  int64_t zero = 0;
  // Only the first delivery after NoteStreamStart zeroes this field stores its time; later
  // deliveries find it non-zero and leave it.
  field<int64_t>(view_, off::first_picture).compare_exchange_strong(zero, MFGetSystemTime());
  switch (kind) {
    case DeliveryKind::held:
      field<int64_t>(view_, off::held).fetch_add(1);
      break;
    case DeliveryKind::paused_card:
    case DeliveryKind::starting_card:
    case DeliveryKind::test_picture:
      field<int64_t>(view_, off::cards).fetch_add(1);
      break;
    case DeliveryKind::fresh:
      // A negative latency still counts as delivered, but it stays out of latency_sum and fresh,
      // so their ratio averages only valid latencies.
      if (latency >= 0) {
        field<int64_t>(view_, off::latency_sum).fetch_add(latency);
        field<int64_t>(view_, off::fresh).fetch_add(1);
      }
      break;
  }
}

void FrameChannel::NoteStreamStart() {
  if (view_ == nullptr) return;
  field<int64_t>(view_, off::first_request).exchange(0);
  field<int64_t>(view_, off::first_picture).exchange(0);
  // Snapshots the running totals, so the counts since this start can be taken as differences.
  field<int64_t>(view_, off::delivered_at_start).exchange(field<int64_t>(view_, off::delivered).load());
  field<int64_t>(view_, off::cards_at_start).exchange(field<int64_t>(view_, off::cards).load());
  field<int64_t>(view_, off::last_start).exchange(MFGetSystemTime());
  field<int64_t>(view_, off::starts).fetch_add(1);
}

void FrameChannel::NoteFirstRequest() {
  if (view_ == nullptr) return;
  int64_t zero = 0;
  // Keeps only the first request since NoteStreamStart reset the field.
  field<int64_t>(view_, off::first_request).compare_exchange_strong(zero, MFGetSystemTime());
}

void FrameChannel::NoteStreamStop() {
  if (view_ == nullptr) return;
  field<int64_t>(view_, off::last_stop).exchange(MFGetSystemTime());
  field<int64_t>(view_, off::stops).fetch_add(1);
}

}  // namespace qvcam::mf
