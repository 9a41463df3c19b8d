#include "bundles/importer.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <set>

#include "core/library_root.h"
#include "content/manifest.h"
#include "content/text.h"
#include "platform/text.h"
#include "library/arrangements.h"
#include "library/paths.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folder_tree.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/sha256.h"

namespace qvcam::bundles {
namespace {

constexpr uint64_t kMaxReserve = 67'108'864;
// A picture that claims to inflate more than this many times its stored size is taken as a
// decompression bomb before any of it is inflated.
constexpr uint64_t kMaxRatio = 200;

// Staging and set-aside names carry only the process id: imports in one process take turns.
std::mutex import_mutex;

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool signature_holds(std::string_view manifest, std::string_view signature_text) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  auto key = content::content_verify_key();
  if (!key) return false;
  // UTF-8 with invalid sequences replaced: such bytes can never be base64 anyway.
  if (!content::text::is_utf8(signature_text)) return false;
  auto signature = content::decode_base64(trim_white_space(signature_text));
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                     reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                     key->data()) == 0;
}

std::optional<std::string> twice(const PackArchive& archive, std::string_view name) {
  if (archive.count(name) > 1) return in_quotes(name) + " is in the pack twice.";
  return std::nullopt;
}

Result<void> extract_pack_files(const std::vector<std::string>& paths, const PackArchive& archive,
                                const std::filesystem::path& staging,
                                const std::map<std::string, std::string>& signed_files,
                                const PackManifest& manifest, const std::string& type) {
  for (const auto& p : paths) {
    auto entry = archive.find(p);
    if (!entry) return Error{in_quotes(p) + " in the pack is damaged."};
    std::string relative = p;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    std::filesystem::path out = staging / relative;
    if (auto made = files::create_folders(out.parent_path()); !made) return made.error();
    if (entry->compressed_size < UINT64_MAX / kMaxRatio && entry->size > entry->compressed_size * kMaxRatio)
      return Error{in_quotes(p) + " in the pack is damaged."};
    auto data =
        archive.read(*entry, entry->size + 1, static_cast<size_t>(std::min(entry->size, kMaxReserve)));
    if (!data || data->size() > entry->size) return Error{in_quotes(p) + " in the pack is damaged."};
    auto listed = signed_files.find(p);
    if (listed == signed_files.end() || content::text::lower(listed->second) != sha256_hex(*data))
      return Error{kNotSigned};
    if (auto written = files::write_file(out, *data); !written) return written.error();
  }
  if (auto made = files::create_folders(staging); !made) return made.error();
  PackManifest installed = manifest;
  installed.type = type;
  if (auto written = files::write_file(staging / "manifest.json", installed_manifest_text(installed));
      !written)
    return written.error();
  return {};
}

// Where a pack goes: the folder its name makes, `replaces` when that holds an earlier import of
// a pack of that name; else its own earlier import under a numbered name, replaced where it is,
// so that one pack has one folder. Anything else of hers at the name is never removed for good:
// it goes to the Recycle Bin (`binned`), or, when the bin will not take it, stays, and the pack
// takes the first free numbered name. `note` tells her which.
struct Place {
  std::filesystem::path folder;
  bool replaces = false;
  std::string note;
  bool binned = false;

  static Place at(std::filesystem::path folder, bool replaces = false, std::string note = {}, bool binned = false) {
    Place p;
    p.folder = std::move(folder);
    p.replaces = replaces;
    p.note = std::move(note);
    p.binned = binned;
    return p;
  }
};

bool holds_pack_named(const std::filesystem::path& folder, const std::string& dir) {
  auto record = installed_record(folder);
  return record && content::text::lower(library::clean_library_name(record->name)) == content::text::lower(dir);
}

bool stands_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// The pack's earlier import under a numbered form of `target` ("Zoo (2)"), the lowest if several.
std::optional<std::filesystem::path> numbered_import(const std::filesystem::path& target, const std::string& dir) {
  auto names = files::list(target.parent_path());
  if (!names) return std::nullopt;
  static const std::regex numbered(R"(.* \((\d{1,4})\).*)");
  std::optional<std::pair<int, std::filesystem::path>> found;
  for (const auto& name : *names) {
    std::smatch m;
    std::string text = name;
    if (!std::regex_match(text, m, numbered)) continue;
    int n = std::stoi(m[1].str());
    auto candidate = library::numbered_name(target, n);
    if (n < 2 || content::text::lower(candidate.filename().string()) != content::text::lower(text)) continue;
    if (found && found->first <= n) continue;
    if (holds_pack_named(target.parent_path() / text, dir)) found = {n, target.parent_path() / text};
  }
  if (!found) return std::nullopt;
  return found->second;
}

