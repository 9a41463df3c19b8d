#include "content/download_thread.h"

#include <fmt/format.h>

#include "content/root.h"
#include "content/settings.h"
#include "platform/files.h"
#include "platform/log.h"

namespace qvcam::content {

void content_download_pass(const DownloadThreadStart& start, Clock& clock) {
  // Never while a class watches.
  if (start.watching()) return;
  // The folder, also before its first release is in place.
  auto folder = content_root();
  const bool had_folder = folder.has_value();
  if (!folder) folder = content_folder_path();
  if (!folder) return;
  // Made when missing: the first pass fetches every picture.
  if (!had_folder) {
    log_line("content", "no picture folder yet: downloading the pictures");
    if (!files::create_folders(*folder)) {
      log_line("content", fmt::format("cannot make {}; Repair pictures or a reinstall puts them back",
                                      folder->string()));
      return;
    }
  }
  // The service.
  auto service = service_client(service_base(), clock);
  if (!service) return;
  // The refresh, its progress told to the pages.
  ProgressReporter reporter(start.emit, std::nullopt, clock);
  InstallHooks hooks{start.watching, [](const std::filesystem::path& p) { return free_space(p); },
                     [&](uint64_t done, uint64_t total) { reporter.report(done, total); }};
  RefreshOutcome outcome = refresh_picture_list(
      *folder, RefreshMode::Background, Selection{}, [] {}, **service, hooks);
  // Its outcome, logged and told unless nothing changed.
  if (std::holds_alternative<Skipped>(outcome)) {
    log_line("content",
             "picture update skipped: Repair pictures (or another update) is already running on the "
             "pictures; it will look again in 10 minutes");
  } else if (!std::holds_alternative<UpToDate>(outcome)) {
    log_line("content", "picture update: " + outcome_log_text(outcome));
    emit_get_result(start.emit, std::nullopt, outcome);
  }
  // The first content is in place: pages on their built-in pictures reload.
  if (!had_folder && content_root()) start.emit("content-ready", nullptr);
}

void content_download_thread(const DownloadThreadStart& start, Clock& clock,
                             const std::function<bool()>& keep_going) {
  bool first = true;
  while (!keep_going || keep_going()) {
    if (!(first && start.no_folder_at_start))
      clock.sleep_for(first ? std::chrono::seconds(60) : std::chrono::seconds(600));
    first = false;
    if (keep_going && !keep_going()) return;
    content_download_pass(start, clock);
  }
}

}  // namespace qvcam::content
