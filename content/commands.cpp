/*
 * Carries out the pages' picture commands. content_get and content_repair find the content folder,
 * build a service client and run refresh_picture_list with hooks: one stops for a class, one
 * reports free space and one emits progress. Each then turns the outcome into a sentence for the
 * teacher. content_get also rechecks the installed list against the disk and reports files still
 * missing as stopped. content_folders groups the installed entries by folder_key and counts files
 * in place and bytes, including partly staged downloads. repair_running lets only one repair run
 * at a time in the process.
 */
#include "content/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <vector>

#include "content/download.h"
#include "content/manifest.h"
#include "content/root.h"
#include "content/settings.h"
#include "content/swap.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/shared_folder.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Taken by content_repair with exchange and cleared on both of its return paths.
std::atomic<bool> repair_running{false};

// JSON null stands for the whole content rather than one folder.
Json folder_json(const std::optional<std::string>& folder) { return folder ? Json(*folder) : Json(nullptr); }

// The text of the exception being handled; called only inside a catch block.
std::string failure_reason() {
  // Rethrowing the active exception lets the handlers tell its type; anything not derived from
  // std::exception gets the fixed text.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unexpected failure";
  }
}

// Needed bytes in whole MiB, rounded down, plus 200: 524,288,000 bytes gives 500 + 200 = 700.
uint64_t free_mb_to_make(const DiskFull& d) { return d.needed / 1'048'576 + 200; }

// The length of the plain file at folder/relative: a link on the way or at the name (another
// account's entry in the shared folder) is no file of ours, whatever it leads to.
std::optional<uint64_t> size_on_disk(const fs::path& folder, std::string_view relative) {
  auto look = files::look_below(folder, relative);
  // Any other standing gives nullopt, which never equals a listed size, so callers count the entry
  // as missing.
  if (look.standing != files::Standing::plain) return std::nullopt;
  return look.meta.size;
}

}  // namespace

// Splits on every slash and keeps empty parts: "a//b" gives "a", "" and "b".
std::string folder_key(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  auto join = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
    return out;
  };
  // Four or more parts keep the first three under props/official, otherwise two: "a/b/c/d.png"
  // gives "a/b".
  if (parts.size() >= 4) return join(parts[0] == "props" && parts[1] == "official" ? 3 : 2);
  // Two or three parts drop only the file name: "pictures/collection-001/x.png" gives
  // "pictures/collection-001".
  if (parts.size() >= 2) return join(parts.size() - 1);
  // A path without a slash is its own key.
  return path;
}

std::string get_words(const RefreshOutcome& outcome) {
  if (std::holds_alternative<UpToDate>(outcome)) return "These pictures are on this computer.";
  if (std::holds_alternative<Skipped>(outcome)) return "Pictures are already being downloaded.";
  if (std::holds_alternative<NoRelease>(outcome)) return "No picture download is published yet.";
  if (std::holds_alternative<RefreshError>(outcome))
    return "The picture list could not be checked. Check the internet connection and try again.";
  // Past the four refresh-level cases the outcome must carry an install outcome, because
  // install_of's result is dereferenced unchecked.
  const InstallOutcome& install = *install_of(outcome);
  if (std::holds_alternative<WaitingForClass>(install))
    return "A class is using the camera. The pictures arrive by themselves after the class.";
  if (const auto* d = std::get_if<DiskFull>(&install))
    return fmt::format("Not enough free disk space. Free up about {} MB and try again.", free_mb_to_make(*d));
  // This must come before the general Failed case: failures left by the folder name the file and
  // reason, other failures get the connection advice.
  if (const auto* f = std::get_if<Failed>(&install); f && left_by_the_folder(*f))
    return fmt::format("A picture file was not put in place ({}): {}. The Cam tries again by itself.", f->path,
                       f->why);
  if (std::holds_alternative<Failed>(install))
    return "The pictures could not be downloaded. Check the internet connection; what arrived is kept and "
           "the "
           "download continues by itself.";
  if (std::holds_alternative<Locked>(install))
    return "Some picture files are open in another program. Restart the computer; the download finishes when "
           "the "
           "Cam starts.";
  return "These pictures are on this computer.";  // Done, RemovalRefused
}

