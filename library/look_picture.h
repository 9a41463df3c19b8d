#pragma once
// The look picture chooser: the open-file dialog, modal to the page that asked, starting in the
// library's "Snapshots"; answers the chosen picture's bytes (empty when cancelled).
#include <string>

#include "platform/file_dialog.h"
#include "platform/result.h"

namespace qvcam::library {

// Blocking worker thread: waits for the teacher.
Result<std::string> pick_look_picture(const std::string& window, FileDialog& dialog = system_file_dialog());

}  // namespace qvcam::library
