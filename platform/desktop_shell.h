#pragma once
// Handing things to the desktop: a web page to the default browser, a file or folder to the file
// manager. Nothing is waited for. Linux: xdg-open, started with an argument list, so no
// character of an address or path can reach a shell.
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace qvcam {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // The error's code is the one the desktop gave for the refusal.
  virtual Result<void> open_url(const std::string& url) = 0;
  // A window of the file's folder, with the file selected where the file manager can do that.
  virtual Result<void> show_in_folder(const std::filesystem::path& file) = 0;
  virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
};

DesktopShell& system_desktop_shell();

}  // namespace qvcam
