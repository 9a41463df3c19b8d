#pragma once
// The machine-wide content folder, its marker, and the served list of code files behind the
// content lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "content/records.h"

namespace qvcam::content {

// ProgramData/Brindlemoss Cam/Content when its ".qvcontent" marker is a regular file (a link to
// one counts); asked afresh at every call. Any thread.
std::optional<std::filesystem::path> content_root();
// The same folder without the marker test; nothing only without ProgramData. Any thread.
std::optional<std::filesystem::path> content_folder_path();
// Whether the folder's ".qvcontent" marker is a regular file (a link to one counts), its way not
// walked: for a caller that has just reached a file below it through the shared folder's walk
// (open_below refuses a linked root by itself), so that the way is walked once. Any thread.
bool has_content_marker(const std::filesystem::path& folder);

// Relative path -> the bytes (digest and length) it may have: those of the signed picture lists the
// computer holds for it (the installed one, and the ones files were put in place under and not
// renewed since).
using SignedDigests = std::unordered_map<std::string, std::vector<SignedBytes>>;
// Served code files, each with the digests its bytes must have one of when served: the list's
// code entries found intact.
using ServedCodeFiles = SignedDigests;
// Whether `bytes` (digest and length) are one of a path's, and adding them unless they are. Any thread.
bool has_digest(const std::vector<SignedBytes>& digests, const SignedBytes& bytes);
void add_digest(std::vector<SignedBytes>& digests, const SignedBytes& bytes);

// Replaces the served list as a whole (an empty list serves no code file). Any thread.
void set_served_code_files(ServedCodeFiles files);
// True before the first store; afterwards whether the list holds `path` exactly. Any thread.
bool is_served_code_file(std::string_view path);
// The digests a served code file's bytes must have one of: nothing when it is not served, an
// empty list before the first store (nothing to hold the bytes to yet). Any thread.
std::optional<std::vector<SignedBytes>> served_code_digests(std::string_view path);

// Every file of the signed lists the computer holds, with the digests its bytes may have when
// served: a listed file whose bytes are none of them is not served. Replaced as a whole (an empty
// list holds no file to them). Any thread.
using ListedFiles = SignedDigests;
void set_listed_files(ListedFiles files);
// Adds a signed list's digests to the listed and served files before its files are put in place,
// so that every picture stays served while they change under it. Any thread.
void add_signed_digests(const ListedFiles& files);
// The digests the file at `path` may have; nothing when no list names it (or before the first
// store). Any thread.
std::optional<std::vector<SignedBytes>> listed_digests(std::string_view path);

}  // namespace qvcam::content
