#pragma once
// The tray icon: its menu, what a click does, and the state it shows (picture frozen,
// microphone muted) in its tooltip and a badge on its icon.
#include <functional>
#include <string>

#include "platform/desktop_shell.h"
#include "platform/webview/window_host.h"

namespace qvcam::app {

inline constexpr const char* kTrayId = "main";

TrayOptions tray_options();

// The tooltip for the two flags.
std::string tray_tooltip(bool frozen, bool muted);

// A copy of `icon` with a red dot in a white ring in its bottom-right corner.
Icon badged_icon(const Icon& icon);

// What the tray menu needs beyond the windows.
struct TrayActions {
  EmitFn emit;
  DesktopShell* desktop = nullptr;  // opens the problem-report form
  std::function<void()> quit;       // the quit sequence
};

// A menu item was chosen. UI thread.
void tray_menu_handler(WindowHost& host, const TrayActions& actions, const std::string& item_id);

// Any event of the tray icon; a released left click brings the main window back. UI thread.
void tray_icon_handler(WindowHost& host, const TrayEvent& event);

// Command `tray_state` {frozen, muted}: tooltip and icon of the tray icon. Answers null.
// Synchronous command; safe on the UI thread itself (its requests then run inline).
Result<nlohmann::json> tray_state(WindowHost& host, bool frozen, bool muted);

}  // namespace qvcam::app
