#pragma once
// The one operation that brings a content folder up to the service's current release, one
// refresh of a folder at a time: a lock per folder in the process, ".run-lock" across processes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "content/install.h"
#include "content/outcome.h"
#include "content/service_client.h"

namespace qvcam::content {

enum class RefreshMode : uint8_t {
  Background = 0,  // the download thread: gives up when the folder is busy
  Repair = 1,      // content_repair: waits, always installs, falls back on the installed list
  Get = 2,         // content_get: waits
};

// Which entries may be fetched: all, or those whose path begins with `prefix` (byte by byte).
struct Selection {
  std::optional<std::string> prefix;
  bool admits(std::string_view path) const { return !prefix || path.starts_with(*prefix); }
};

// Never fails otherwise: every problem is an outcome. `on_wait` is called at most once, when the
// refresh waits for another one. Writes no log line. Blocking worker thread.
RefreshOutcome refresh_picture_list(const std::filesystem::path& folder, RefreshMode mode,
                                    const Selection& selection, const std::function<void()>& on_wait,
                                    ServiceClient& service, const InstallHooks& hooks);

}  // namespace qvcam::content
