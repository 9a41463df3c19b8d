#pragma once
// The program's windows as one piece: what the window commands and the window system's
// handlers share, the set-up of the main window, the tray and the hot keys, and the window
// commands themselves. Lives as long as the program.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/mini_bar.h"
#include "app/quit_restart.h"
#include "app/tray_menu.h"
#include "platform/threads.h"
#include "platform/webview/window_host.h"

namespace qvcam::app {

struct ShellWindows {
  explicit ShellWindows(WindowHost& windows) : host(windows) {}
  WindowHost& host;
  EmitFn emit;
  StartThread start = new_thread_starter();
  BarFlags flags;
  QuitParts quit;
  TrayActions tray;  // its `quit` runs the quit sequence with `quit` above when left empty
};

// The application's window icon: a 32 x 32 picture drawn here, so every build has one.
Icon app_icon_picture();

// The handlers the window system calls: window events, the tray menu and clicks, a second start,
// a page's request for a new window.
WindowHostHandlers window_handlers(ShellWindows& w);

// The windows part of the set-up: the main window placed and with its tray icon, then the
// hot-key thread. Fails when the window or the tray cannot be made. Event-loop thread.
Result<void> start_windows(ShellWindows& w, bool background);

// Window commands. All answer null at once unless noted; the bar and the extra windows do their
// work on a thread of their own. Event-loop thread (synchronous commands).
Result<nlohmann::json> bar_toggle_command(ShellWindows& w, const std::string& why);
Result<nlohmann::json> bar_fit_command(uint32_t height, ShellWindows& w);
Result<nlohmann::json> studio_open(ShellWindows& w);
Result<nlohmann::json> timer_open(ShellWindows& w);
Result<nlohmann::json> generator_open(ShellWindows& w);
Result<nlohmann::json> tray_state_command(ShellWindows& w, bool frozen, bool muted);
Result<nlohmann::json> show_main_window_command(ShellWindows& w);
// For the calling window; null or the window system's error text.
Result<nlohmann::json> set_keep_on_top_command(ShellWindows& w, const std::string& caller, bool on);
// The calling window's native handle, to own a dialog it asked for; 0 when there is none (no such
// window, or the window system gives no handle). Any thread but the event loop's own waits for it.
std::uintptr_t owner_window_handle(WindowHost& host, const std::string& caller);
Result<nlohmann::json> quit_app_command(ShellWindows& w);
Result<nlohmann::json> restart_app_command(ShellWindows& w);
// Test builds only (the environment asks for it): chooses a tray menu item as a click would,
// for desktops without a tray host.
Result<nlohmann::json> tray_menu_pick(ShellWindows& w, const std::string& item);

}  // namespace qvcam::app
