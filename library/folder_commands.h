#pragma once
// The commands that arrange the library: make a prop folder, rename, move a picture into a prop
// folder, put a file or folder in the Recycle Bin, show one in the file manager.
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/desktop_shell.h"
#include "platform/recycle_bin.h"
#include "platform/result.h"

namespace qvcam::library {

// Blocking worker threads (the retries wait up to about 3 s; writes wait for the root first).
Result<std::string> library_mkdir(const std::string& folder, Clock& clock = system_clock());
Result<std::string> library_rename(const std::string& from, const std::string& name,
                                   Clock& clock = system_clock());
Result<std::string> library_move(const std::string& from, const std::string& folder,
                                 Clock& clock = system_clock());
Result<void> library_delete(const std::string& p, RecycleBin& bin = system_recycle_bin(),
                            Clock& clock = system_clock());
Result<void> library_open(const std::optional<std::string>& p, DesktopShell& shell = system_desktop_shell());

}  // namespace qvcam::library
