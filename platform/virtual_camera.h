#pragma once
// The Windows 11 virtual camera: "mfsensorgroup.dll" with its MFCreateVirtualCamera and the
// IMFVirtualCamera object's Start and Remove. A started camera of System lifetime stays
// registered (here: as a key in the registry stand-in) until Remove, whichever process asks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "platform/windows_error.h"

namespace qvcam::virtual_camera {

enum class Type : uint32_t { software_camera_source = 0 };
enum class Lifetime : uint32_t { session = 0, system = 1 };
enum class Access : uint32_t { current_user = 0, all_users = 1 };

struct CreateArgs {
  Type type = Type::software_camera_source;
  Lifetime lifetime = Lifetime::system;
  Access access = Access::current_user;
  std::string friendly_name;
  std::string source_id;  // the media source's class identifier in braces
};

// One reference to an IMFVirtualCamera. Dropping it releases the reference only.
class VirtualCamera {
 public:
  explicit VirtualCamera(CreateArgs args) : args_(std::move(args)) {}
  // Synchronous start (no callback): the camera joins the system's camera list.
  std::optional<WindowsError> start();
  // Takes the camera out of the system's camera list.
  std::optional<WindowsError> remove();

 private:
  CreateArgs args_;
};

using CreateFunction = std::variant<std::unique_ptr<VirtualCamera>, WindowsError> (*)(const CreateArgs&);

struct Module {
  std::filesystem::path file;
};

// LoadLibraryW: only a full path to the system folder's copy loads; a bare name is refused
// the way a missing module is. The module is never freed.
std::variant<Module, WindowsError> load_library(const std::filesystem::path& file);

// GetProcAddress(module, "MFCreateVirtualCamera"); nullptr when the module lacks it.
CreateFunction find_create_function(const Module& module);

// Where the system keeps the module: the system folder's "mfsensorgroup.dll".
std::filesystem::path sensor_group_module();

// The registry key (under HKEY_CURRENT_USER) that holds the registered virtual cameras.
inline constexpr const char* kRegisteredCamerasKey = "Software\\BrindlemossCam\\VirtualCameras";

}  // namespace qvcam::virtual_camera
