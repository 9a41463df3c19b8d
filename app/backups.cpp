/*
 * Gathers the settings file and the saved looks into one JSON file with a marker of 1, written
 * whole under the library's Backups folder with a time-stamped name. Restoring first checks the
 * marker and the settings object and turns them into settings text before any file is touched. It
 * then keeps the present state in an automatic backup, and only after that replaces the settings
 * and writes each look.
 */
#include "app/backups.h"

#include <fmt/format.h>

#include "core/library_root.h"
#include "app/settings_commands.h"
#include "core/version.h"
#include "platform/local_time.h"
#include "platform/log.h"

namespace qvcam::app {
namespace {

// A missing, unreadable or non-object settings file counts as no settings, so a backup can still
// be made.
Json current_settings(const path& file) {
  auto value = core::read_json_file(file);
  if (value && value->is_object()) return *value;
  return Json::object();
}

// Only the integer 1 marks a backup: 1.0, "1" and other numbers do not.
bool has_backup_marker(const Json& backup) {
  if (!backup.is_object()) return false;
  auto marker = backup.find("qvcamBackup");
  if (marker == backup.end() || !marker->is_number_integer()) return false;
  if (marker->is_number_unsigned()) return marker->get<uint64_t>() == 1;
  return marker->get<int64_t>() == 1;
}

}  // namespace

std::string backup_file_name(std::string_view label, WallTime when) {
  auto t = to_local_time(when);
  // Fields are zero-padded, so month 3 and second 5 print as 03 and 05; the time uses dots, which
  // keeps colons out of the name.
  return fmt::format("{} {:04}-{:02}-{:02} {:02}.{:02}.{:02}.json", label, t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

Result<path> backup_settings(std::string_view label, Clock& clock) {
  auto settings_file = core::settings_json_path();
  if (!settings_file) return settings_file.error();
  Json settings = current_settings(*settings_file);
  auto looks = core::list_looks();
  if (!looks) return looks.error();

  path target = core::library_root() / "Backups" / backup_file_name(label, clock.wall_now());
  Json backup = {{"qvcamBackup", 1},
                 {"madeBy", std::string("Brindlemoss Cam ") + core::kProgramVersion},
                 {"settings", settings},
                 {"looks", Json(*looks)}};
  // On a failed write the error is answered and nothing is logged.
  if (auto r = core::write_atomic(target, core::to_pretty_json(backup)); !r) return r.error();
  log_line("app", fmt::format("settings saved to a backup file: {} settings, {} looks", settings.size(),
                              looks->size()));
  return target;
}

Result<Json> settings_backup(Clock& clock, DesktopShell& shell) {
  auto written = backup_settings(kBackupLabelManual, clock);
  if (!written) return written.error();
  (void)shell.show_in_folder(*written);
  return Json(written->string());
}

Result<Json> settings_restore(const Json& backup, Clock& clock) {
  if (!has_backup_marker(backup)) return Error{kNotABackup};
  auto settings = backup.find("settings");
  if (settings == backup.end() || !settings->is_object()) return Error{kBackupWithoutSettings};
  auto looks_member = backup.find("looks");
  // A backup without a looks array still restores its settings, with no looks written.
  const Json looks = looks_member != backup.end() && looks_member->is_array() ? *looks_member : Json::array();
  auto text = settings_text(*settings);
  if (!text) return text.error();

  // If this backup fails, nothing has been replaced yet.
  auto kept = backup_settings(kBackupLabelBeforeLoading, clock);
  if (!kept) return kept.error();
  auto settings_file = core::settings_json_path();
  if (!settings_file) return settings_file.error();
  if (auto r = write_settings_text(*settings_file, *text); !r) return r.error();

  size_t written_looks = 0;
  // Each look is written on its own: one without a target or whose write fails is skipped, and
  // only written ones are counted.
  for (const auto& look : looks) {
    auto target = look_target(look);
    if (!target) continue;
    if (core::write_json_file(*target, look)) ++written_looks;
  }
  log_line(
      "app",
      fmt::format("settings loaded from a backup file: {} settings, {} looks (the earlier state is in {})",
                  settings->size(), written_looks, kept->string()));
  // The answer is the automatic backup's path, so the earlier state can be found.
  return Json(kept->string());
}

}  // namespace qvcam::app
