#pragma once
// Brings the content folder into line with one checked picture list: fetch what is missing or
// damaged into ".staging", swap it all in through the journal, remove what the list dropped,
// and rewrite the index and the marker.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "content/outcome.h"
#include "content/records.h"
#include "content/service_client.h"

namespace qvcam::content {

// The caller's callbacks, called on the install's thread.
struct InstallHooks {
  std::function<bool()> watching;  // a class app reads the virtual camera: stop
  std::function<uint64_t(const std::filesystem::path&)> free_space;
  std::function<void(uint64_t done, uint64_t total)> progress;
};

using EntryFilter = std::function<bool(const Entry&)>;

// Blocking; seconds to hours on the refresh's worker. Logs with the tag "content".
InstallOutcome install_content(const std::filesystem::path& root, const ReleaseManifest& manifest,
                               ServiceClient& service, const InstallHooks& hooks, const EntryFilter& filter);

// Free bytes of the volume available to this user; 0 when the query fails.
uint64_t free_space(const std::filesystem::path& path);

// This account's plain file of the entry's staged name with the entry's length is in `staging`
// (not read).
bool is_staged(const std::filesystem::path& staging, const Entry& entry);

}  // namespace qvcam::content
