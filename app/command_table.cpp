#include "app/command_table.h"

#include "app/links.h"
#include "app/shell_commands.h"
#include "app/shell_windows.h"
#include "platform/environment.h"

namespace qvcam::app {

using webview::arg;
using webview::command;
using webview::Runs;
using webview::state;
using webview::window;

// One row per command: name, where it runs, handler, and where each handler parameter comes
// from (arg/opt: JSON argument by key; state<T>(): managed object; body()/header(): raw-body
// commands; emitter(): events to the pages). Each subsystem's rows join as its handlers land.
std::vector<webview::Command> command_table() {
  std::vector<webview::Command> table{
      // shell
      command("log_event", Runs::inline_work, log_event, arg<std::string>("text")),
      command("report_page_stats", Runs::inline_work, report_page_stats, arg<std::string>("stats")),
      command("get_start_with_windows", Runs::inline_work, get_start_with_windows),

      // windows, tray, quit and restart
      command("bar_toggle", Runs::sync, bar_toggle_command, state<ShellWindows>(), arg<std::string>("why")),
      command("bar_fit", Runs::sync, bar_fit_command, state<ShellWindows>(), arg<double>("height")),
      command("studio_open", Runs::sync, studio_open, state<ShellWindows>()),
      command("timer_open", Runs::sync, timer_open, state<ShellWindows>()),
      command("generator_open", Runs::sync, generator_open, state<ShellWindows>()),
      command("tray_state", Runs::sync, tray_state_command, state<ShellWindows>(), arg<bool>("frozen"),
              arg<bool>("muted")),
      command("show_main_window", Runs::sync, show_main_window_command, state<ShellWindows>()),
      command("set_keep_on_top", Runs::sync, set_keep_on_top_command, state<ShellWindows>(), window(),
              arg<bool>("on")),
      command("quit_app", Runs::inline_work, quit_app_command, state<ShellWindows>()),
      command("restart_app", Runs::sync, restart_app_command, state<ShellWindows>()),
  };
  // Where the desktop has no tray host (a bare X server in tests), the tray menu is reached
  // through this command instead, when the environment asks for it.
  if (env::get("QVCAM_TEST_TRAY_MENU") == "1")
    table.push_back(
        command("tray_menu_pick", Runs::sync, tray_menu_pick, state<ShellWindows>(), arg<std::string>("item")));
  return table;
}

}  // namespace qvcam::app