std::string repair_words(const RefreshOutcome& outcome) {
  if (std::holds_alternative<UpToDate>(outcome)) return "All pictures are in place.";
  if (std::holds_alternative<Skipped>(outcome))
    return "A picture update is already running. Try again in a few minutes.";
  if (std::holds_alternative<NoRelease>(outcome))
    return "Your pictures are inside the program; nothing to repair.";
  if (std::holds_alternative<RefreshError>(outcome))
    return "The picture list could not be checked. Check the internet connection and try again.";
  const InstallOutcome& install = *install_of(outcome);
  // One file reads "1 picture file was downloaded again"; three read "3 picture files were
  // downloaded again".
  if (const auto* d = std::get_if<Done>(&install)) {
    if (d->downloaded == 0) return "All pictures are in place. Nothing needed fixing.";
    return fmt::format("Repaired: {} picture file{} downloaded again.", d->downloaded,
                       d->downloaded == 1 ? " was" : "s were");
  }
  if (std::holds_alternative<WaitingForClass>(install))
    return "A class is using the camera. The repair finishes by itself after the class.";
  if (const auto* d = std::get_if<DiskFull>(&install))
    return fmt::format("Not enough free disk space. Free up about {} MB and try again.", free_mb_to_make(*d));
  if (const auto* f = std::get_if<Failed>(&install); f && left_by_the_folder(*f))
    return fmt::format("A picture file was not repaired ({}): {}. Try Repair pictures again later.", f->path,
                       f->why);
  if (std::holds_alternative<Failed>(install))
    return "Some pictures could not be downloaded. Check the internet connection and try again; what was "
           "downloaded is kept.";
  if (std::holds_alternative<Locked>(install))
    return "Some picture files are open in another program. Restart the computer; the repair finishes when "
           "the "
           "Cam starts.";
  // Reached by any install outcome not matched above.
  return "Pictures repaired. Old pictures were kept for safety.";
}

// last_ starts one second back, so the first report passes the 250 ms gate at once.
ProgressReporter::ProgressReporter(Emit emit, std::optional<std::string> folder, Clock& clock)
    : emit_(std::move(emit)),
      folder_(std::move(folder)),
      clock_(clock),
      last_(clock.now() - std::chrono::seconds(1)) {}

void ProgressReporter::report(uint64_t done, uint64_t total) {
  std::lock_guard lock(mutex_);
  MonoTime now = clock_.now();
  // A clock reading at or before last_ counts as no time passed.
  auto since = now > last_ ? now - last_ : std::chrono::nanoseconds(0);
  // The gap must exceed 249,999,999 ns. With reports at 0, 100 and 260 ms, the first and the last
  // are sent.
  if (done != total && since <= std::chrono::nanoseconds(249'999'999)) return;
  // Only sent reports move the window, so dropped ones do not delay the next.
  last_ = now;
  emit_("content-progress", Json{{"done", done}, {"total", total}, {"folder", folder_json(folder_)}});
}

void emit_get_result(const Emit& emit, const std::optional<std::string>& folder,
                     const RefreshOutcome& outcome) {
  emit("content-progress", Json{{"phase", finished_well(outcome) ? "done" : "stopped"},
                                {"folder", folder_json(folder)},
                                {"words", get_words(outcome)}});
}

RefreshOutcome content_get_job(const fs::path& folder, const Selection& selection,
                               const std::function<bool()>& watching, const Emit& emit,
                               const std::optional<std::string>& folder_text, Clock& clock) {
  // Checked before any network work, so a class in progress never contacts the service.
  if (watching()) return Ran{WaitingForClass{}};
  auto service = service_client(service_base(), clock);
  if (!service) return RefreshError{service.error().text};
  ProgressReporter reporter(emit, folder_text, clock);
  // Progress passes through the reporter's 250 ms throttle.
  InstallHooks hooks{watching, [](const fs::path& p) { return free_space(p); },
                     [&](uint64_t done, uint64_t total) { reporter.report(done, total); }};
  auto on_wait = [&] {
    emit("content-progress",
         Json{{"wait", "Pictures are already being downloaded."}, {"folder", folder_json(folder_text)}});
  };
  return refresh_picture_list(folder, RefreshMode::Get, selection, on_wait, **service, hooks);
}

RefreshOutcome content_repair_job(const fs::path& folder, const std::function<bool()>& watching,
                                  const Emit& emit, Clock& clock) {
  auto service = service_client(service_base(), clock);
  if (!service) return RefreshError{service.error().text};
  // Unlike get, repair progress goes out on every call as "content-repair", without throttling.
  InstallHooks hooks{watching, [](const fs::path& p) { return free_space(p); },
                     [&](uint64_t done, uint64_t total) {
                       emit("content-repair", Json{{"done", done}, {"total", total}});
                     }};
  auto on_wait = [&] {
    log_line("content", "repair pictures: waiting for the picture update that is already running");
    // Zero counts with waiting set tell the page that the repair has not started.
    emit("content-repair", Json{{"done", 0}, {"total", 0}, {"waiting", true}});
  };
  // An empty selection covers the whole list.
  return refresh_picture_list(folder, RefreshMode::Repair, Selection{}, on_wait, **service, hooks);
}

