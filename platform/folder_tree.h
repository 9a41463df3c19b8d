#pragma once
// Whole folders: their entries, read-only marks (Windows' attribute; on Linux the owner's write
// bit) and removal with everything inside, never following a link out of the folder.
#include <filesystem>
#include <vector>

#include "platform/result.h"

namespace qvcam::files {

// The entries of one folder in the system's order; unreadable entries or folders give none.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder);

// A link's own mark is never read or changed: that would reach its target.
bool is_read_only(const std::filesystem::path& p);
Result<void> clear_read_only(const std::filesystem::path& p);

// Clears the read-only marks below `folder` (links and what they lead to untouched), then deletes
// it with everything in it; a link inside is removed, not followed, and a link given as `folder`
// is removed alone. Answers the deletion's fault (Op::remove); nothing there is no fault.
Result<void> remove_tree(const std::filesystem::path& folder);

}  // namespace qvcam::files
