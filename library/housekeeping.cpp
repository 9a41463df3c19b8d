#include "library/housekeeping.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string_view>

#include "core/library_root.h"
#include "platform/log.h"
#include "library/file_commands.h"
#include "library/finisher.h"
#include "library/paths.h"
#include "platform/files.h"
#include "platform/folder_tree.h"
#include "platform/process.h"

namespace qvcam::library {

std::vector<path> library_candidates(const std::optional<path>& documents,
                                     const std::optional<path>& profile) {
  std::vector<path> out;
  if (documents && !core::is_onedrive_path(*documents)) out.push_back(*documents);
  if (profile) out.push_back(*profile);
  if (documents && core::is_onedrive_path(*documents)) out.push_back(*documents);
  return out;
}

path preferred_library_root(const std::vector<path>& candidates) {
  if (candidates.empty()) return core::library_fallback_root();
  return candidates.front() / kLibraryFolderName;
}

void library_housekeeping(const std::vector<path>& candidates, const path& preferred,
                          const WriteTest& write_test) {
  std::vector<path> places;
  for (const auto& c : candidates) places.push_back(c / kLibraryFolderName);
  std::optional<size_t> passed;
  for (size_t i = 0; i < places.size(); ++i) {
    if (write_test(places[i])) {
      passed = i;
      break;
    }
  }
  path root;
  if (passed && *passed == 0) {
    root = places[0];
    log_line("app", fmt::format("library folder: {}", root.string()));
  } else if (passed) {
    root = places[*passed];
    log_line(
        "app", fmt::format("library folder: {} (the preferred {} cannot be written to: a read-only folder, "
                           "a missing drive or a full disk; recordings and pictures saved now go here)",
                           root.string(), places[0].string()));
  } else {
    root = places.empty() ? core::library_fallback_root() : places[0];
    log_line("app",
                  fmt::format("library folder: {} cannot be written to and there is no other place to try; "
                              "saving pictures and recordings will fail until it can",
                              root.string()));
  }
  if (root != preferred)
    log_line("app",
                  fmt::format("library folder switched from {} to {}", preferred.string(), root.string()));
  core::store_library_root(root);
  for (const char* folder : kStandardFolders) (void)files::create_folders(root / folder);
  const auto cleaned = clean_left_work_files(
      root, [](uint32_t pid, int64_t changed_ns) { return process::left_by_ended_process(pid, changed_ns); });
  if (cleaned.saves > 0 || cleaned.finishes > 0)
    log_line("app",
             fmt::format("library: {} unfinished save(s) and {} unfinished recording finish(es) left by an "
                         "earlier run removed",
                         cleaned.saves, cleaned.finishes));
}

namespace {

// A recording's finish writes "<name>.mp4.part" beside it and renames it over the recording; one
// still there at a start was cut off with the run before (the end's limit, the system's shutdown)
// and holds a second copy of the recording's bytes. Only beside a recording that is there and not
// empty: another program's download ".part" (beside an empty placeholder, or alone) stays.
// Answers that recording.
std::optional<path> left_finish_file(const path& entry, const std::vector<path>& siblings) {
  constexpr std::string_view kEnd = kFinishPartEnd;
  const std::string name = entry.filename().string();
  if (name.size() <= kEnd.size() || !name.ends_with(kEnd)) return std::nullopt;
  const std::string base = name.substr(0, name.size() - kEnd.size());
  for (const auto& s : siblings) {
    const std::string other = s.filename().string();
    if (other.size() != base.size() + 4 || !other.starts_with(base) || extension_of(other) != "mp4") continue;
    auto info = files::metadata(s, /*follow_links=*/false);
    if (info && info->kind == files::Kind::file && info->size > 0) return s;
  }
  return std::nullopt;
}

}  // namespace

LeftWorkFiles clean_left_work_files(const path& root, const EndedTest& ended) {
  const path recordings = root / "Recordings";
  LeftWorkFiles removed;
  struct Folder {
    path at;
    bool in_recordings = false;
  };
  std::vector<Folder> folders{{root, false}};
  while (!folders.empty()) {
    Folder folder = std::move(folders.back());
    folders.pop_back();
    const auto entries = files::folder_entries(folder.at);
    for (const auto& entry : entries) {
      const bool in_recordings = folder.in_recordings || entry == recordings;
      auto info = files::metadata(entry, /*follow_links=*/false);
      if (!info) continue;
      if (info->kind == files::Kind::folder) {
        folders.push_back({entry, in_recordings});
        continue;
      }
      // Walked under its own name: the finisher locks a recording by the path it writes through.
      if (info->kind == files::Kind::link && entry == recordings) {
        if (files::own_link_folder(entry)) folders.push_back({entry, true});
        continue;
      }
      if (info->kind != files::Kind::file) continue;
      if (auto recording = folder.in_recordings ? left_finish_file(entry, entries) : std::nullopt) {
        // Under the recording's own lock: a finish of this run (a lesson recorded while this
        // walk was still on its way) writes its .part only while it holds it.
        auto state = recording_state(*recording);
        std::lock_guard g(state->lock);
        if (files::remove(entry)) ++removed.finishes;
        continue;
      }
      auto pid = saving_work_pid(entry.filename().string());
      if (!pid || !ended(*pid, info->changed_ns)) continue;
      if (files::remove(entry)) ++removed.saves;
    }
  }
  return removed;
}

}  // namespace qvcam::library
