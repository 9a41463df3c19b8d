#include "content/swap.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/json_reader.h"
#include "content/manifest.h"
#include "content/outcome.h"
#include "core/settings_store.h"
#include "platform/files.h"
#include "platform/log.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;

bool is_link(const fs::path& p) {
  auto meta = files::metadata(p, false);
  return meta && meta->kind == files::Kind::link;
}

bool is_staged_name(const std::string& name) {
  if (name.size() < 66 || name[64] != '-') return false;
  for (size_t i = 0; i < 64; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (size_t i = 65; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

}  // namespace

std::string journal_text(const std::vector<std::pair<std::string, std::string>>& moves) {
  std::string out = "[";
  for (size_t i = 0; i < moves.size(); ++i) {
    if (i) out += ',';
    out += '[' + nlohmann::json(moves[i].first).dump() + ',' + nlohmann::json(moves[i].second).dump() + ']';
  }
  return out + "]";
}

std::optional<std::string> refuse_links(const fs::path& root) {
  if (is_link(root)) return "the picture folder is a link or junction";
  const auto staging = root / ".staging";
  if (!is_link(staging)) return std::nullopt;
  // The link itself goes, never what it points at.
  if (!files::remove_folder(staging)) (void)files::remove(staging);
  if (is_link(staging)) return "the staging folder is a link or junction";
  return std::nullopt;
}

std::vector<std::string> replay_swap_journal(const fs::path& root) {
  std::vector<std::string> left;
  // The program's own journal: another account's link placed at its name is not read through.
  auto bytes = files::read_own(root / ".swap.json", core::kMaxJsonFileBytes);
  if (!bytes) return left;
  auto doc = json::parse(*bytes);
  if (!doc || doc->kind != json::Value::Kind::array) return left;
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& element : doc->items) {
    if (element.kind != json::Value::Kind::array || element.items.size() != 2 ||
        element.items[0].kind != json::Value::Kind::string ||
        element.items[1].kind != json::Value::Kind::string)
      return left;
    moves.emplace_back(element.items[0].text, element.items[1].text);
  }
  if (auto refused = refuse_links(root)) {
    log_line("content", fmt::format("{}; nothing was moved", *refused));
    return left;
  }
  const auto staging = root / ".staging";
  // A target the file system cannot hold would fail at every replay and keep the journal (and
  // the teacher's "restart the computer") for ever: it is dropped like a malformed element.
  auto well_formed = [&](const std::pair<std::string, std::string>& m) {
    return is_staged_name(m.second) && is_content_path(m.first) && files::can_hold(root / m.first) &&
           files::can_hold(root / fs::path(m.first).parent_path() / ("." + m.second + ".qvcopy"));
  };
  // Folders whose entries changed: each destination's and every folder up to the root (some of
  // them may be new).
  std::set<fs::path> changed;
  auto placed = [&](const fs::path& destination) {
    fs::path folder = destination.parent_path();
    while (changed.insert(folder).second && folder != root) folder = folder.parent_path();
  };
  std::map<std::string, size_t> uses;
  for (const auto& m : moves)
    if (well_formed(m)) ++uses[m.second];
  for (const auto& m : moves) {
    const auto& [target, staged] = m;
    if (!well_formed(m)) {
      log_line("content", fmt::format("a swap-journal entry was not a plain picture path ({}); dropped",
                                      quoted_text(target)));
      continue;
    }
    bool last = --uses[staged] == 0;
    const auto source = staging / staged;
    auto meta = files::metadata(source, true);
    if (!meta || meta->kind == files::Kind::folder || is_link(source)) continue;
    const auto destination = root / target;
    bool link_on_way = false;
    fs::path step = root;
    for (const auto& part : fs::path(target)) {
      step /= part;
      if (is_link(step)) {
        link_on_way = true;
        break;
      }
    }
    if (link_on_way) {
      log_line("content",
               fmt::format("{}: a folder on its way is a link or junction; not written, the file is skipped",
                           target));
      if (last) (void)files::remove(source);
      continue;
    }
    (void)files::create_folders(destination.parent_path());
    if (last) {
      if (files::rename_replace(source, destination))
        placed(destination);
      else
        left.push_back(target);
      continue;
    }
    // The copy's bytes reach the disk before its name replaces the target's.
    const auto copy = destination.parent_path() / ("." + staged + ".qvcopy");
    if (files::copy_replace(source, copy) && files::sync_path(copy) &&
        files::rename_replace(copy, destination)) {
      placed(destination);
    } else {
      (void)files::remove(copy);
      left.push_back(target);
    }
  }
  if (!left.empty()) return left;
  // The renames reach the disk before the journal's removal does, whatever the file system's
  // ordering of metadata; a flush that fails keeps the journal for a replay, which finds the
  // moves done.
  bool flushed = true;
  for (const auto& folder : changed) flushed = files::sync_path(folder).ok() && flushed;
  if (flushed && files::remove(root / ".swap.json")) (void)files::sync_path(root);
  return left;
}

}  // namespace qvcam::content