std::string left_note(const char* kind, const std::string& dir, const std::filesystem::path& folder) {
  return fmt::format("Your own {} \"{}\" in Packs was left as it is, so this pack is in \"{}\".", kind, dir,
                     folder.filename().string());
}

const char* kind_of(const std::filesystem::path& p) {
  auto info = files::entry_info(p);
  return info && !info->is_folder ? "file" : "folder";
}

Place choose_place(const std::filesystem::path& target, const std::string& dir, RecycleBin& bin, Clock& clock) {
  if (holds_pack_named(target, dir)) return Place::at(target, true);
  if (auto earlier = numbered_import(target, dir))
    return Place::at(*earlier, true, stands_at(target) ? left_note(kind_of(target), dir, *earlier) : "");
  if (!stands_at(target)) return Place::at(target);
  const char* kind = kind_of(target);
  if (move_to_bin_retrying(bin, target, clock).ok()) {
    library::arrangements().note(target, std::nullopt);
    log_line("app", fmt::format("pack {}: {} moved to the Recycle Bin to make room", dir, target.string()));
    return Place::at(
        target, false,
        fmt::format("Your own {} \"{}\" in Packs was moved to the Recycle Bin to make room for this pack.", kind, dir),
        true);
  }
  for (int n = 2; n <= 9999; ++n) {
    auto candidate = library::numbered_name(target, n);
    if (!stands_at(candidate)) return Place::at(candidate, false, left_note(kind, dir, candidate));
  }
  // Every name taken: the rename into place fails and the teacher hears that Packs is busy.
  return Place::at(target);
}

// What she put into the old pack folder and where it went in the new one.
struct CarriedOver {
  std::vector<std::string> kept;                               // under the same name
  std::vector<std::pair<std::string, std::string>> renamed;   // the pack has a file of that name
  bool failed = false;  // something could not be moved, or what is hers could not be told
};

// Moves everything in the set-aside folder that its manifest does not name into the new pack
// folder at the same place: her pictures, notes and folders stay with the pack. A name the new
// pack uses keeps hers under the first free numbered name. Links are moved as links. A record or
// a folder that cannot be read is a failure, never "nothing of hers": the caller then keeps the
// set-aside folder.
CarriedOver carry_over_hers(const std::filesystem::path& setaside, const std::filesystem::path& folder,
                            Clock& clock) {
  CarriedOver out;
  auto top = files::metadata(setaside, /*follow_links=*/false);
  if (!top) {
    out.failed = !files::nothing_there(top.error());
    return out;
  }
  // A link in Packs at the pack's name: the old folder lies elsewhere and stays as it is there.
  if (top->kind != files::Kind::folder) return out;
  auto record = installed_record(setaside);
  if (!record) {
    out.failed = true;
    return out;
  }
  std::vector<std::string> hers;
  if (!list_hers(setaside, pack_own_paths(*record), hers)) out.failed = true;
  for (const auto& rel : hers) {
    std::filesystem::path to = folder / rel;
    if (auto made = files::create_folders(to.parent_path()); !made) {
      out.failed = true;
      continue;
    }
    auto moved = library::rename_to_free_name(setaside / rel, to, clock);
    if (!moved) {
      out.failed = true;
    } else if (*moved == to) {
      out.kept.push_back(rel);
    } else {
      out.renamed.emplace_back(rel, moved->lexically_relative(folder).generic_string());
    }
  }
  std::sort(out.kept.begin(), out.kept.end());
  std::sort(out.renamed.begin(), out.renamed.end());
  return out;
}

