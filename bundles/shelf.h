#pragma once
// The service's bundle shelf: the list of bundles on offer joined with the installed versions,
// and adding one bundle: its link, its download with progress, its checks and the importer.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bundles/installed.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/webview/host.h"

namespace qvcam::bundles {

inline constexpr uint64_t kMaxBundleBytes = 536'870'912;  // 400 MiB of pictures and the archive
inline constexpr uint64_t kMaxListBytes = 2'097'152;

struct Listed {
  std::string id;
  std::string version;
  std::string title;
  std::string description;
  uint32_t pictures = 0;
  uint64_t size = 0;
  std::string sha256;
  std::string preview;  // "" unless it begins with one "/"
};

// The service's list, or its parse fault.
Result<std::vector<Listed>> read_bundle_list(std::string_view doc);
// GET <base>/v1/bundles: the entries in the service's order, or a teacher text. Blocking.
Result<std::vector<Listed>> fetch_bundle_list(const std::string& base);

// {bundles, installed, service} from a fetched list and the installed packs.
webview::Json shelf_answer(const std::vector<Listed>& bundles, const std::vector<PackInfo>& packs,
                           const std::string& base);
// The command: the list, the installed versions and the base. Blocking worker thread.
Result<webview::Json> bundle_shelf();

// What a download reports: the event name and its payload.
using Emit = std::function<void(const std::string& event, const webview::Json& payload)>;

struct Downloaded {
  std::string bytes;
  Listed entry;
};
// The bundle's file, checked against the list. Blocking worker thread.
Result<Downloaded> download_bundle(const std::string& base, const std::string& id, const Emit& emit,
                                   Clock& clock = system_clock());

// Checks the id, downloads and imports into `library_root`; answers the importer's record.
// Blocking worker thread.
Result<PackAdded> add_bundle(const std::string& base, const std::string& id, const Emit& emit,
                             const std::filesystem::path& library_root, Clock& clock = system_clock());
// The command: the service's base and the library root of this run.
Result<webview::Json> bundle_add(const std::string& id, const Emit& emit);

// The command for a picked file's bytes. Blocking worker thread.
Result<webview::Json> pack_import(const std::string& bytes);

// The configured service base address without a trailing "/".
std::string service_base_address();

}  // namespace qvcam::bundles
