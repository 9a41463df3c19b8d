#pragma once
// Registering the Windows 11 virtual camera through the camera thread, and the first
// registration of a teacher-started program, which waits until the page's webcam is open.
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frames/camera_status.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace qvcam::frames {

inline constexpr const char* kReasonWebcamOpen = "the webcam is open";
inline constexpr const char* kReasonFallback = "12 s fallback";
inline constexpr auto kRegistrationFallbackDelay = std::chrono::seconds(12);

// The "Windows said" message for a failure that has no fixed text of its own.
std::string windows_said(const WindowsError& error);

// Registers (Windows 11) or applies the Windows 10 rule, logs the outcome and answers the
// Status. Blocks until the camera thread answers: blocking worker threads only.
Status camera_registration(Camera& cam);

// Registers only when the registration was still owed (the pending flag is taken by exactly one
// caller). Blocks: blocking worker threads only.
void register_once(Camera& cam, std::string_view reason);

// Start-up thread bodies. The first registers at once; the second waits 12 s on `clock` and then
// registers if the webcam has not opened by then.
void camera_registration_thread(std::shared_ptr<Camera> cam);
void camera_registration_fallback(std::shared_ptr<Camera> cam, Clock& clock);

// Command `turn_on` (blocking worker): no JSON arguments; registers again, answers the Status.
Result<nlohmann::ordered_json> turn_on(Camera& cam);
// Command `webcam_ready` (blocking worker): no JSON arguments; the owed registration, answers null.
Result<nlohmann::json> webcam_ready(Camera& cam);

}  // namespace qvcam::frames
