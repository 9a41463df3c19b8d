#include "library/folder_commands.h"

#include <fmt/format.h>

#include <cerrno>

#include "core/library_root.h"
#include "library/arrangements.h"
#include "library/paths.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folder_tree.h"
#include "platform/log.h"

namespace qvcam::library {
namespace {

bool is_protected(const path& root, const path& p) {
  if (same_library_path(p, root)) return true;
  for (const char* folder : kStandardFolders)
    if (same_library_path(p, root / folder)) return true;
  return false;
}

// The protection reads the text as Windows names it ("props." is Props), before the path rules
// refuse a name that Windows alters; a double dot or a colon never names a protected folder.
bool names_protected_folder(const std::string& rel) {
  auto root = core::library_root();
  auto p = library_path_as_written(root, rel);
  return p && is_protected(root, *p);
}

bool is_face_filter_folder(const path& root, const path& p) {
  return same_library_path(p, root / "Props" / kFaceFilterFolder);
}

// A picture in the face filter folder with its record beside it, as the Studio saves it.
bool is_face_filter(const path& root, const path& picture) {
  if (!is_face_filter_folder(root, picture.parent_path())) return false;
  return files::entry_info(picture.parent_path() / "_parts" / (picture.stem().string() + ".mask.json")).ok();
}

// The words a rename of the face filter folder or of one face filter is refused with; none for
// anything else. Read as Windows names it, as the protection is: "my face filters." is the folder.
const char* face_filter_refusal(const std::string& rel) {
  auto root = core::library_root();
  auto p = library_path_as_written(root, rel);
  if (!p) return nullptr;
  if (is_face_filter_folder(root, *p)) return kFaceFiltersStayText;
  if (is_face_filter(root, *p)) return kFaceFilterStaysText;
  return nullptr;
}

}  // namespace

Result<std::string> library_mkdir(const std::string& folder, Clock& clock) {
  std::string s = folder;
  for (char& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return Error{"expected a folder inside Props"};
  wait_for_root_before_writing(clock);
  auto dir = resolve_library_path(s.substr(0, slash));
  if (!dir) return dir.error();
  path target = *dir / clean_library_name(s.substr(slash + 1));
  auto turn = writing_turn();
  if (auto made = files::create_folders(*dir); !made)
    return library_write_failure("making a folder", target, made.error());
  auto made = make_under_free_name(target, [&](const path& candidate) {
    target = candidate;
    return files::create_new_folder(candidate);
  });
  if (!made) return library_write_failure("making a folder", target, made.error());
  return relative_library_path(*made);
}

Result<std::string> library_rename(const std::string& from, const std::string& name, Clock& clock) {
  wait_for_root_before_writing(clock);
  if (names_protected_folder(from)) return Error{"this folder can't be renamed"};
  if (auto refusal = face_filter_refusal(from)) return Error{refusal};
  auto src = resolve_library_path(from);
  if (!src) return src.error();
  path dst = src->parent_path() / clean_library_name(name);
  if (dst == *src) return relative_library_path(*src);
  auto turn = arranging_turn();
  auto renamed = rename_to_free_name(*src, dst, clock);
  if (!renamed && is_lasting_failure(renamed.error())) return library_write_failure("renaming", dst, renamed.error());
  // A missing entry answers at once, with the text a busy one gets after its tries.
  if (!renamed) return Error{"Windows is still busy with this folder. Try again in a moment."};
  arrangements().note(*src, *renamed);
  return relative_library_path(*renamed);
}

Result<std::string> library_move(const std::string& from, const std::string& folder, Clock& clock,
                                 const std::optional<Mark>& since, const std::optional<Mark>& folder_since) {
  wait_for_root_before_writing(clock);
  auto asked = resolve_library_path(from);
  if (!asked) return asked.error();
  auto turn = arranging_turn();
  auto src = where_since(since, *asked);
  if (!src) return Error{"that picture is not there any more"};
  auto info = files::entry_info(*src);
  if (!info || info->is_folder) return Error{"that picture is not there any more"};
  auto dir = resolve_library_path(folder);
  if (!dir) return dir.error();
  auto props = core::library_root() / "Props";
  auto is_prop_folder = [&](const path& p) { return lies_inside(props, p) && p != props; };
  if (!is_prop_folder(*dir)) return Error{"pictures can only move into a prop folder"};
  // The folder itself deleted since is its folder removed too. It is followed from the click that
  // picked it, which may come well after the one that chose the picture.
  auto now = where_since(folder_since ? folder_since : since, *dir);
  if (!now) return Error{kFolderRemovedText};
  dir = *now;
  if (!is_prop_folder(*dir)) return Error{"pictures can only move into a prop folder"};
  if (auto made = files::create_folders(*dir); !made) return made.error();
  auto name = src->filename();
  if (name.empty()) return Error{"no file name"};
  path dst = *dir / name;
  if (dst == *src) return relative_library_path(*src);
  if (is_face_filter(core::library_root(), *src)) return Error{kFaceFilterStaysText};
  auto moved = rename_to_free_name(*src, dst, clock);
  if (!moved && is_lasting_failure(moved.error())) return library_write_failure("moving a picture", dst, moved.error());
  // Gone since it was looked at (deleted in Explorer meanwhile): answered at once, as above.
  if (!moved && moved.error().code == ENOENT && !files::entry_info(*src))
    return Error{"that picture is not there any more"};
  if (!moved) return Error{"Windows is still busy with this picture. Try again in a moment."};
  arrangements().note(*src, *moved);
  return relative_library_path(*moved);
}

Result<void> library_delete(const std::string& p, RecycleBin& bin, Clock& clock,
                            const PackRemover& remove_pack) {
  wait_for_root_before_writing(clock);
  if (names_protected_folder(p)) return Error{"this folder can't be removed"};
  auto target = resolve_library_path(p);
  if (!target) return target.error();
  auto root = core::library_root();
  auto turn = arranging_turn();
  // A missing file answers at once: the studio deletes parts files that may never have been made.
  auto outcome = move_to_bin_retrying(bin, *target, clock);
  if (outcome.ok()) {
    arrangements().note(*target, std::nullopt);
    return {};
  }
  std::string kept = fmt::format("couldn't move it to the Recycle Bin (code {})", outcome.code);
  // Only a pack's own files: a folder of hers that happens to lie in Packs, and what she put into
  // a pack's folder, stay.
  auto info = files::entry_info(*target);
  if (lies_inside(root / "Packs", *target) && info && info->is_folder && remove_pack) {
    if (auto removed = remove_pack(*target)) {
      if (!files::entry_info(*target)) arrangements().note(*target, std::nullopt);
      return *removed;
    }
  }
  return Error{kept};
}

Result<void> library_open(const std::optional<std::string>& p, DesktopShell& shell) {
  path target = core::library_root();
  if (p) {
    auto resolved = resolve_library_path(*p);
    if (!resolved) return resolved.error();
    target = *resolved;
  }
  auto info = files::entry_info(target);
  auto shown = !info || info->is_folder ? shell.open_folder(target) : shell.show_in_folder(target);
  if (!shown) {
    log_line("library", fmt::format("opening {} failed: {}", target.string(), shown.error().text));
    return shown.error();
  }
  return {};
}

}  // namespace qvcam::library
