#pragma once
// The set-up step: runs once on the event loop when the application is ready.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/page_env.h"
#include "frames/camera_thread.h"
#include "frames/frame_sink.h"
#include "platform/result.h"
#include "platform/webview/host.h"
#include "app/shell_windows.h"

namespace qvcam::app {

struct SetupInputs {
  bool background = false;
  int port = 0;
  std::string invoke_key;
  // The frame path made by the process entry; without them no camera thread work is started.
  std::shared_ptr<frames::Camera> camera;
  std::shared_ptr<frames::FrameSink> sink;
};

// True when the running program lies under the program-files folder of the folder layer
// (ProgramFiles, else the folder above the program's own), by a plain text prefix of the
// lower-cased paths. Any thread.
bool installed_under_program_files();

// Starts the log, notes the machine, decides when the camera is registered, aligns start with
// Windows, creates the main window and the tray and starts the long-lived worker threads.
// Event-loop thread only.
Result<void> app_setup(const SetupInputs& inputs, webview::Host& host, ShellWindows& windows);

}  // namespace qvcam::app
