#pragma once
// Installed packs as the rest of the program sees them: the listing of "Packs", the records of
// a listed and an added pack, and the folder remover and walker shared with the library.
#include <filesystem>
#include <string>
#include <vector>

#include "bundles/manifest.h"
#include "platform/folder_tree.h"
#include "platform/result.h"
#include "platform/webview/host.h"

namespace qvcam::bundles {

using std::filesystem::path;

struct PackInfo {
  std::string dir;
  PackManifest manifest;
};

struct PackAdded {
  std::string dir;
  std::string name;
  std::string type;
  uint64_t count = 0;
  bool replaced = false;
};

// The packs under `packs_folder` (default: the library's "Packs"), in name order. Never fails:
// anything unreadable or hidden (a name beginning with ".") is left out. Blocking worker thread.
std::vector<PackInfo> list_packs(const path& packs_folder);
std::vector<PackInfo> list_packs();

// {dir, manifest: {name, type, items, format?, id?, version?, author?, files?, bundle?}}.
webview::Json pack_info_json(const PackInfo& pack);
webview::Json packs_json(const std::vector<PackInfo>& packs);
// {dir, name, type, count, replaced}.
webview::Json pack_added_json(const PackAdded& added);

// The folder walker, read-only marks and remover, shared with the library's delete.
using files::clear_read_only;
using files::folder_entries;
using files::is_read_only;
using files::remove_tree;

}  // namespace qvcam::bundles
