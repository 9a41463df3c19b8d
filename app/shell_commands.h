#pragma once
// The commands whose whole work is done by the shell itself.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop_shell.h"
#include "platform/result.h"

namespace qvcam::app {

// One "page" log line, however long (a page's error report with its stack). Line breaks in the
// page's text are written as "\n" and "\r", so a page can never start a line of its own that
// looks like the program's.
Result<void> log_event(const std::string& text);
std::string escape_line_breaks(const std::string& text);

// The page's timing or error report: read and dropped.
Result<void> report_page_stats(const std::string& stats);

// Shows the log folder in the file manager when it is known. The folder is not created, and a
// desktop that refuses is ignored: the page's call always succeeds.
Result<void> open_log_folder(DesktopShell& desktop);

}  // namespace qvcam::app
