#pragma once
// Administrator rights at start: whether this process and the desktop shell run elevated, and the
// two ways an elevated start goes on: a relaunch through the shell, so the new instance gets the
// teacher's normal rights, or letting a later normal-rights start hand its command line over.
// Main thread, at start.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qvcam::elevation {

enum class Elevation { elevated, not_elevated, undetermined };

class ElevationSystem {
 public:
  virtual ~ElevationSystem() = default;
  // This process's token (`is_process_elevated` on the current process).
  virtual Elevation own() = 0;
  // The process that owns the desktop shell's window; nothing without that window or with id 0.
  virtual std::optional<uint32_t> shell_process() = 0;
  // Another process opened for limited queries only; undetermined when it cannot be opened.
  virtual Elevation of_process(uint32_t id) = 0;
  // The running program's file.
  virtual std::optional<std::filesystem::path> own_program() = 0;
  // The shell's program: "<Windows folder>\explorer.exe", or plain "explorer.exe" when the
  // Windows folder cannot be read.
  virtual std::filesystem::path explorer() = 0;
  // Starts `program` with `argument` as its one argument and lets go of the child at once.
  // False when it did not start.
  virtual bool start_with_argument(const std::filesystem::path& program,
                                   const std::filesystem::path& argument) = 0;
  // Lets processes of lower integrity send this process WM_COPYDATA; a refusal is ignored.
  virtual void admit_copy_data_from_lower_rights() = 0;
};

// The running system. Linux: root is the elevated user, and there is no shell window.
ElevationSystem& system_elevation();

}  // namespace qvcam::elevation
