#pragma once
// The window-state store behind the window shell: each window's last size and position (nothing
// else: not maximised, visible or full screen; for a maximised window, the place and size it goes
// back to), kept by label in one JSON file. Plain C++; the shell applies and collects the values.
// Event-loop thread.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/webview/window_host.h"
#include "platform/webview/work_area.h"

namespace qvcam::webview {

// Logical pixels: the outer position and the inner size.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowGeometry&) const = default;
};

// `g` made to fit into `area` when it is larger than it with `frame` beyond each edge (at most
// 90 % of it either way, moved inside it); unchanged otherwise.
WindowGeometry fitted_into(const WindowGeometry& g, const WorkArea& area, int64_t frame);

class WindowStateBook {
 public:
  // Reads `file`; a missing or unreadable file, or an entry that is not four integers with a
  // positive size, counts as nothing remembered. An empty name keeps nothing on disk.
  explicit WindowStateBook(std::string file);

  std::optional<WindowGeometry> remembered(const std::string& label) const;
  // The remembered geometry, when the window shows there on one of `areas` (the screens' work
  // areas now, in the same logical pixels; shows_on_a_work_area with `frame` rows of frame above
  // its title bar, 0 for a frameless window): a place kept from a screen that has gone is not put
  // back, a maximised or snapped one is. A size larger than the work area it shows on is fitted
  // into it.
  std::optional<WindowGeometry> remembered_on(const std::string& label, const std::vector<WorkArea>& areas,
                                              int64_t frame = kFrameAtFullSize) const;
  void remember(const std::string& label, const WindowGeometry& geometry);
  // Writes the book through a temporary file renamed over the old one.
  Result<void> save() const;

 private:
  std::string file_;
  nlohmann::json entries_ = nlohmann::json::object();
};

}  // namespace qvcam::webview
