/*
 * Turns a registration attempt into a Status. On Windows 11 it sends a Register request to the
 * camera thread and waits for the reply; on Windows 10 it applies the DirectShow rule.
 * register_once lets only the first of webcam_ready and the fallback thread perform the owed
 * registration, while turn_on registers again every time.
 */
#include "frames/camera_registration.h"

#include <fmt/format.h>

#include "frames/windows_build.h"
#include "platform/log.h"
#include "platform/text.h"

namespace qvcam::frames {

std::string windows_said(const WindowsError& error) {
  auto message = windows_error_message(error);
  // Windows messages are trimmed of surrounding white space; the code is printed as eight hex
  // digits, so 5 becomes 0x00000005.
  return fmt::format("Windows said: {} (code 0x{:08X})", trim_white_space(message), error.code);
}

Status camera_registration(Camera& cam) {
  if (!is_windows11(windows_build())) return windows10_status(cam);
  // With no source DLL path, the answer is needs_setup with no message, and nothing is sent to the
  // thread.
  if (!mf_source_dll_path()) return {"needs_setup", std::nullopt};

  auto [reply, answer] = reply_channel<RegisterReply>();
  camera_request(cam, RegisterRequest{std::move(reply)});
  auto outcome = answer.wait();
  // A channel closed without a reply: the thread is gone or dropped the request.
  WindowsError error{0xFFFFFFFF, std::nullopt};
  if (outcome) {
    // An empty inner reply means success. The exchange writes the success line once per process,
    // even across repeated turn_on calls.
    if (!*outcome) {
      if (!cam.registered_logged.exchange(true)) {
        log_line("app", "camera registered: Brindlemoss Cam is in class apps' camera lists");
      }
      return Status::on();
    }
    error = **outcome;
  }
  log_line("app", "camera registration failed: " + windows_error_text(error));
  if (error.code == kClassNotRegistered) return {"error", status_text::kClassNotRegistered};
  if (error.code == kAccessDenied) return {"error", status_text::kAccessDenied};
  return {"error", windows_said(error)};
}

void register_once(Camera& cam, std::string_view reason) {
  // The exchange hands true to exactly one caller; a later caller sees false and returns without
  // registering.
  if (!cam.registration_pending.exchange(false)) return;
  log_line("app", fmt::format("camera registration starts now ({})", reason));
  (void)camera_registration(cam);
}

void camera_registration_thread(std::shared_ptr<Camera> cam) { (void)camera_registration(*cam); }

void camera_registration_fallback(std::shared_ptr<Camera> cam, Clock& clock) {
  clock.sleep_for(kRegistrationFallbackDelay);
  register_once(*cam, kReasonFallback);
}

Result<nlohmann::ordered_json> turn_on(Camera& cam) { return to_json(camera_registration(cam)); }

Result<nlohmann::json> webcam_ready(Camera& cam) {
  register_once(cam, kReasonWebcamOpen);
  return nlohmann::json(nullptr);
}

}  // namespace qvcam::frames
