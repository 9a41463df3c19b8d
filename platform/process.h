#pragma once
// Processes: this one's identity and command line, starting others, waiting for one to end.
// Programs are always started from an argument list, never through a shell.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace qvcam::process {

uint32_t current_id();
// The running program's file, or nothing when the system cannot say.
std::optional<std::filesystem::path> executable_path();
// This process's arguments, the program path first.
std::vector<std::string> command_line();

// Starts `program` (a path, or a bare name looked up on PATH) with `args` (not counting the
// program itself). The child is not waited for; it is reaped in the background so it never
// lingers as a zombie. Returns its process id. Any thread.
Result<uint32_t> start_detached(const std::string& program, const std::vector<std::string>& args);

// Waits until process `id` has ended, at most `limit`. Returns true when it ended (or was never
// there), false on the time-out or when the process cannot be watched. Any thread; blocks.
bool wait_for_exit(uint32_t id, std::chrono::milliseconds limit);

}  // namespace qvcam::process
