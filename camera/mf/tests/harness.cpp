/*
 * Process, registry, event and pixel helpers that the frame-server tests share. One global
 * environment starts COM and Media Foundation, points the trace at a fresh file and registers the
 * component once for the program; child processes started by run_tests_alone reuse that setup.
 * TestWriter plays the program's side of the frame channel. It opens the existing mapping, then
 * publishes a fixed NV12 picture into slots guarded by a counter that is odd while a write is
 * under way. sample_pixel and sample_bytes read delivered samples back as packed rows.
 */
#include "camera/mf/tests/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "camera/common/frame_channel_layout.h"

namespace qvcam::mf::test {

std::wstring dll_path() {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring path(exe);
  // The DLL is looked up next to the test executable. If the path has no separator, npos + 1 wraps
  // to 0 and only the bare file name is returned.
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"QVCamSource.dll";
}

std::wstring log_file_path() {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + L"qvcam-source-trace.log";
}

std::string read_log_file() {
  // Write sharing lets the file be read while another handle still has it open for writing. A
  // missing file gives an empty string.
  HANDLE file = CreateFileW(log_file_path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  CloseHandle(file);
  return text;
}

DWORD run_program(const std::wstring& command_line) {
  // CreateProcessW may write into its command-line buffer, so it gets a mutable copy.
  std::wstring line = command_line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return static_cast<DWORD>(-1);
  }
  DWORD code = static_cast<DWORD>(-1);
  // On a timeout the exit code stays at -1, which regsvr32 and run_tests_alone then treat as
  // failure.
  if (WaitForSingleObject(process.hProcess, 60'000) == WAIT_OBJECT_0)
    GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

HRESULT regsvr32(bool unregister) {
  const std::wstring line =
      std::wstring(L"regsvr32.exe /s ") + (unregister ? L"/u " : L"") + L"\"" + dll_path() + L"\"";
  const DWORD code = run_program(line);
  return code == 0 ? S_OK : E_FAIL;
}

constexpr const wchar_t* kChildVariable = L"QVCAM_TEST_CHILD";

DWORD run_tests_alone(const std::wstring& filter) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // The child inherits this variable, which tells its FrameServerEnvironment not to delete the
  // trace or re-register. It is cleared again so the parent's later children are unaffected.
  SetEnvironmentVariableW(kChildVariable, L"1");
  const DWORD code =
      run_program(L"\"" + std::wstring(exe) + L"\" --gtest_brief=1 --gtest_also_run_disabled_tests " +
                  L"--gtest_filter=" + filter);
  SetEnvironmentVariableW(kChildVariable, nullptr);
  return code;
}

HRESULT next_event(IMFMediaEventGenerator* generator, DWORD timeout_ms, IMFMediaEvent** event) {
  // The generator is polled without waiting, once per millisecond, until an event or another error
  // comes or the deadline passes. After the deadline MF_E_NO_EVENTS_AVAILABLE is returned.
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    HRESULT hr = generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event);
    if (hr != MF_E_NO_EVENTS_AVAILABLE) return hr;
    if (GetTickCount64() >= deadline) return hr;
    Sleep(1);
  }
}

MediaEventType event_type(IMFMediaEvent* event) {
  MediaEventType type = MEUnknown;
  event->GetType(&type);
  return type;
}

std::vector<uint8_t> make_test_picture() {
  constexpr uint32_t w = channel::kWidth, h = channel::kHeight;
  std::vector<uint8_t> picture(channel::kFrameBytes);
  // For example, x=400 falls in band (400-160)/240 = 1, black, and x=1119 in band 3, red; rows 700
  // and below are white whatever the column.
  auto colour_at = [](uint32_t x, uint32_t y) {
    if (y >= 700) return kWhite;
    if (x < 160 || x >= 1120) return kBlueMarker;
    static constexpr Yuv kBands[4] = {kGrey, kBlack, kWhite, kRed};
    return kBands[(x - 160) / 240];
  };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) picture[size_t{y} * w + x] = colour_at(x, y).y;
  }
  // The NV12 chroma plane follows the w*h luma bytes: one interleaved U,V pair per 2x2 block,
  // taken from the block's top-left pixel (even x, row 2*y).
  uint8_t* chroma = picture.data() + size_t{w} * h;
  for (uint32_t y = 0; y < h / 2; ++y) {
    for (uint32_t x = 0; x < w; x += 2) {
      const Yuv c = colour_at(x, 2 * y);
      chroma[size_t{y} * w + x] = c.u;
      chroma[size_t{y} * w + x + 1] = c.v;
    }
  }
  return picture;
}

bool TestWriter::open() {
  mapping_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, channel::kGlobalNameW);
  if (mapping_ == nullptr) mapping_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, channel::kLocalNameW);
  if (mapping_ == nullptr) return false;
  view_ = static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, channel::kMappingBytes));
  if (view_ == nullptr || std::memcmp(view_, channel::kMagic, 4) != 0) return false;
  return true;
}

