#pragma once
// Facts about this machine that the Windows program reads from the registry and system calls.
// Linux has no such values; these stand-ins answer the way a Windows 11 machine would unless
// the environment says otherwise, so every path that depends on them can be exercised.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvcam::app {

// The Windows build number, as the camera path reads it from the registry.
unsigned windows_build();

// The registry stand-in is this machine: QVCAM_WINDOWS_BUILD, when set, becomes its Windows
// build at every start; without it a machine that has no build yet gets 22631 (Windows 11). The
// notes and the camera path then agree. Main thread, at start.
void seed_machine_registry();

// The registry's processor name ("ProcessorNameString") and clock ("~MHz") from /proc/cpuinfo,
// as Windows keeps them. Part of the seeding above.
void seed_processor_clock();

struct GraphicsChip {
  std::string description;
  uint32_t vendor = 0;
};

struct MachineFacts {
  bool background = false;
  std::string version;
  std::string processor = "unknown processor";
  unsigned logical_processors = 0;
  double memory_gib = 0;
  unsigned windows_build = 0;
  std::optional<std::string> vc_runtime;          // "14.44.35211"; nothing when not installed
  std::optional<std::string> vc_runtime_problem;  // what the engine's run-time check found wrong
  std::optional<std::string> installer_log;       // text of engine/vc-runtime.log
  std::optional<GraphicsChip> chip;
  bool intel_integrated = false;
};

// Reads the facts of this machine. `install_folder` holds "engine/vc-runtime.log".
MachineFacts read_machine_facts(bool background, const std::optional<std::filesystem::path>& install_folder);

// The four start lines of the log, in order.
std::vector<std::string> machine_note_lines(const MachineFacts& facts);

}  // namespace qvcam::app
