#pragma once
// The machine-wide content folder, its marker, and the served list of code files behind the
// content lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qvcam::content {

// ProgramData/Brindlemoss Cam/Content when its ".qvcontent" marker is a regular file (a link to
// one counts); asked afresh at every call. Any thread.
std::optional<std::filesystem::path> content_root();
// The same folder without the marker test; nothing only without ProgramData. Any thread.
std::optional<std::filesystem::path> content_folder_path();

// Replaces the served list as a whole (an empty set serves no code file). Any thread.
void set_served_code_files(std::unordered_set<std::string> paths);
// True before the first store; afterwards whether the set holds `path` exactly. Any thread.
bool is_served_code_file(std::string_view path);

}  // namespace qvcam::content
