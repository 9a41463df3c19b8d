/*
 * Runs the shipped setup script on Windows 11 and then registers the camera. set_up builds both
 * paths under the resource folder's "camera" subfolder and passes the DLL path to the script with
 * -SourceDll. A failed start maps to "error", a nonzero exit code to needs_setup, and a zero exit
 * code to the result of camera_registration. On Windows 10 the script is skipped and the
 * DirectShow rule answers.
 */
#include "frames/camera_setup.h"

#include <fmt/format.h>

#include "frames/camera_registration.h"
#include "frames/windows_build.h"
#include "platform/log.h"
#include "platform/process.h"

namespace qvcam::frames {

Result<std::filesystem::path> camera_resource_path(
    std::string_view name, const std::optional<std::filesystem::path>& resource_folder) {
  // Without a folder no path can be formed, and set_up returns this Error as the command's
  // rejection.
  if (!resource_folder) return Error{"the program's resource folder is unknown", 0};
  return *resource_folder / "camera" / std::filesystem::path(name);
}

std::string setup_unfinished_line(uint32_t exit_code) {
  return fmt::format(
      "camera setup/repair did not finish (exit code {}): Windows' question was answered No or closed, or "
      "the "
      "files could not be registered",
      static_cast<int32_t>(exit_code));
}

Status setup_script_job(const std::filesystem::path& script, const std::filesystem::path& dll, Camera& cam) {
  // The script host is named by its full system path, never looked up by name.
  auto exit_code = process::run(process::script_command(script, {"-SourceDll", dll.string()}));
  // An error here means the script host could not be started, which is a different case from a
  // script that ran and returned nonzero.
  if (!exit_code) {
    log_line("app", "camera setup/repair could not start: " + exit_code.error().text);
    return {"error", "Setup could not start: " + exit_code.error().text};
  }
  if (*exit_code != 0) {
    log_line("app", setup_unfinished_line(*exit_code));
    return {"needs_setup", status_text::kSetupUnfinished};
  }
  log_line("app", "camera setup/repair finished: the camera files are in place and registered");
  // A script that finishes does not by itself mean "on"; the answer is whatever the registration
  // that follows returns.
  return camera_registration(cam);
}

Result<nlohmann::ordered_json> set_up(Camera& cam,
                                      const std::optional<std::filesystem::path>& resource_folder) {
  if (!is_windows11(windows_build())) return to_json(windows10_status(cam));
  log_line("app",
           "camera setup/repair asked for: Windows will ask for permission once (the teacher answers Yes)");
  auto script = camera_resource_path(kSetupScript, resource_folder);
  // The script path is resolved first, so an unknown folder returns the script's error.
  if (!script) return script.error();
  auto dll = camera_resource_path(kSourceDll, resource_folder);
  if (!dll) return dll.error();
  return to_json(setup_script_job(*script, *dll, cam));
}

}  // namespace qvcam::frames
