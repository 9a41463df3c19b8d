#pragma once
// The one reading of the signed lists for serving: the installed list and every account's kept
// lists become the listed files and the served code files. The folder is shared by every account,
// and another account's program may install a release at any moment: the lists are read again
// whenever their files changed since this process last read them, told by the files' identity
// (never by reading the folder's pictures).
#include <filesystem>
#include <optional>

namespace qvcam::content {

// Reads the lists afresh: hashes the code files, stores the intact ones as the served list and
// every listed file's signed bytes, with a log line (tag "content") when the list is missing or
// code files are. Set-up thread, refresh worker, or a request of the content scheme.
void check_installed_content(const std::filesystem::path& root);

// Nothing is served from `folder` (the set-up step without a content folder): an empty served
// list, no listed file; a list that appears there later is read by renew_if_changed.
void serve_no_lists(const std::optional<std::filesystem::path>& folder);

// check_installed_content again when the list files of `root` (the installed list's three files,
// every kept-lists file, the folder's listing of them) are not as this process last read them.
// Nothing before a first reading. Whether the lists were read again. Any thread; the cost of an
// unchanged folder is one listing of it and a look at each list file.
bool renew_if_changed(const std::filesystem::path& root);

}  // namespace qvcam::content
