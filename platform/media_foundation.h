#pragma once
// Media Foundation as the camera code uses it: start-up and shut-down, and the list of video
// capture sources (MFEnumDeviceSources with the video-capture source type). The sources listed
// here are the virtual cameras that are registered (see virtual_camera.h); their state lives in
// the registry stand-in, so every process sees the same list.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/windows_error.h"

namespace qvcam::media_foundation {

// MFStartup(MF_VERSION, MFSTARTUP_FULL) and MFShutdown; calls balance per process. Any thread.
std::optional<WindowsError> startup();
void shutdown();

struct CaptureSource {
  std::optional<std::string> friendly_name;  // nothing when the name cannot be read
};

// The video capture sources in the system's order. Fails when Media Foundation is not started.
std::variant<std::vector<CaptureSource>, WindowsError> video_capture_sources();

// Test hooks: failures of the steps the camera code takes, and a callback run inside the
// creation of a virtual camera (it may block to hold the camera thread in that call).
struct Faults {
  std::optional<WindowsError> startup;
  std::optional<WindowsError> load_module;
  bool create_function_missing = false;
  std::optional<WindowsError> create;
  std::optional<WindowsError> start;
  std::optional<WindowsError> remove;
  std::optional<WindowsError> enumerate;
  std::function<void()> during_create;
};

// Installs the faults for the life of the object (one at a time).
class ScopedFaults {
 public:
  explicit ScopedFaults(Faults faults);
  ~ScopedFaults();
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

// How often each virtual-camera call was made in this process.
struct Calls {
  std::atomic<int> create{0};
  std::atomic<int> start{0};
  std::atomic<int> remove{0};
  std::atomic<int> started_up{0};  // startups not yet balanced by a shutdown
};
Calls& calls();

}  // namespace qvcam::media_foundation
