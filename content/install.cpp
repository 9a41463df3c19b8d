#include "content/install.h"

#include <fmt/format.h>

#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/settings_store.h"
#include "content/download.h"
#include "content/hash_pipe.h"
#include "content/index.h"
#include "content/swap.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folder_tree.h"
#include "platform/log.h"
#include "platform/shared_folder.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSpareBytes = 209'715'200;  // 200 MiB
constexpr size_t kUnpackPiece = 262'144;
// Buffers of the unpacking's hash, and how many written records may wait for their digests.
constexpr size_t kUnpackPieces = 8;
constexpr size_t kUnpackLag = 6;

Entry archive_entry(const Archive& a) {
  Entry e;
  e.path = "archive:" + a.name;
  e.sha256 = a.sha256;
  e.size = a.size;
  return e;
}

// Reads exactly `n` bytes; false at an early end or a read error.
template <class Reader>
bool read_exact(Reader& in, char* out, size_t n) {
  while (n > 0) {
    auto got = in.read(out, n);
    if (!got || *got == 0) return false;
    out += *got;
    n -= *got;
  }
  return true;
}

// Skips `n` bytes of the archive; false when it ends sooner.
template <class Reader>
bool skip_bytes(Reader& in, uint64_t n, std::vector<char>& buffer) {
  while (n > 0) {
    auto got = in.read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(n, buffer.size())));
    if (!got || *got == 0) return false;
    n -= *got;
  }
  return true;
}

// A record written out to its ".unpack" file whose digest is still being computed.
struct Unpacked {
  const Entry* entry;
  fs::path unpack;
};

// Copies a record's `entry.size` data bytes to the entry's ".unpack" file, handing them to
// `hash` as they are written, so a record is never held in memory whole. False ends the
// unpacking (the archive ran out, or a write failed); nothing of the record is left then.
bool write_record(files::HeldFile& in, const fs::path& unpack, uint64_t size, HashPipe& hash) {
  auto out = files::OutputFile::create_work(unpack);
  if (!out) return false;
  for (uint64_t left = size; left > 0;) {
    char* piece = hash.buffer();
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, hash.piece_size()));
    if (!read_exact(in, piece, n) || !out->write_all(piece, n)) {
      (void)files::remove(unpack);  // its pieces so far are never taken as a digest
      return false;
    }
    hash.hand_over(n);
    left -= n;
  }
  hash.end_digest();
  return true;
}

