#include "core/settings_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json_depth.h"
#include "platform/log.h"
#include "platform/text.h"

namespace qvcam::core {
namespace {

// The text after the last dot of the file name, where that dot is not the name's first character.
std::string extension_of(const path& file) {
  auto name = file.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

path sibling(const path& target, const char* suffix) {
  return target.parent_path() / (target.filename().string() + suffix);
}

// "createdAt" as a whole number in the signed 64-bit range; anything else counts as 0.
int64_t creation_key(const Json& look) {
  auto it = look.find("createdAt");
  if (it == look.end()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      auto u = it->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
    }
    return it->get<int64_t>();
  }
  return 0;  // floats (a fraction or exponent in the text) and non-numbers
}

}  // namespace

std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<path> settings_folder() {
  auto roaming = folders::roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / "Brindlemoss Cam Settings";
}

namespace {

// A place inside the settings folder, or the text for a machine that has none.
Result<path> in_settings_folder(const char* name) {
  auto folder = settings_folder();
  if (!folder) return Error{kNoSettingsFolder};
  return *folder / name;
}

}  // namespace

Result<path> settings_json_path() { return in_settings_folder("settings.json"); }

std::optional<path> app_json_path() {
  auto file = in_settings_folder("app.json");
  if (!file) return std::nullopt;
  return *file;
}

Result<path> looks_folder() { return in_settings_folder("Looks"); }

bool is_look_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<path> look_file(std::string_view id) {
  if (!is_look_id(id)) return Error{"not a look id: " + std::string(id)};
  auto folder = looks_folder();
  if (!folder) return folder.error();
  return *folder / (std::string(id) + ".json");
}

namespace {

// The permission bits of the regular file at `file`; nothing for anything else there.
std::optional<uint32_t> permissions_of(const path& file) {
  auto now = files::metadata(file, /*follow_links=*/false);
  if (now && now->kind == files::Kind::file) return now->permissions;
  return std::nullopt;
}

// "<target>.bak" made from what stands at `target` now, with the bits `keep`: a JSON file only
// when it parses, so that a damaged file never replaces the last good copy.
void back_up(const path& target, std::optional<uint32_t> keep) {
  if (!files::exists(target)) return;
  // Made from what the layer reads or copies, never through another account's link: that would
  // put the file it reaches beside it, where anyone who can read the folder finds it.
  if (equal_ignoring_ascii_case(extension_of(target), "json")) {
    auto current = files::read_own(target, kMaxJsonFileBytes);
    if (current && parse_json_strict(*current)) {
      (void)files::write_work_file(sibling(target, ".bak"), *current, /*durable=*/false, keep);
    }
  } else {
    (void)files::copy_replace(target, sibling(target, ".bak"));
  }
}

// write_atomic of the name `target` whose bytes land at `place`: the name itself, or the file her
// own link there leads to. The work file goes beside `place` (a rename stays on its volume), the
// backup beside the name. Both get `keep`, the bits of the file they stand for, so that a save
// never opens her private file to others.
Result<void> write_atomic_at(const path& target, const path& place, std::string_view bytes,
                             std::optional<uint32_t> keep) {
  if (place.has_parent_path()) {
    if (auto r = files::create_folders(place.parent_path()); !r) return r;
  }
  auto tmp = sibling(place, ".tmp");
  // A work file left by a failure would hold what it took (all the free space, on a full disk)
  // until the next write of the same target; the target itself is untouched until the rename.
  auto failed = [&](Result<void> r) {
    (void)files::remove(tmp);
    return r;
  };
  // The backup is taken between the work file's write and the rename, so this is not replace_file.
  if (auto r = files::write_work_file(tmp, bytes, /*durable=*/true, keep); !r) return failed(r);
  back_up(target, keep);
  if (auto r = files::rename_replace(tmp, place); !r) return failed(r);
  return {};
}

// This account may not make a file in that folder (or the volume is read-only).
bool cannot_write_folder(const Error& e) { return e.code == EACCES || e.code == EPERM || e.code == EROFS; }

}  // namespace

Result<void> write_atomic(const path& target, std::string_view bytes) {
  return write_atomic_at(target, target, bytes, permissions_of(target));
}

Result<void> write_work_for(const path& work, const path& target, std::string_view bytes) {
  return files::write_work_file(work, bytes, /*durable=*/true, permissions_of(target));
}

Result<void> replace_keeping_backup(const path& work, const path& target) {
  back_up(target, permissions_of(target));
  return files::rename_replace(work, target);
}

Result<void> write_settings_file(const path& target, std::string_view bytes) {
  auto place = files::own_link_target(target);
  if (!place) return write_atomic_at(target, target, bytes, permissions_of(target));
  auto keep = permissions_of(*place);
  auto saved = write_atomic_at(target, *place, bytes, keep);
  if (saved || !cannot_write_folder(saved.error())) return saved;
  // Her file cannot be replaced in one step where it lies: the save goes to the name instead,
  // replacing her link, rather than failing every time the page saves.
  log_line("app", "cannot save beside " + place->string() + " (" + saved.error().text + "): the link " +
                      target.string() + " is replaced by the saved file");
  return write_atomic_at(target, target, bytes, keep);
}

std::optional<Json> parse_json_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (json_nesting_exceeds(text, kMaxJsonFileDepth)) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

namespace {

// One file's strict JSON, or why there is none: the layer's error, or EINVAL for a text that is
// not JSON.
Result<Json> read_json_text(const path& file) {
  auto text = files::read_own(file, kMaxJsonFileBytes);
  if (!text) return text.error();
  if (auto value = parse_json_strict(*text)) return std::move(*value);
  return Error{"not JSON", EINVAL};
}

// The entry is no regular file of its own (a link, a pipe, a folder): not the program's file.
bool refused_entry(const Error& e) { return e.code == ELOOP || e.code == ENXIO || e.code == EISDIR; }

}  // namespace

std::optional<Json> read_json_file(const path& file) {
  for (const path& candidate : {file, sibling(file, ".bak")}) {
    if (auto value = read_json_text(candidate)) return std::move(*value);
  }
  return std::nullopt;
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<void> write_json_file(const path& target, const Json& value) {
  auto bytes = to_pretty_json(value);
  std::lock_guard g(store_lock());
  return write_settings_file(target, bytes);
}

std::optional<Json> get_app_flag(std::string_view key) {
  auto file = app_json_path();
  if (!file) return std::nullopt;
  auto value = read_json_file(*file);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(std::string(key));
  if (it == value->end()) return std::nullopt;
  return *it;
}

Result<void> set_app_flag(std::string_view key, const Json& value) {
  auto file = app_json_path();
  if (!file) return Error{kNoSettingsFolder};
  std::lock_guard g(store_lock());
  auto current = read_json_file(*file);
  Json object = current && current->is_object() ? *current : Json::object();
  object[std::string(key)] = value;
  return write_settings_file(*file, to_pretty_json(object));
}

Result<std::vector<Json>> list_looks() {
  auto folder = looks_folder();
  if (!folder) return folder.error();
  std::vector<Json> looks;
  std::string not_listed;  // names, joined by ", "
  auto names = files::list(*folder);
  if (!names) return looks;
  for (const auto& name : *names) {
    path file = *folder / name;
    if (extension_of(file) != "json") continue;
    // An entry that is no look file of its own is not listed, whatever its ".bak" holds.
    auto look = read_json_text(file);
    if (!look && refused_entry(look.error())) continue;
    if (!look) look = read_json_text(sibling(file, ".bak"));
    if (!look || !look->is_object()) continue;
    auto id = look->find("id");
    if (id == look->end() || !id->is_string()) continue;
    // Saving and deleting a look reach the file its id names: a file under another name (a copy
    // made beside it, an id the rule refuses) would be listed as a look those never reach.
    auto own = look_file(id->get<std::string>());
    if (!own || own->filename() != file.filename()) {
      not_listed += (not_listed.empty() ? "" : ", ") + name;
      continue;
    }
    looks.push_back(std::move(*look));
  }
  if (!not_listed.empty())
    log_line("app", "looks not listed, their file names are not their ids: " + not_listed);
  std::stable_sort(looks.begin(), looks.end(),
                   [](const Json& a, const Json& b) { return creation_key(a) < creation_key(b); });
  return looks;
}

Json read_studio_prefs(const path& folder) {
  auto value = read_json_file(folder / "studio-prefs.json");
  if (value && value->is_object()) return *value;
  return Json::object();
}

}  // namespace qvcam::core
