/*
 * Shell-side commands: page text is escaped so it is logged as one "page" line, page reports are
 * dropped, and the log folder is opened when known.
 */
#include "app/shell_commands.h"

#include "platform/folders.h"
#include "platform/log.h"

namespace qvcam::app {

// Only LF and CR change, each into a backslash and a letter.
std::string escape_line_breaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

Result<void> log_event(const std::string& text) {
  log_line("page", escape_line_breaks(text));
  return {};
}

Result<void> report_page_stats(const std::string&) { return {}; }

Result<void> open_log_folder(DesktopShell& desktop) {
  if (auto folder = program_log_folder()) (void)desktop.open_folder(*folder);
  return {};
}

}  // namespace qvcam::app
