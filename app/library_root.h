#pragma once
// The library root: the folder that holds the teacher's pictures, recordings and backups. The
// picture library chooses it at start; until then (or without a choice) it is the temporary
// folder joined with "Brindlemoss Cam".
#include <filesystem>
#include <optional>

namespace qvcam::app {

// The stored folder, or the fallback. Never fails; creates nothing. Any thread.
std::filesystem::path library_root();

// Stores the chosen folder (nothing clears it). Any thread.
void store_library_root(std::optional<std::filesystem::path> folder);

}  // namespace qvcam::app
