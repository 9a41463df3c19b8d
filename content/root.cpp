#include "content/root.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/shared_folder.h"

namespace qvcam::content {
namespace {

std::mutex content_lock;
// Null until the set-up step stores the first list: every code file is served until then.
std::shared_ptr<const ServedCodeFiles> served_code_files;
std::shared_ptr<const ListedFiles> listed_files;

}  // namespace

std::optional<std::filesystem::path> content_folder_path() {
  auto base = env::get("ProgramData");
  if (!base) return std::nullopt;
  return std::filesystem::path(*base) / "Brindlemoss Cam" / "Content";
}

bool has_content_marker(const std::filesystem::path& folder) {
  auto marker = files::metadata(folder / ".qvcontent", true);
  return marker && marker->kind == files::Kind::file;
}

std::optional<std::filesystem::path> content_root() {
  auto folder = content_folder_path();
  if (!folder) return std::nullopt;
  // Never reached through a link another account put on its way.
  if (files::root_is_linked(*folder) || !has_content_marker(*folder)) return std::nullopt;
  return folder;
}

bool has_digest(const std::vector<SignedBytes>& digests, const SignedBytes& bytes) {
  return std::find(digests.begin(), digests.end(), bytes) != digests.end();
}

void add_digest(std::vector<SignedBytes>& digests, const SignedBytes& bytes) {
  if (!has_digest(digests, bytes)) digests.push_back(bytes);
}

void set_served_code_files(ServedCodeFiles files) {
  std::shared_ptr<const ServedCodeFiles> next = std::make_shared<const ServedCodeFiles>(std::move(files));
  std::shared_ptr<const ServedCodeFiles> previous;
  {
    std::lock_guard lock(content_lock);
    previous = std::exchange(served_code_files, std::move(next));
  }
  // The old set is freed outside the lock.
}

bool is_served_code_file(std::string_view path) { return served_code_digests(path).has_value(); }

std::optional<std::vector<SignedBytes>> served_code_digests(std::string_view path) {
  std::lock_guard lock(content_lock);
  if (!served_code_files) return std::vector<SignedBytes>();
  auto it = served_code_files->find(std::string(path));
  if (it == served_code_files->end()) return std::nullopt;
  return it->second;
}

void set_listed_files(ListedFiles files) {
  std::shared_ptr<const ListedFiles> next = std::make_shared<const ListedFiles>(std::move(files));
  std::shared_ptr<const ListedFiles> previous;
  {
    std::lock_guard lock(content_lock);
    previous = std::exchange(listed_files, std::move(next));
  }
}

namespace {
// `into` with every digest of `more` added (for its own paths only unless `every_path`); null stays null.
std::shared_ptr<const SignedDigests> with_digests(const SignedDigests* into, const SignedDigests& more,
                                                  bool every_path) {
  if (!into) return nullptr;
  auto next = std::make_shared<SignedDigests>(*into);
  for (const auto& [path, digests] : more) {
    auto it = next->find(path);
    if (it == next->end()) {
      if (!every_path) continue;
      it = next->emplace(path, std::vector<SignedBytes>{}).first;
    }
    for (const auto& d : digests) add_digest(it->second, d);
  }
  return next;
}
}  // namespace

void add_signed_digests(const ListedFiles& files) {
  // Copied outside the lock; a store in between is kept (the copy is then made again from it).
  std::shared_ptr<const ListedFiles> listed_was, served_was;
  for (;;) {
    std::shared_ptr<const ListedFiles> listed_now;
    std::shared_ptr<const ServedCodeFiles> served_now;
    {
      std::lock_guard lock(content_lock);
      listed_now = listed_files;
      served_now = served_code_files;
    }
    // A code file is served only once a check found it intact: served paths take the new
    // digests, other paths stay out.
    auto listed_next = with_digests(listed_now.get(), files, true);
    auto served_next = with_digests(served_now.get(), files, false);
    std::lock_guard lock(content_lock);
    if (listed_files != listed_now || served_code_files != served_now) continue;
    if (listed_next) listed_was = std::exchange(listed_files, std::move(listed_next));
    if (served_next) served_was = std::exchange(served_code_files, std::move(served_next));
    return;
  }
}

std::optional<std::vector<SignedBytes>> listed_digests(std::string_view path) {
  std::lock_guard lock(content_lock);
  if (!listed_files) return std::nullopt;
  auto it = listed_files->find(std::string(path));
  if (it == listed_files->end()) return std::nullopt;
  return it->second;
}

}  // namespace qvcam::content
