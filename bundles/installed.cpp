/*
 * Reads the record an installed pack keeps in its folder's manifest.json, and from it tells the
 * pack's own files apart from what the teacher added. installed_record parses that record.
 * pack_own_paths turns its items into normalized relative paths. list_hers walks the folder
 * against those paths, and remove_pack_own_files uses both to delete only the pack's files and the
 * folders they emptied. list_packs gathers the installed packs under Packs, and the json functions
 * turn packs and import results into webview JSON.
 */
#include "bundles/installed.h"

#include <fmt/format.h>

#include <algorithm>

#include "content/text.h"
#include "core/library_root.h"
#include "core/settings_store.h"
#include "library/paths.h"
#include "platform/files.h"
#include "platform/folder_tree.h"
#include "platform/unicode_text.h"

namespace qvcam::bundles {
namespace {

using Kind = json::Value::Kind;

// Numbers are parsed again from their text, and text that does not parse becomes null. For
// objects, a later duplicate key overwrites an earlier one.
webview::Json to_json(const json::Value& v) {
  switch (v.kind) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return v.flag;
    case Kind::number: {
      auto n = webview::Json::parse(v.text, nullptr, false);
      return n.is_discarded() ? webview::Json(nullptr) : n;
    }
    case Kind::string:
      return v.text;
    case Kind::array: {
      auto out = webview::Json::array();
      for (const auto& item : v.items) out.push_back(to_json(item));
      return out;
    }
    case Kind::object: {
      auto out = webview::Json::object();
      for (const auto& [key, value] : v.members) out[key] = to_json(value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// The second argument follows links, so a link to a folder counts. A missing or non-folder path,
// an unreadable or oversize manifest.json, or one that does not parse all give nullopt.
std::optional<PackManifest> installed_record(const path& folder) {
  auto meta = files::metadata(folder, true);
  if (!meta || meta->kind != files::Kind::folder) return std::nullopt;
  // The whole file: the installed form is written out larger than the signed manifest.
  auto bytes = files::read_all(folder / "manifest.json", core::kMaxJsonFileBytes);
  if (!bytes) return std::nullopt;
  auto manifest = read_pack_manifest(*bytes);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

bool holds_installed_pack(const path& folder) { return installed_record(folder).has_value(); }

// manifest.json is always counted as the pack's own. Paths are turned to forward slashes and
// normalized, so "set1\\.\\a.png" is stored as "set1/a.png" and matches what list_hers builds.
std::set<std::string> pack_own_paths(const PackManifest& record) {
  std::set<std::string> out{"manifest.json"};
  // The record on disk is hers to edit: a path the importer would have refused names no file of the pack.
  auto add = [&](std::string p) {
    if (!is_safe_pack_path(p)) return;
    std::replace(p.begin(), p.end(), '\\', '/');
    out.insert(std::filesystem::path(p).lexically_normal().generic_string());
  };
  for (const auto& item : record.items) {
    const json::Value* file = member(item, "file");
    if (file && file->kind == json::Value::Kind::string) add(file->text);
    if (auto frames = pack_frames(item))
      for (const auto& frame : *frames) add(frame);
  }
  return out;
}

namespace {

// Whether `rel` is a folder on the way to a path the pack names.
bool holds_own_path(const std::set<std::string>& own_paths, const std::string& rel) {
  // The set is sorted, so any path beginning with rel + "/" lies at or after lower_bound. For
  // "set1" this finds "set1/a.png" but rejects "set10/b.png".
  auto it = own_paths.lower_bound(rel + "/");
  return it != own_paths.end() && it->starts_with(rel + "/");
}

}  // namespace

// Walks the folder depth-first with an explicit stack, starting from the empty relative path. The
// pack's own paths are skipped. The walk goes into a folder only when it leads to one of them, so
// a file, a link, or a folder holding nothing of the pack's is reported whole as a single entry.
// Returns false when some folder could not be listed, but still gives what the other folders
// yielded.
bool list_hers(const path& folder, const std::set<std::string>& own_paths, std::vector<std::string>& out) {
  bool whole = true;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    std::string at = std::move(folders.back());
    folders.pop_back();
    auto names = files::list(at.empty() ? folder : folder / at);
    if (!names) {
      whole = false;
      continue;
    }
    for (const auto& name : *names) {
      std::string rel = at.empty() ? name : at + "/" + name;
      if (own_paths.contains(rel)) continue;
      // Links are not followed, so a link to a folder is reported as hers rather than walked into.
      auto info = files::metadata(folder / rel, /*follow_links=*/false);
      if (info && info->kind == files::Kind::folder && holds_own_path(own_paths, rel)) {
        folders.push_back(rel);
        continue;
      }
      out.push_back(rel);
    }
  }
  return whole;
}

// At most five names are shown, so seven names give five quoted names followed by " and 2 more".
std::string quoted_names(const std::vector<std::string>& names) {
  constexpr size_t kShown = 5;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + ("\"" + names[i] + "\"");
  if (names.size() > kShown) out += fmt::format(" and {} more", names.size() - kShown);
  return out;
}

// nullopt means the path is not a real folder with a readable record. A success Result comes only
// when the folder itself is gone, and otherwise the Error names what of hers is left.
std::optional<Result<void>> remove_pack_own_files(const path& folder) {
  if (auto top = files::metadata(folder, /*follow_links=*/false); !top || top->kind != files::Kind::folder)
    return std::nullopt;
  auto record = installed_record(folder);
  if (!record) return std::nullopt;
  const auto own_paths = pack_own_paths(*record);
  // Only through folders of the pack's own: a link of hers on the way leads out of it.
  auto plain_folder = [&](const std::string& rel) {
    auto info = files::metadata(folder / rel, /*follow_links=*/false);
    return info && info->kind == files::Kind::folder;
  };
  auto inside_plain_folders = [&](const std::string& rel) {
    for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      if (!plain_folder(rel.substr(0, slash))) return false;
    return true;
  };
  // Only a relative path that stays below the pack folder names a file of the pack.
  auto inside_pack = [](const std::string& rel) {
    const std::filesystem::path p(rel);
    if (rel.empty() || p.has_root_path()) return false;
    for (const auto& piece : p.lexically_normal())
      if (piece == "..") return false;
    return true;
  };
  std::set<std::string> emptied;
  // The record last: a removal cut short leaves a pack whose own files can still be told.
  std::vector<std::string> order(own_paths.begin(), own_paths.end());
  // Moves manifest.json to the end while the other paths keep their sorted order.
  std::stable_partition(order.begin(), order.end(),
                        [](const std::string& p) { return p != "manifest.json"; });
  for (const auto& rel : order) {
    // Skips paths that leave the folder or pass through anything but a plain folder.
    if (!inside_pack(rel) || !inside_plain_folders(rel)) continue;
    const path p = folder / rel;
    auto info = files::metadata(p, /*follow_links=*/false);
    if (!info) {
      // A pack file that is already missing is skipped. Any other metadata failure stops the
      // removal.
      if (files::nothing_there(info.error())) continue;
      return Result<void>(info.error());
    }
    if (info->kind == files::Kind::folder) continue;  // hers under a name the pack uses
    // The read-only mark is cleared on the parent folder and on the file before removing it.
    if (files::is_read_only(p.parent_path())) (void)files::clear_read_only(p.parent_path());
    if (files::is_read_only(p)) (void)files::clear_read_only(p);
    if (auto removed = files::remove(p); !removed) return Result<void>(removed.error());
    // Records every ancestor folder, so "a/b/c.png" adds "a/b" and "a". Walking the set in reverse
    // visits "a/b" before "a".
    for (auto at = std::filesystem::path(rel).parent_path(); !at.empty() && at.is_relative(); at = at.parent_path())
      emptied.insert(at.generic_string());
  }
  // Deepest first; a folder still holding anything stays.
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it)
    if (plain_folder(*it)) (void)files::remove_folder(folder / *it);
  std::vector<std::string> hers;
  const bool whole = list_hers(folder, own_paths, hers);
  // The folder itself goes only when the listing was complete and found nothing of hers.
  if (whole && hers.empty() && files::remove_folder(folder)) return Result<void>();
  std::sort(hers.begin(), hers.end());
  return Result<void>(
      Error{fmt::format("The Recycle Bin couldn't take the pack, so its own pictures were removed. Your own "
                        "{} in Packs/{} {} kept.",
                        hers.empty() ? std::string("files") : quoted_names(hers), folder.filename().string(),
                        hers.size() == 1 ? "was" : "were")});
}

// Names starting with '.' are skipped, which excludes the importer's ".importing-" and
// ".replaced-" work folders.
std::vector<PackInfo> list_packs(const path& packs_folder) {
  auto names = files::list(packs_folder);
  if (!names) return {};
  std::vector<std::pair<std::string, PackInfo>> keyed;
  for (const auto& name : *names) {
    // dir is the name after a round trip through decode_utf8 and encode_utf8, while the folder is
    // still looked up by its raw name.
    std::string dir = text::encode_utf8(text::decode_utf8(name));
    if (dir.empty() || dir.front() == '.') continue;
    // A folder no request could reach ("Zoo."): its pictures could neither be shown nor deleted.
    if (!library::is_library_name_allowed(name)) continue;
    auto manifest = installed_record(packs_folder / name);
    if (!manifest) continue;
    std::string key = content::text::lower(manifest->name);
    keyed.push_back({std::move(key), PackInfo{std::move(dir), std::move(*manifest)}});
  }
  // Sorted by lowercased manifest name. The sort is stable, so packs with equal keys keep the
  // order in which they were listed.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PackInfo> out;
  out.reserve(keyed.size());
  for (auto& [key, pack] : keyed) out.push_back(std::move(pack));
  return out;
}

std::vector<PackInfo> list_packs() { return list_packs(core::library_root() / "Packs"); }

// Optional manifest fields appear only when present. format is held as text and parsed back into a
// value.
webview::Json pack_info_json(const PackInfo& pack) {
  const PackManifest& m = pack.manifest;
  auto manifest = webview::Json::object();
  manifest["name"] = m.name;
  manifest["type"] = m.type;
  auto items = webview::Json::array();
  for (const auto& item : m.items) items.push_back(to_json(item));
  manifest["items"] = std::move(items);
  if (m.format) manifest["format"] = webview::Json::parse(*m.format);
  if (m.id) manifest["id"] = *m.id;
  if (m.version) manifest["version"] = *m.version;
  if (m.author) manifest["author"] = *m.author;
  if (m.files) {
    auto files = webview::Json::object();
    for (const auto& [p, digest] : *m.files) files[p] = digest;
    manifest["files"] = std::move(files);
  }
  if (m.bundle) manifest["bundle"] = to_json(*m.bundle);
  auto out = webview::Json::object();
  out["dir"] = pack.dir;
  out["manifest"] = std::move(manifest);
  return out;
}

webview::Json packs_json(const std::vector<PackInfo>& packs) {
  auto out = webview::Json::array();
  for (const auto& pack : packs) out.push_back(pack_info_json(pack));
  return out;
}

webview::Json pack_added_json(const PackAdded& added) {
  auto out = webview::Json::object();
  out["dir"] = added.dir;
  out["name"] = added.name;
  out["type"] = added.type;
  out["count"] = added.count;
  out["replaced"] = added.replaced;
  // note is left out when empty, so the page sees it only when the import had something to say.
  if (!added.note.empty()) out["note"] = added.note;
  return out;
}

}  // namespace qvcam::bundles
