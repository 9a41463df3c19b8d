#pragma once
// Settings backups: all settings and looks in one file under the library's "Backups" folder,
// and loading such a file back (after keeping the current state in another backup).
// Handlers of synchronous commands: they run on the thread that serves synchronous commands.
#include <string_view>

#include "core/settings_store.h"
#include "platform/clock.h"
#include "platform/desktop_shell.h"
#include "platform/result.h"

namespace qvcam::app {

using core::Json;
using core::path;

inline constexpr const char* kBackupLabelManual = "My settings and looks";
inline constexpr const char* kBackupLabelBeforeLoading = "Before loading (kept automatically)";
inline constexpr const char* kNotABackup = "This is not a Brindlemoss Cam settings file.";
inline constexpr const char* kBackupWithoutSettings = "The file has no settings in it.";

// "<label> YYYY-MM-DD HH.MM.SS.json" at the local time of `clock`.
std::string backup_file_name(std::string_view label, WallTime when);

// Writes a backup and answers its full path.
Result<path> backup_settings(std::string_view label, Clock& clock);

// Writes a backup, shows it in the file manager (a failure there is ignored), answers its path.
Result<Json> settings_backup(Clock& clock, DesktopShell& shell);

// Checks `backup` (any JSON value), keeps the current state in an automatic backup, then
// replaces the settings and writes the backup's looks. Answers the automatic backup's path.
Result<Json> settings_restore(const Json& backup, Clock& clock);

}  // namespace qvcam::app
