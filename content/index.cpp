/*
 * Keeps and consults a record of each listed file's size and write time. `file_seen` measures a
 * plain file; `build_index` and `write_index` save those measurements as JSON, written to a
 * temporary file and then replacing the old one. `read_index` loads the record back.
 * `compare_with_index` then sorts the entries into missing and changed without reading any file
 * contents. `check_files_by_hash` and `file_holds` decide by the bytes themselves instead.
 */
#include "content/index.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/settings_store.h"
#include "platform/files.h"
#include "content/download.h"
#include "platform/shared_folder.h"

namespace qvcam::content {

std::optional<Seen> file_seen(const std::filesystem::path& root, std::string_view relative) {
  auto look = files::look_below(root, relative);
  // Negative times are refused because the milliseconds are stored unsigned. For example,
  // 1'500'000'999'999 ns becomes 1'500'000 ms.
  if (look.standing != files::Standing::plain || look.meta.mtime_ns < 0) return std::nullopt;
  return Seen{look.meta.size, static_cast<uint64_t>(look.meta.mtime_ns / 1'000'000)};
}

Index build_index(const std::filesystem::path& root, const std::vector<Entry>& entries) {
  Index index;
  // Entries with no plain file present get no record at all.
  for (const Entry& e : entries)
    if (auto s = file_seen(root, e.path)) index.files[e.path] = *s;
  return index;
}

Result<void> write_index(const std::filesystem::path& root, const Index& index) {
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [path, seen] : index.files)
    files[path] = {{"size", seen.size}, {"mtime_ms", seen.mtime_ms}};
  nlohmann::ordered_json doc = {{"files", std::move(files)}};
  auto target = root / ".qvindex.json";
  auto temporary = root / ".qvindex.json.tmp";
  return files::replace_file(target, temporary, doc.dump());
}

Index read_index(const std::filesystem::path& root) {
  // Whichever account wrote it last: a link placed at its name is not read through. It only
  // spares hashing a file whose size and time still match; what is served is judged by its bytes.
  auto bytes = files::read_below(root, ".qvindex.json", core::kMaxJsonFileBytes);
  if (!bytes) return {};
  auto index = read_index_record(*bytes);
  if (!index) return {};
  return std::move(*index);
}

Checked compare_with_index(const std::filesystem::path& root, const std::vector<Entry>& entries,
                           const Index& index) {
  Checked out;
  for (const Entry& e : entries) {
    auto s = file_seen(root, e.path);
    if (!s) {
      out.missing.push_back(e.path);
      continue;
    }
    auto it = index.files.find(e.path);
    // An empty index treats every present file as changed. Otherwise, the size must match the
    // entry, and both the size and the time must match the index's record.
    bool intact = !index.files.empty() && s->size == e.size && it != index.files.end() && it->second == *s;
    if (!intact) out.changed.push_back(e.path);
  }
  return out;
}

Checked check_files_by_hash(const std::filesystem::path& root, const std::vector<Entry>& entries) {
  Checked out;
  for (const Entry& e : entries) {
    auto held = files::open_below(root, e.path);
    if (!held) {
      const auto look = files::look_below(root, e.path);
      // Failing to open a folder counts as missing; any other refusal, such as a link, counts as
      // changed.
      const bool gone = look.standing == files::Standing::missing || look.meta.kind == files::Kind::folder;
      (gone ? out.missing : out.changed).push_back(e.path);
      continue;
    }
    auto digest = hash_held(*held, e.size);
    // A wrong length also yields no digest here, so the file lands in changed without being read.
    if (!digest || *digest != e.sha256) out.changed.push_back(e.path);
  }
  return out;
}

bool file_holds(const std::filesystem::path& root, std::string_view relative,
                const std::vector<SignedBytes>& signed_bytes) {
  auto held = files::open_below(root, relative);
  return held && holds_one_of(*held, signed_bytes);
}

Checked check_code_files(const std::filesystem::path& root, const ReleaseManifest& manifest) {
  std::vector<Entry> code;
  for (const Entry& e : manifest.files)
    if (e.is_code()) code.push_back(e);
  return check_files_by_hash(root, code);
}

void drop_dot_names(std::vector<std::string>& paths) {
  // Empty paths are kept.
  std::erase_if(paths, [](const std::string& p) { return !p.empty() && p.front() == '.'; });
}

}  // namespace qvcam::content
