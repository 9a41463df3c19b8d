#include "content/served_lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "content/index.h"
#include "content/manifest.h"
#include "content/root.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/shared_folder.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;

// What each list file is as the folder shows it now, by name in listing order of names.
struct ListFile {
  std::string name;
  files::Standing standing = files::Standing::missing;
  files::FileIdentity identity;
  bool operator==(const ListFile&) const = default;
};
using ListsIdentity = std::vector<ListFile>;

ListsIdentity lists_identity(const fs::path& root) {
  std::vector<std::string> names{".release", ".manifest.json", ".manifest.sig"};
  if (auto listed = files::list(root)) {
    std::vector<std::string> kept;
    for (auto& name : *listed)
      if (is_kept_lists_name(name)) kept.push_back(std::move(name));
    std::sort(kept.begin(), kept.end());
    names.insert(names.end(), kept.begin(), kept.end());
  }
  ListsIdentity out;
  for (auto& name : names) {
    const auto look = files::look_below(root, name);
    out.push_back({std::move(name), look.standing, look.identity});
  }
  return out;
}

// One reading at a time; what the lists' files were when they were last read.
std::mutex reading_lock;
struct LastRead {
  fs::path root;
  ListsIdentity identity;
};
std::optional<LastRead> last_read;

// Holds `reading_lock`. The identity is taken before the files are read: a change while they are
// read shows at the next look.
void read_lists(const fs::path& root, ListsIdentity identity) {
  last_read = LastRead{root, std::move(identity)};
  auto installed = read_installed_manifest(root);
  if (!installed) {
    set_served_code_files({});
    set_listed_files({});
    log_line("content",
             "no signed picture list beside the pictures: code files are not served until Repair "
             "pictures fetches it");
    return;
  }
  // Every file may hold the bytes of the installed list or of a kept one it was put in place under.
  ListedFiles listed = signed_digests_of(installed->manifest);
  std::vector<const Entry*> code;
  std::unordered_set<std::string_view> code_paths;
  for (const Entry& e : installed->manifest.files)
    if (e.is_code() && code_paths.insert(e.path).second) code.push_back(&e);
  const size_t installed_code = code.size();
  const auto kept = read_kept_lists(root);
  for (const ReleaseManifest& list : kept)
    for (const Entry& e : list.files) {
      add_digest(listed[e.path], {e.sha256, e.size});
      if (e.is_code() && code_paths.insert(e.path).second) code.push_back(&e);
    }
  // Code files are hashed in full: one is served when its bytes are one of its signed digests.
  ServedCodeFiles served;
  size_t n = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    const auto& digests = listed[code[i]->path];
    if (file_holds(root, code[i]->path, digests))
      served.emplace(code[i]->path, digests);
    else if (i < installed_code)
      ++n;
  }
  set_listed_files(std::move(listed));
  if (n > 0)
    log_line("content", fmt::format("{} code files missing or changed: not served (Repair pictures fixes them)", n));
  set_served_code_files(std::move(served));
}

}  // namespace

void check_installed_content(const fs::path& root) {
  std::lock_guard lock(reading_lock);
  read_lists(root, lists_identity(root));
}

void serve_no_lists(const std::optional<fs::path>& folder) {
  std::lock_guard lock(reading_lock);
  set_served_code_files({});
  set_listed_files({});
  if (folder)
    last_read = LastRead{*folder, lists_identity(*folder)};
  else
    last_read.reset();
}

bool renew_if_changed(const fs::path& root) {
  std::lock_guard lock(reading_lock);
  if (!last_read) return false;
  auto now = lists_identity(root);
  if (last_read->root == root && last_read->identity == now) return false;
  read_lists(root, std::move(now));
  return true;
}

}  // namespace qvcam::content
