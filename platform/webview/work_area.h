#pragma once
// Whether a window shows on a screen: a place kept from a monitor that is no longer there (a
// projector, a docking station's screen) would bring the window back where nobody can see or
// reach it. One rule for every window and every place: a remembered one at start, a saved bar
// place, a window shown again.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/webview/window_host.h"

namespace qvcam {

// A window's outer rectangle: its top-left corner and its size, in the unit of the work areas it
// is checked against (physical, or the window system's logical pixels).
struct WindowRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The side of the square of a window's top strip that must lie on one work area for the window
// to show there: enough to be seen and grabbed.
inline constexpr int64_t kRoomOnWorkArea = 40;
// How far down from its outer top edge a window's top strip reaches: its title bar, and the frame
// that a maximised or snapped window keeps beyond the screen's edges (8 pixels at 100 %, more at
// larger text sizes).
inline constexpr int64_t kTopStrip = 80;

// Whether some work area holds a kRoomOnWorkArea square of the window's top strip (or all of it,
// for a window smaller than that). A maximised window at (-8,-8), one snapped to the left at
// (-7,0), one half off the screen's edge all show; one left on a screen that has gone does not.
inline bool shows_on_a_work_area(const std::vector<WorkArea>& areas, const WindowRect& w) {
  const int64_t width = std::max<int64_t>(1, w.width);
  const int64_t strip = std::clamp<int64_t>(w.height, 1, kTopStrip);
  const int64_t need_x = std::min(kRoomOnWorkArea, width), need_y = std::min(kRoomOnWorkArea, strip);
  return std::any_of(areas.begin(), areas.end(), [&](const WorkArea& a) {
    const int64_t across = std::min<int64_t>(int64_t{w.x} + width, int64_t{a.x} + a.width) - std::max<int64_t>(w.x, a.x);
    const int64_t down = std::min<int64_t>(int64_t{w.y} + strip, int64_t{a.y} + a.height) - std::max<int64_t>(w.y, a.y);
    return across >= need_x && down >= need_y;
  });
}

inline std::vector<WorkArea> work_areas_of(const std::vector<Monitor>& monitors) {
  std::vector<WorkArea> areas;
  for (const auto& m : monitors) areas.push_back(m.work_area);
  return areas;
}

}  // namespace qvcam
