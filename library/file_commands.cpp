#include "library/file_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <vector>

#include "core/library_root.h"
#include "core/settings_store.h"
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
constexpr const char* kOnlyMasksText = "only masks can be saved again";

path face_filter_folder() { return core::library_root() / "Props" / kFaceFilterFolder; }

// A face filter's picture or part file: inside the face filter folder, of a face filter's kind.
bool is_face_filter_file(const path& folder, const path& file) {
  return lies_inside(folder, file) && !file.filename().empty() && has_extension_in(file, kFaceFilterExtensions);
}

// The files of a face filter beside its picture, by their ending after "_parts/<stem>".
constexpr std::array<std::string_view, 4> kFilterPartEndings = {" closed.png", " smiling.png", " mouth open.png",
                                                                 ".mask.json"};

struct FilterPart {
  std::string ending;
  std::string_view bytes;
};

// "x-parts": "<ending>:<size>" by comma, in the order the parts' bytes follow the picture's in
// the body; the picture is what comes before them.
Result<std::vector<FilterPart>> filter_parts(const Header& x_parts, std::string_view body, std::string_view& picture) {
  auto listed = library_header(x_parts, "x-parts");
  if (!listed) return listed.error();
  std::vector<FilterPart> parts;
  uint64_t total = 0;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto colon = item.rfind(':');
    if (colon == std::string_view::npos) return Error{"x-parts is not a list of parts"};
    std::string ending(item.substr(0, colon));
    auto digits = item.substr(colon + 1);
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
      return Error{"x-parts is not a list of parts"};
    bool known = std::find(kFilterPartEndings.begin(), kFilterPartEndings.end(), ending) != kFilterPartEndings.end();
    bool again = std::any_of(parts.begin(), parts.end(), [&](const FilterPart& p) { return p.ending == ending; });
    if (!known || again) return Error{"x-parts names a part a face filter does not have"};
    if (size > body.size() - total) return Error{"x-parts is larger than the body"};
    total += size;
    parts.push_back({std::move(ending), body.substr(0, static_cast<size_t>(size))});
  }
  picture = body.substr(0, body.size() - static_cast<size_t>(total));
  if (picture.empty()) return Error{"expected a picture"};
  // Each part's bytes, sized above, in turn after the picture's.
  size_t at = picture.size();
  for (auto& p : parts) {
    p.bytes = body.substr(at, p.bytes.size());
    at += p.bytes.size();
  }
  return parts;
}

std::atomic<unsigned> next_work{0};

// A hidden work name beside `target`, which the start removes once this process has ended.
path work_name_for(const path& target) { return saving_work_name(target, process::current_id(), next_work++); }

// The bytes are written under a hidden work name beside the target and only then take the first
// free name, without replacing anything made there meanwhile: a write that fails leaves no empty
// or partial picture behind and keeps no name taken. `target` becomes the name last tried.
Result<path> save_under_free_name(path& target, std::string_view bytes) {
  path work = work_name_for(target);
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
  auto filters = face_filter_folder();
  if (!is_face_filter_file(filters, *target)) return Error{kOnlyMasksText};
  auto turn = writing_turn();
  // A face filter saved under a name whose old files the studio deleted meanwhile writes them
  // again; one whose folder was removed meanwhile is refused.
  auto now = where_since(*since, *target, true);
  if (!now) return now.error();
  // Followed, it stays a face filter's file in the face filter folder, wherever that went.
  if (*since && !is_face_filter_file(arrangements().since(**since, filters).now, *now))
    return Error{kOnlyMasksText};
  if (now->has_parent_path()) {
    auto parent = now->parent_path();
    if (auto made = files::create_folders(parent); !made)
      return library_write_failure("making the folder", parent, made.error());
  }
  if (auto written = write_atomic_with_retry(*now, *body, clock); !written)
    return library_write_failure("saving a face filter", *now, written.error());
  return relative_library_path(*now);
}

