#pragma once
// The real webcam's own controls, reached through its driver: holding exposure and white
// balance, asking the focus to search again, and keeping 30 pictures a second. The page knows
// the webcam only by the label the web view reports, so every call looks the device up again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/webcam_devices.h"

namespace qvcam::frames {

// A webcam label split into its name part and the USB vendor and product identifiers that
// usually follow it in parentheses ("HD Webcam (0c45:6366)"); both identifiers or neither.
struct WebcamLabel {
  std::string name;
  std::optional<std::string> vid;  // four lower-case hexadecimal digits
  std::optional<std::string> pid;
};

WebcamLabel split_webcam_label(std::string_view label);

// The device's capture filter and the friendly name the device list gives it (which the answer
// texts use, not the page's label).
struct FoundWebcam {
  webcam_devices::Filter filter;
  std::string friendly_name;
};

// The capture device the label names: the first of that name whose device path holds the
// label's identifiers, else the first of that name. Thread: one inside an apartment.
Result<FoundWebcam> find_webcam(std::string_view label);

// What `webcam_steady` answers: the sentence for the page and the values now held.
struct SteadyResult {
  std::string line;
  std::optional<int32_t> wb;
  std::optional<int32_t> exposure;
};

// {"line", "wb", "exposure"}, in that order.
nlohmann::ordered_json to_json(const SteadyResult& result);

// "lock" holds both controls at their current values; "apply" holds them at the given ones
// (current values where not given). Only the lookup fails the call. Thread: any worker.
Result<SteadyResult> hold_colors(std::string_view label, std::optional<int32_t> wb,
                                 std::optional<int32_t> exposure);
// Gives both controls back to automatic. Thread: any worker.
Result<SteadyResult> release_colors(std::string_view label);
// Switches an automatic focus to manual and back after 250 ms on `clock`, so it searches again.
// Thread: any worker (it waits).
Result<std::string> refocus_webcam(std::string_view label, Clock& clock);
// Low Light Compensation off when `keep` (the webcam keeps its frame rate in dim light), else on.
// Thread: any worker.
Result<std::string> keep_thirty(std::string_view label, bool keep);

// Low Light Compensation: on, off, or nothing when the device does not answer the property.
// Thread: one inside an apartment.
Result<std::optional<bool>> low_light_get(const webcam_devices::Filter& filter);
Result<void> low_light_set(const webcam_devices::Filter& filter, bool keep);

// Command `webcam_steady`: "lock", "apply" or "unlock" -> SteadyResult. `wb` and `exposure` are
// used by "apply" only. Blocks its worker thread for the length of the driver calls; never the
// event loop. (`webcam_refocus` is refocus_webcam, `webcam_keep30` keep_thirty.)
Result<nlohmann::ordered_json> webcam_steady(std::string_view label, std::string_view action,
                                     std::optional<int32_t> wb, std::optional<int32_t> exposure);

}  // namespace qvcam::frames
