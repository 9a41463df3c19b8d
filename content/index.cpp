#include "content/index.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/settings_store.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace qvcam::content {
namespace {

constexpr size_t kHashPiece = 262'144;

// Hex SHA-256 of the file, or nothing when it cannot be opened or read.
std::optional<std::string> sha256_of(const std::filesystem::path& file, std::vector<char>& buffer) {
  auto reader = files::open_read(file);
  if (!reader) return std::nullopt;
  Sha256 hash;
  for (;;) {
    auto n = reader->read(buffer.data(), buffer.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hash.update(buffer.data(), *n);
  }
  return hash.hex();
}

}  // namespace

std::optional<Seen> file_seen(const std::filesystem::path& file) {
  auto meta = files::metadata(file, true);
  if (!meta || meta->kind == files::Kind::folder || meta->mtime_ns < 0) return std::nullopt;
  return Seen{meta->size, static_cast<uint64_t>(meta->mtime_ns / 1'000'000)};
}

Index build_index(const std::filesystem::path& root, const std::vector<Entry>& entries) {
  Index index;
  for (const Entry& e : entries)
    if (auto s = file_seen(root / e.path)) index.files[e.path] = *s;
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
  // The program's own file: another account's link placed at its name is not read through.
  auto bytes = files::read_own(root / ".qvindex.json", core::kMaxJsonFileBytes);
  if (!bytes) return {};
  auto index = read_index_record(*bytes);
  if (!index) return {};
  return std::move(*index);
}

Checked compare_with_index(const std::filesystem::path& root, const std::vector<Entry>& entries,
                           const Index& index) {
  Checked out;
  for (const Entry& e : entries) {
    auto s = file_seen(root / e.path);
    if (!s) {
      out.missing.push_back(e.path);
      continue;
    }
    auto it = index.files.find(e.path);
    bool intact = !index.files.empty() && s->size == e.size && it != index.files.end() && it->second == *s;
    if (!intact) out.changed.push_back(e.path);
  }
  return out;
}

Checked check_files_by_hash(const std::filesystem::path& root, const std::vector<Entry>& entries) {
  Checked out;
  std::vector<char> buffer(kHashPiece);
  for (const Entry& e : entries) {
    auto p = root / e.path;
    auto meta = files::metadata(p, true);
    if (!meta || meta->kind == files::Kind::folder) {
      out.missing.push_back(e.path);
      continue;
    }
    auto digest = sha256_of(p, buffer);
    if (!digest || *digest != e.sha256) out.changed.push_back(e.path);
  }
  return out;
}

Checked check_code_files(const std::filesystem::path& root, const ReleaseManifest& manifest) {
  std::vector<Entry> code;
  for (const Entry& e : manifest.files)
    if (e.is_code()) code.push_back(e);
  return check_files_by_hash(root, code);
}

void drop_dot_names(std::vector<std::string>& paths) {
  std::erase_if(paths, [](const std::string& p) { return !p.empty() && p.front() == '.'; });
}

}  // namespace qvcam::content
