#include "content/manifest.h"
#include "core/settings_store.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/log.h"
#include "platform/windows_names.h"
#include "content/index.h"
#include "content/outcome.h"
#include "content/root.h"
#include "content/settings.h"
#include "content/text.h"
#include "platform/text.h"
#include "platform/unicode_text.h"
#include "platform/files.h"
#include "platform/shared_folder.h"

namespace qvcam::content {
namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_archive_name(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The device stem is the text before the first dot with every kind of white space removed at its
// end: "con\u00A0.png" names the device as "con .png" does.
bool is_device_stem(std::string_view component) {
  std::u32string stem = qvcam::text::decode_utf8(component.substr(0, component.find('.')));
  while (!stem.empty() && qvcam::text::is_white_space(stem.back())) stem.pop_back();
  return windows_names::is_device_name(qvcam::text::encode_utf8(stem));
}

bool is_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  size_t count = 0;
  for (size_t i = 0; i < component.size();) {
    auto c = text::next_scalar(component, i);
    if (!c) return false;
    if (++count > 120) return false;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return false;
    switch (*c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  return !is_device_stem(component);
}

}  // namespace

std::string error_word(const ManifestError& error) {
  struct Word {
    std::string operator()(const BadSignature&) const { return "BadSignature"; }
    std::string operator()(const BadJson&) const { return "BadJson"; }
    std::string operator()(const BadEntry& e) const { return "BadEntry(" + quoted_text(e.text) + ")"; }
    std::string operator()(const WrongRelease&) const { return "WrongRelease"; }
  };
  return std::visit(Word{}, error);
}

std::string signature_failure_text(const ManifestError& error) {
  return "the picture list failed its signature check (" + error_word(error) + ")";
}

std::optional<std::string> decode_base64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int d[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + static_cast<size_t>(k)];
      if (c == '=' && last && k >= 2) {
        d[k] = 0;
        ++pads;
        continue;
      }
      if (pads > 0) return std::nullopt;  // data after padding
      d[k] = base64_digit(c);
      if (d[k] < 0) return std::nullopt;
    }
    uint32_t group = (static_cast<uint32_t>(d[0]) << 18) | (static_cast<uint32_t>(d[1]) << 12) |
                     (static_cast<uint32_t>(d[2]) << 6) | static_cast<uint32_t>(d[3]);
    // Bits beyond the data must be zero, so each text has exactly one encoding.
    if (pads == 1 && (group & 0xFF) != 0) return std::nullopt;
    if (pads == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    out += static_cast<char>(group >> 16);
    if (pads < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::optional<PublicKey> content_verify_key() {
  if (!sodium_ready()) return std::nullopt;
  auto bytes = decode_base64(trim_white_space(content_key_text()));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // Refuses non-canonical encodings and keys of small order.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return std::nullopt;
  return key;
}

bool is_content_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (!is_component(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::variant<ReleaseManifest, ManifestError> verify_manifest(std::string_view expected_release,
                                                             std::string_view manifest,
                                                             std::string_view signature) {
  auto key = content_verify_key();
  if (!key) return BadSignature{};
  auto sig = decode_base64(trim_white_space(signature));
  if (!sig || sig->size() != crypto_sign_BYTES) return BadSignature{};
  // libsodium's check is the strict one: S canonical, R and the key not of small order.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                  key->data()) != 0)
    return BadSignature{};
  auto read = read_manifest(manifest);
  if (!read) return BadJson{};
  ReleaseManifest& m = *read;
  if (m.version != expected_release) return WrongRelease{};

  std::unordered_set<std::string> seen_paths;
  seen_paths.reserve(m.files.size() * 2);
  for (const Entry& e : m.files) {
    // A top-level name beginning with "." would land on the folder's own bookkeeping
    // (".swap.json", ".release", ".staging/…") when the release is put in place.
    bool ok = is_content_path(e.path) && e.path.front() != '.' &&
              seen_paths.insert(text::lower(e.path)).second && is_hex_digest(e.sha256);
    if (!ok) return BadEntry{e.path};
  }
  std::unordered_set<std::string_view> entry_paths;
  entry_paths.reserve(m.files.size() * 2);
  for (const Entry& e : m.files) entry_paths.insert(e.path);
  std::unordered_set<std::string_view> names;
  for (const Archive& a : m.archives) {
    bool ok = is_archive_name(a.name) && names.insert(a.name).second && !a.files.empty() &&
              is_hex_digest(a.sha256) && a.size >= 1 && a.size <= 104'857'600;
    for (const auto& p : a.files) ok = ok && entry_paths.contains(p);
    if (!ok) return BadEntry{"archive " + a.name};
  }
  return std::move(m);
}

// The release name and the signature are one short line each.
constexpr uint64_t kMostLineFileBytes = 64 << 10;

namespace {

struct SignedList {
  std::string release, manifest, signature;
};

// ".release", ".manifest.json" and ".manifest.sig", whichever account wrote them last: read as
// plain files without following a link; the signature says what they are worth.
std::optional<SignedList> read_list_files(const std::filesystem::path& root) {
  auto release = files::read_below(root, ".release", kMostLineFileBytes);
  if (!release || !text::is_utf8(*release)) return std::nullopt;
  auto manifest = files::read_below(root, ".manifest.json", core::kMaxJsonFileBytes);
  if (!manifest) return std::nullopt;
  auto signature = files::read_below(root, ".manifest.sig", kMostLineFileBytes);
  if (!signature || !text::is_utf8(*signature)) return std::nullopt;
  return SignedList{std::string(trim_white_space(*release)), std::move(*manifest),
                    std::string(trim_white_space(*signature))};
}

}  // namespace

std::optional<InstalledManifest> read_installed_manifest(const std::filesystem::path& root) {
  auto found = read_list_files(root);
  if (!found) return std::nullopt;
  auto checked = verify_manifest(found->release, found->manifest, found->signature);
  auto* m = std::get_if<ReleaseManifest>(&checked);
  if (!m) return std::nullopt;
  return InstalledManifest{std::move(found->release), std::move(*m)};
}

namespace {

// Kept lists as earlier releases of the program wrote them, one file for every account.
constexpr std::string_view kSharedLists = ".lists.json";
constexpr uint64_t kMostKeptBytes = (kKeptLists + 1) * (uint64_t{4} << 20) * 2;
// Every account keeps its own file (".lists.<account>.json"): where only an entry's owner may
// replace it, no account can rewrite another's. All of them are read; a folder with more of them
// than honest accounts make has the lists checked at each read bounded.
constexpr size_t kMostListsChecked = 4 * kKeptLists;

std::string own_lists_name() { return ".lists." + files::account_entry_name() + ".json"; }

bool is_account_lists_name(std::string_view name) {
  constexpr std::string_view head = ".lists.", tail = ".json";
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  return name.substr(head.size(), name.size() - head.size() - tail.size()).find('.') == std::string_view::npos;
}

}  // namespace

bool is_kept_lists_name(std::string_view name) { return name == kSharedLists || is_account_lists_name(name); }

namespace {

// The newest kKeptLists lists of one file; nothing from a file that is not a plain file (a link
// on the way or at the name), too long, unreadable or not such a document.
std::vector<SignedList> lists_of(const std::string& bytes);

std::vector<SignedList> read_lists_file(const std::filesystem::path& root, std::string_view name) {
  auto bytes = files::read_below(root, name, kMostKeptBytes);
  return bytes ? lists_of(*bytes) : std::vector<SignedList>{};
}

std::vector<SignedList> lists_of(const std::string& bytes) {
  std::vector<SignedList> out;
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto release = text("release"), manifest = text("manifest"), signature = text("signature");
    // The check reads the signature without the white space around it: so is it told apart.
    if (release && manifest && signature)
      out.push_back({*release, *manifest, std::string(trim_white_space(*signature))});
  }
  // Another account may have written it: a file holding more lists than are ever kept is read
  // as its newest ones only, so no more than those are checked or honoured.
  if (out.size() > kKeptLists) out.erase(out.begin(), out.end() - kKeptLists);
  return out;
}

void write_own_lists(const std::filesystem::path& root, const std::vector<SignedList>& lists) {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& l : lists)
    doc.push_back({{"release", l.release}, {"manifest", l.manifest}, {"signature", l.signature}});
  if (auto written = core::write_atomic(root / own_lists_name(), doc.dump()); !written)
    log_line("content", fmt::format("the earlier picture lists could not be kept ({}); pictures of an earlier "
                                    "release wait for the next download",
                                    written.error().text));
}

bool same_list(const SignedList& a, const SignedList& b) {
  return a.release == b.release && a.signature == b.signature && a.manifest == b.manifest;
}

// What tells one kept list from another without hashing its bytes again: the signature covers
// them, so a list under a signature that passed with other bytes would fail its check anyway.
std::string list_key(const SignedList& l) { return l.release + '\n' + l.signature; }

}  // namespace

void keep_signed_list(const std::filesystem::path& root, std::string_view release, std::string_view manifest,
                      std::string_view signature) {
  // Only what passes its check is kept: nothing unsigned ever reaches the file.
  SignedList list{std::string(trim_white_space(release)), std::string(manifest),
                  std::string(trim_white_space(signature))};
  if (!std::holds_alternative<ReleaseManifest>(verify_manifest(list.release, list.manifest, list.signature)))
    return;
  auto lists = read_lists_file(root, own_lists_name());
  // Kept already: nothing to write at every pass.
  for (const auto& l : lists)
    if (same_list(l, list)) return;
  std::erase_if(lists, [&](const SignedList& l) { return l.release == list.release; });
  lists.push_back(std::move(list));
  if (lists.size() > kKeptLists) lists.erase(lists.begin(), lists.end() - kKeptLists);
  write_own_lists(root, lists);
}

void keep_installed_list(const std::filesystem::path& root) {
  if (auto found = read_list_files(root)) keep_signed_list(root, found->release, found->manifest, found->signature);
}

void forget_kept_lists(const std::filesystem::path& root) {
  // The backups the writes keep beside them go too: nothing reads them, and they hold old lists.
  // Another account's file stays (it holds what that account put in place); so does the shared
  // one where it is another account's and only its owner may remove it.
  const std::string own = own_lists_name();
  for (const std::string& name : {own, own + ".bak", std::string(kSharedLists), std::string(kSharedLists) + ".bak"})
    if (files::exists(root / name)) (void)files::remove(root / name);
}

namespace {

// What a kept-lists file held when it was last read, by its name and identity: the lists in it that
// passed their check.
struct KeptFile {
  files::FileIdentity identity;
  std::vector<std::string> keys;  // of every list in it, in order; those that passed are in kept_passed
};
constexpr size_t kMostKeptFiles = 256;
// At most this much is read of the kept-lists files at one reading: a few accounts' files in full.
constexpr uint64_t kMostKeptBytesRead = 3 * kMostKeptBytes;
std::mutex kept_lock;
std::unordered_map<std::string, KeptFile> kept_files;
std::unordered_map<std::string, ReleaseManifest> kept_passed;  // one for each list key, in any file

}  // namespace

std::vector<ReleaseManifest> read_kept_lists(const std::filesystem::path& root) {
  // This account's own first, then the file earlier releases shared, then every other account's:
  // those owned by the account they name before the rest, which no account's own writes made, so
  // that files of one account cannot use up what is checked before the others' are reached.
  std::vector<std::string> names{own_lists_name(), std::string(kSharedLists)};
  if (auto listed = files::list(root)) {
    std::vector<std::string> owners, rest;
    for (auto& name : *listed) {
      if (!is_account_lists_name(name) || name == names.front()) continue;
      const auto look = files::look_below(root, name);
      const bool named_owner = name == ".lists." + files::account_entry_name(look.owner) + ".json";
      (named_owner ? owners : rest).push_back(std::move(name));
    }
    for (auto* tier : {&owners, &rest}) {
      std::sort(tier->begin(), tier->end());
      names.insert(names.end(), std::make_move_iterator(tier->begin()), std::make_move_iterator(tier->end()));
    }
  }
  std::lock_guard lock(kept_lock);
  if (kept_files.size() > kMostKeptFiles) {
    kept_files.clear();
    kept_passed.clear();
  }
  std::unordered_set<std::string> seen;  // of the lists honoured
  std::vector<ReleaseManifest> out;
  size_t checked = 0;
  // Whether the reading goes on after the list under `key`, checked by `check` unless its check
  // is known; the same list kept by several accounts is checked and honoured once.
  auto count = [&](const std::string& key, auto check) {
    if (seen.contains(key)) return true;
    if (checked++ == kMostListsChecked) return false;
    if (auto it = kept_passed.find(key); it != kept_passed.end()) {
      out.push_back(it->second);
    } else if (auto m = check()) {
      out.push_back(*m);
      kept_passed.emplace(key, std::move(*m));
    } else {
      return true;
    }
    seen.insert(key);
    return true;
  };
  uint64_t budget = kMostKeptBytesRead;
  for (const auto& name : names) {
    auto held = files::open_below(root, name);
    if (!held) continue;
    // A file unchanged since it was read is not read again: what its lists' checks found stays.
    const std::string place = (root / name).string();
    if (auto it = kept_files.find(place); it != kept_files.end() && it->second.identity == held->identity()) {
      for (const auto& key : it->second.keys)
        if (!count(key, [] { return std::optional<ReleaseManifest>(); })) return out;
      continue;
    }
    // Files another account may write are of any length and number: too long a file is passed
    // over, and what is read at one reading is bounded; what is left waits for a later reading.
    if (held->size() > kMostKeptBytes || held->size() > budget) continue;
    budget -= held->size();
    auto bytes = held->read_part(0, held->size());
    if (!bytes) continue;
    KeptFile file{held->identity(), {}};
    for (auto& l : lists_of(*bytes)) {
      file.keys.push_back(list_key(l));
      const bool on = count(file.keys.back(), [&]() -> std::optional<ReleaseManifest> {
        auto verified = verify_manifest(l.release, l.manifest, l.signature);
        if (auto* m = std::get_if<ReleaseManifest>(&verified)) return std::move(*m);
        return std::nullopt;
      });
      if (!on) return out;
    }
    if (held->identity_now() == file.identity) kept_files.insert_or_assign(place, std::move(file));
  }
  return out;
}

std::unordered_map<std::string, std::vector<SignedBytes>> signed_digests_of(const ReleaseManifest& list) {
  std::unordered_map<std::string, std::vector<SignedBytes>> out;
  for (const Entry& e : list.files) add_digest(out[e.path], {e.sha256, e.size});
  return out;
}

}  // namespace qvcam::content
