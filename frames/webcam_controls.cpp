#include "frames/webcam_controls.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace qvcam::frames {

namespace wd = webcam_devices;
using nlohmann::json;

namespace {

// Unicode White_Space, the blanks a label may carry at either end.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead`, or 0 for a byte that cannot start one.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

char32_t decode(std::string_view s, size_t at, size_t len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return char32_t(b(0) & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 |
             (b(3) & 0x3F);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    size_t len = utf8_length(static_cast<unsigned char>(s.front()));
    if (len == 0 || len > s.size() || !is_white_space(decode(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    size_t len = utf8_length(static_cast<unsigned char>(s[start]));
    if (len != s.size() - start || !is_white_space(decode(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

const char* word(bool on) { return on ? "on" : "off"; }

// Holds one colour control at `target` (its current value when not given) by switching it to
// manual; the hold counts only when the driver then reports the manual bit.
struct Control {
  const char* name;  // as the line names it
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
  held.reset();
  auto now = (f.*c.get)(c.property);
  if (!now) return fmt::format("no {} control", c.name);
  int32_t value = target.value_or(now->value);
  bool set = (f.*c.set)(c.property, value, wd::kFlagsManual).ok();
  auto after = set ? (f.*c.get)(c.property) : Result<wd::ControlReading>(Error{});
  if (!after || (after->flags & wd::kFlagsManual) == 0) return fmt::format("{} could not be held", c.name);
  held = value;
  return fmt::format("{} held at {} (it was {})", c.name, value,
                     (now->flags & wd::kFlagsAuto) != 0 ? "automatic" : "manual");
}

std::string release(const wd::Filter& f, const Control& c) {
  auto now = (f.*c.get)(c.property);
  if (!now) return fmt::format("no {} control", c.name);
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

void put_u32(PropertyBuffer& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t get_i32(const PropertyBuffer& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return static_cast<int32_t>(v);
}

PropertyBuffer low_light_buffer(uint32_t request, int32_t value) {
  PropertyBuffer b{};
  std::memcpy(b.data(), kCameraControlSet.data(), kCameraControlSet.size());
  put_u32(b, 16, kLowLightProperty);
  put_u32(b, 20, request);
  put_u32(b, 24, static_cast<uint32_t>(value));
  put_u32(b, 28, static_cast<uint32_t>(wd::kFlagsManual));
  return b;
}

Error invalid_args(std::string_view command, const char* key, const char* description) {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, description)};
}

Result<const json*> present(const json& a, std::string_view command, const char* key) {
  if (!a.is_object() || !a.contains(key))
    return Error{fmt::format("command {} missing required key {}", command, key)};
  return &a.at(key);
}

}  // namespace

WebcamLabel split_webcam_label(std::string_view label) {
  std::string_view t = trim(label);
  WebcamLabel out;
  out.name = std::string(t);
  size_t open = t.rfind(" (");
  if (open == std::string_view::npos || open + 2 >= t.size() || t.back() != ')') return out;
  std::string_view inside = t.substr(open + 2, t.size() - 1 - (open + 2));
  if (inside.find(':') != 4 || inside.size() != 9 || !is_hex(inside.substr(0, 4)) ||
      !is_hex(inside.substr(5)))
    return out;
  out.vid = ascii_lower(inside.substr(0, 4));
  out.pid = ascii_lower(inside.substr(5));
  out.name = std::string(trim(t.substr(0, open)));
  return out;
}

Result<FoundWebcam> find_webcam(std::string_view label) {
  WebcamLabel wanted = split_webcam_label(label);
  auto enumerator = wd::create_device_enumerator();
  if (!enumerator) return Error{"device list: " + enumerator.error().text};
  auto listed = enumerator->video_inputs();
  if (!listed) return Error{"video devices: " + listed.error().text};
  if (!listed->has_value()) return Error{"no video devices"};

  std::string ids;
  if (wanted.vid) ids = fmt::format("vid_{}&pid_{}", *wanted.vid, *wanted.pid);
  struct Candidate {
    wd::DeviceMoniker moniker;
    std::string name;
  };
  std::optional<Candidate> chosen, fallback;
  for (const auto& moniker : **listed) {
    auto bag = moniker.property_bag();
    if (!bag) continue;
    std::string name = bag->read_text("FriendlyName").value_or("");
    if (!same_name(name, wanted.name)) continue;
    if (ids.empty() ||
        ascii_lower(bag->read_text("DevicePath").value_or("")).find(ids) != std::string::npos) {
      chosen = Candidate{moniker, std::move(name)};
      break;
    }
    // A device that only copies the name (a virtual camera) serves when no device matches fully.
    if (!fallback) fallback = Candidate{moniker, std::move(name)};
  }
  if (!chosen) chosen = std::move(fallback);
  if (!chosen) return Error{fmt::format("\"{}\" is not in Windows' list of webcams", wanted.name)};
  auto filter = chosen->moniker.bind();
  if (!filter) return Error{fmt::format("opening {}: {}", chosen->name, filter.error().text)};
  return FoundWebcam{std::move(*filter), std::move(chosen->name)};
}

nlohmann::ordered_json to_json(const SteadyResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["line"] = r.line;
  out["wb"] = r.wb ? nlohmann::ordered_json(*r.wb) : nlohmann::ordered_json(nullptr);
  out["exposure"] = r.exposure ? nlohmann::ordered_json(*r.exposure) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<SteadyResult> hold_colors(std::string_view label, std::optional<int32_t> wb,
                                 std::optional<int32_t> exposure) {
  wd::Apartment apartment;
  auto cam = find_webcam(label);
  if (!cam) return cam.error();
  SteadyResult r;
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
  if (!cam->filter.query_camera_control()) return Error{fmt::format("{}: no camera controls", name)};
  auto focus = cam->filter.camera_control_get(wd::kCameraControlFocus);
  if (!focus) return Error{fmt::format("{}: no focus control", name)};
  if ((focus->flags & wd::kFlagsAuto) == 0)
    return fmt::format("{}: focus is set by hand (Manual), left as it is", name);
  if (auto r = cam->filter.camera_control_set(wd::kCameraControlFocus, focus->value, wd::kFlagsManual); !r)
    return Error{fmt::format("{}: could not switch focus to Manual: {}", name, r.error().text)};
  // Long enough for the driver to leave its focus search; switching back starts a new one.
  clock.sleep_for(std::chrono::milliseconds(250));
  if (auto r = cam->filter.camera_control_set(wd::kCameraControlFocus, focus->value, wd::kFlagsAuto); !r)
    return Error{fmt::format("{}: could not switch focus back to Automatic: {}", name, r.error().text)};
  return fmt::format("{}: focus asked to search again (Automatic off and on)", name);
}

Result<std::optional<bool>> low_light_get(const wd::Filter& filter) {
  if (auto q = filter.query_ks_control(); !q) return Error{"camera controls: " + q.error().text};
  PropertyBuffer b = low_light_buffer(kRequestGet, 0);
  if (!filter.ks_property(b, b)) return std::optional<bool>();
  return std::optional<bool>(get_i32(b, 24) != 0);
}

Result<void> low_light_set(const wd::Filter& filter, bool keep) {
  if (auto q = filter.query_ks_control(); !q) return Error{"camera controls: " + q.error().text};
  PropertyBuffer b = low_light_buffer(kRequestSet, keep ? 0 : 1);
  if (auto r = filter.ks_property(b, b); !r) return r.error();
  return {};
}

Result<std::string> keep_thirty(std::string_view label, bool keep) {
  wd::Apartment apartment;
  auto cam = find_webcam(label);
  if (!cam) return cam.error();
  const std::string& name = cam->friendly_name;
  const bool wanted = !keep;
  auto before = low_light_get(cam->filter);
  if (!before) return before.error();
  if (!before->has_value())
    return fmt::format("{}: has no Low Light Compensation setting (nothing to change)", name);
  if (**before == wanted) return fmt::format("{}: Low Light Compensation already {}", name, word(wanted));
  if (auto w = low_light_set(cam->filter, keep); !w)
    return Error{
        fmt::format("{}: could not turn Low Light Compensation {}: {}", name, word(wanted), w.error().text)};
  auto after = low_light_get(cam->filter);
  if (!after) return after.error();
  bool now = after->value_or(**before);
  if (now != wanted)
    return Error{fmt::format("{}: Low Light Compensation did not change (still {})", name, word(now))};
  return fmt::format("{}: Low Light Compensation turned {} (it was {})", name, word(wanted), word(**before));
}

namespace args {

Result<std::string> text(const json& a, std::string_view command, const char* key) {
  auto v = present(a, command, key);
  if (!v) return v.error();
  if (!(*v)->is_string()) return invalid_args(command, key, "expected a string");
  return (*v)->get<std::string>();
}

Result<bool> boolean(const json& a, std::string_view command, const char* key) {
  auto v = present(a, command, key);
  if (!v) return v.error();
  if (!(*v)->is_boolean()) return invalid_args(command, key, "expected a boolean");
  return (*v)->get<bool>();
}

Result<std::optional<int32_t>> optional_int32(const json& a, std::string_view command, const char* key) {
  if (!a.is_object() || !a.contains(key) || a.at(key).is_null()) return std::optional<int32_t>();
  const json& v = a.at(key);
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(INT32_MAX))
      return invalid_args(command, key, "expected a 32-bit integer");
    return std::optional<int32_t>(static_cast<int32_t>(v.get<uint64_t>()));
  }
  if (!v.is_number_integer()) return invalid_args(command, key, "expected a 32-bit integer");
  int64_t n = v.get<int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) return invalid_args(command, key, "expected a 32-bit integer");
  return std::optional<int32_t>(static_cast<int32_t>(n));
}

}  // namespace args

Result<nlohmann::ordered_json> webcam_steady(const json& a) {
  constexpr std::string_view cmd = "webcam_steady";
  auto label = args::text(a, cmd, "label");
  if (!label) return label.error();
  auto action = args::text(a, cmd, "action");
  if (!action) return action.error();
  auto wb = args::optional_int32(a, cmd, "wb");
  if (!wb) return wb.error();
  auto exposure = args::optional_int32(a, cmd, "exposure");
  if (!exposure) return exposure.error();

  Result<SteadyResult> r = Error{};
  if (*action == "lock")
    r = hold_colors(*label, std::nullopt, std::nullopt);
  else if (*action == "apply")
    r = hold_colors(*label, *wb, *exposure);
  else if (*action == "unlock")
    r = release_colors(*label);
  else
    return Error{"unknown action " + *action};
  if (!r) return r.error();
  return to_json(*r);
}

Result<json> webcam_refocus(const json& a, Clock& clock) {
  auto label = args::text(a, "webcam_refocus", "label");
  if (!label) return label.error();
  auto r = refocus_webcam(*label, clock);
  if (!r) return r.error();
  return json(*r);
}

Result<json> webcam_keep30(const json& a) {
  constexpr std::string_view cmd = "webcam_keep30";
  auto label = args::text(a, cmd, "label");
  if (!label) return label.error();
  auto keep = args::boolean(a, cmd, "keep");
  if (!keep) return keep.error();
  auto r = keep_thirty(*label, *keep);
  if (!r) return r.error();
  return json(*r);
}

}  // namespace qvcam::frames
