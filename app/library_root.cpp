/*
 * Keeps one chosen library folder behind a mutex; readers get that folder or a fixed name under
 * the temporary directory.
 */
#include "app/library_root.h"

#include <mutex>
#include <system_error>

namespace qvcam::app {
namespace {

std::mutex slot_lock;
std::optional<std::filesystem::path> slot;

}  // namespace

std::filesystem::path library_root() {
  {
    std::lock_guard g(slot_lock);
    // The lock is released before the fallback path is built.
    if (slot) return *slot;
  }
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  // When the system gives no temporary directory, /tmp is used.
  if (ec) temp = "/tmp";
  return temp / "Brindlemoss Cam";
}

void store_library_root(std::optional<std::filesystem::path> folder) {
  std::lock_guard g(slot_lock);
  slot = std::move(folder);
}

}  // namespace qvcam::app