Result<std::string> library_save_filter(const Header& x_path, const Header& x_folder, const Header& x_name,
                                       const Header& x_parts, RawBody body, Clock& clock, const Header& x_since) {
  auto since = since_header(x_since);
  if (!since) return since.error();
  if (!body) return kExpectedRawBytes;
  std::string_view picture;
  auto parts = filter_parts(x_parts, *body, picture);
  if (!parts) return parts.error();
  // Over a saved filter's picture, or a new one under the first free name in a folder.
  const bool fresh = !x_path;
  std::string asked;
  std::string name;
  if (fresh) {
    auto folder = library_header(x_folder, "x-folder");
    if (!folder) return folder.error();
    auto raw_name = library_header(x_name, "x-name");
    if (!raw_name) return raw_name.error();
    asked = *folder;
    name = clean_library_name(*raw_name);
  } else {
    auto rel = library_header(x_path, "x-path");
    if (!rel) return rel.error();
    asked = *rel;
  }
  wait_for_root_before_writing(clock);
  auto where = resolve_library_path(asked);
  if (!where) return where.error();
  auto filters = face_filter_folder();
  path picture_path = fresh ? *where / name : *where;
  if (!is_face_filter_file(filters, picture_path) || !has_extension_in(picture_path, kPictureExtensions))
    return Error{kOnlyMasksText};
  auto turn = writing_turn();
  // Followed through the renames since the save began, it stays a face filter in the face filter
  // folder, wherever that went; a folder deleted since refuses it.
  auto now = fresh ? where_since(*since, *where) : where_since(*since, picture_path, true);
  if (!now) return fresh ? Error{kFolderRemovedText} : now.error();
  if (fresh) picture_path = *now / name;
  else picture_path = *now;
  const path filters_now = *since ? arrangements().since(**since, filters).now : filters;
  const path parts_folder = picture_path.parent_path() / "_parts";
  if (!is_face_filter_file(filters_now, picture_path) || !lies_inside(filters_now, parts_folder))
    return Error{kOnlyMasksText};
  for (const path& folder : {picture_path.parent_path(), parts_folder}) {
    if (auto made = files::create_folders(folder); !made)
      return library_write_failure("making the folder", folder, made.error());
  }
  // Every file is written in full under a work name first; only then do they take their names,
  // one right after another. A cut (the window closed, the program ended) before that leaves the
  // filter as it was, and the start removes the work files.
  std::vector<path> staged;  // the work files, the picture's first
  auto drop_staged = [&] {
    for (const auto& work : staged) (void)files::remove(work);
  };
  auto stage = [&](const path& target, std::string_view bytes) -> Result<void> {
    path work = work_name_for(target);
    auto written = with_retry(clock, [&] { return core::write_work_for(work, target, bytes); });
    staged.push_back(work);
    if (!written) return library_write_failure("saving a face filter", target, written.error());
    return {};
  };
  // The picture's work file first: a new filter's picture takes its free name from it.
  if (auto r = stage(picture_path, picture); !r) {
    drop_staged();
    return r.error();
  }
  const size_t first_part = staged.size();
  for (const auto& part : *parts) {
    // A new filter's parts are named once its picture has its name; saved again, they keep the
    // bits of the files they replace.
    path target = fresh ? parts_folder / part.ending : parts_folder / (picture_path.stem().string() + part.ending);
    if (auto r = stage(target, part.bytes); !r) {
      drop_staged();
      return r.error();
    }
  }
  // Each file placed so far and a copy of what stood there: a later one refused puts them all
  // back, so the filter is never left part new, part old.
  struct Placed {
    path target;
    std::optional<path> old;
  };
  std::vector<Placed> placed_files;
  auto undo = [&](size_t from) {
    for (size_t j = from; j < staged.size(); ++j) (void)files::remove(staged[j]);
    for (auto it = placed_files.rbegin(); it != placed_files.rend(); ++it)
      if (!it->old) (void)files::remove(it->target);
      else if (!files::rename_replace(*it->old, it->target)) (void)files::remove(*it->old);
  };
  // Placed over what stands at `target`, a copy of that kept first.
  auto place = [&](size_t i, const path& target) -> Result<void> {
    std::optional<path> old;
    if (files::exists(target)) {
      old = work_name_for(target);
      if (auto copied = files::copy_replace(target, *old); !copied) {
        (void)files::remove(*old);
        return copied.error();
      }
    }
    auto placed = with_retry(clock, [&] { return core::replace_keeping_backup(staged[i], target); });
    if (!placed) {
      if (old) (void)files::remove(*old);
      return placed.error();
    }
    placed_files.push_back({target, old});
    return {};
  };
  if (fresh) {
    path target = picture_path;
    auto placed = make_under_free_name(target, [&](const path& candidate) {
      target = candidate;
      return files::rename_no_replace(staged.front(), candidate);
    });
    if (!placed) {
      drop_staged();
      return library_write_failure("saving a picture", target, placed.error());
    }
    picture_path = *placed;
    placed_files.push_back({picture_path, std::nullopt});
  } else if (auto placed = place(0, picture_path); !placed) {
    undo(0);
    return library_write_failure("saving a face filter", picture_path, placed.error());
  }
  const std::string stem = picture_path.stem().string();
  for (size_t i = first_part; i < staged.size(); ++i) {
    path target = parts_folder / (stem + (*parts)[i - first_part].ending);
    if (auto placed = place(i, target); !placed) {
      undo(i);
      return library_write_failure("saving a face filter", target, placed.error());
    }
  }
  for (const auto& p : placed_files)
    if (p.old) (void)files::remove(*p.old);
  return relative_library_path(picture_path);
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
