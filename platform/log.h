#pragma once
// The daily log: one plain text file per local day, one open/write/close per line.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/clock.h"

namespace qvcam {

// The application identifier: names the per-user data folder that holds "logs".
inline constexpr const char* kAppIdentifier = "BrindlemossCam";

// Appends "<date> <time.ms>  [tag] text" to the day's file; drops the line when the log is off
// or the file cannot be written. Any thread.
void log_line(std::string_view tag, std::string_view text);

// Creates and prunes `folder`, then stores it as the log folder. Any thread.
void set_log_folder(const std::filesystem::path& folder);

// The one folder of the program's logs and reports: <local application data>/<identifier>/logs,
// or nothing when there is no local data folder. Nothing is created.
std::optional<std::filesystem::path> program_log_folder();

// Stores program_log_folder(), or nothing when LOCALAPPDATA is unset.
void init_logging();

// The stored log folder (empty when the log is off).
std::filesystem::path log_folder();

// Daily files kept at start for each family of daily logs in the folder.
inline constexpr size_t kLogFilesKept = 14;

// The clock that dates the lines; tests set a fake one (nullptr restores the real one).
void set_log_clock(Clock* clock);

}  // namespace qvcam
