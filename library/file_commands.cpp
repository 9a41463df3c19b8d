#include "library/file_commands.h"

#include <fmt/format.h>

#include <atomic>
#include <map>

#include "core/library_root.h"
#include "library/arrangements.h"
#include "library/paths.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/process.h"

namespace qvcam::library {
namespace {

std::mutex recordings_lock;
std::map<std::string, std::shared_ptr<RecordingState>> recordings;

}  // namespace

std::shared_ptr<RecordingState> recording_state(const std::filesystem::path& recording) {
  std::lock_guard g(recordings_lock);
  auto& state = recordings[recording.lexically_normal().string()];
  if (!state) state = std::make_shared<RecordingState>();
  return state;
}

namespace {

const Error kExpectedRawBytes{"expected raw bytes"};

// The bytes are written under a hidden work name beside the target and only then take the first
// free name, without replacing anything made there meanwhile: a write that fails leaves no empty
// or partial picture behind and keeps no name taken. `target` becomes the name last tried.
Result<path> save_under_free_name(path& target, std::string_view bytes) {
  static std::atomic<unsigned> next_work{0};
  path work = saving_work_name(target, process::current_id(), next_work++);
  if (auto written = files::write_work_file(work, bytes); !written) {
    (void)files::remove(work);
    return written.error();
  }
  auto placed = make_under_free_name(target, [&](const path& candidate) {
    target = candidate;
    return files::rename_no_replace(work, candidate);
  });
  if (!placed) (void)files::remove(work);
  return placed;
}

}  // namespace

Result<std::string> library_save(const Header& x_folder, const Header& x_name, RawBody body, Clock& clock,
                                 const Header& x_since) {
  auto folder = library_header(x_folder, "x-folder");
  if (!folder) return folder.error();
  auto raw_name = library_header(x_name, "x-name");
  if (!raw_name) return raw_name.error();
  auto since = since_header(x_since);
  if (!since) return since.error();
  if (!body) return kExpectedRawBytes;
  std::string name = clean_library_name(*raw_name);
  wait_for_root_before_writing(clock);
  auto dir = resolve_library_path(*folder);
  if (!dir) return dir.error();
  if (!has_extension_in(name, kPictureExtensions)) return Error{"only pictures can be saved here"};
  auto turn = writing_turn();
  // The save's folder itself deleted is its folder removed too.
  auto now = where_since(*since, *dir);
  if (!now) return Error{kFolderRemovedText};
  if (auto made = files::create_folders(*now); !made)
    return library_write_failure("making the folder", *now, made.error());
  path target = *now / name;
  auto saved = save_under_free_name(target, *body);
  if (!saved) return library_write_failure("saving a picture", target, saved.error());
  return relative_library_path(*saved);
}

Result<std::string> library_overwrite(const Header& x_path, RawBody body, Clock& clock, const Header& x_since) {
  auto rel = library_header(x_path, "x-path");
  if (!rel) return rel.error();
  auto since = since_header(x_since);
  if (!since) return since.error();
  if (!body) return kExpectedRawBytes;
  wait_for_root_before_writing(clock);
  auto target = resolve_library_path(*rel);
  if (!target) return target.error();
  auto filters = core::library_root() / "Props" / kFaceFilterFolder;
  auto is_face_filter_file = [](const path& folder, const path& file) {
    return lies_inside(folder, file) && !file.filename().empty() && has_extension_in(file, kFaceFilterExtensions);
  };
  if (!is_face_filter_file(filters, *target)) return Error{"only masks can be saved again"};
  auto turn = writing_turn();
  // A face filter saved under a name whose old files the studio deleted meanwhile writes them
  // again; one whose folder was removed meanwhile is refused.
  auto now = where_since(*since, *target, true);
  if (!now) return now.error();
  // Followed, it stays a face filter's file in the face filter folder, wherever that went.
  if (*since && !is_face_filter_file(arrangements().since(**since, filters).now, *now))
    return Error{"only masks can be saved again"};
  if (now->has_parent_path()) {
    auto parent = now->parent_path();
    if (auto made = files::create_folders(parent); !made)
      return library_write_failure("making the folder", parent, made.error());
  }
  if (auto written = write_atomic_with_retry(*now, *body, clock); !written)
    return library_write_failure("saving a face filter", *now, written.error());
  return relative_library_path(*now);
}

Result<std::string> new_recording_file(const std::string& folder, const std::string& name, Clock& clock) {
  wait_for_root_before_writing(clock);
  auto dir = resolve_library_path(folder);
  if (!dir) return dir.error();
  path target = *dir / clean_library_name(name);
  if (!lies_inside(core::library_root() / "Recordings", target) ||
      !has_extension_in(target, kRecordingExtensions))
    return Error{"only recordings get a new empty file"};
  auto turn = writing_turn();
  if (auto made = files::create_folders(*dir); !made)
    return library_write_failure("making the recordings folder", *dir, made.error());
  auto created = make_under_free_name(target, [&](const path& candidate) {
    target = candidate;
    return files::create_new_file(candidate);
  });
  if (!created) return library_write_failure("starting a recording", target, created.error());
  // A new file under a name used earlier in this run starts unfinished.
  auto state = recording_state(*created);
  {
    std::lock_guard g(state->lock);
    state->finished = false;
  }
  return relative_library_path(*created);
}

Result<void> library_append(const Header& x_path, RawBody body, Clock& clock) {
  auto rel = library_header(x_path, "x-path");
  if (!rel) return rel.error();
  if (!body) return kExpectedRawBytes;
  wait_for_root_before_writing(clock);
  auto target = resolve_library_path(*rel);
  if (!target) return target.error();
  if (!lies_inside(core::library_root() / "Recordings", *target) ||
      !has_extension_in(*target, kRecordingExtensions))
    return Error{"only recordings are saved piece by piece"};
  auto turn = writing_turn();
  auto state = recording_state(*target);
  std::lock_guard g(state->lock);
  if (state->finished) return Error{kAlreadyFinishedText};
  if (auto appended = files::append(*target, *body); !appended)
    return library_write_failure("recording", *target, appended.error());
  return {};
}

}  // namespace qvcam::library
