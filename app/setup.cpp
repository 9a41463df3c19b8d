#include "app/setup.h"

#include "app/log.h"
#include "app/machine.h"
#include "app/version.h"
#include "platform/environment.h"
#include "platform/folders.h"

namespace qvcam::app {

Result<void> app_setup(const SetupInputs& in, webview::Host& host, ShellWindows& windows) {
  // 1. The log; without a local data folder nothing is logged for the rest of the run.
  if (auto local = folders::local_app_data()) set_log_folder(*local / kAppIdentifier / "logs");
  // 2. WebView settings the process entry removed from the environment.
  if (auto ignored = env::get("QVCAM_WV2_IGNORED")) log_line("app", "WebView2 setting from the environment ignored: " + *ignored);
  // 7. The install folder: the program's own folder.
  auto install_folder = folders::program_folder();
  // 8. Machine notes.
  auto facts = read_machine_facts(in.background, install_folder);
  facts.version = kProgramVersion;
  for (const auto& line : machine_note_lines(facts)) log_line("app", line);
  // 12. The main window and the tray, then the hot keys.
  windows.quit.windows_build = facts.windows_build;
  if (auto made = start_windows(windows, in.background); !made.ok()) return made;
  (void)host;
  return {};
}

}  // namespace qvcam::app
