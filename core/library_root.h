#pragma once
// The library root: the folder that holds the teacher's pictures, recordings and backups. The
// picture library's housekeeping chooses it at start; until then (or without a choice) it is the
// temporary folder joined with "Brindlemoss Cam". One cell per process: the folder behind one
// lock, and the "settled" flag behind a second lock with a condition variable.
#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/clock.h"

namespace qvcam::core {

// The stored folder, or the fallback. Never waits, never fails, creates nothing. Any thread.
std::filesystem::path library_root();

// The temporary folder joined with "Brindlemoss Cam".
std::filesystem::path library_fallback_root();

// Stores a chosen folder and marks the root settled, waking every waiter. Any thread.
void store_library_root(std::optional<std::filesystem::path> folder);

// The set-up step: stores the preferred folder and marks the root not settled yet. Any thread.
void prefer_library_root(const std::filesystem::path& folder);

bool library_settled();

// Waits until the root is settled or `limit` has passed on `clock`; the caller goes on either
// way. Answers whether it was settled. Any thread but the window event loop.
bool wait_library_settled(std::chrono::milliseconds limit, Clock& clock = system_clock());

// True when the path's text, lower-cased, contains "onedrive". Any thread.
bool is_onedrive_path(const std::filesystem::path& p);

}  // namespace qvcam::core
