#include "content/root.h"

#include <memory>
#include <mutex>

#include "platform/environment.h"
#include "platform/files.h"

namespace qvcam::content {
namespace {

std::mutex content_lock;
// Null until the set-up step stores the first list: every code file is served until then.
std::unique_ptr<const ServedCodeFiles> served_code_files;
std::unique_ptr<const ListedFiles> listed_files;

}  // namespace

std::optional<std::filesystem::path> content_folder_path() {
  auto base = env::get("ProgramData");
  if (!base) return std::nullopt;
  return std::filesystem::path(*base) / "Brindlemoss Cam" / "Content";
}

std::optional<std::filesystem::path> content_root() {
  auto folder = content_folder_path();
  if (!folder) return std::nullopt;
  auto marker = files::metadata(*folder / ".qvcontent", true);
  if (!marker || marker->kind != files::Kind::file) return std::nullopt;
  return folder;
}

void set_served_code_files(ServedCodeFiles files) {
  auto next = std::make_unique<const ServedCodeFiles>(std::move(files));
  std::unique_ptr<const ServedCodeFiles> previous;
  {
    std::lock_guard lock(content_lock);
    previous = std::exchange(served_code_files, std::move(next));
  }
  // The old set is freed outside the lock.
}

bool is_served_code_file(std::string_view path) { return served_code_digest(path).has_value(); }

std::optional<std::string> served_code_digest(std::string_view path) {
  std::lock_guard lock(content_lock);
  if (!served_code_files) return std::string();
  auto it = served_code_files->find(std::string(path));
  if (it == served_code_files->end()) return std::nullopt;
  return it->second;
}

void set_listed_files(ListedFiles files) {
  auto next = std::make_unique<const ListedFiles>(std::move(files));
  std::unique_ptr<const ListedFiles> previous;
  {
    std::lock_guard lock(content_lock);
    previous = std::exchange(listed_files, std::move(next));
  }
}

std::optional<std::string> listed_digest(std::string_view path) {
  std::lock_guard lock(content_lock);
  if (!listed_files) return std::nullopt;
  auto it = listed_files->find(std::string(path));
  if (it == listed_files->end()) return std::nullopt;
  return it->second;
}

}  // namespace qvcam::content
