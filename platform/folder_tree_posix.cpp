/*
 * Clears owner write bits and removes whole folders on POSIX, using std::filesystem and the
 * project's file layer. remove_tree first walks the tree with clear_marks_below, giving each entry
 * that is not a link its owner write bit back, and then hands the folder to remove_all. A link
 * given as the top skips both steps and is removed alone. The injected fault for Op::remove is
 * checked just before each deletion.
 */
#include "platform/folder_tree.h"

#include "platform/files.h"

namespace qvcam::files {
namespace {

namespace fs = std::filesystem;

void clear_marks_below(const fs::path& folder) {
  for (const auto& entry : folder_entries(folder)) {
    auto meta = metadata(entry, false);
    // Entries whose metadata cannot be read, and links, are skipped, so the walk never leaves the
    // folder through a link.
    if (!meta || meta->kind == Kind::link) continue;
    // A failed clear is dropped; the deletion that follows is what answers.
    if (is_read_only(entry)) (void)clear_read_only(entry);
    if (meta->kind == Kind::folder) clear_marks_below(entry);
  }
}

}  // namespace

std::vector<fs::path> folder_entries(const fs::path& folder) {
  auto names = list(folder);
  if (!names) return {};
  std::vector<fs::path> out;
  out.reserve(names->size());
  for (const auto& name : *names) out.push_back(folder / name);
  return out;
}

bool is_read_only(const fs::path& p) {
  std::error_code ec;
  auto status = fs::symlink_status(p, ec);
  if (ec || fs::is_symlink(status)) return false;
  return (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

Result<void> clear_read_only(const fs::path& p) {
  std::error_code ec;
  auto status = fs::symlink_status(p, ec);
  if (ec) return os_error(ec.value());
  if (fs::is_symlink(status)) return {};
  fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
  if (ec) return os_error(ec.value());
  return {};
}

Result<void> remove_tree(const fs::path& folder) {
  // A link at the top is removed itself: nothing behind it is listed or has its marks cleared.
  auto top = metadata(folder, false);
  if (top && top->kind == Kind::link) {
    // The fault check comes before deletion, so an injected fault leaves the link in place.
    if (auto fault = injected_fault(Op::remove, folder)) return *fault;
    std::error_code ec;
    fs::remove(folder, ec);
    if (ec) return os_error(ec.value());
    return {};
  }
  clear_marks_below(folder);
  if (auto fault = injected_fault(Op::remove, folder)) return *fault;
  std::error_code ec;
  // A path that does not exist gives no error here, so nothing to remove counts as success.
  fs::remove_all(folder, ec);
  if (ec) return os_error(ec.value());
  return {};
}

}  // namespace qvcam::files
