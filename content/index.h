#pragma once
// The local index beside the pictures: each file's length and last-write time as the disk
// showed them after the install, so a refresh compares instead of reading every picture.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/records.h"
#include "platform/result.h"

namespace qvcam::content {

struct Checked {
  std::vector<std::string> missing;  // manifest order
  std::vector<std::string> changed;
};

// Length and last-write time (whole milliseconds since 1970, rounded down) of the plain file at
// root/relative; nothing for a folder, a link on the way or at the name (another account's entry
// in the shared folder is not a file of ours), a time before 1970 or a failed query.
std::optional<Seen> file_seen(const std::filesystem::path& root, std::string_view relative);
Index build_index(const std::filesystem::path& root, const std::vector<Entry>& entries);
// Compact JSON into ".qvindex.json.tmp", then renamed over ".qvindex.json".
Result<void> write_index(const std::filesystem::path& root, const Index& index);
// The kept index, or an empty one when it is missing or refused.
Index read_index(const std::filesystem::path& root);
Checked compare_with_index(const std::filesystem::path& root, const std::vector<Entry>& entries,
                           const Index& index);
// By SHA-256 of the bytes, read through the no-link walk whoever owns the file: nothing there or a
// folder is missing, a link on the way or at the name, or anything else but a plain file, is
// changed (never hashed); so is a file of another length than the entry's (never read).
Checked check_files_by_hash(const std::filesystem::path& root, const std::vector<Entry>& entries);
// Whether the plain file at root/relative, read through the no-link walk whoever owns it, holds one
// of `signed_bytes`; false for anything else there or a failed read. Read only when its length is
// one of theirs, and no further.
bool file_holds(const std::filesystem::path& root, std::string_view relative,
                const std::vector<SignedBytes>& signed_bytes);
Checked check_code_files(const std::filesystem::path& root, const ReleaseManifest& manifest);
// Drops every path whose first character is "." (the folder's own bookkeeping), order kept.
void drop_dot_names(std::vector<std::string>& paths);

}  // namespace qvcam::content
