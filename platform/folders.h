#pragma once
// Well-known folders. The Windows variables (APPDATA, LOCALAPPDATA, ProgramData, ProgramFiles,
// USERPROFILE) win when set, so tests and users can point every folder elsewhere; otherwise the
// XDG places stand in. Nothing is created here.
#include <filesystem>
#include <optional>

namespace qvcam::folders {

using std::filesystem::path;

std::optional<path> roaming_app_data();  // APPDATA, else $XDG_CONFIG_HOME or ~/.config
std::optional<path> local_app_data();    // LOCALAPPDATA, else $XDG_DATA_HOME or ~/.local/share
std::optional<path> program_data();      // ProgramData, else $XDG_DATA_HOME or ~/.local/share
std::optional<path> program_files();     // ProgramFiles, else none: no copy counts as installed
std::optional<path> user_profile();      // USERPROFILE, else $HOME
std::optional<path> documents();         // USERPROFILE/Documents, else $XDG_DOCUMENTS_DIR or ~/Documents
std::optional<path> downloads();         // USERPROFILE/Downloads, else $XDG_DOWNLOAD_DIR or ~/Downloads
// The folder that holds the running program (its resource folder).
std::optional<path> program_folder();

}  // namespace qvcam::folders
