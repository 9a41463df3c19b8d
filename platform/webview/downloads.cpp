#include "platform/webview/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_ops.h"
#include "platform/files.h"

namespace qvcam::webview {
namespace {

constexpr int kNumberedNames = 10000;

// The last part of a page's name for its file, without characters no file name should hold.
std::string plain_name(const std::string& suggested) {
  auto slash = suggested.find_last_of("/\\");
  std::string name = slash == std::string::npos ? suggested : suggested.substr(slash + 1);
  std::string kept;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) kept += static_cast<char>(c);
  auto first = kept.find_first_not_of(" .");
  if (first == std::string::npos) return "download";
  // Leading dots would hide the file; trailing ones and spaces are lost on Windows.
  kept = kept.substr(first);
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '.')) kept.pop_back();
  return kept;
}

// "notes.json" as "notes (n).json"; a name without an extension gets the number at its end.
std::string numbered(const std::string& name, int n) {
  auto dot = name.rfind('.');
  auto stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  auto ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  return stem + " (" + std::to_string(n) + ")" + ext;
}

}  // namespace

Result<std::filesystem::path> reserve_download_file(const std::filesystem::path& folder,
                                                    const std::string& suggested) {
  if (auto made = files::create_folders(folder); !made) return made.error();
  const std::string name = plain_name(suggested);
  for (int n = 0; n < kNumberedNames; ++n) {
    auto file = folder / (n == 0 ? name : numbered(name, n));
    auto made = files::create_new_file(file);
    if (made) return file;
    if (made.error().code != EEXIST)
      return Error{"cannot save " + file.string() + ": " +
                   std::generic_category().message(made.error().code)};
  }
  return Error{"cannot save " + name + ": every numbered name is taken in " + folder.string()};
}

void release_download_file(const std::filesystem::path& file) {
  auto m = files::metadata(file, false);
  if (m && m->kind == files::Kind::file && m->size == 0) (void)files::remove(file);
}

}  // namespace qvcam::webview
