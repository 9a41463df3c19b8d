#include "bundles/installed.h"

#include <algorithm>

#include "core/library_root.h"
#include "core/settings_store.h"
#include "library/paths.h"
#include "content/text.h"
#include "platform/files.h"
#include "platform/unicode_text.h"

namespace qvcam::bundles {
namespace {

using Kind = json::Value::Kind;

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

std::vector<PackInfo> list_packs(const path& packs_folder) {
  auto names = files::list(packs_folder);
  if (!names) return {};
  std::vector<std::pair<std::string, PackInfo>> keyed;
  for (const auto& name : *names) {
    std::string dir = text::encode_utf8(text::decode_utf8(name));
    if (dir.empty() || dir.front() == '.') continue;
    // A folder no request could reach ("Zoo."): its pictures could neither be shown nor deleted.
    if (!library::is_library_name_allowed(name)) continue;
    auto manifest = installed_record(packs_folder / name);
    if (!manifest) continue;
    std::string key = content::text::lower(manifest->name);
    keyed.push_back({std::move(key), PackInfo{std::move(dir), std::move(*manifest)}});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PackInfo> out;
  out.reserve(keyed.size());
  for (auto& [key, pack] : keyed) out.push_back(std::move(pack));
  return out;
}

std::vector<PackInfo> list_packs() { return list_packs(core::library_root() / "Packs"); }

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
  if (!added.note.empty()) out["note"] = added.note;
  return out;
}

}  // namespace qvcam::bundles
