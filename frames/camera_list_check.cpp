/*
 * Counts how often the virtual camera appears in Windows' own camera list and writes one "camera"
 * log line about it. camera_list_check first sleeps on the given clock and then picks a counter by
 * build. On Windows 11 it enumerates Media Foundation video-capture sources whose names start with
 * the camera name. Below that it counts the DirectShow video-input category's Instance subkeys
 * whose CLSID is the filter's. camera_list_line turns the count into the text.
 */
#include "frames/camera_list_check.h"

#include <fmt/format.h>

#include <variant>

#include "frames/camera_thread.h"
#include "frames/windows_build.h"
#include "platform/log.h"
#include "platform/media_foundation.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qvcam::frames {
namespace {

// Windows 11: video-capture sources whose name begins with the camera's name.
std::variant<int, WindowsError> count_capture_sources() {
  // Media Foundation is shut down here only when this call's own startup reported no error, so
  // each startup is paired with one shutdown.
  bool started = !media_foundation::startup().has_value();
  auto sources = media_foundation::video_capture_sources();
  if (started) media_foundation::shutdown();
  if (auto* error = std::get_if<WindowsError>(&sources)) return *error;
  int count = 0;
  for (const auto& source : std::get<std::vector<media_foundation::CaptureSource>>(sources)) {
    // This is a prefix match, so a name with more text after the camera name also counts; sources
    // with no friendly name are skipped.
    if (source.friendly_name && source.friendly_name->starts_with(kCameraName)) ++count;
  }
  return count;
}

// Windows 10: the DirectShow filter's entries in the video-input category.
int count_filter_instances() {
  auto instance = std::string("SOFTWARE\\Classes\\CLSID\\") + kVideoInputCategoryClsid + "\\Instance";
  auto names = registry::subkeys(registry::Root::local_machine, instance);
  // A missing or unreadable Instance key counts as zero, the same as not being listed yet.
  if (!names) return 0;
  int count = 0;
  for (const auto& name : *names) {
    auto clsid = reg_get_string(instance + "\\" + name, "CLSID");
    // The CLSID is compared ignoring ASCII case, so a value that differs only in letter case still
    // counts.
    if (clsid && equal_ignoring_ascii_case(*clsid, kDShowFilterClsid)) ++count;
  }
  return count;
}

}  // namespace

std::string camera_list_line(int count) {
  if (count == 0) return "camera list check: Brindlemoss Cam is not in Windows' camera list yet";
  if (count == 1) return "camera list check: Brindlemoss Cam is listed once";
  // Any other count takes this line; for example, 3 gives "listed 3 times" with the repair hint.
  return fmt::format("the camera is listed {} times: Settings > Repair the camera", count);
}

void camera_list_check(Clock& clock) {
  clock.sleep_for(kCameraListCheckDelay);
  int count = 0;
  if (is_windows11(windows_build())) {
    auto counted = count_capture_sources();
    // When enumeration fails, only the error line is written and no count line follows.
    if (auto* error = std::get_if<WindowsError>(&counted)) {
      log_line("camera", "camera list check could not run: " + windows_error_text(*error));
      return;
    }
    count = std::get<int>(counted);
  } else {
    count = count_filter_instances();
  }
  log_line("camera", camera_list_line(count));
}

}  // namespace qvcam::frames
