/*
 * Reaches a real webcam's driver controls from the label the page reports. Each public entry opens
 * an apartment and looks the device up again through find_webcam, which parses the label into a
 * name and USB ids and picks a matching capture device. It then works on the bound filter. White
 * balance and exposure are held or released through member-function pointers, focus is switched to
 * manual and back, and Low Light Compensation is read and written as a raw property record. Hold
 * and release failures become sentences; lookup, focus and low-light driver failures fail the
 * call.
 */
#include "frames/webcam_controls.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

namespace qvcam::frames {

namespace wd = webcam_devices;
using nlohmann::json;

namespace {

// True for an empty view; the caller checks lengths first.
bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

const char* word(bool on) { return on ? "on" : "off"; }

// Holds one colour control at `target` (its current value when not given) by switching it to
// manual; the hold counts only when the driver then reports the manual bit.
struct Control {
  const char* name;  // as the line names it
  // Pointers to Filter member functions, so the same hold and release code reaches both the
  // proc-amp and the camera-control interface.
  Result<wd::ControlReading> (wd::Filter::*get)(int32_t) const;
  Result<void> (wd::Filter::*set)(int32_t, int32_t, int32_t) const;
  int32_t property;
};

constexpr Control kWhiteBalance{"white balance", &wd::Filter::proc_amp_get, &wd::Filter::proc_amp_set,
                                wd::kProcAmpWhiteBalance};
constexpr Control kExposure{"exposure", &wd::Filter::camera_control_get, &wd::Filter::camera_control_set,
                            wd::kCameraControlExposure};

std::string hold(const wd::Filter& f, const Control& c, std::optional<int32_t> target,
                 std::optional<int32_t>& held) {
  // Cleared first so that any failure below leaves nothing reported as held.
  held.reset();
  auto now = (f.*c.get)(c.property);
  if (!now) return fmt::format("no {} control", c.name);
  // Example: exposure reads -6 with the automatic flag and no target is given; -6 is written with
  // the manual flag and, if it reads back manual, the text is "exposure held at -6 (it was
  // automatic)".
  int32_t value = target.value_or(now->value);
  bool set = (f.*c.set)(c.property, value, wd::kFlagsManual).ok();
  // A failed set skips the read-back: the empty error result makes the check below report that the
  // control could not be held.
  auto after = set ? (f.*c.get)(c.property) : Result<wd::ControlReading>(Error{});
  // Hold failures come back as text rather than errors, so the caller still tries the other
  // control.
  if (!after || (after->flags & wd::kFlagsManual) == 0) return fmt::format("{} could not be held", c.name);
  held = value;
  return fmt::format("{} held at {} (it was {})", c.name, value,
                     (now->flags & wd::kFlagsAuto) != 0 ? "automatic" : "manual");
}

std::string release(const wd::Filter& f, const Control& c) {
  auto now = (f.*c.get)(c.property);
  if (!now) return fmt::format("no {} control", c.name);
  // Writes the value just read back with the automatic flag, so only the mode changes.
  if (!(f.*c.set)(c.property, now->value, wd::kFlagsAuto))
    return fmt::format("{} could not go back to automatic", c.name);
  return fmt::format("{} automatic again", c.name);
}

// The published camera-control property record: set, id, request, value, flags, capabilities.
constexpr std::array<uint8_t, 16> kCameraControlSet = {0x70, 0x33, 0xE1, 0xC6, 0xAC, 0x30, 0xD0, 0x11,
                                                       0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56};
constexpr uint32_t kLowLightProperty = 19;
constexpr uint32_t kRequestGet = 1;
constexpr uint32_t kRequestSet = 2;
using PropertyBuffer = std::array<uint8_t, 40>;

// Little-endian: 0x01020304 is written as 04 03 02 01 starting at `at`.
void put_u32(PropertyBuffer& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t get_i32(const PropertyBuffer& b, size_t at) {
  uint32_t v = 0;
  // Reassembles four little-endian bytes and reinterprets them as signed, so FF FF FF FF reads -1.
  for (size_t i = 0; i < 4; ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return static_cast<int32_t>(v);
}

PropertyBuffer low_light_buffer(uint32_t request, int32_t value) {
  // Zero-filled, so bytes 32 to 39 stay zero; the set fills bytes 0 to 15, then property id,
  // request, value and flags go at 16, 20, 24 and 28.
  PropertyBuffer b{};
  std::memcpy(b.data(), kCameraControlSet.data(), kCameraControlSet.size());
  put_u32(b, 16, kLowLightProperty);
  put_u32(b, 20, request);
  put_u32(b, 24, static_cast<uint32_t>(value));
  // The manual flag is written for reads as well as writes.
  put_u32(b, 28, static_cast<uint32_t>(wd::kFlagsManual));
  return b;
}

}  // namespace

WebcamLabel split_webcam_label(std::string_view label) {
  std::string_view t = trim_white_space(label);
  WebcamLabel out;
  out.name = std::string(t);
  // The last " (" is taken, so a name that itself holds parentheses keeps them: "Cam (front)
  // (0c45:6366)" gives the name "Cam (front)".
  size_t open = t.rfind(" (");
  // Without a usable group the whole trimmed label stays the name and no ids are set.
  if (open == std::string_view::npos || open + 2 >= t.size() || t.back() != ')') return out;
  std::string_view inside = t.substr(open + 2, t.size() - 1 - (open + 2));
  // Exactly four hex digits, a colon and four hex digits, or the whole label stays the name.
  // Example: "HD Webcam (0C45:6366)" gives name "HD Webcam", vid "0c45", pid "6366".
  if (inside.find(':') != 4 || inside.size() != 9 || !is_hex(inside.substr(0, 4)) ||
      !is_hex(inside.substr(5)))
    return out;
  out.vid = ascii_lower(inside.substr(0, 4));
  out.pid = ascii_lower(inside.substr(5));
  out.name = std::string(trim_white_space(t.substr(0, open)));
  return out;
}

Result<FoundWebcam> find_webcam(std::string_view label) {
  WebcamLabel wanted = split_webcam_label(label);
  auto enumerator = wd::create_device_enumerator();
  if (!enumerator) return Error{"device list: " + enumerator.error().text};
  auto listed = enumerator->video_inputs();
  if (!listed) return Error{"video devices: " + listed.error().text};
  // The list call can succeed with nothing in it, which is its own error.
  if (!listed->has_value()) return Error{"no video devices"};

  std::string ids;
  // pid is set whenever vid is, so this builds text such as "vid_0c45&pid_6366", the form device
  // paths hold.
  if (wanted.vid) ids = fmt::format("vid_{}&pid_{}", *wanted.vid, *wanted.pid);
  struct Candidate {
    wd::DeviceMoniker moniker;
    std::string name;
  };
  std::optional<Candidate> chosen, fallback;
  for (const auto& moniker : **listed) {
    auto bag = moniker.property_bag();
    // A device whose properties cannot be read is skipped, not treated as an error.
    if (!bag) continue;
    std::string name = bag->read_text("FriendlyName").value_or("");
    // Names match ignoring ASCII case only.
    if (!equal_ignoring_ascii_case(name, wanted.name)) continue;
    // Without ids the first name match wins; with ids the lower-cased device path must contain
    // them.
    if (ids.empty() ||
        ascii_lower(bag->read_text("DevicePath").value_or("")).find(ids) != std::string::npos) {
      chosen = Candidate{moniker, std::move(name)};
      break;
    }
    // A device that only copies the name (a virtual camera) serves when no device matches fully.
    if (!fallback) fallback = Candidate{moniker, std::move(name)};
  }
  // Only the first name-only match was kept as the fallback.
  if (!chosen) chosen = std::move(fallback);
  if (!chosen) return Error{fmt::format("\"{}\" is not in Windows' list of webcams", wanted.name)};
  // Binding can still fail on a found device, for example when it is busy; the error then carries
  // the friendly name.
  auto filter = chosen->moniker.bind();
  if (!filter) return Error{fmt::format("opening {}: {}", chosen->name, filter.error().text)};
  return FoundWebcam{std::move(*filter), std::move(chosen->name)};
}

nlohmann::ordered_json to_json(const SteadyResult& r) {
  // ordered_json keeps keys in insertion order; a control that is not held is written as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["line"] = r.line;
  out["wb"] = r.wb ? nlohmann::ordered_json(*r.wb) : nlohmann::ordered_json(nullptr);
  out["exposure"] = r.exposure ? nlohmann::ordered_json(*r.exposure) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<SteadyResult> hold_colors(std::string_view label, std::optional<int32_t> wb,
                                 std::optional<int32_t> exposure) {
  // Declared before the lookup so that the filter is destroyed first and every driver object is
  // released while the apartment is still open.
  wd::Apartment apartment;
  auto cam = find_webcam(label);
  if (!cam) return cam.error();
  SteadyResult r;
  // Both holds run whatever the first one's outcome; their texts join into one line after the
  // friendly name.
  std::string wb_text = hold(cam->filter, kWhiteBalance, wb, r.wb);
  std::string exposure_text = hold(cam->filter, kExposure, exposure, r.exposure);
  r.line = fmt::format("{}: {}; {}", cam->friendly_name, wb_text, exposure_text);
  return r;
}

Result<SteadyResult> release_colors(std::string_view label) {
  wd::Apartment apartment;
  auto cam = find_webcam(label);
  if (!cam) return cam.error();
  SteadyResult r;
  std::string wb_text = release(cam->filter, kWhiteBalance);
  std::string exposure_text = release(cam->filter, kExposure);
  r.line = fmt::format("{}: {}; {}", cam->friendly_name, wb_text, exposure_text);
  return r;
}

Result<std::string> refocus_webcam(std::string_view label, Clock& clock) {
  wd::Apartment apartment;
  auto cam = find_webcam(label);
  if (!cam) return cam.error();
  const std::string& name = cam->friendly_name;
  // The camera-control interface must be obtained before the focus can be read.
  if (!cam->filter.query_camera_control()) return Error{fmt::format("{}: no camera controls", name)};
  auto focus = cam->filter.camera_control_get(wd::kCameraControlFocus);
  if (!focus) return Error{fmt::format("{}: no focus control", name)};
  // A focus already on manual is left unchanged, and this is reported as success.
  if ((focus->flags & wd::kFlagsAuto) == 0)
    return fmt::format("{}: focus is set by hand (Manual), left as it is", name);
  // The current focus value is written back with each mode switch, so only the mode changes.
  if (auto r = cam->filter.camera_control_set(wd::kCameraControlFocus, focus->value, wd::kFlagsManual); !r)
    return Error{fmt::format("{}: could not switch focus to Manual: {}", name, r.error().text)};
  // Long enough for the driver to leave its focus search; switching back starts a new one.
  clock.sleep_for(std::chrono::milliseconds(250));
  if (auto r = cam->filter.camera_control_set(wd::kCameraControlFocus, focus->value, wd::kFlagsAuto); !r)
    return Error{fmt::format("{}: could not switch focus back to Automatic: {}", name, r.error().text)};
  return fmt::format("{}: focus asked to search again (Automatic off and on)", name);
}

Result<std::optional<bool>> low_light_get(const wd::Filter& filter) {
  // Failing to get the control interface is an error; a property the device does not answer,
  // below, only yields no value.
  if (auto q = filter.query_ks_control(); !q) return Error{"camera controls: " + q.error().text};
  PropertyBuffer b = low_light_buffer(kRequestGet, 0);
  // The same buffer is sent and filled in; on success the value at offset 24 is the setting, and
  // nonzero means on.
  if (!filter.ks_property(b, b)) return std::optional<bool>();
  return std::optional<bool>(get_i32(b, 24) != 0);
}

Result<void> low_light_set(const wd::Filter& filter, bool keep) {
  if (auto q = filter.query_ks_control(); !q) return Error{"camera controls: " + q.error().text};
  // Keeping the frame rate means compensation off, so `keep` writes 0 and otherwise 1.
  PropertyBuffer b = low_light_buffer(kRequestSet, keep ? 0 : 1);
  if (auto r = filter.ks_property(b, b); !r) return r.error();
  return {};
}

Result<std::string> keep_thirty(std::string_view label, bool keep) {
  wd::Apartment apartment;
  auto cam = find_webcam(label);
  if (!cam) return cam.error();
  const std::string& name = cam->friendly_name;
  // `wanted` is the compensation state sought: off when the frame rate is to be kept.
  const bool wanted = !keep;
  auto before = low_light_get(cam->filter);
  if (!before) return before.error();
  if (!before->has_value())
    return fmt::format("{}: has no Low Light Compensation setting (nothing to change)", name);
  // Nothing is written when the setting is already in the wanted state.
  if (**before == wanted) return fmt::format("{}: Low Light Compensation already {}", name, word(wanted));
  if (auto w = low_light_set(cam->filter, keep); !w)
    return Error{
        fmt::format("{}: could not turn Low Light Compensation {}: {}", name, word(wanted), w.error().text)};
  auto after = low_light_get(cam->filter);
  if (!after) return after.error();
  // If the device stops answering after the write, the earlier state is assumed. Example:
  // keep=true with compensation on writes 0; a read-back that is still on, or no answer at all,
  // gives "did not change (still on)".
  bool now = after->value_or(**before);
  if (now != wanted)
    return Error{fmt::format("{}: Low Light Compensation did not change (still {})", name, word(now))};
  return fmt::format("{}: Low Light Compensation turned {} (it was {})", name, word(wanted), word(**before));
}

Result<nlohmann::ordered_json> webcam_steady(std::string_view label, std::string_view action, std::optional<int32_t> wb,
                           std::optional<int32_t> exposure) {
  Result<SteadyResult> r = Error{};
  if (action == "lock")
    r = hold_colors(label, std::nullopt, std::nullopt);
  else if (action == "apply")
    r = hold_colors(label, wb, exposure);
  else if (action == "unlock")
    r = release_colors(label);
  else
    return Error{"unknown action " + std::string(action)};
  if (!r) return r.error();
  return to_json(*r);
}

}  // namespace qvcam::frames
