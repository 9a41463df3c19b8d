#pragma once
// Whether a remembered window place is still on a screen: a place kept from a monitor that is no
// longer there (a projector, a docking station's screen) would bring the window back where nobody
// can see or reach it.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/webview/window_host.h"

namespace qvcam {

// Room a remembered corner must leave on its work area, to the right and below, so that enough of
// the window shows there to be seen and grabbed.
inline constexpr int64_t kRoomOnWorkArea = 40;

// Whether the top-left corner (x, y) lies on one of `areas` with kRoomOnWorkArea to its right and
// below. Corner and areas in the same unit (physical, or the window system's logical pixels).
inline bool corner_on_a_work_area(const std::vector<WorkArea>& areas, int32_t x, int32_t y) {
  return std::any_of(areas.begin(), areas.end(), [&](const WorkArea& a) {
    return a.x <= x && int64_t{x} + kRoomOnWorkArea <= int64_t{a.x} + a.width && a.y <= y &&
           int64_t{y} + kRoomOnWorkArea <= int64_t{a.y} + a.height;
  });
}

inline std::vector<WorkArea> work_areas_of(const std::vector<Monitor>& monitors) {
  std::vector<WorkArea> areas;
  for (const auto& m : monitors) areas.push_back(m.work_area);
  return areas;
}

}  // namespace qvcam
