#pragma once
// Where the library lies: chosen once per run from the candidate places by a write test, then
// the standard folders are made.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace qvcam::library {

using std::filesystem::path;

inline constexpr const char* kLibraryFolderName = "Brindlemoss Cam";

// Documents (unless synchronised by OneDrive), the profile, then a OneDrive Documents.
std::vector<path> library_candidates(const std::optional<path>& documents,
                                     const std::optional<path>& profile);

// The first candidate joined with the library folder's name, or the fallback root.
path preferred_library_root(const std::vector<path>& candidates);

using WriteTest = std::function<bool(const path& folder)>;

// What a start's clean-up removed: save work files, and recordings' finish copies.
struct LeftWorkFiles {
  size_t saves = 0;
  size_t finishes = 0;
};

// Whether the process `pid` that last changed a work file at `changed_ns` has ended
// (process::left_by_ended_process, or a test's stand-in).
using EndedTest = std::function<bool(uint32_t pid, int64_t changed_ns)>;

// Removes the save work files (saving_work_name) that a copy of the program which has ended left
// anywhere below `root` (a crash between a save's write and its rename), and a recording's
// finish cut off with an earlier run ("<name>.mp4.part" beside its recording in Recordings).
// Only regular files of that pattern go: a link is never followed nor removed (but Recordings
// kept as her own link to a folder of her own, which the finisher writes through), and the
// files of a copy still running (`ended` false) stay. Blocking.
LeftWorkFiles clean_left_work_files(const path& root, const EndedTest& ended);

// The housekeeping thread's body: tests the places in order, logs the choice, settles the root,
// makes the standard folders and cleans the work files left by a crash. Its own thread.
void library_housekeeping(const std::vector<path>& candidates, const path& preferred,
                          const WriteTest& write_test);

}  // namespace qvcam::library
