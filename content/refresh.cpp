#include "content/refresh.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/settings_store.h"
#include "core/version.h"
#include "content/index.h"
#include "content/manifest.h"
#include "content/root.h"
#include "content/served_lists.h"
#include "platform/files.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;

constexpr size_t kReleaseLimit = 65'536;
constexpr size_t kListLimit = 4'194'304;
constexpr auto kRunLockRetry = std::chrono::seconds(2);

// Entries are never removed: a lock per folder for the life of the process.
std::shared_ptr<std::mutex> folder_lock(const fs::path& folder) {
  static std::mutex registry_mutex;
  static std::vector<std::pair<fs::path, std::shared_ptr<std::mutex>>> registry;
  std::lock_guard guard(registry_mutex);
  for (const auto& [path, lock] : registry)
    if (path == folder) return lock;  // compared component by component
  registry.emplace_back(folder, std::make_shared<std::mutex>());
  return registry.back().second;
}

struct Fetched {
  std::string release;
  ReleaseManifest manifest;
  std::string bytes;
  std::string signature;
};
struct NoReleaseYet {};
using FetchResult = std::variant<Fetched, NoReleaseYet, std::string>;

// At most `limit` + 1 bytes of the body: one more than allowed tells a body that is too long.
Result<std::string> read_limited(http::Response& answer, size_t limit) {
  std::string out;
  std::vector<char> buffer(65'536);
  while (out.size() <= limit) {
    auto n = answer.read(buffer.data(), std::min(buffer.size(), limit + 1 - out.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  return out;
}

FetchResult fetch_release(ServiceClient& service) {
  const std::string& base = service.base();
  http::Request ask;
  ask.url = base + "/v1/content/" + core::kProgramVersion;
  auto sent = service.client().send(ask);
  if (!sent) return std::string("no connection");
  auto& answer = **sent;
  if (answer.status() == 204) return NoReleaseYet{};
  if (answer.status() != 200) return fmt::format("the service answered {}", answer.status());
  auto body = read_limited(answer, kReleaseLimit);
  if (!body) return std::string("the service's answer was not understood");
  if (body->size() > kReleaseLimit) return std::string("the service's answer was larger than expected");
  auto release = read_release(*body);
  if (!release) return std::string("the service's answer was not understood");
  sent->reset();

  const std::string& address = release->manifest;
  std::string list_url;
  if (address.starts_with("https://") || address.starts_with("http://")) {
    if (!address.starts_with(base + "/"))
      return std::string("the picture list address is not on the Brindlemoss service");
    list_url = address;
  } else if (address.starts_with("/") && !address.starts_with("//")) {
    list_url = base + address;
  } else {
    return std::string("the picture list address was not understood");
  }
  http::Request get_list;
  get_list.url = list_url;
  auto listed = service.client().send(get_list);
  if (!listed) return std::string("no connection");
  int status = (*listed)->status();
  if (status < 200 || status > 299)
    return fmt::format("the picture list could not be downloaded ({})", status);
  auto bytes = read_limited(**listed, kListLimit);
  if (!bytes) return std::string("the picture list download stopped");
  if (bytes->size() > kListLimit) return std::string("the picture list is larger than expected");
  auto checked = verify_manifest(release->release, *bytes, release->signature);
  if (const auto* refused = std::get_if<ManifestError>(&checked)) return signature_failure_text(*refused);
  return Fetched{release->release, std::move(std::get<ReleaseManifest>(checked)), std::move(*bytes),
                 release->signature};
}

// Same release: the selected files are on disk as the index saw them, and the code files hash.
bool quick_check_clean(const fs::path& folder, const ReleaseManifest& list, const Selection& selection) {
  std::vector<Entry> examined;
  for (const Entry& e : list.files)
    if (selection.admits(e.path)) examined.push_back(e);
  Checked seen = compare_with_index(folder, examined, read_index(folder));
  if (!seen.missing.empty() || !seen.changed.empty()) return false;
  ReleaseManifest code;
  code.files = std::move(examined);
  Checked hashed = check_code_files(folder, code);
  return hashed.missing.empty() && hashed.changed.empty();
}

RefreshOutcome refresh_locked(const fs::path& folder, RefreshMode mode, const Selection& selection,
                              const std::function<void()>& on_wait, ServiceClient& service,
                              const InstallHooks& hooks, bool& lists_read) {
  const bool background = mode == RefreshMode::Background;
  bool waited = false;
  auto wait_once = [&] {
    if (!waited && on_wait) on_wait();
    waited = true;
  };
  // The folder lock.
  auto lock = folder_lock(folder);
  std::unique_lock held(*lock, std::try_to_lock);
  if (!held.owns_lock()) {
    if (background) return Skipped{};
    wait_once();
    held.lock();
  }
  // The file lock across processes; any failure other than "taken" goes on without it.
  std::optional<files::LockFile> run_lock;
  for (;;) {
    auto taken = files::lock_exclusive(folder / ".run-lock");
    if (taken) {
      run_lock.emplace(std::move(*taken));
      break;
    }
    if (taken.error().code != EWOULDBLOCK) break;
    if (background) return Skipped{};
    wait_once();
    service.clock().sleep_for(kRunLockRetry);
  }
  // The service's release and the installed one.
  FetchResult fetched = fetch_release(service);
  std::optional<InstalledManifest> installed = read_installed_manifest(folder);
  // Which list to install, if any.
  const ReleaseManifest* list = nullptr;
  const Fetched* fresh = std::get_if<Fetched>(&fetched);
  if (const auto* error = std::get_if<std::string>(&fetched)) {
    if (!installed || mode != RefreshMode::Repair) return RefreshError{*error};
    list = &installed->manifest;
  } else if (std::holds_alternative<NoReleaseYet>(fetched)) {
    if (!installed) return NoRelease{};
    if (mode != RefreshMode::Repair) return UpToDate{};
    list = &installed->manifest;
  } else {
    list = &fresh->manifest;
    // The quick check for a release already installed.
    if (installed && installed->release == fresh->release && mode != RefreshMode::Repair &&
        quick_check_clean(folder, *list, selection))
      return UpToDate{};
  }
  // A new list is kept before any of its files is put in place, and its digests served at once:
  // every picture stays served while files change under it, also after a swap cut short.
  const bool new_release = fresh && (!installed || installed->release != fresh->release);
  if (new_release) {
    keep_signed_list(folder, fresh->release, fresh->bytes, fresh->signature);
    add_signed_digests(signed_digests_of(fresh->manifest));
  }
  // Install.
  EntryFilter filter = [&](const Entry& e) {
    return mode == RefreshMode::Repair || selection.admits(e.path);
  };
  InstallOutcome outcome = install_content(folder, *list, service, hooks, filter);
  // The list files, ".release" last, then the served code files.
  if (std::holds_alternative<Done>(outcome) || std::holds_alternative<RemovalRefused>(outcome)) {
    // An install of every entry leaves every file with the installed list's bytes.
    const bool every_entry = mode == RefreshMode::Repair || !selection.prefix;
    bool renewed = true;
    if (fresh) {
      // The list files are replaced below: files put in place under it and not since keep it.
      if (new_release && !every_entry) keep_installed_list(folder);
      renewed = core::write_atomic(folder / ".manifest.json", fresh->bytes) &&
                core::write_atomic(folder / ".manifest.sig", fresh->signature) &&
                core::write_atomic(folder / ".release", fresh->release);
    }
    if (renewed && every_entry) forget_kept_lists(folder);
    check_installed_content(folder);
    lists_read = true;
  }
  // The locks go with `run_lock` and `held`.
  return Ran{std::move(outcome)};
}

}  // namespace

RefreshOutcome refresh_picture_list(const fs::path& folder, RefreshMode mode, const Selection& selection,
                                    const std::function<void()>& on_wait, ServiceClient& service,
                                    const InstallHooks& hooks) {
  bool lists_read = false;
  RefreshOutcome outcome = refresh_locked(folder, mode, selection, on_wait, service, hooks, lists_read);
  // Whatever this refresh found, another account's program may have installed meanwhile: what it
  // put in place is served once its lists are read (only when their files changed).
  if (!lists_read) renew_if_changed(folder);
  return outcome;
}

}  // namespace qvcam::content
