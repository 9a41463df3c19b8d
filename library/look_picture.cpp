#include "library/look_picture.h"

#include <fmt/format.h>

#include "core/library_root.h"
#include "platform/log.h"
#include "library/paths.h"
#include "platform/files.h"

namespace qvcam::library {

Result<std::string> pick_look_picture(const std::string& window, FileDialog& dialog) {
  OpenFileRequest request;
  request.owner = window;
  request.title = "Choose the picture for this look";
  request.filter_name = "Pictures";
  request.patterns = {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.webp"};
  request.start_folder = core::library_root() / "Snapshots";
  auto chosen = dialog.open_file(request);
  if (!chosen) return chosen.error();
  if (!*chosen) return std::string();
  const auto& file = **chosen;
  if (!has_extension_in(file, kPictureExtensions)) return Error{"not a picture"};
  auto bytes = files::read_all(file);
  if (!bytes) return bytes.error();
  log_line(
      "page", fmt::format("look picture chosen: {} ({} KB)", file.filename().string(), bytes->size() / 1024));
  return std::move(*bytes);
}

}  // namespace qvcam::library
