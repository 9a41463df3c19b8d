#pragma once
// The camera status the main window page waits for: whether the virtual camera can be used and,
// if not, what the teacher must do.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "frames/camera_thread.h"
#include "platform/result.h"

namespace qvcam::frames {

// Every message the status commands answer, written once.
namespace status_text {
inline constexpr const char* kWindows10Missing =
    "The camera part of Brindlemoss Cam is missing. Please run the Brindlemoss Cam installer again (it asks "
    "Windows for permission once).";
inline constexpr const char* kSetupUnfinished =
    "Setup didn't finish. Click Set up camera again, then click Yes when Windows asks.";
inline constexpr const char* kNeedsX64 =
    "Brindlemoss Cam's virtual camera needs an Intel or AMD (x64) PC. This PC uses an ARM processor, so the "
    "camera can't be added here.";
inline constexpr const char* kNotRegisteredYet = "The camera is not registered yet.";
inline constexpr const char* kClassNotRegistered = "The camera setup is missing. Click Set up camera.";
inline constexpr const char* kAccessDenied =
    "Windows couldn't open the camera files. Click Set up camera to repair them.";
}  // namespace status_text

struct Status {
  std::string state;  // "on", "needs_setup", "needs_x64" or "error"
  std::optional<std::string> message;

  static Status on() { return {"on", std::nullopt}; }
  bool operator==(const Status&) const = default;
};

// {"state": ..., "message": text or null}, in that order; both keys always present.
nlohmann::ordered_json to_json(const Status& status);

// The decision behind get_status: registry reads, a file check and flag reads only; never
// waits for the camera thread. Window event-loop thread (any thread may call it).
Status get_status_text(Camera& cam);

// The Windows 10 rule: "on" when the DirectShow filter is registered (its line written once per
// process), else "needs_setup" with the installer text. Any thread.
Status windows10_status(Camera& cam);

// Command `get_status` (synchronous): no JSON arguments; answers the Status.
Result<nlohmann::ordered_json> get_status(Camera& cam);

}  // namespace qvcam::frames
