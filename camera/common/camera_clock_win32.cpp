#include <windows.h>

#include "camera/common/camera_clock.h"

namespace qvcam::camera {
namespace {

using MfGetSystemTime = LONGLONG(WINAPI*)();

// The program stamps the channel with MFGetSystemTime, so the readers take the same clock.
// Looked up at run time so that the DirectShow component needs no link to Media Foundation;
// without it, the performance counter in the same units.
MfGetSystemTime find_mf_get_system_time() {
  HMODULE mfplat = GetModuleHandleW(L"mfplat.dll");
  if (!mfplat) mfplat = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!mfplat) return nullptr;
  return reinterpret_cast<MfGetSystemTime>(
      reinterpret_cast<void*>(GetProcAddress(mfplat, "MFGetSystemTime")));
}

class WindowsClock final : public CameraClock {
 public:
  WindowsClock() : mf_(find_mf_get_system_time()) { QueryPerformanceFrequency(&frequency_); }
  int64_t mf_time() const override {
    if (mf_) return mf_();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t f = frequency_.QuadPart;
    return now.QuadPart / f * 10'000'000 + now.QuadPart % f * 10'000'000 / f;
  }
  uint64_t tick_ms() const override { return GetTickCount64(); }

 private:
  MfGetSystemTime mf_;
  LARGE_INTEGER frequency_{};
};

}  // namespace

CameraClock& system_camera_clock() {
  static WindowsClock clock;
  return clock;
}

}  // namespace qvcam::camera
