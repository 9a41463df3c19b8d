#include "library/look_picture.h"

#include <fmt/format.h>

#include <cerrno>

#include "core/library_root.h"
#include "library/file_commands.h"
#include "library/paths.h"
#include "platform/log.h"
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
  // Any file may carry a picture's name (a recording renamed by mistake): no more is read than
  // the library keeps of a picture.
  auto bytes = files::read_all(file, kMaxPictureBytes);
  if (!bytes && bytes.error().code == EFBIG)
    return Error{fmt::format("the picture is too large (more than {} MB)", kMaxPictureBytes >> 20)};
  if (!bytes) return bytes.error();
  log_line(
      "page", fmt::format("look picture chosen: {} ({} KB)", file.filename().string(), bytes->size() / 1024));
  return std::move(*bytes);
}

}  // namespace qvcam::library
