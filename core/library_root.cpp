/*
 * Holds one process-wide library root folder and a settled flag, each behind its own lock, never
 * both taken at once. prefer_library_root stores a folder and clears the flag; store_library_root
 * stores a folder, or clears it with nothing, and sets the flag, waking waiters.
 */
#include "core/library_root.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/unicode_text.h"

namespace qvcam::core {
namespace {

std::mutex slot_lock;
std::optional<std::filesystem::path> slot;

std::mutex settled_lock;
std::condition_variable settled_changed;
bool settled = false;

void set_settled(bool value) {
  std::lock_guard g(settled_lock);
  settled = value;
  // Only setting wakes waiters, since their predicate waits for true alone.
  if (value) settled_changed.notify_all();
}

}  // namespace

std::filesystem::path library_fallback_root() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  // An error from the platform call still yields a usable path.
  if (ec) temp = "/tmp";
  return temp / "Brindlemoss Cam";
}

std::filesystem::path library_root() {
  {
    std::lock_guard g(slot_lock);
    if (slot) return *slot;
  }
  return library_fallback_root();
}

void store_library_root(std::optional<std::filesystem::path> folder) {
  {
    std::lock_guard g(slot_lock);
    slot = std::move(folder);
  }
  set_settled(true);
}

void prefer_library_root(const std::filesystem::path& folder) {
  {
    std::lock_guard g(slot_lock);
    slot = folder;
  }
  set_settled(false);
}

bool library_settled() {
  std::lock_guard g(settled_lock);
  return settled;
}

bool wait_library_settled(std::chrono::milliseconds limit, Clock& clock) {
  // The deadline is fixed before taking the lock, so waiting for the lock counts against `limit`.
  auto deadline = clock.now() + limit;
  std::unique_lock lock(settled_lock);
  return clock.wait_until(lock, settled_changed, deadline, [] { return settled; });
}

bool is_onedrive_path(const std::filesystem::path& p) {
  // A path that is not valid UTF-8 is not lower-cased, so there only a lower-case "onedrive"
  // matches.
  return text::lower(p.string()).find("onedrive") != std::string::npos;
}

}  // namespace qvcam::core