// Records: 2-byte name length, the name, 8-byte data length, the data (little-endian). A
// record's digest is computed while the next ones are written out; a record becomes its staged
// file once its digest matches.
void unpack_archive(const fs::path& staging, const std::string& archive,
                    const std::unordered_map<std::string, const Entry*>& needed,
                    std::unordered_set<std::string>& checked) {
  // Read through the handle of the plain file that was fetched, never through a link.
  auto in = files::open_below(staging, archive);
  if (!in) return;
  HashPipe hash(kUnpackPiece, kUnpackPieces);
  std::deque<Unpacked> pending;  // written out, digests in the pipe, in archive order
  // Settles the oldest pending record: dropped when its digest differs, renamed to its staged
  // name when it matches. False when the rename failed, which ends the unpacking; the records
  // written after it are dropped then.
  auto settle_oldest = [&]() -> bool {
    Unpacked u = std::move(pending.front());
    pending.pop_front();
    if (hash.take_digest() != u.entry->sha256) {
      (void)files::remove(u.unpack);
      return true;
    }
    if (!files::rename_replace(u.unpack, staging / staged_name(u.entry->sha256, u.entry->size))) {
      for (const auto& later : pending) (void)files::remove(later.unpack);
      pending.clear();
      return false;
    }
    checked.insert(u.entry->path);
    return true;
  };
  std::vector<char> skipped(kUnpackPiece);
  for (;;) {
    unsigned char len2[2];
    auto first = in->read(reinterpret_cast<char*>(len2), 1);
    if (!first || *first == 0) break;
    if (!read_exact(*in, reinterpret_cast<char*>(len2) + 1, 1)) break;
    size_t name_len = len2[0] | (static_cast<size_t>(len2[1]) << 8);
    std::string name(name_len, '\0');
    if (!read_exact(*in, name.data(), name_len)) break;
    unsigned char len8[8];
    if (!read_exact(*in, reinterpret_cast<char*>(len8), 8)) break;
    uint64_t data_len = 0;
    for (int i = 7; i >= 0; --i) data_len = (data_len << 8) | len8[i];
    // Names that are not UTF-8 match no listed path (the list's paths are UTF-8).
    auto it = needed.find(name);
    if (it != needed.end() && data_len == it->second->size) {
      const Entry& entry = *it->second;
      const auto unpack = staging / (staged_name(entry.sha256, entry.size) + ".unpack");
      // A record repeated in the archive, or another file with the same bytes (one staged
      // name), would write over a pending ".unpack" file: the earlier one is settled first.
      bool repeated = false;
      for (const auto& u : pending) repeated = repeated || u.unpack == unpack;
      while (repeated && !pending.empty())
        if (!settle_oldest()) return;
      if (!write_record(*in, unpack, entry.size, hash)) break;
      pending.push_back({&entry, unpack});
      if (pending.size() > kUnpackLag && !settle_oldest()) return;
    } else if (!skip_bytes(*in, data_len, skipped)) {
      break;
    }
  }
  while (!pending.empty())
    if (!settle_oldest()) return;
}

// Relative paths of the files under `root`: links are never followed nor counted, folders
// whose name begins with "." are skipped with everything in them.
std::vector<std::string> present_files(const fs::path& root) {
  std::vector<std::string> out;
  auto all = files::walk(root);
  if (!all) return out;
  for (const auto& e : *all) {
    if (e.kind != files::Kind::file) continue;
    bool in_dot_folder = false;
    for (size_t start = 0, slash; (slash = e.relative.find('/', start)) != std::string::npos;
         start = slash + 1)
      in_dot_folder = in_dot_folder || e.relative[start] == '.';
    if (!in_dot_folder) out.push_back(e.relative);
  }
  return out;
}

}  // namespace

uint64_t free_space(const fs::path& path) {
  auto free = files::free_space(path);
  return free ? *free : 0;
}

bool is_staged(const fs::path& staging, const Entry& entry) {
  auto look = files::look_below(staging, staged_name(entry.sha256, entry.size));
  return look.standing == files::Standing::plain && files::is_own(look.owner) && look.meta.size == entry.size;
}

