#pragma once
// Whether a window shows on a screen: a place kept from a monitor that is no longer there (a
// projector, a docking station's screen) would bring the window back where nobody can see or
// reach it. One rule for every window and every place: a remembered one at start, a saved bar
// place, a window shown again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "platform/webview/window_host.h"

namespace qvcam {

// The member `key` of a kept place (a window's, the bar's) when it is a JSON integer that fits in
// 32 bits; nothing otherwise: a place read by its low bits alone would wrap from far off onto a
// screen.
inline std::optional<int32_t> int32_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// How far a framed window's outer rectangle reaches beyond its title bar at the top: the resize
// frame, which a maximised or snapped window keeps beyond the screen's edges (8 pixels at 100 %).
inline constexpr int64_t kFrameAtFullSize = 8;
// The allowance for a framed window whose scale is not known: enough for the frame at any text
// size.
inline constexpr int64_t kFrameUnknown = 40;

// A window's outer rectangle: its top-left corner and its size, in the unit of the work areas it
// is checked against (physical, or the window system's logical pixels), and how many rows of its
// top are frame rather than title bar (0 for a frameless window).
struct WindowRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t frame = kFrameUnknown;
};

// The frame allowance of a framed window at `scale` (the window system's pixels per logical
// pixel); kFrameUnknown when the scale is not a usable number. Rounded up: at an in-between scale
// the system rounds the frame up, and a maximised window must still show.
inline int64_t frame_at_scale(double scale) {
  if (!(scale > 0) || scale > 16) return kFrameUnknown;
  return static_cast<int64_t>(std::ceil(kFrameAtFullSize * scale - 1e-9));
}

// The side of the square of a window's top strip that must lie on one work area for the window
// to show there: enough to be seen and grabbed.
inline constexpr int64_t kRoomOnWorkArea = 40;

// The work area that holds a kRoomOnWorkArea square of the window's top strip (its frame and the
// kRoomOnWorkArea rows below it, or all of it for a window smaller than that). A maximised window
// at (-8,-8), one snapped to the left at (-7,0), one half off the screen's edge show; one left on
// a screen that has gone does not, nor one whose title bar (or a frameless window's top) is above
// the work area. Of several, the one holding the most of the strip.
inline std::optional<WorkArea> work_area_showing(const std::vector<WorkArea>& areas, const WindowRect& w) {
  const int64_t width = std::max<int64_t>(1, w.width);
  const int64_t strip = std::clamp<int64_t>(w.height, 1, std::clamp<int64_t>(w.frame, 0, kFrameUnknown) + kRoomOnWorkArea);
  const int64_t need_x = std::min(kRoomOnWorkArea, width), need_y = std::min(kRoomOnWorkArea, strip);
  std::optional<WorkArea> best;
  int64_t most = 0;
  for (const WorkArea& a : areas) {
    const int64_t across = std::min<int64_t>(int64_t{w.x} + width, int64_t{a.x} + a.width) - std::max<int64_t>(w.x, a.x);
    const int64_t down = std::min<int64_t>(int64_t{w.y} + strip, int64_t{a.y} + a.height) - std::max<int64_t>(w.y, a.y);
    if (across >= need_x && down >= need_y && across * down > most) {
      best = a;
      most = across * down;
    }
  }
  return best;
}

inline bool shows_on_a_work_area(const std::vector<WorkArea>& areas, const WindowRect& w) {
  return work_area_showing(areas, w).has_value();
}

inline std::vector<WorkArea> work_areas_of(const std::vector<Monitor>& monitors) {
  std::vector<WorkArea> areas;
  for (const auto& m : monitors) areas.push_back(m.work_area);
  return areas;
}

}  // namespace qvcam
