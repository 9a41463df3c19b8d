#include "app/command_table.h"

#include "app/shell_commands.h"

namespace qvcam::app {

using webview::arg;
using webview::command;
using webview::Runs;

// One row per command: name, where it runs, handler, and where each handler parameter comes
// from (arg/opt: JSON argument by key; state<T>(): managed object; body()/header(): raw-body
// commands; emitter(): events to the pages). Each subsystem's rows join as its handlers land.
std::vector<webview::Command> command_table() {
  return {
      // shell
      command("log_event", Runs::inline_work, log_event, arg<std::string>("text")),
      command("report_page_stats", Runs::inline_work, report_page_stats, arg<std::string>("stats")),
      command("get_start_with_windows", Runs::inline_work, get_start_with_windows),
  };
}

}  // namespace qvcam::app
