#pragma once
// The windows of the program, as the set-up step and commands see them. The Qt shell shows real
// windows; the headless shell only keeps their records, so the same start runs in tests.
#include <functional>
#include <string>

#include "platform/result.h"
#include "platform/webview/host.h"

namespace qvcam::webview {

struct WindowSettings {
  std::string label;
  std::string url;  // full address of its page on the loopback server
  std::string title;
  int width = 800, height = 600;          // inner size, logical pixels
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool always_on_top = false;
  std::string env_script;  // run before the page's own scripts on every load
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Event-loop thread only.
  virtual Result<void> create_window(const WindowSettings& window) = 0;
  // Shows, restores and focuses the window. Event-loop thread only.
  virtual void show_window(const std::string& label) = 0;
  // Event-loop thread only.
  virtual void hide_window(const std::string& label) = 0;
  // Keeps the window above others, or not. Event-loop thread only.
  virtual void set_always_on_top(const std::string& label, bool on) = 0;
  // Ends the event loop with `code`. Any thread.
  virtual void quit(int code) = 0;
};

// Starts the program on the event loop: gets the loop and the shell, returns an error that
// stops the start.
using ShellStart = std::function<Result<void>(MainLoop& loop, WindowShell& shell)>;

// Headless: a plain loop on the calling thread and no windows. Returns the exit code.
int run_headless(const ShellStart& start);

struct WindowShellOptions {
  std::string instance_name;  // names the single-instance socket
  std::string tray_tooltip;
  // Where each window's last size and position are kept; empty keeps nothing.
  std::string window_state_file;
};
// Qt windows. A second start of the same instance name hands over to the first (which shows
// its main window) and returns 0 at once. Main thread only; returns the exit code.
int run_window_shell(int argc, char** argv, const WindowShellOptions& options, const ShellStart& start);

}  // namespace qvcam::webview
