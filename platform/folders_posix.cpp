/*
 * Each function takes its Windows variable first, then falls back through xdg(), which takes the
 * XDG variable or joins a fixed folder onto HOME. Without HOME the fallback is empty.
 */
#include "platform/folders.h"

#include <unistd.h>

#include "platform/environment.h"
#include "platform/program_file.h"

namespace qvcam::folders {
namespace {

std::optional<path> home() {
  if (auto h = env::get("HOME")) return path(*h);
  return std::nullopt;
}

std::optional<path> xdg(const char* variable, const char* under_home) {
  if (auto v = env::get(variable)) return path(*v);
  // For example, with XDG_CONFIG_HOME unset and HOME=/home/a, the result is /home/a/.config.
  if (auto h = home()) return *h / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<path> roaming_app_data() {
  if (auto v = env::get("APPDATA")) return path(*v);
  return xdg("XDG_CONFIG_HOME", ".config");
}

std::optional<path> local_app_data() {
  if (auto v = env::get("LOCALAPPDATA")) return path(*v);
  return xdg("XDG_DATA_HOME", ".local/share");
}

std::optional<path> program_data() {
  if (auto v = env::get("ProgramData")) return path(*v);
  // This shares local_app_data's fallback, so without ProgramData both give the same folder.
  return xdg("XDG_DATA_HOME", ".local/share");
}

std::optional<path> program_files() {
  if (auto v = env::get("ProgramFiles")) return path(*v);
  return std::nullopt;
}

std::optional<path> user_profile() {
  if (auto v = env::get("USERPROFILE")) return path(*v);
  return home();
}

std::optional<path> documents() {
  // USERPROFILE=/p gives /p/Documents even when XDG_DOCUMENTS_DIR is set.
  if (auto v = env::get("USERPROFILE")) return path(*v) / "Documents";
  return xdg("XDG_DOCUMENTS_DIR", "Documents");
}

std::optional<path> downloads() {
  if (auto v = env::get("USERPROFILE")) return path(*v) / "Downloads";
  return xdg("XDG_DOWNLOAD_DIR", "Downloads");
}

std::optional<path> program_folder() {
  int error = 0;
  auto program = program_file::current(error);
  // Any nonzero error gives no folder; otherwise /opt/x/bin/app gives /opt/x/bin.
  if (error != 0) return std::nullopt;
  return path(program).parent_path();
}

}  // namespace qvcam::folders
