#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/elevation.h"
#include "platform/process.h"

namespace qvcam::elevation {
namespace {

// The effective user of a process, from the "Uid:" line of its status (real, effective, ...).
// Read plainly: /proc/<id>/status is made by the kernel, no one can place another entry there.
Elevation effective_user_is_root(const std::filesystem::path& status) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (!(fields >> real >> effective)) return Elevation::undetermined;
    return effective == 0 ? Elevation::elevated : Elevation::not_elevated;
  }
  return Elevation::undetermined;
}

class PosixElevation final : public ElevationSystem {
 public:
  Elevation own() override { return ::geteuid() == 0 ? Elevation::elevated : Elevation::not_elevated; }
  // A Linux desktop has no shell window that owns the session's rights.
  std::optional<uint32_t> shell_process() override { return std::nullopt; }
  Elevation of_process(uint32_t id) override {
    return effective_user_is_root(std::filesystem::path("/proc") / std::to_string(id) / "status");
  }
  std::optional<std::filesystem::path> own_program() override { return process::executable_path(); }
  std::filesystem::path explorer() override { return "explorer.exe"; }
  bool start_with_argument(const std::filesystem::path& program,
                           const std::filesystem::path& argument) override {
    return process::start_detached(program.string(), {argument.string()}).ok();
  }
  // The single-instance hand-over here is a local socket, which rights do not filter.
  void admit_copy_data_from_lower_rights() override {}
};

}  // namespace

ElevationSystem& system_elevation() {
  static PosixElevation system;
  return system;
}

}  // namespace qvcam::elevation
