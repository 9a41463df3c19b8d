#pragma once
// What the tests need to play the camera frame server against QVCamSource: COM and Media
// Foundation started once, the DLL registered with regsvr32, a writer that publishes known
// pictures into the frame channel as the program does, and event helpers with time limits.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qvcam::mf::test {

// Releases on scope exit; `put()` for out-parameters.
template <typename T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

std::wstring dll_path();
std::wstring log_file_path();
std::string read_log_file();
// Runs a program (command line) and returns its exit code, or -1 when it did not finish in 60 s.
DWORD run_program(const std::wstring& command_line);
HRESULT regsvr32(bool unregister);
// Runs the tests matching `filter` (disabled ones included) in a process of their own that
// uses this program's registration and trace file; its exit code (0 when they passed).
DWORD run_tests_alone(const std::wstring& filter);

// The next event of a generator within `timeout_ms`; MF_E_NO_EVENTS_AVAILABLE when none came.
HRESULT next_event(IMFMediaEventGenerator* generator, DWORD timeout_ms, IMFMediaEvent** event);
MediaEventType event_type(IMFMediaEvent* event);

// The colours the test picture is made of (BT.601 limited range).
struct Yuv {
  uint8_t y, u, v;
};
inline constexpr Yuv kGrey{126, 128, 128};
inline constexpr Yuv kBlack{16, 128, 128};
inline constexpr Yuv kWhite{235, 128, 128};
inline constexpr Yuv kRed{82, 90, 240};
inline constexpr Yuv kBlueMarker{41, 240, 110};

// 1280x720 NV12: blue side strips outside the middle 960 columns, four bands of 240 columns
// (grey, black, white, red) between them, and white in the bottom 20 rows.
std::vector<uint8_t> make_test_picture();

// Follows the program's writer protocol on the existing mapping (Global name first, then
// Local): publishes the test picture every `period_ms` on its own thread.
class TestWriter {
 public:
  ~TestWriter() { stop(); }
  bool open();
  void start(DWORD period_ms);
  void publish();
  void stop();
  int64_t field(size_t offset) const;
  uint8_t* view() const { return view_; }

 private:
  HANDLE mapping_ = nullptr;
  uint8_t* view_ = nullptr;
  std::vector<uint8_t> picture_ = make_test_picture();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether any process still holds the channel's mapping.
bool channel_exists();

// A pixel of a delivered sample: B, G, R for RGB32; Y, U, V for NV12.
struct Pixel {
  uint8_t a, b, c;
};
Pixel sample_pixel(IMFSample* sample, const GUID& subtype, UINT32 width, UINT32 height, UINT32 x, UINT32 y);
// All bytes of a delivered sample, rows packed (NV12: luma then chroma; RGB32: B, G, R, X).
std::vector<uint8_t> sample_bytes(IMFSample* sample);

}  // namespace qvcam::mf::test
