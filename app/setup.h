#pragma once
// The set-up step: runs once on the event loop when the application is ready.
#include <optional>
#include <string>

#include "app/page_env.h"
#include "platform/result.h"
#include "platform/webview/host.h"
#include "platform/webview/window_shell.h"

namespace qvcam::app {

struct SetupInputs {
  bool background = false;
  int port = 0;
  std::string invoke_key;
};

// Starts the log, notes the machine and creates the main window. Event-loop thread only.
Result<void> app_setup(const SetupInputs& inputs, webview::Host& host, webview::WindowShell& shell);

// The main window as the set-up step creates it.
webview::WindowSettings main_window_settings(const SetupInputs& inputs, const PageEnvFacts& facts);

}  // namespace qvcam::app
