/*
 * Writes or removes an XDG autostart desktop file that starts the program with its arguments at
 * sign-in. Being enabled means only that the entry file exists, so enabled() reads back whatever
 * the last set_enabled() left on disk.
 */
#include "platform/startup_entry.h"

#include "platform/files.h"
#include "platform/folders.h"

namespace qvcam {

StartupEntry::StartupEntry(std::filesystem::path file, std::filesystem::path program,
                           std::vector<std::string> args)
    : file_(std::move(file)), program_(std::move(program)), args_(std::move(args)) {}

// Wraps the argument in double quotes, puts a backslash before each of ", `, $ and \, and doubles
// each %, so a"b% becomes "a\"b%%".
std::string desktop_exec_quote(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a lone % would be a field code
    quoted += c;
  }
  return quoted + "\"";
}

Result<void> StartupEntry::set_enabled(bool on) {
  if (!on) {
    // Disabling an entry that is already absent succeeds without touching the disk.
    if (!files::exists(file_)) return {};
    return files::remove(file_);
  }
  std::string exec = desktop_exec_quote(program_.string());
  for (const auto& a : args_) exec += " " + desktop_exec_quote(a);
  std::string text = "[Desktop Entry]\nType=Application\nName=Brindlemoss Cam\nExec=" + exec +
                     "\nX-GNOME-Autostart-enabled=true\n";
  if (auto r = files::create_folders(file_.parent_path()); !r) return r;
  auto tmp = file_;
  tmp += ".tmp";
  return files::replace_file(file_, tmp, text);
}

bool StartupEntry::enabled() const { return files::exists(file_); }

std::optional<std::filesystem::path> autostart_file(const std::string& name) {
  auto roaming = folders::roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / "autostart" / (name + ".desktop");
}

}  // namespace qvcam
