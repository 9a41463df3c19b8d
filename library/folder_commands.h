#pragma once
// The commands that arrange the library: make a prop folder, rename, move a picture into a prop
// folder, put a file or folder in the Recycle Bin, show one in the file manager.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "library/arrangements.h"
#include "platform/clock.h"
#include "platform/desktop_shell.h"
#include "platform/recycle_bin.h"
#include "platform/result.h"

namespace qvcam::library {

// A face filter is known by the folder it was saved in and the record named after its picture
// there: a new name for that folder or for a face filter, or a move out of it, would leave her
// face filters flat pictures with their records behind. Rename refuses the folder with the first
// text; rename and move refuse one face filter with the second.
inline constexpr const char* kFaceFiltersStayText =
    "\"My face filters\" keeps its name, and its face filters stay in it: that is where the Studio and "
    "the Cam find them.";
inline constexpr const char* kFaceFilterStaysText =
    "A face filter keeps its name and its place in \"My face filters\": that is where the Studio and "
    "the Cam find it.";

// Blocking worker threads (the retries wait up to about 3 s; writes wait for the root first).
Result<std::string> library_mkdir(const std::string& folder, Clock& clock = system_clock());
Result<std::string> library_rename(const std::string& from, const std::string& name,
                                   Clock& clock = system_clock());
// With `since` (the library's mark at the teacher's click that chose the picture), the picture is
// followed through the renames and moves made since, and a picture deleted since is not there
// any more. The folder is followed likewise from `folder_since` (the mark at the click that
// picked it; none: `since`): a folder deleted since is refused, never made again.
Result<std::string> library_move(const std::string& from, const std::string& folder,
                                 Clock& clock = system_clock(), const std::optional<Mark>& since = std::nullopt,
                                 const std::optional<Mark>& folder_since = std::nullopt);
// Removes for good the files of the installed pack in a folder of Packs and answers how that went;
// none when the folder holds no pack (the packs' own rule, handed in by the caller).
using PackRemover = std::function<std::optional<Result<void>>(const std::filesystem::path& folder)>;
// A folder in Packs the bin will not take loses only the files `remove_pack` says are an
// installed pack's; her own files in it stay. Without it, or for anything else, nothing is
// removed for good.
Result<void> library_delete(const std::string& p, RecycleBin& bin = system_recycle_bin(),
                            Clock& clock = system_clock(), const PackRemover& remove_pack = {});
Result<void> library_open(const std::optional<std::string>& p, DesktopShell& shell = system_desktop_shell());

}  // namespace qvcam::library
