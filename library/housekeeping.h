#pragma once
// Where the library lies: chosen once per run from the candidate places by a write test, then
// the standard folders are made.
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

// The housekeeping thread's body: tests the places in order, logs the choice, settles the root
// and makes the standard folders. Its own thread.
void library_housekeeping(const std::vector<path>& candidates, const path& preferred,
                          const WriteTest& write_test);

}  // namespace qvcam::library
