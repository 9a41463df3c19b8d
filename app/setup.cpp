#include "app/setup.h"

#include <fmt/format.h>

#include "app/log.h"
#include "app/machine.h"
#include "app/version.h"
#include "platform/environment.h"
#include "platform/folders.h"

namespace qvcam::app {

namespace {
constexpr const char* kMainPage = "/camera/index.html";
// The Windows text size; this system has none, so windows keep their designed size.
constexpr double kTextScale = 1.0;
}  // namespace

webview::WindowSettings main_window_settings(const SetupInputs& in, const PageEnvFacts& facts) {
  webview::WindowSettings win;
  win.label = "main";
  win.url = fmt::format("http://localhost:{}{}", in.port, kMainPage);
  win.title = fmt::format("{}\u2122 - version {}", kProductName, kProgramVersion);
  win.width = static_cast<int>(1120 * kTextScale);
  win.height = static_cast<int>(680 * kTextScale);
  win.min_width = static_cast<int>(760 * std::min(kTextScale, 1.25));
  win.min_height = static_cast<int>(520 * std::min(kTextScale, 1.25));
  win.visible = !in.background;
  win.env_script = page_env_script("app", in.background, facts, {in.port, "main", in.invoke_key});
  return win;
}

Result<void> app_setup(const SetupInputs& in, webview::Host& host, webview::WindowShell& shell) {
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
  // 12. The main window with its page environment.
  auto win = main_window_settings(in, read_page_env_facts());
  host.add_window({win.label, "app", kMainPage, win.env_script});
  if (auto made = shell.create_window(win); !made.ok()) return made;
  return {};
}

}  // namespace qvcam::app