InstallOutcome install_content(const fs::path& root, const ReleaseManifest& manifest, ServiceClient& service,
                               const InstallHooks& hooks, const EntryFilter& filter) {
  // An earlier swap first, held to the list being installed. What it leaves out for good is
  // found missing or changed below and fetched again.
  const SignedNames names = signed_names(manifest.files);
  if (auto replayed = replay_swap_journal(root, &names); !replayed.held.empty())
    return Locked{std::move(replayed.held)};
  // Never through a link.
  if (auto refused = refuse_links(root)) return Failed{root.string(), *refused};
  // This account's staging folder.
  const auto staging = staging_folder(root);
  make_staging_folder(root);
  // Made through a link planted on the way meanwhile, nothing more is written there.
  if (auto refused = refuse_links(root)) return Failed{root.string(), *refused};
  // What is missing or changed, and admitted.
  // A file is judged by its bytes whoever put it there: a plain file with the signed bytes is this
  // computer's picture. Links and anything else but a plain file count as changed.
  Checked checked = check_files_by_hash(root, manifest.files);
  std::unordered_set<std::string> bad(checked.missing.begin(), checked.missing.end());
  bad.insert(checked.changed.begin(), checked.changed.end());
  std::vector<const Entry*> fetch;
  // Another account's file with other bytes that this account may not replace (a shared folder
  // where only the owner replaces) is not fetched: no download could put it in place.
  std::vector<std::string> kept_by_owner;
  for (const Entry& e : manifest.files) {
    if (!bad.contains(e.path) || !filter(e)) continue;
    if (!files::can_replace_below(root, e.path)) {
      kept_by_owner.push_back(e.path);
      continue;
    }
    fetch.push_back(&e);
  }
  const uint64_t m = fetch.size();
  // A name the file system cannot hold would fail at every replay of the journal: it is
  // refused here, before anything is fetched or moved.
  for (const Entry* e : fetch)
    if (!files::can_hold(root / e->path) ||
        !files::can_hold(staging / (staged_name(e->sha256, e->size) + ".unpack")))
      return Failed{e->path, "the name is too long for this computer's file system"};
  // Room for what is still to come, and for the largest archive beside its files.
  uint64_t needed = 0;
  for (const Entry* e : fetch) {
    auto part = files::metadata(staging / (staged_name(e->sha256, e->size) + ".part"), true);
    uint64_t have = part && part->kind == files::Kind::file ? part->size : 0;
    needed += have >= e->size ? 0 : e->size - have;
  }
  std::unordered_set<std::string> fetch_paths;
  for (const Entry* e : fetch) fetch_paths.insert(e->path);
  uint64_t largest_archive = 0;
  for (const Archive& a : manifest.archives)
    for (const auto& p : a.files)
      if (fetch_paths.contains(p)) {
        largest_archive = std::max(largest_archive, a.size);
        break;
      }
  if (needed > 0) needed += largest_archive;
  uint64_t free = hooks.free_space(root);
  if (needed > 0 && free < needed + needed / 20 + kSpareBytes) return DiskFull{needed, free};
  // The progress starts at none of the files to fetch.
  hooks.progress(0, m);
  // Files this run unpacked and hashed on the way: the file pass does not read them again.
  std::unordered_set<std::string> checked_now;
  // Archives that carry at least half of their files still needed.
  if (m > 0 && !manifest.archives.empty()) {
    std::unordered_map<std::string, const Entry*> by_path;
    for (const Entry* e : fetch) by_path.emplace(e->path, e);
    uint64_t done = 0;
    for (const Entry* e : fetch) done += is_staged(staging, *e) ? 1 : 0;
    for (const Archive& a : manifest.archives) {
      std::unordered_map<std::string, const Entry*> members;
      for (const auto& p : a.files) {
        auto it = by_path.find(p);
        if (it != by_path.end() && !is_staged(staging, *it->second)) members.emplace(p, it->second);
      }
      if (members.size() * 2 < a.files.size()) continue;
      if (hooks.watching()) return WaitingForClass{};
      const Entry pseudo = archive_entry(a);
      if (auto failed = fetch_file(staging, pseudo, service)) {
        if (failed->why.starts_with("stalled") || failed->why.find("disk full") != std::string::npos)
          return Failed{pseudo.path, failed->why};
        log_line("content",
                 fmt::format("{}: {}; its files are fetched one by one", pseudo.path, failed->why));
        continue;
      }
      const auto staged_archive = staged_name(a.sha256, a.size);
      unpack_archive(staging, staged_archive, members, checked_now);
      (void)files::remove(staging / staged_archive);
      for (const auto& [p, e] : members) done += is_staged(staging, *e) ? 1 : 0;
      hooks.progress(done, m);
    }
  }
  // The file pass: staged files are checked, the rest fetched.
  {
    std::vector<bool> was_staged;
    uint64_t s = 0;
    for (const Entry* e : fetch) {
      was_staged.push_back(is_staged(staging, *e));
      s += was_staged.back() ? 1 : 0;
    }
    uint64_t i = 0;
    for (size_t k = 0; k < fetch.size(); ++k) {
      if (!was_staged[k]) hooks.progress(s + i++, m);
      if (hooks.watching()) return WaitingForClass{};
      if (checked_now.contains(fetch[k]->path) && is_staged(staging, *fetch[k])) continue;
      if (auto failed = fetch_file(staging, *fetch[k], service)) return Failed{fetch[k]->path, failed->why};
    }
    hooks.progress(m, m);
  }
  // A class that started watching meanwhile holds the swap.
  if (hooks.watching()) return WaitingForClass{};
  // The swap, written down first. The staged files and the journal reach the disk before
  // the first rename, so a power cut cannot keep renames whose journal was lost.
  if (m > 0) {
    std::vector<std::pair<std::string, std::string>> moves;
    for (const Entry* e : fetch) moves.emplace_back(e->path, staged_name(e->sha256, e->size));
    const auto journal = root / ".swap.json";
    // One flush of the volume puts every staged file on the disk (a flush per file costs a
    // disk round trip each); the journal is then written through and the folder's entries follow.
    bool durable = files::sync_volume(staging).ok() &&
                   files::write_work_file(journal, journal_text(moves), true).ok() &&
                   files::sync_path(root).ok();
    if (!durable) {
      (void)files::remove(journal);
      return Failed{".swap.json", "cannot write the swap journal"};
    }
    auto replayed = replay_swap_journal(root, &names);
    if (!replayed.held.empty()) return Locked{std::move(replayed.held)};
    // A file left out of place is never reported as downloaded: the answer says which and why.
    if (!replayed.left_out.empty())
      return Failed{replayed.left_out.front().target, replayed.left_out.front().why};
  }
  // Removal of what the list no longer names, unless it would take too much.
  std::unordered_set<std::string> listed;
  for (const Entry& e : manifest.files) listed.insert(e.path);
  std::vector<std::string> present = present_files(root);
  drop_dot_names(present);
  std::vector<std::string> to_remove;
  bool engines = false;
  for (const auto& p : present)
    if (!listed.contains(p)) {
      to_remove.push_back(p);
      engines = engines || p.starts_with("engines/");
    }
  const uint64_t would_remove = to_remove.size();
  const bool refused = would_remove * 4 > present.size() || engines;
  uint64_t removed = 0;
  if (!refused)
    for (const auto& p : to_remove) removed += files::remove_below(root, p).ok() ? 1 : 0;
  // This account's staged files have all moved in or are of no more use.
  clear_staging_folder(root);
  // The index lists only entries found or made matching: an entry left out by the filter
  // keeps no record, so its old file can never pass for the new one by size and time.
  std::vector<Entry> matching;
  for (const Entry& e : manifest.files) {
    if (!bad.contains(e.path)) {
      matching.push_back(e);
    } else if (fetch_paths.contains(e.path)) {
      auto seen = file_seen(root, e.path);
      if (seen && seen->size == e.size) matching.push_back(e);
    }
  }
  if (auto written = write_index(root, build_index(root, matching)); !written)
    log_line("content",
             fmt::format("the picture index could not be written ({}); the Cam checks every picture "
                         "again at the next start",
                         written.error().text));
  // The marker, which says the folder holds this release.
  if (auto written = core::write_atomic(root / ".qvcontent", manifest.version); !written)
    log_line("content",
             fmt::format("the picture folder's marker could not be written ({}); the pictures are in "
                         "place and the marker that was there stays",
                         written.error().text));
  // A file only its owner may replace is named, with that cause, after the rest is in place.
  if (!kept_by_owner.empty()) {
    log_line("content", fmt::format("{} picture files hold other bytes than the signed list and belong to another "
                                    "account, which alone may replace them; first: {}",
                                    kept_by_owner.size(), kept_by_owner.front()));
    return Failed{kept_by_owner.front(), std::string(kOwnedByAnother)};
  }
  if (refused) return RemovalRefused{would_remove, present.size()};
  return Done{m, removed};
}

}  // namespace qvcam::content
