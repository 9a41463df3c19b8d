#pragma once
// Installed packs as the rest of the program sees them: the listing of "Packs", the records of
// a listed and an added pack, and the folder remover and walker shared with the library.
#include <filesystem>
#include <optional>
#include <set>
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
  // Words for the teacher when something of her own stood at the pack's folder name: where it
  // went, or where the pack went instead. Empty otherwise.
  std::string note;
};

// The installed record in `folder`: its "manifest.json" read as the listing reads it. None for
// anything else: a folder of her own, a file, a manifest that does not read. Only a folder holding
// such a record is a pack's, which an import may replace and a delete may remove for good.
std::optional<PackManifest> installed_record(const path& folder);
bool holds_installed_pack(const path& folder);

// The paths an installed pack's record names (its pictures, their frames, the record itself) as
// they lie in its folder, "/" between the names.
std::set<std::string> pack_own_paths(const PackManifest& record);

// Her own entries in a pack's folder: everything its record does not name, each named where it
// lies relative to `folder` (a folder of hers whole, a folder of the pack looked into). `out`
// gets them in the order found. False when a folder in it could not be listed: then more of
// hers may lie there than `out` holds.
bool list_hers(const path& folder, const std::set<std::string>& own_paths, std::vector<std::string>& out);

// Names in quotes, the first five and how many more.
std::string quoted_names(const std::vector<std::string>& names);

// Removes for good what the installed record in `folder` names (and the pack's folders left
// empty, the folder too when nothing else is in it); her own files stay where they are. None
// when `folder` holds no record that reads: nothing is removed. Her entries left answer an error
// that names them; a removal that fails answers the system's text. Blocking.
std::optional<Result<void>> remove_pack_own_files(const path& folder);

// The packs under `packs_folder` (default: the library's "Packs"), in name order. Never fails:
// anything unreadable or hidden (a name beginning with ".") is left out. Blocking worker thread.
std::vector<PackInfo> list_packs(const path& packs_folder);
std::vector<PackInfo> list_packs();

// {dir, manifest: {name, type, items, format?, id?, version?, author?, files?, bundle?}}.
webview::Json pack_info_json(const PackInfo& pack);
webview::Json packs_json(const std::vector<PackInfo>& packs);
// {dir, name, type, count, replaced, note?}: the note only when there is one.
webview::Json pack_added_json(const PackAdded& added);

// The folder walker, read-only marks and remover, shared with the library's delete.
using files::clear_read_only;
using files::folder_entries;
using files::is_read_only;
using files::remove_tree;

}  // namespace qvcam::bundles
