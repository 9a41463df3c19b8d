#pragma once
// The program's start: process entry, command-line modes and the application builder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevation.h"

namespace qvcam::app {

// Removes the web-view settings the environment could impose and records the last one removed
// in QVCAM_WV2_IGNORED. Main thread, before any other thread starts.
void clean_webview_environment();

bool has_background_switch(const std::vector<std::string>& args);

// The value of the first "--wait-for-pid": an optional "+" and decimal digits up to 2^32-1.
std::optional<uint32_t> wait_for_pid_value(const std::vector<std::string>& args);

// Waits at most `timeout_ms` for process `pid` to end; no wait when it cannot be watched.
void wait_for_process(uint32_t pid, int timeout_ms = 20000);

// The OpenVINO test mode, when the arguments hold "--engine-bench-openvino": the report goes to
// "<LOCALAPPDATA>/<identifier>/logs" (under the system's temporary folder without LOCALAPPDATA), and
// the answer is the exit status, 1 when the report could not be written (said on standard
// error). Main thread.
std::optional<int> serve_engine_bench(const std::vector<std::string>& args);

// Waits for the process named by "--wait-for-pid", then serves the first mode present that does
// one job and ends the process: the exit status when one ran, nothing for a normal start. Main
// thread.
std::optional<int> serve_command_line(const std::vector<std::string>& args);

enum class ElevatedStart { not_elevated, relaunched, stays_elevated };

// Moves an elevated start back to the teacher's normal rights: when the desktop shell runs with
// normal rights, the shell starts the program again and the answer is `relaunched` (this process
// then ends; none of its arguments is passed on). Otherwise an elevated process admits the
// command-line hand-over of a later normal-rights start and stays. Main thread, at start.
ElevatedStart leave_elevated_start(elevation::ElevationSystem& system);

// The program's main function. Main thread; returns the exit status (the normal path ends the
// process itself).
int process_entry(int argc, char** argv);

// Builds and runs the application. Main thread; does not return.
[[noreturn]] void run_application(int argc, char** argv, bool background);

}  // namespace qvcam::app
