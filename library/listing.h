#pragma once
// What the library holds, as the pages see it: the prop folders with their pictures, the
// backgrounds and the installed packs, with the root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/webview/host.h"

namespace qvcam::library {

struct LibraryItem {
  std::string name;
  uint64_t added = 0;  // ms since 1970 of the later of birth and last write
};

struct PropFolder {
  std::string dir;
  std::vector<LibraryItem> files;
};

struct LibraryListing {
  std::string root;
  std::vector<PropFolder> props;
  std::vector<LibraryItem> backgrounds;
  webview::Json packs = webview::Json::array();
};

// The pictures directly inside `folder`, oldest first (stable); unreadable gives none.
std::vector<LibraryItem> list_pictures(const std::filesystem::path& folder);

// Waits up to 6 s for the root to settle, then lists it. Blocking worker thread.
LibraryListing library_list(Clock& clock = system_clock());

// {root, props: [{dir, files}], backgrounds, packs}, keys in that order.
webview::Json listing_json(const LibraryListing& listing);

// The command's answer: the listing with the installed packs that `packs` gives. When the work
// ends abnormally (it throws), the root with three empty lists: the call never fails.
webview::Json library_list_answer(const std::function<webview::Json()>& packs, Clock& clock = system_clock());

}  // namespace qvcam::library
