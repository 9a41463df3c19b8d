#pragma once
// The machine-wide content folder, its marker, and the served list of code files behind the
// content lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qvcam::content {

// ProgramData/Brindlemoss Cam/Content when its ".qvcontent" marker is a regular file (a link to
// one counts); asked afresh at every call. Any thread.
std::optional<std::filesystem::path> content_root();
// The same folder without the marker test; nothing only without ProgramData. Any thread.
std::optional<std::filesystem::path> content_folder_path();

// Served code files by relative path, each with the SHA-256 (lower-case hexadecimal) its bytes
// must have when served: the list's entries that were found intact.
using ServedCodeFiles = std::unordered_map<std::string, std::string>;

// Replaces the served list as a whole (an empty list serves no code file). Any thread.
void set_served_code_files(ServedCodeFiles files);
// True before the first store; afterwards whether the list holds `path` exactly. Any thread.
bool is_served_code_file(std::string_view path);
// The SHA-256 a served code file's bytes must have: nothing when it is not served, an empty text
// before the first store (nothing to hold the bytes to yet). Any thread.
std::optional<std::string> served_code_digest(std::string_view path);

// Every file of the installed signed list by relative path, with the SHA-256 its bytes must have
// when served: a listed file whose bytes differ is not served. Replaced as a whole (an empty list
// holds no file to them). Any thread.
using ListedFiles = std::unordered_map<std::string, std::string>;
void set_listed_files(ListedFiles files);
// The SHA-256 the file at `path` must have; nothing when the list does not name it (or before the
// first store). Any thread.
std::optional<std::string> listed_digest(std::string_view path);

}  // namespace qvcam::content
