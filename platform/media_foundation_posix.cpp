/*
 * Carries out the Media Foundation start-up count and the virtual-camera calls with the registry
 * as the shared state. Each started camera is a key under the current user's registered-cameras
 * key, so listing sources reads those keys back. Test faults sit in one shared pointer behind a
 * mutex, and each call copies it under the lock so the fault set outlives a ScopedFaults that ends
 * mid-call. Creating or listing needs an unbalanced startup; load_library accepts only the
 * sensor-group module, whose create function then makes cameras.
 */
#include "platform/media_foundation.h"

#include <memory>
#include <mutex>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/virtual_camera.h"

namespace qvcam {
namespace {

std::mutex faults_mutex;
// Null when no ScopedFaults is alive; a new set replaces the pointer whole and is never changed in
// place.
std::shared_ptr<const media_foundation::Faults> installed;

std::shared_ptr<const media_foundation::Faults> faults() {
  std::lock_guard g(faults_mutex);
  return installed;
}

constexpr auto kUser = registry::Root::current_user;

std::string camera_key(const virtual_camera::CreateArgs& args) {
  // One key per (source, name): a creation with the same arguments is the same camera.
  std::string name = args.source_id + " " + args.friendly_name;
  // A backslash separates registry key levels, so any in the name become '/' to keep each camera
  // one subkey: source "{A}" and name "Cam\1" give "{A} Cam/1".
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return std::string(virtual_camera::kRegisteredCamerasKey) + "\\" + name;
}

}  // namespace

namespace media_foundation {

std::optional<WindowsError> startup() {
  if (auto f = faults(); f && f->startup) return f->startup;
  ++calls().started_up;
  return std::nullopt;
}

void shutdown() {
  // Extra shutdowns do nothing, so the count never goes below zero.
  if (calls().started_up > 0) --calls().started_up;
}

std::variant<std::vector<CaptureSource>, WindowsError> video_capture_sources() {
  // Listing before any startup, or after the last balancing shutdown, fails.
  if (calls().started_up == 0) return WindowsError{kPlatformNotInitialized, std::nullopt};
  if (auto f = faults(); f && f->enumerate) return *f->enumerate;
  std::vector<CaptureSource> out;
  auto keys = registry::subkeys(kUser, virtual_camera::kRegisteredCamerasKey);
  // A missing registered-cameras key means no cameras: an empty list rather than an error.
  if (!keys) return out;
  for (const auto& key : *keys) {
    auto name = registry::get_string(kUser, std::string(virtual_camera::kRegisteredCamerasKey) + "\\" + key,
                                     "FriendlyName");
    // A key without a readable FriendlyName still counts as a source, with no name.
    out.push_back(CaptureSource{name});
  }
  return out;
}

ScopedFaults::ScopedFaults(Faults f) {
  std::lock_guard g(faults_mutex);
  installed = std::make_shared<const Faults>(std::move(f));
}

ScopedFaults::~ScopedFaults() {
  std::lock_guard g(faults_mutex);
  installed.reset();
}

Calls& calls() {
  static Calls c;
  return c;
}

}  // namespace media_foundation

namespace virtual_camera {
namespace {

std::variant<std::unique_ptr<VirtualCamera>, WindowsError> create_virtual_camera(const CreateArgs& args) {
  ++media_foundation::calls().create;
  auto f = faults();
  // during_create runs after the count and before the startup check, so a test can hold the thread
  // in this call whatever the startup state.
  if (f && f->during_create) f->during_create();
  if (media_foundation::calls().started_up == 0) return WindowsError{kPlatformNotInitialized, std::nullopt};
  if (f && f->create) return *f->create;
  return std::make_unique<VirtualCamera>(args);
}

}  // namespace

std::optional<WindowsError> VirtualCamera::start() {
  ++media_foundation::calls().start;
  if (auto f = faults(); f && f->start) return f->start;
  // The frame server activates the source by its class: without that class nothing starts.
  auto server = "SOFTWARE\\Classes\\CLSID\\" + args_.source_id + "\\InprocServer32";
  // The class's server key must have a readable default value; otherwise the camera is not written
  // and stays unlisted.
  if (!registry::get_string(registry::Root::local_machine, server, std::nullopt)) {
    return WindowsError{kClassNotRegistered, std::nullopt};
  }
  auto key = camera_key(args_);
  auto written = registry::set_string(kUser, key, "FriendlyName", args_.friendly_name);
  // Each value is written only when the one before succeeded; the first failure becomes access
  // denied, and the values already written stay.
  if (written) written = registry::set_string(kUser, key, "SourceId", args_.source_id);
  if (written) written = registry::set_dword(kUser, key, "Lifetime", static_cast<uint32_t>(args_.lifetime));
  if (written) written = registry::set_dword(kUser, key, "Access", static_cast<uint32_t>(args_.access));
  if (!written) return WindowsError{kAccessDenied, std::nullopt};
  return std::nullopt;
}

std::optional<WindowsError> VirtualCamera::remove() {
  ++media_foundation::calls().remove;
  if (auto f = faults(); f && f->remove) return f->remove;
  // Deletes the whole camera key, so the source drops out of video_capture_sources.
  if (!registry::delete_tree(kUser, camera_key(args_))) return WindowsError{kAccessDenied, std::nullopt};
  return std::nullopt;
}

std::filesystem::path sensor_group_module() { return process::system_folder() / "mfsensorgroup.dll"; }

std::variant<Module, WindowsError> load_library(const std::filesystem::path& file) {
  if (auto f = faults(); f && f->load_module) return *f->load_module;
  // Only the exact sensor-group path loads; any other file is reported as not found.
  if (file != sensor_group_module()) return WindowsError{kModuleNotFound, std::nullopt};
  return Module{file};
}

CreateFunction find_create_function(const Module&) {
  if (auto f = faults(); f && f->create_function_missing) return nullptr;
  return &create_virtual_camera;
}

}  // namespace virtual_camera
}  // namespace qvcam