void TestWriter::publish() {
  auto i64 = [&](size_t offset) {
    return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(view_ + offset));
  };
  // Sequence numbers start at 1 and rise by one per publish; a latest of 0 gives seq 1.
  const int64_t seq = std::max<int64_t>(i64(channel::offset::latest).load() + 1, 1);
  const uint32_t slot = channel::slot_of(seq);
  const int64_t lock = i64(channel::slot_lock_offset(slot)).load();
  // Setting the low bit marks the slot as being written; the fence keeps that store ahead of the
  // pixel copy.
  i64(channel::slot_lock_offset(slot)).store(lock | 1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(view_ + channel::slot_data_offset(slot), picture_.data(), picture_.size());
  i64(channel::slot_time_offset(slot)).store(MFGetSystemTime(), std::memory_order_release);
  // Clearing the low bit and adding 2 leaves the counter even and larger than before. For example,
  // 4 becomes 5 while writing and 6 after, and a 5 left odd also ends at 6.
  i64(channel::slot_lock_offset(slot)).store((lock & ~int64_t{1}) + 2, std::memory_order_release);
  // latest is stored only after the slot is complete, so a reader that follows it finds the new
  // picture.
  i64(channel::offset::latest).store(seq, std::memory_order_release);
  i64(channel::offset::writer_heartbeat).store(MFGetSystemTime(), std::memory_order_release);
}

void TestWriter::start(DWORD period_ms) {
  publish();
  // One picture is published at once, then the thread publishes another every period_ms until
  // stop_ is set, so stopping can take up to one period.
  thread_ = std::thread([this, period_ms] {
    while (!stop_) {
      Sleep(period_ms);
      publish();
    }
  });
}

void TestWriter::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // This also releases what a failed open left behind.
  if (view_ != nullptr) UnmapViewOfFile(view_);
  if (mapping_ != nullptr) CloseHandle(mapping_);
  view_ = nullptr;
  mapping_ = nullptr;
}

int64_t TestWriter::field(size_t offset) const {
  return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(view_ + offset)).load();
}

bool channel_exists() {
  // Read access is enough to see that the mapping still exists; the handle is closed at once.
  for (const wchar_t* name : {channel::kGlobalNameW, channel::kLocalNameW}) {
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
    if (h != nullptr) {
      CloseHandle(h);
      return true;
    }
  }
  return false;
}

Pixel sample_pixel(IMFSample* sample, const GUID& subtype, UINT32 width, UINT32 height, UINT32 x, UINT32 y) {
  Com<IMFMediaBuffer> buffer;
  if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) return {};
  BYTE* data = nullptr;
  DWORD length = 0;
  if (FAILED(buffer->Lock(&data, nullptr, &length))) return {};
  Pixel pixel{};
  if (subtype == MFVideoFormat_RGB32) {
    const BYTE* p = data + (size_t{y} * width + x) * 4;
    pixel = {p[0], p[1], p[2]};
  } else {
    // Rows are packed with the width as stride. For example, at x=5, y=3 the pair lies in chroma
    // row 1 at column 4, after the width*height luma bytes.
    const BYTE* chroma = data + size_t{width} * height + size_t{y / 2} * width + (x & ~1u);
    pixel = {data[size_t{y} * width + x], chroma[0], chroma[1]};
  }
  buffer->Unlock();
  return pixel;
}

std::vector<uint8_t> sample_bytes(IMFSample* sample) {
  Com<IMFMediaBuffer> buffer;
  if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) return {};
  BYTE* data = nullptr;
  DWORD length = 0;
  if (FAILED(buffer->Lock(&data, nullptr, &length))) return {};
  // Copies the buffer's current length, so for NV12 the luma plane comes first and then the chroma
  // plane.
  std::vector<uint8_t> bytes(data, data + length);
  buffer->Unlock();
  return bytes;
}

namespace {

// COM, Media Foundation, the trace file and the registration for the whole test program.
class FrameServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A child run by run_tests_alone shares its parent's trace file and registration.
    child_ = GetEnvironmentVariableW(kChildVariable, nullptr, 0) > 0;
    if (!child_) {
      // The old trace is deleted and QVCAM_LOG_FILE set before COM starts and before anything
      // loads the component in this process.
      DeleteFileW(log_file_path().c_str());
      SetEnvironmentVariableW(L"QVCAM_LOG_FILE", log_file_path().c_str());
    }
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_HRESULT_SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_FULL));
    if (!child_) {
      ASSERT_HRESULT_SUCCEEDED(regsvr32(false));
    }
  }
  void TearDown() override {
    // Only the parent unregisters, because the registration belongs to it.
    if (!child_) regsvr32(true);
    MFShutdown();
    CoUninitialize();
  }

 private:
  bool child_ = false;
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FrameServerEnvironment);

}  // namespace

}  // namespace qvcam::mf::test
