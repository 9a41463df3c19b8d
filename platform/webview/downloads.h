#pragma once
// Where the web views save what a page hands over as a download: the teacher's Downloads folder,
// under the page's name, never over a file that is already there. Plain C++; the window shell
// hands the file to the browser.
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace qvcam::webview {

// Creates `folder` when missing and, in it, an empty file named `suggested` ("notes.json"), or
// "notes (1).json", "notes (2).json"... when that name is taken: a browser then writes the
// download over the empty file. Creating the file reserves its name, so two downloads at once
// never take the same one. Only the last part of `suggested` counts (a page names no folder),
// without control characters and leading dots; a name that is empty after that is "download".
Result<std::filesystem::path> reserve_download_file(const std::filesystem::path& folder,
                                                    const std::string& suggested);

// Removes a reserved file that stayed empty: the download it was kept for never came.
void release_download_file(const std::filesystem::path& file);

}  // namespace qvcam::webview
