#include "content/swap.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/json_reader.h"
#include "content/manifest.h"
#include "content/download.h"
#include "content/outcome.h"
#include "core/settings_store.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/shared_folder.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStaging = ".staging";

std::string own_staging_relative() { return std::string(kStaging) + "/" + files::account_entry_name(); }

bool is_link(const fs::path& p) {
  auto meta = files::metadata(p, false);
  return meta && meta->kind == files::Kind::link;
}

// The size a staged name ("<64 lower-case hex>-<digits>") carries; nothing for any other name,
// a size too large to be one included.
std::optional<uint64_t> staged_size(std::string_view name) {
  if (name.size() < 66 || name[64] != '-') return std::nullopt;
  for (size_t i = 0; i < 64; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const auto digits = name.substr(65);
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t size = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return size;
}

// What stood on the way to a target, as the log says it.
std::string_view entry_words(files::Kind kind) {
  switch (kind) {
    case files::Kind::link: return "a link or junction";
    case files::Kind::file: return "a file";
    case files::Kind::folder: return "a folder";
    case files::Kind::other: break;
  }
  return "an entry that is not a folder";
}

// The one failure of a move that passes by itself: the file is open in another program.
bool in_use(const Error& e) { return e.code == EBUSY || e.code == ETXTBSY; }

}  // namespace

std::string journal_text(const std::vector<std::pair<std::string, std::string>>& moves) {
  std::string out = "[";
  for (size_t i = 0; i < moves.size(); ++i) {
    if (i) out += ',';
    out += '[' + nlohmann::json(moves[i].first).dump() + ',' + nlohmann::json(moves[i].second).dump() + ']';
  }
  return out + "]";
}

std::string staged_relative(std::string_view staged) {
  return own_staging_relative() + "/" + std::string(staged);
}

fs::path staging_folder(const fs::path& root) { return root / kStaging / files::account_entry_name(); }

namespace {

// A file an earlier release staged straight in ".staging", this account's own plain one.
bool is_own_earlier(const files::Look& look) {
  return look.standing == files::Standing::plain && files::is_own(look.owner);
}
bool is_own_earlier(const fs::path& root, const std::string& relative) {
  return is_own_earlier(files::look_below(root, relative));
}

}  // namespace

std::string found_staged_relative(const fs::path& root, std::string_view name) {
  std::string relative = staged_relative(name);
  if (files::look_below(root, relative).standing != files::Standing::missing) return relative;
  const auto earlier = std::string(kStaging) + "/" + std::string(name);
  return is_own_earlier(root, earlier) ? earlier : relative;
}

StagedSizes staged_sizes(const fs::path& root) {
  StagedSizes out;
  std::set<std::string> in_own_folder;
  auto own = files::list_below(root, own_staging_relative());
  // A link or another entry at the own folder's name (or on its way) hides every name in it from a
  // look, and the earlier layout's files with them.
  if (!own && (own.error().code == ELOOP || own.error().code == ENOTDIR)) return out;
  if (own)
    for (const auto& [name, look] : *own) {
      in_own_folder.insert(name);
      if (look.standing == files::Standing::plain) out.emplace(name, look.meta.size);
    }
  if (auto earlier = files::list_below(root, kStaging))
    for (const auto& [name, look] : *earlier)
      if (!in_own_folder.contains(name) && is_own_earlier(look)) out.emplace(name, look.meta.size);
  return out;
}

void make_staging_folder(const fs::path& root) {
  (void)files::create_folders(root);
  (void)files::make_folder_below(root, kStaging, true);
  (void)files::make_folder_below(root, own_staging_relative(), false);
  // What this account fetched under an earlier release's layout moves into its folder, so a
  // download resumes where it stopped and a complete file is not fetched again.
  auto names = files::list(root / kStaging);
  if (!names) return;
  for (const auto& name : *names) {
    const auto earlier = std::string(kStaging) + "/" + name;
    if (name == files::account_entry_name() || found_staged_relative(root, name) != earlier) continue;
    auto held = files::open_below(root, earlier);
    if (!held || !files::is_own(held->owner())) continue;
    if (auto way = files::make_way_below(root, staged_relative(name), false)) (void)way->move_in(root, earlier, *held);
  }
}

void clear_staging_folder(const fs::path& root) {
  if (auto way = files::make_way_below(root, own_staging_relative(), false)) (void)way->clear_leaf();
  // Files an earlier release staged straight in ".staging": this account's own go, anything
  // else stays as it is.
  if (auto names = files::list(root / kStaging))
    for (const auto& name : *names) {
      const auto relative = std::string(kStaging) + "/" + name;
      if (is_own_earlier(root, relative)) (void)files::remove_below(root, relative);
    }
  auto shared = files::look_below(root, kStaging);
  if (shared.meta.kind == files::Kind::folder && files::is_own(shared.owner)) (void)files::remove_folder(root / kStaging);
}

