#pragma once
// The window system of the program, as the start sees it. The Qt shell shows real windows and
// the tray; the headless shell only keeps their records, so the same start and the same window
// commands run in tests without a display.
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/result.h"
#include "platform/webview/host.h"
#include "platform/webview/window_host.h"

namespace qvcam::webview {

// Where a new window's web view goes: its page's full address on the loopback server and the
// script that runs before the page's own scripts on every load. Only a window whose pages call
// commands sends the loopback header: any other page reaches no command and no scheme.
struct WindowPage {
  std::string url;
  std::string env_script;
  bool sends_loopback_header = false;
};

// What the program tells the window system as it starts; filled by the start before it makes
// its first window, read on the event-loop thread afterwards.
struct ShellHooks {
  std::function<WindowPage(const WindowOptions&)> page;
  // A header the web views of windows that send it (WindowPage) add to every request they send to
  // the loopback server on `port` (the run's invoke key): pictures and media a page names by
  // address get in as its calls do.
  struct LoopbackHeader {
    int port = 0;
    std::string name;
    std::string value;
  };
  std::optional<LoopbackHeader> loopback_header;
  WindowHostHandlers handlers;
  std::optional<Icon> icon;  // the application's window icon
  // Called once on the UI thread as the pages are about to close, while they still run: asks them
  // to hand over what they hold (the teacher's last changes) and answers the check that tells
  // when they have. The close waits for it, briefly.
  std::function<std::function<bool()>()> pages_closing;
};

// Starts the program on the event loop: gets the loop, the windows and the hooks to fill;
// returns an error that stops the start.
using ShellStart = std::function<Result<void>(MainLoop& loop, WindowHost& windows, ShellHooks& hooks)>;

// Headless: a plain loop on the calling thread; windows and the tray are recorded, never shown.
// Returns the exit code.
int run_headless(const ShellStart& start);

struct WindowShellOptions {
  std::string instance_name;  // names the single-instance socket
  std::string app_name;
  // Where each window's last size and position are kept; empty keeps nothing.
  std::string window_state_file;
  // Windows not given their remembered size and position when made: the program places them
  // first and then asks for it (restore_saved_state). Every other window gets it at creation.
  std::set<std::string> window_state_by_program;
  // Browser switches for every web view; the browser takes them once for the whole process.
  std::string browser_arguments;
  // Where the web views keep what the pages store (local storage, IndexedDB, cookies) from run to
  // run; empty keeps it for this run only.
  std::string web_data_folder;
  // Where what our pages hand over as a download is saved; empty refuses downloads.
  std::string downloads_folder;
  // Called once this start is the running one, before the browser starts: the browser's host
  // mapping rules (Chromium's --host-rules), empty for none. Not called when the user's own
  // switches set them (the user's stand) or would swallow them (see takes_host_rules).
  std::function<std::string()> host_rules;
};
// Qt windows. A second start of the same instance name hands over to the first and returns 0
// at once. Main thread only; returns the exit code.
int run_window_shell(int argc, char** argv, const WindowShellOptions& options, const ShellStart& start);

}  // namespace qvcam::webview
