#pragma once
// Small commands that act on the desktop around the program: opening one of our web pages,
// bringing the main window back, keeping a window on top, starting with the sign-in.
// Synchronous command handlers unless noted.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop_shell.h"
#include "platform/startup_entry.h"
#include "platform/webview/window_host.h"

namespace qvcam::app {

// True for an address of the allow-list made only of the characters links may hold.
bool is_our_page(const std::string& url);

// Opens `url` in the default browser; logs and answers false when the desktop refuses. Any thread.
bool open_in_browser(const std::string& url, DesktopShell& desktop);

// Command `open_link` {url}: null, or "not one of our pages" / "the browser did not open".
Result<nlohmann::json> open_link(const std::string& url, DesktopShell& desktop);

// Command `show_main_window`: always null.
Result<nlohmann::json> show_main_window(WindowHost& host);

// Command `set_keep_on_top` {on} for the window `caller` that sent it: null, or the window
// system's error text.
Result<nlohmann::json> set_keep_on_top(WindowHost& host, const std::string& caller, bool on);

// Command `set_start_with_windows` {on}: saves the choice in app.json and, for a program
// installed under the program-files folder, switches `entry`. Answers on, or the first error.
// A copy elsewhere saves the choice and leaves the entry alone.
Result<nlohmann::json> set_start_with_windows(bool on, bool installed_under_program_files,
                                              StartupEntry& entry);

// Command `get_start_with_windows`: true only when app.json holds "startWithWindows": true.
Result<nlohmann::json> get_start_with_windows();

}  // namespace qvcam::app
