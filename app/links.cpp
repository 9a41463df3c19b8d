/*
 * Command handlers that act outside the program: open_link opens an address only after is_our_page
 * accepts it, set_keep_on_top runs the window change through on_ui, and the start-with-Windows
 * pair reads and writes the startWithWindows flag in the settings store.
 */
#include "app/links.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/app_config.h"
#include "app/main_window.h"
#include "core/settings_store.h"
#include "platform/log.h"

namespace qvcam::app {
namespace {

// Letters, digits and the listed punctuation only; a space, a double quote, a backslash or any
// byte above 127 makes the whole address fail.
bool allowed_link_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kOthers = "@-._~:/?#[]!$&'()*+;=%";
  return kOthers.find(c) != std::string_view::npos;
}

}  // namespace

bool is_our_page(const std::string& url) {
  // Empty addresses and those longer than 2048 characters are refused before the allow-list is
  // checked.
  if (url.empty() || url.size() > 2048 || !std::all_of(url.begin(), url.end(), allowed_link_char))
    return false;
  if (url == kProblemReportUrl || url == kRuntimeDownloadUrl) return true;
  const std::string home = kSiteHomeUrl;
  // The home address must match exactly or be followed by a slash, so an address that only begins
  // with the home text, such as home plus "evil", is refused.
  return url == home || url.starts_with(home + "/");
}

bool open_in_browser(const std::string& url, DesktopShell& desktop) {
  auto opened = desktop.open_url(url);
  if (opened) return true;
  log_line("app", fmt::format("the browser did not open (code {})", opened.error().code));
  return false;
}

Result<nlohmann::json> open_link(const std::string& url, DesktopShell& desktop) {
  if (!is_our_page(url)) return Error{"not one of our pages"};
  if (!open_in_browser(url, desktop)) return Error{"the browser did not open"};
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> show_main_window(WindowHost& host) {
  log_line("app", "mini bar: Open full window");
  show_main(host);
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> set_keep_on_top(WindowHost& host, const std::string& caller, bool on) {
  // The change runs through on_ui, and its error is passed back as it came.
  auto set = on_ui(host, [&] { return host.set_always_on_top(caller, on); });
  if (!set) return set.error();
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> set_start_with_windows(bool on, bool installed_under_program_files,
                                              StartupEntry& entry) {
  // When saving fails, the entry is not touched. The log line is written in either case, and the
  // first failure becomes the answer.
  std::optional<Error> failure;
  if (auto saved = core::set_app_flag("startWithWindows", on); !saved) {
    failure = saved.error();
  } else if (installed_under_program_files) {
    // Copies run from elsewhere never add themselves to the sign-in; their choice is still
    // saved, and an installed copy brings the entry in line with it at its start.
    if (auto switched = entry.set_enabled(on); !switched) failure = switched.error();
  }
  log_line("app", fmt::format("Start with Windows turned {} in Settings", on ? "on" : "off"));
  if (failure) return *failure;
  return nlohmann::json(on);
}

Result<nlohmann::json> get_start_with_windows() {
  auto flag = core::get_app_flag("startWithWindows");
  // A missing flag, or one that is not a boolean, reads as false.
  return nlohmann::json(flag && flag->is_boolean() && flag->get<bool>());
}

}  // namespace qvcam::app
