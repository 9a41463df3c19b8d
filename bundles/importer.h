#pragma once
// The one importer of picture packs, for a file the teacher picked and for a bundle from the
// shelf: signed manifest, signed pictures, content rules, then a swap into "Packs".
#include <filesystem>
#include <string_view>

#include "bundles/installed.h"
#include "platform/clock.h"
#include "platform/recycle_bin.h"
#include "platform/result.h"

namespace qvcam::bundles {

inline constexpr const char* kNotAPack = "This file isn't a Brindlemoss Cam pack. Packs end in .qvpack.";
inline constexpr const char* kNoManifest =
    "This file isn't a Brindlemoss Cam pack. Packs end in .qvpack. (no manifest.json inside)";
inline constexpr const char* kNotSigned =
    "This bundle is not from Brindlemoss, or it was changed. Download it again from the Bundles page.";
inline constexpr const char* kBusy = "Windows is busy with the Packs folder. Try again in a moment.";

// Installs the pack held in `bytes` into `library_root`/Packs. Imports in one process take turns.
// Replaces only an earlier import of a pack of the same name, at its name or a numbered one;
// anything else of the teacher's at the pack's folder name goes to `bin` (asked again on `clock`
// while in use), or stays and the pack takes a free name. Blocking worker thread.
Result<PackAdded> import_pack(std::string_view bytes, const std::filesystem::path& library_root,
                              RecycleBin& bin = system_recycle_bin(), Clock& clock = system_clock());
Result<PackAdded> import_pack(std::string_view bytes);

// Finishes or undoes the imports that a copy of the program which has ended cut short (the end's
// limit, a crash, a kill): what is hers in a set-aside old pack folder moves into the pack's
// folder, or that old folder takes its place again, or the bin or a name she can see takes it;
// unpacking folders go. An import does the same first. Blocking worker thread.
void settle_cut_imports(const std::filesystem::path& library_root, RecycleBin& bin = system_recycle_bin(),
                        Clock& clock = system_clock());

}  // namespace qvcam::bundles
