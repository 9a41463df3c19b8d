#pragma once
// The set-up step: runs once on the event loop when the application is ready.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_env.h"
#include "frames/camera_thread.h"
#include "frames/frame_sink.h"
#include "platform/result.h"
#include "platform/webview/host.h"
#include "app/shell_windows.h"

namespace qvcam::app {

// How the step starts its worker threads; tests record the starts instead.
struct SetupThreads {
  // One of the start-up's unnamed worker threads; `what` names it for a record only. The process stops with
  // "failed to spawn thread" when the system refuses.
  std::function<void(std::string_view what, std::function<void()> work)> start;
  // The "cpu-log" thread, with the logical processors and this process's id; a refusal is ignored.
  std::function<void(double processors, uint32_t own)> start_cpu_log;
};
SetupThreads system_setup_threads();

struct SetupInputs {
  bool background = false;
  int port = 0;
  std::string invoke_key;
  // The frame path made by the process entry; without them no camera thread work is started.
  std::shared_ptr<frames::Camera> camera;
  std::shared_ptr<frames::FrameSink> sink;
  SetupThreads threads = system_setup_threads();
};

// True when the running program lies under the program-files folder of the folder layer
// (ProgramFiles; without it no copy counts as installed). Any thread.
bool installed_under_program_files();
// The test itself: a plain text prefix of the fully lower-cased paths, so no separator needs to
// follow the folder's name.
bool path_under_program_files(std::string_view program, std::string_view program_files);

// Starts the log, notes the machine, decides when the camera is registered, aligns start with
// Windows, creates the main window and the tray and starts the long-lived worker threads.
// Event-loop thread only.
Result<void> app_setup(const SetupInputs& inputs, webview::Host& host, ShellWindows& windows);

}  // namespace qvcam::app
