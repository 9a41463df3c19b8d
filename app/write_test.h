#pragma once
// Can the program create files in this folder right now? Proven by writing a probe file.
#include <filesystem>

#include "platform/clock.h"

namespace qvcam::app {

// Creates the folder, writes and removes ".write-test" on a thread of its own, and answers
// within 4 s on `clock` (false on a time-out; the thread is left to finish). Any thread.
bool folder_write_test(const std::filesystem::path& folder, Clock& clock = system_clock());

}  // namespace qvcam::app
