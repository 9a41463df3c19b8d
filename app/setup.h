#pragma once
// The set-up step: runs once on the event loop when the application is ready.
#include <optional>
#include <string>

#include "app/page_env.h"
#include "platform/result.h"
#include "platform/webview/host.h"
#include "app/shell_windows.h"

namespace qvcam::app {

struct SetupInputs {
  bool background = false;
  int port = 0;
  std::string invoke_key;
};

// Starts the log, notes the machine, creates the main window and the tray and starts the hot
// keys. Event-loop thread only.
Result<void> app_setup(const SetupInputs& inputs, webview::Host& host, ShellWindows& windows);

}  // namespace qvcam::app
