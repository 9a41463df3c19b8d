/*
 * Appends time-stamped lines to one file per local day inside a folder set at start-up; until a
 * folder is set, log_line writes nothing. The folder is guarded by log_lock and the clock is held
 * in an atomic pointer. Setting the folder creates it and prunes old log files.
 */
#include "platform/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/local_time.h"

namespace qvcam {
namespace {

std::mutex log_lock;
std::optional<std::filesystem::path> stored_folder;
// When null, lines are stamped by the system clock.
std::atomic<Clock*> line_clock{nullptr};

bool has_log_extension(const std::string& name) {
  // Needs a dot after the first character and exactly "log" after it: "a.log" counts, while ".log"
  // and "a.LOG" do not.
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "log") == 0;
}

// Every ".log" file of the folder counts, whoever wrote it: the 14 that sort last by name stay.
void prune(const std::filesystem::path& folder) {
  auto names = files::list(folder);
  if (!names) return;
  std::vector<std::string> kept;
  for (const auto& name : *names) {
    if (has_log_extension(name)) kept.push_back(name);
  }
  if (kept.size() <= kLogFilesKept) return;
  std::sort(kept.begin(), kept.end());
  // Removes the earliest-sorting names until kLogFilesKept remain; failed removals are ignored.
  for (size_t i = 0; i + kLogFilesKept < kept.size(); ++i) (void)files::remove(folder / kept[i]);
}

}  // namespace

void set_log_clock(Clock* clock) { line_clock = clock; }

void set_log_folder(const std::filesystem::path& folder) {
  (void)files::create_folders(folder);
  prune(folder);
  std::lock_guard g(log_lock);
  stored_folder = folder;
}

std::filesystem::path log_folder() {
  std::lock_guard g(log_lock);
  return stored_folder.value_or(std::filesystem::path{});
}

std::optional<std::filesystem::path> program_log_folder() {
  auto local = folders::local_app_data();
  if (!local) return std::nullopt;
  return *local / kAppIdentifier / "logs";
}

void init_logging() {
  if (!env::get("LOCALAPPDATA")) return;
  if (auto folder = program_log_folder()) set_log_folder(*folder);
}

void log_line(std::string_view tag, std::string_view text) {
  std::filesystem::path folder;
  {
    std::lock_guard g(log_lock);
    if (!stored_folder) return;
    folder = *stored_folder;
  }
  Clock* clock = line_clock.load();
  auto t = to_local_time(clock ? clock->wall_now() : system_clock().wall_now());
  // The file name follows each line's local date, so lines after local midnight start a new file.
  auto file = folder / fmt::format("camera-{:04}-{:02}-{:02}.log", t.year, t.month, t.day);
  auto line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}  [{}] {}\n", t.year, t.month, t.day,
                          t.hour, t.minute, t.second, t.millisecond, tag, text);
  (void)files::append(file, line);
}

}  // namespace qvcam