Result<std::string> content_get(const std::optional<std::string>& folder,
                                const std::function<bool()>& watching, const Emit& emit, Clock& clock) {
  // The folder, also before its first release is in place.
  auto root = content_root();
  if (!root) root = content_folder_path();
  if (!root) return get_words(NoRelease{});
  // The folder asked for, a path of the list.
  Selection selection;
  if (folder) {
    // Trailing slashes are stripped only for the path check. The prefix keeps a slash:
    // "props/official/animals" becomes "props/official/animals/".
    std::string rest = *folder;
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (!is_content_path(rest)) return Error{"unknown folder"};
    selection.prefix = folder->ends_with('/') ? *folder : *folder + "/";
  }
  // The download.
  RefreshOutcome outcome;
  try {
    // Any exception becomes an Error carrying its text instead of leaving the command.
    outcome = content_get_job(*root, selection, watching, emit, folder, clock);
  } catch (...) {
    return Error{fmt::format("the download stopped ({})", failure_reason())};
  }
  // Its outcome in the log.
  log_line("content",
           fmt::format("get pictures ({}): {}", folder ? *folder : "everything", outcome_log_text(outcome)));
  // What actually arrived.
  if (finished_well(outcome)) {
    // After a good finish, files in the selection whose size on disk differs from the list are
    // counted; previews are ignored.
    if (auto installed = read_installed_manifest(*root)) {
      uint64_t n = 0;
      for (const Entry& e : installed->manifest.files) {
        if (e.path.starts_with("previews/") || !selection.admits(e.path)) continue;
        if (size_on_disk(*root, e.path) != e.size) ++n;
      }
      // When files are missing, this event replaces the one from emit_get_result, so the page gets
      // a single final event.
      if (n > 0) {
        std::string words = fmt::format(
            "{} picture{} could not be downloaded right now. The Cam tries again by itself; if this stays, "
            "check "
            "the internet connection.",
            n, n == 1 ? "" : "s");
        emit("content-progress",
             Json{{"phase", "stopped"}, {"folder", folder_json(folder)}, {"words", words}});
        return words;
      }
    }
  }
  // The answer, to the page and the caller.
  emit_get_result(emit, folder, outcome);
  return get_words(outcome);
}

Result<std::string> content_repair(const std::function<bool()>& watching, const Emit& emit, Clock& clock) {
  auto root = content_root();
  if (!root) return repair_words(NoRelease{});
  // exchange returns the earlier value; true means another repair holds the flag, and this call
  // leaves it set.
  if (repair_running.exchange(true))
    return std::string("A repair is already running. It finishes by itself; you can keep teaching.");
  RefreshOutcome outcome;
  try {
    outcome = content_repair_job(*root, watching, emit, clock);
  } catch (...) {
    // However the job ended, the next repair may start.
    repair_running.store(false);
    return Error{fmt::format("the repair stopped ({})", failure_reason())};
  }
  // Cleared on the normal path as well, before logging.
  repair_running.store(false);
  log_line("content", "repair pictures: " + outcome_log_text(outcome));
  return repair_words(outcome);
}

// A whole staged file counts only at exactly the listed size. Otherwise a .part file counts,
// capped at the size: 3,000 bytes of a 2,000-byte file give 2,000.
uint64_t staged_bytes(const StagedSizes& staged, const std::string& sha256, uint64_t size) {
  const auto name = staged_name(sha256, size);
  if (auto whole = staged.find(name); whole != staged.end() && whole->second == size) return size;
  if (auto part = staged.find(name + ".part"); part != staged.end()) return std::min(part->second, size);
  return 0;
}

Json content_folders() {
  // No folder or no installed list gives an empty folders array.
  Json empty{{"folders", Json::array()}};
  auto root = content_root();
  if (!root) return empty;
  auto installed = read_installed_manifest(*root);
  if (!installed) return empty;
  struct Record {
    uint64_t total = 0, here = 0, bytes_total = 0, bytes_here = 0;
  };
  std::map<std::string, Record> records;  // byte order of the key
  // Listed at the first file that is not in place.
  std::optional<StagedSizes> staged;
  auto staged_now = [&]() -> const StagedSizes& {
    if (!staged) staged = staged_sizes(*root);
    return *staged;
  };
  // Each entry's folder key collects its file count and bytes. Files in place count whole; others
  // count what is staged for them.
  for (const Entry& e : installed->manifest.files) {
    if (e.path.starts_with("previews/")) continue;
    Record& r = records[folder_key(e.path)];
    r.total += 1;
    r.bytes_total += e.size;
    if (size_on_disk(*root, e.path) == e.size) {
      r.here += 1;
      r.bytes_here += e.size;
    } else {
      r.bytes_here += staged_bytes(staged_now(), e.sha256, e.size);
    }
  }
  // Each archive calls staged_now, so the staging folder is listed whenever an archive exists,
  // even with every file in place.
  for (const Archive& a : installed->manifest.archives) {
    uint64_t b = staged_bytes(staged_now(), a.sha256, a.size);
    // Unstarted or empty archives add nothing.
    if (b == 0 || a.files.empty()) continue;
    // An archive's staged bytes go to the folder of its first file only, capped at the folder's
    // total: total 10 MB, here 6 MB and staged 7 MB give 10 MB.
    auto it = records.find(folder_key(a.files.front()));
    if (it != records.end())
      it->second.bytes_here = std::min(it->second.bytes_total, it->second.bytes_here + b);
  }
  Json out = Json::array();
  for (auto& [key, r] : records)
    out.push_back(Json{{"key", key},
                       {"total", r.total},
                       {"here", r.here},
                       {"bytes_total", r.bytes_total},
                       {"bytes_here", std::min(r.bytes_here, r.bytes_total)}});
  return Json{{"folders", std::move(out)}};
}

}  // namespace qvcam::content
