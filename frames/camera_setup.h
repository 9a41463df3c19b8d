#pragma once
// The camera setup: runs the shipped setup script, which puts the camera files in place and
// registers the Media Foundation source, then registers the virtual camera. Serves first setup
// and repair alike.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frames/camera_status.h"
#include "platform/result.h"

namespace qvcam::frames {

inline constexpr const char* kSetupScript = "install-camera.ps1";
inline constexpr const char* kSourceDll = "QVCamSource.dll";

// "camera/<name>" under the resource folder; an error when the folder is unknown. Does not
// check that the file exists.
Result<std::filesystem::path> camera_resource_path(
    std::string_view name, const std::optional<std::filesystem::path>& resource_folder);

// The "did not finish" line for a script exit code (written as a signed 32-bit number).
std::string setup_unfinished_line(uint32_t exit_code);

// Runs the script with "-SourceDll" and the DLL's path, waits without a time limit and maps
// the outcome to a Status. Blocks: blocking worker threads only.
Status setup_script_job(const std::filesystem::path& script, const std::filesystem::path& dll, Camera& cam);

// Command `set_up` (blocking worker): no JSON arguments; the resource folder comes from the
// framework. Rejected only when a resource path cannot be formed.
Result<nlohmann::ordered_json> set_up(Camera& cam,
                                      const std::optional<std::filesystem::path>& resource_folder);

}  // namespace qvcam::frames
