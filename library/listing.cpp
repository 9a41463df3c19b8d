/*
 * Lists what the library holds for the pages and turns it into JSON. list_pictures reads one
 * folder, keeps the picture names the path rules accept that name regular files, keys each by the
 * later of its birth and last write in milliseconds, and stable-sorts oldest first. library_list
 * waits for the root to settle, makes Props if it is absent, orders its allowed subfolders by
 * creation time, and lists each one and Backgrounds through list_pictures. listing_json builds the
 * page shape from that. library_list_answer adds the packs and turns any exception into an empty
 * listing.
 */
#include "library/listing.h"

#include <algorithm>

#include "core/library_root.h"
#include "library/paths.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/unicode_text.h"

namespace qvcam::library {
namespace {

// A missing time, or one at or before 1970, counts as 0. Through the std::max in list_pictures
// this lets the other time decide: no birth time and a write 1500 ms after 1970 gives 1500.
uint64_t millis_since_1970(std::optional<WallTime> t) {
  if (!t || *t <= WallTime{}) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
}

// Round-trips the text through UTF-32. A name that passed is_library_name_allowed comes back
// unchanged, because that test demands this same round trip; the root's text may not.
std::string display_name(const std::string& name) { return text::encode_utf8(text::decode_utf8(name)); }

template <class T>
void sort_by_key(std::vector<std::pair<uint64_t, T>>& keyed) {
  // Stable, so entries with equal keys keep the order files::list gave them.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

webview::Json items_json(const std::vector<LibraryItem>& items) {
  auto out = webview::Json::array();
  for (const auto& item : items) {
    webview::Json o = webview::Json::object();
    o["name"] = item.name;
    o["added"] = item.added;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::vector<LibraryItem> list_pictures(const std::filesystem::path& folder) {
  auto names = files::list(folder);
  if (!names) return {};
  std::vector<std::pair<uint64_t, LibraryItem>> keyed;
  for (const auto& name : *names) {
    if (!has_extension_in(name, kPictureExtensions) || !is_library_name_allowed(name)) continue;
    // A name the path rules refuse could be shown but never opened or deleted.
    // One metadata read gives the kind and both times (links followed).
    auto info = files::entry_info(folder / name);
    if (!info || !info->is_file) continue;
    // The later of the two times, so a copied file, whose birth is new but whose write time is
    // old, still sorts as just added.
    uint64_t added = std::max(millis_since_1970(info->created), millis_since_1970(info->written));
    keyed.push_back({added, LibraryItem{display_name(name), added}});
  }
  sort_by_key(keyed);
  std::vector<LibraryItem> out;
  out.reserve(keyed.size());
  for (auto& [key, item] : keyed) out.push_back(std::move(item));
  return out;
}

LibraryListing library_list(Clock& clock) {
  // After the wait the listing goes on with whatever root library_root answers then.
  core::wait_library_settled(std::chrono::seconds(6), clock);
  auto root = core::library_root();
  LibraryListing listing;
  listing.root = display_name(root.string());
  auto props = root / "Props";
  (void)files::create_folders(props);
  std::vector<std::pair<uint64_t, std::string>> folders;
  if (auto names = files::list(props)) {
    for (const auto& name : *names) {
      if (!is_library_name_allowed(name)) continue;  // a folder no request could reach
      auto info = files::entry_info(props / name);
      if (!info || !info->is_folder) continue;
      // Folders are ordered by creation time alone, unlike pictures.
      folders.push_back({millis_since_1970(info->created), name});
    }
  }
  sort_by_key(folders);
  for (const auto& [created, name] : folders)
    listing.props.push_back(PropFolder{display_name(name), list_pictures(props / name)});
  listing.backgrounds = list_pictures(root / "Backgrounds");
  return listing;
}

webview::Json listing_json(const LibraryListing& listing) {
  webview::Json out = webview::Json::object();
  out["root"] = listing.root;
  auto props = webview::Json::array();
  for (const auto& folder : listing.props) {
    webview::Json o = webview::Json::object();
    o["dir"] = folder.dir;
    o["files"] = items_json(folder.files);
    props.push_back(std::move(o));
  }
  out["props"] = std::move(props);
  out["backgrounds"] = items_json(listing.backgrounds);
  out["packs"] = listing.packs;
  return out;
}

webview::Json library_list_answer(const std::function<webview::Json()>& packs, Clock& clock) {
  try {
    auto listing = library_list(clock);
    listing.packs = packs();
    return listing_json(listing);
  } catch (const std::exception&) {
    LibraryListing empty;
    try {
      empty.root = display_name(core::library_root().string());
    } catch (const std::exception&) {
    }
    return listing_json(empty);
  }
}

}  // namespace qvcam::library
