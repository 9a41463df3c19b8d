#pragma once
// The open-file dialog. The window shell installs the one it shows (the Qt shell: a dialog
// modal to the calling window); without one (headless) every request answers "cancelled".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace qvcam {

struct OpenFileRequest {
  std::string owner;  // label of the window the dialog belongs to; empty for none
  std::string title;
  std::string filter_name;             // e.g. "Pictures"
  std::vector<std::string> patterns;   // e.g. "*.png"
  std::filesystem::path start_folder;  // ignored when it does not exist
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Shows the dialog and waits for the teacher: the chosen file, nothing when cancelled, or an
  // error text. Blocking worker threads only, never the window event-loop thread.
  virtual Result<std::optional<std::filesystem::path>> open_file(const OpenFileRequest& request) = 0;
};

// The installed dialog, or the one that always answers "cancelled". Any thread.
FileDialog& system_file_dialog();
// Installs the shell's dialog for the rest of the process (nullptr: back to "cancelled").
// Start-up only.
void install_file_dialog(FileDialog* dialog);

}  // namespace qvcam