// Her words on what she had put into the pack's old folder: kept, kept under another name, or,
// when something could not be moved, where the old folder went.
std::string carried_note(const CarriedOver& c, const std::string& binned_or_kept) {
  std::vector<std::string> parts;
  if (!c.kept.empty())
    parts.push_back(fmt::format("Your own {} in the pack's folder {} kept.", quoted_names(c.kept),
                                c.kept.size() == 1 ? "was" : "were"));
  for (const auto& [was, now] : c.renamed)
    parts.push_back(fmt::format("Your own {} is kept as {}: the pack has a file of that name.", in_quotes(was),
                                in_quotes(now)));
  if (c.failed) parts.push_back(binned_or_kept);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// An import's work folder by its name: ".importing-<id>" (the new pack unpacking) or
// ".replaced-<id>", also with " (<n>)" after it (the old pack folder set aside), with the id of
// the process that made it; none for any other name.
struct WorkFolder {
  bool set_aside = false;
  uint32_t pid = 0;
};

std::optional<WorkFolder> import_work_folder(const std::string& name) {
  static const std::regex pattern(R"(\.(importing|replaced)-(\d{1,10})( \(\d{1,4}\))?)");
  std::smatch m;
  if (!std::regex_match(name, m, pattern)) return std::nullopt;
  const bool set_aside = m[1].str() == "replaced";
  if (!set_aside && m[3].matched) return std::nullopt;
  const unsigned long long pid = std::stoull(m[2].str());
  if (pid > UINT32_MAX) return std::nullopt;
  return WorkFolder{set_aside, static_cast<uint32_t>(pid)};
}

// The folder of her own things that neither the pack's folder could take nor could be told from
// the old pack's files: the bin takes it, or it gets a name she can see in Packs.
void hand_over(const std::filesystem::path& at, const std::string& dir, RecycleBin& bin, Clock& clock) {
  if (move_to_bin_retrying(bin, at, clock).ok()) {
    log_line("app", fmt::format("packs: the old folder of an import cut short ({}) moved to the Recycle Bin",
                                at.filename().string()));
    return;
  }
  const auto shown = at.parent_path() / (dir.empty() ? std::string("Earlier pack") : dir + " (earlier)");
  auto renamed = library::rename_to_free_name(at, shown, clock);
  log_line("app", renamed ? fmt::format("packs: the old folder of an import cut short ({}) is now {}",
                                        at.filename().string(), renamed->string())
                          : fmt::format("packs: the old folder of an import cut short ({}) stays: {}",
                                        at.filename().string(), renamed.error().text));
}

// An old pack folder that an import cut short set aside: when the new pack took its place, what
// is hers in it moves into that; when it did not, the old folder takes its place again.
void settle_set_aside(const std::filesystem::path& at, const std::filesystem::path& packs, RecycleBin& bin,
                      Clock& clock) {
  auto record = installed_record(at);
  const std::string dir = record ? library::clean_library_name(record->name) : "";
  if (record) {
    const auto target = packs / dir;
    auto place = holds_pack_named(target, dir) ? std::optional(target) : numbered_import(target, dir);
    if (!place) {
      if (auto back = library::rename_to_free_name(at, target, clock)) {
        log_line("app", fmt::format("pack {}: an import cut short was undone; the pack is in {}", dir,
                                    back->filename().string()));
        return;
      }
    } else {
      auto carried = carry_over_hers(at, *place, clock);
      if (!carried.failed) {
        (void)remove_tree(at);
        log_line("app",
                 fmt::format("pack {}: an import cut short was finished ({} of her own entries moved in)",
                             dir, carried.kept.size() + carried.renamed.size()));
        return;
      }
    }
  }
  hand_over(at, dir, bin, clock);
}

// Counted for the log line: what went can be told afterwards.
size_t files_below(const std::filesystem::path& folder) {
  size_t n = 0;
  for (const auto& entry : files::folder_entries(folder)) {
    auto info = files::metadata(entry, /*follow_links=*/false);
    n += info && info->kind == files::Kind::folder ? files_below(entry) : 1;
  }
  return n;
}

// Finishes or undoes each import in `packs` that a process which has ended cut short: its
// unpacking folder goes, its set-aside old pack folder is settled. Only this account's folders:
// another account's work is its own to finish. The caller holds the import lock.
void settle_left_imports(const std::filesystem::path& packs, RecycleBin& bin, Clock& clock) {
  auto names = files::list(packs);
  if (!names) return;
  auto turn = library::arranging_turn();
  for (const auto& name : *names) {
    auto work = import_work_folder(name);
    if (!work) continue;
    const auto at = packs / name;
    auto info = files::metadata(at, /*follow_links=*/false);
    if (!info || !info->own || !process::left_by_ended_process(work->pid, info->changed_ns)) continue;
    if (work->set_aside) {
      settle_set_aside(at, packs, bin, clock);
    } else {
      const size_t count = files_below(at);
      if (auto removed = remove_tree(at); !removed)
        log_line("app", fmt::format("packs: {} left by an import cut short could not be removed: {}", name,
                                    removed.error().text));
      else
        log_line("app", fmt::format("packs: {} left by an import cut short was removed ({} file{})", name,
                                    count, count == 1 ? "" : "s"));
    }
  }
}

Result<PackAdded> import_locked(std::string_view bytes, const std::filesystem::path& root, RecycleBin& bin,
                                Clock& clock) {
  auto archive = PackArchive::open(bytes);
  if (!archive) return Error{kNotAPack};
  if (auto t = twice(*archive, "manifest.json")) return Error{*t};
  auto manifest_bytes = read_pack_entry(*archive, "manifest.json");
  if (!manifest_bytes) return Error{kNoManifest};
  if (auto t = twice(*archive, "manifest.sig")) return Error{*t};
  auto signature = read_pack_entry(*archive, "manifest.sig");
  if (!signature || !signature_holds(*manifest_bytes, *signature)) return Error{kNotSigned};
  auto manifest = read_pack_manifest(*manifest_bytes);
  if (!manifest) return Error{"The pack's manifest.json has a mistake: " + manifest.error().text};
  if (!manifest->files) return Error{kNotSigned};
  const auto& signed_files = *manifest->files;
  size_t n = 0;
  for (const auto& item : manifest->items) {
    ++n;
    const json::Value* file = member(item, "file");
    if (file && file->kind == json::Value::Kind::string && !signed_files.contains(file->text))
      return Error{fmt::format("Item {} (\"{}\") is not covered by the pack's signature.", n, file->text)};
    if (auto frames = pack_frames(item)) {
      for (const auto& frame : *frames)
        if (!signed_files.contains(frame))
          return Error{
              fmt::format("Item {} (frame \"{}\") is not covered by the pack's signature.", n, frame)};
    }
  }
  auto checked = check_pack_manifest(*manifest, *archive);
  if (!checked) return checked.error();
  std::string dir = library::clean_library_name(manifest->name);
  std::filesystem::path packs = root / "Packs";
  if (auto made = files::create_folders(packs); !made) return made.error();
  auto target = library::resolve_library_path(root, "Packs/" + dir);
  if (!target) return target.error();
  settle_left_imports(packs, bin, clock);
  const uint32_t pid = process::current_id();
  std::filesystem::path staging = packs / fmt::format(".importing-{}", pid);
  (void)remove_tree(staging);
  if (auto done =
          extract_pack_files(checked->paths, *archive, staging, signed_files, *manifest, checked->type);
      !done) {
    (void)remove_tree(staging);
    return done.error();
  }
  // Placed in the arranging turn: a save following a folder of hers in Packs never makes again
  // the one moved to the bin here, nor lands in it halfway through.
  auto turn = library::arranging_turn();
  auto place = choose_place(*target, dir, bin, clock);
  // A set-aside folder still there holds files of hers that could not be moved last time: a new
  // name, never removed.
  std::filesystem::path setaside = library::unique_library_path(packs / fmt::format(".replaced-{}", pid));
  if (place.replaces) {
    if (!files::rename_no_replace(place.folder, setaside)) {
      (void)remove_tree(staging);
      return Error{kBusy};
    }
  }
  if (!files::rename_no_replace(staging, place.folder)) {
    if (place.replaces) (void)files::rename_no_replace(setaside, place.folder);
    (void)remove_tree(staging);
    // Her own thing went to the bin all the same: she hears where it is.
    return Error{place.binned ? fmt::format("{} {}", kBusy, place.note) : kBusy};
  }
  std::string note = place.note;
  auto add_note = [&](const std::string& more) {
    if (!more.empty()) note += (note.empty() ? "" : " ") + more;
  };
  if (place.replaces) {
    // What she put into the old folder is hers: it moves into the new one, and only the old
    // pack's own files go for good.
    auto carried = carry_over_hers(setaside, place.folder, clock);
    std::string where;
    if (!carried.failed) {
      (void)remove_tree(setaside);
    } else if (move_to_bin_retrying(bin, setaside, clock).ok()) {
      where = fmt::format("Some of your own files in the old \"{}\" could not be moved into the new one, so the "
                          "old folder is in the Recycle Bin.",
                          place.folder.filename().string());
    } else {
      where = fmt::format("Some of your own files in the old \"{}\" could not be moved into the new one; they "
                          "are in Packs/{}.",
                          place.folder.filename().string(), setaside.filename().string());
    }
    if (carried.failed)
      log_line("app", fmt::format("pack {}: files of hers in the old folder could not all be moved: {}", dir,
                                  where.empty() ? setaside.string() : where));
    add_note(carried_note(carried, where));
  }
  turn.unlock();
  log_line("app", fmt::format("pack added: {} ({}, {} items)", manifest->name, checked->type,
                              manifest->items.size()));
  return PackAdded{place.folder.filename().string(), manifest->name, checked->type, manifest->items.size(),
                   place.replaces, note};
}

}  // namespace

Result<PackAdded> import_pack(std::string_view bytes, const std::filesystem::path& library_root, RecycleBin& bin,
                              Clock& clock) {
  std::lock_guard lock(import_mutex);
  return import_locked(bytes, library_root, bin, clock);
}

Result<PackAdded> import_pack(std::string_view bytes) { return import_pack(bytes, core::library_root()); }

void settle_cut_imports(const std::filesystem::path& library_root, RecycleBin& bin, Clock& clock) {
  std::lock_guard lock(import_mutex);
  settle_left_imports(library_root / "Packs", bin, clock);
}

}  // namespace qvcam::bundles