std::optional<std::string> refuse_links(const fs::path& root) {
  if (files::root_is_linked(root)) return "the picture folder is a link or junction";
  for (const auto& relative : {std::string(kStaging), own_staging_relative()}) {
    const auto staging = root / relative;
    if (!is_link(staging)) continue;
    // The link itself goes, never what it points at.
    if (!files::remove_folder(staging)) (void)files::remove(staging);
    if (is_link(staging)) return "the staging folder is a link or junction";
  }
  // A folder another account made at this account's name: what it holds could change under any
  // check of ours, through a handle of theirs.
  auto own = files::look_below(root, own_staging_relative());
  if (own.meta.kind == files::Kind::folder && !files::is_own(own.owner)) {
    if (auto way = files::make_way_below(root, own_staging_relative(), false)) (void)way->clear_leaf();
    own = files::look_below(root, own_staging_relative());
    if (own.meta.kind == files::Kind::folder && !files::is_own(own.owner))
      return std::string(kStagingOwnedByAnother);
  }
  return std::nullopt;
}

SignedNames signed_names(const std::vector<Entry>& files) {
  SignedNames out;
  for (const Entry& e : files) out.emplace(e.path, staged_name(e.sha256, e.size));
  return out;
}

Replayed replay_swap_journal(const fs::path& root, const SignedNames* signed_files) {
  Replayed out;
  // Read as a plain file only: a link at its name is never read through. Another account may
  // have written it (every account writes here): it is then followed only as far as the checks
  // below allow, and set aside afterwards.
  std::string bytes;
  bool foreign = false;
  if (files::root_is_linked(root)) {
    if (files::metadata(root / ".swap.json", true))
      log_line("content", "the picture folder is a link or junction; nothing was moved");
    return out;
  }
  {
    uid_t owner = 0;
    auto journal = files::read_below(root, ".swap.json", core::kMaxJsonFileBytes, &owner);
    if (!journal) return out;
    foreign = !files::is_own(owner);
    bytes = std::move(*journal);
  }
  auto doc = json::parse(bytes);
  if (!doc || doc->kind != json::Value::Kind::array) return out;
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& element : doc->items) {
    if (element.kind != json::Value::Kind::array || element.items.size() != 2 ||
        element.items[0].kind != json::Value::Kind::string ||
        element.items[1].kind != json::Value::Kind::string)
      return out;
    moves.emplace_back(element.items[0].text, element.items[1].text);
  }
  if (auto refused = refuse_links(root)) {
    log_line("content", fmt::format("{}; nothing was moved", *refused));
    return out;
  }
  // A target the file system cannot hold would fail at every replay and keep the journal (and
  // the teacher's "restart the computer") for ever: it is dropped like a malformed element. So is
  // one in the folder's own bookkeeping (a first name beginning with ".").
  auto well_formed = [&](const std::pair<std::string, std::string>& m) {
    return staged_size(m.second) && is_content_path(m.first) && m.first.front() != '.' &&
           files::can_hold(root / m.first) &&
           files::can_hold(root / fs::path(m.first).parent_path() / ("." + m.second + ".qvcopy"));
  };
  // Every account writes into the folder: a move the signed list does not name exactly is not
  // ours to make, whoever wrote it down.
  auto is_signed = [&](const std::pair<std::string, std::string>& m) {
    if (!signed_files) return true;
    auto it = signed_files->find(m.first);
    return it != signed_files->end() && it->second == m.second;
  };
  // Folders whose entries changed: each destination's and every folder up to the root (some of
  // them may be new).
  std::set<fs::path> changed;
  auto placed = [&](const fs::path& folder) {
    for (fs::path f = folder; changed.insert(f).second && f != root;) f = f.parent_path();
  };
  std::map<std::string, size_t> uses;
  for (const auto& m : moves)
    if (well_formed(m) && is_signed(m)) ++uses[m.second];
  // Staged files whose bytes were held to their names, kept open until their last use, with where
  // each was found relative to the root.
  struct Checked {
    files::HeldFile file;
    std::string relative;
  };
  std::map<std::string, Checked> checked;
  // This account's own plain file with exactly the bytes the staged name carries: another account's
  // file could be changed after the check, through a handle of theirs.
  auto holds_staged = [&](files::HeldFile& file, const std::string& staged) {
    return files::is_own(file.owner()) && hash_held(file, *staged_size(staged)) == staged.substr(0, 64);
  };
  for (const auto& m : moves) {
    const auto& [target, staged] = m;
    if (!well_formed(m)) {
      log_line("content", fmt::format("a swap-journal entry was not a plain picture path ({}); dropped",
                                      quoted_text(target)));
      continue;
    }
    if (!is_signed(m)) {
      log_line("content", fmt::format("a swap-journal entry is not in the signed picture list ({}); dropped",
                                      quoted_text(target)));
      continue;
    }
    bool last = --uses[staged] == 0;
    // In this account's staging folder; a journal another account wrote names files of its
    // folder, not found here and fetched again. An earlier release staged straight in ".staging":
    // this account's own file there is still put in place once checked.
    std::string relative = found_staged_relative(root, staged);
    auto held = checked.find(staged);
    if (held == checked.end()) {
      auto opened = files::open_below(root, relative);
      bool held_to_name = false;
      if (!opened) {
        // A move cut short between its two renames left the checked file under its work name
        // beside the target (this account's work name, or the one an earlier release gave it):
        // the move is finished from there, not fetched again.
        const auto folder = fs::path(target).parent_path();
        for (const auto& name : {files::moving_name(staged), files::earlier_moving_name(staged)}) {
          const std::string moving = (folder / name).generic_string();
          auto there = files::open_below(root, moving);
          if (!there || !holds_staged(*there, staged)) continue;
          relative = moving;
          opened = std::move(there);
          held_to_name = true;
          break;
        }
      }
      if (!opened) {
        // Gone (moved by an earlier replay) or a folder: nothing to do. Anything else there is
        // not a file the program fetched.
        auto look = files::look_below(root, relative);
        if (look.standing != files::Standing::foreign || look.meta.kind == files::Kind::folder) continue;
      }
      if (!opened || !(held_to_name || holds_staged(*opened, staged))) {
        const auto source = root / relative;
        auto aside = files::set_aside(source, "unknown");
        log_line("content",
                 fmt::format("{}: the downloaded file is not the one the signed picture list names; set "
                             "aside as {}, not put in place",
                             target, aside ? aside->filename().string() : staged));
        out.left_out.push_back({target, std::string(kStagedNotSigned)});
        continue;
      }
      held = checked.emplace(staged, Checked{std::move(*opened), relative}).first;
    }
    const auto source = root / held->second.relative;
    // What stands on the way where a folder belongs (a link, a file) goes as an entry, never
    // followed; the file is then put in place through the folders that were walked.
    auto leave_out = [&](std::string_view why) {
      if (last) {
        checked.erase(held);
        (void)files::remove(source);
      }
      out.left_out.push_back({target, std::string(why)});
    };
    files::Kind blocked = files::Kind::link;
    auto way = files::make_way_below(root, target, true, &blocked);
    if (!way) {
      log_line("content", fmt::format("{}: {} stands on its way and could not be removed ({}); not written, the "
                                      "file is skipped",
                                      target, entry_words(blocked), way.error().text));
      leave_out(blocked == files::Kind::link ? kWayBlocked : kWayBlockedByEntry);
      continue;
    }
    for (const auto& removed : way->removed())
      log_line("content", fmt::format("{}: {} was {}; removed, the file is put in place", target, removed.relative,
                                      entry_words(removed.kind)));
    // A rename cannot replace a folder: one at the file's name goes first, nothing in it followed.
    auto cleared = way->clear_leaf();
    if (!cleared) {
      log_line("content", fmt::format("{}: a folder stands at its name and could not be removed ({}); the file is "
                                      "skipped",
                                      target, cleared.error().text));
      leave_out(kFolderAtName);
      continue;
    }
    if (*cleared)
      log_line("content",
               fmt::format("{}: a folder stood at its name; removed with everything in it, the file is put in place",
                           target));
    // The copy's bytes reach the disk before its name replaces the target's.
    auto moved = last ? way->move_in(root, held->second.relative, held->second.file)
                      : way->copy_in(held->second.file, "." + staged + ".qvcopy");
    if (last) checked.erase(held);
    if (moved) {
      placed(way->folder());
    } else if (in_use(moved.error())) {
      out.held.push_back(target);
    } else if (moved.error().code == ESTALE) {
      log_line("content", fmt::format("{}: the downloaded file was replaced after it was checked; removed, not put "
                                      "in place",
                                      target));
      out.left_out.push_back({target, std::string(kStagedReplaced)});
    } else {
      log_line("content", fmt::format("{}: could not be put in place ({}); the file is skipped", target,
                                      moved.error().text));
      out.left_out.push_back({target, std::string(kNotMoved)});
    }
  }
  if (!out.held.empty()) return out;
  // The renames reach the disk before the journal's removal does, whatever the file system's
  // ordering of metadata; a flush that fails keeps the journal for a replay, which finds the
  // moves done.
  bool flushed = true;
  for (const auto& folder : changed) flushed = files::sync_path(folder).ok() && flushed;
  if (!flushed) return out;
  const auto journal = root / ".swap.json";
  if (foreign) {
    // Another account's: kept under a name of its own, so what it asked for can still be looked at.
    auto aside = files::set_aside(journal, "unknown");
    log_line("content", fmt::format("the swap journal was not written by this account; set aside as {}",
                                    aside ? aside->filename().string() : std::string(".swap.json")));
    if (aside) (void)files::sync_path(root);
  } else if (files::remove(journal)) {
    (void)files::sync_path(root);
  }
  return out;
}

}  // namespace qvcam::content
