/*
 * Decides the camera status from the registry, a file check and the Camera flags, never waiting
 * for the camera thread. The checks run in order: ARM64 gives needs_x64, then the Windows 10 rule
 * applies, then a missing source DLL gives needs_setup, then a set flag gives "on", and otherwise
 * the status is error. to_json always writes both keys.
 */
#include "frames/camera_status.h"

#include "frames/windows_build.h"
#include "platform/log.h"
#include "platform/text.h"

namespace qvcam::frames {
namespace {

bool is_arm64(std::string_view architecture) {
  // The trimmed value is compared to "arm64" ignoring ASCII case: " ARM64 " matches, while "AMD64"
  // fails at its second letter.
  architecture = trim_white_space(architecture);
  if (architecture.size() != 5) return false;
  constexpr std::string_view kArm64 = "arm64";
  for (size_t i = 0; i < 5; ++i) {
    char c = architecture[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kArm64[i]) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const Status& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = status.state;
  // A missing message becomes JSON null, so the key is still present.
  out["message"] = status.message ? nlohmann::ordered_json(*status.message) : nlohmann::ordered_json(nullptr);
  return out;
}

Status windows10_status(Camera& cam) {
  if (dshow_filter_registered()) {
    if (!cam.registered_logged.exchange(true)) {
      log_line("app", "Windows 10: Brindlemoss Cam (DirectShow) is in class apps' camera lists");
    }
    return Status::on();
  }
  return {"needs_setup", status_text::kWindows10Missing};
}

Status get_status_text(Camera& cam) {
  auto architecture = reg_get_string("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                                     "PROCESSOR_ARCHITECTURE");
  // An unreadable architecture value does not stop the checks that follow.
  if (architecture && is_arm64(*architecture)) return {"needs_x64", status_text::kNeedsX64};
  if (!is_windows11(windows_build())) return windows10_status(cam);
  if (!mf_source_dll_path()) return {"needs_setup", std::nullopt};
  // A pending registration counts as "on", so the status does not report an error while the first
  // registration waits for the webcam.
  if (cam.registered_logged.load() || cam.registration_pending.load()) return Status::on();
  return {"error", status_text::kNotRegisteredYet};
}

Result<nlohmann::ordered_json> get_status(Camera& cam) { return to_json(get_status_text(cam)); }

}  // namespace qvcam::frames
