#include "platform/webview/window_state.h"

#include <algorithm>
#include <limits>

#include "platform/files.h"
#include "platform/json_depth.h"
#include "platform/webview/work_area.h"

namespace qvcam::webview {

WindowStateBook::WindowStateBook(std::string file) : file_(std::move(file)) {
  if (file_.empty()) return;
  // A few windows' places: another account's link or a file of more than a megabyte at the name
  // is not the book.
  auto text = files::read_own(file_, 1 << 20);
  // The book nests two levels; a deeper file is damaged or hand-made, and writing it back
  // would recurse once per level.
  if (!text || json_nesting_exceeds(*text, 16)) return;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_object()) entries_ = std::move(parsed);
}

std::optional<WindowGeometry> WindowStateBook::remembered(const std::string& label) const {
  auto it = entries_.find(label);
  if (it == entries_.end() || !it->is_object()) return std::nullopt;
  auto x = int32_member(*it, "x"), y = int32_member(*it, "y");
  auto width = int32_member(*it, "width"), height = int32_member(*it, "height");
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  return WindowGeometry{*x, *y, *width, *height};
}

std::optional<WindowGeometry> WindowStateBook::remembered_on(const std::string& label, const std::vector<WorkArea>& areas,
                                                            int64_t frame) const {
  auto g = remembered(label);
  if (!g) return std::nullopt;
  // The inner size stands for the outer one: a frame only adds to what shows.
  auto area = work_area_showing(
      areas, {g->x, g->y, static_cast<uint32_t>(g->width), static_cast<uint32_t>(g->height), frame});
  if (!area) return std::nullopt;
  return fitted_into(*g, *area, frame);
}

WindowGeometry fitted_into(const WindowGeometry& g, const WorkArea& area, int64_t frame) {
  // A window at the size of the work area with its frame beyond the edges, as a maximised one
  // sits, is kept so.
  const int64_t beyond = 2 * std::clamp<int64_t>(frame, 0, kFrameUnknown);
  if (g.width <= area.width + beyond && g.height <= area.height + beyond) return g;
  // Kept from a larger screen (or, by older versions, while maximised there): made to fit as a
  // new window is, at most 90 % of the work area either way, and moved inside it.
  const double fit = std::min(0.9 * area.width / g.width, 0.9 * area.height / g.height);
  WindowGeometry out = g;
  out.width = std::max(1, static_cast<int>(g.width * fit));
  out.height = std::max(1, static_cast<int>(g.height * fit));
  const int64_t right = int64_t{area.x} + area.width - out.width, bottom = int64_t{area.y} + area.height - out.height;
  out.x = static_cast<int>(std::clamp<int64_t>(g.x, area.x, std::max<int64_t>(area.x, right)));
  out.y = static_cast<int>(std::clamp<int64_t>(g.y, area.y, std::max<int64_t>(area.y, bottom)));
  return out;
}

void WindowStateBook::remember(const std::string& label, const WindowGeometry& g) {
  entries_[label] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}};
}

Result<void> WindowStateBook::save() const {
  if (file_.empty()) return {};
  const std::filesystem::path target(file_);
  if (auto made = files::create_folders(target.parent_path()); !made) return made;
  auto tmp = target;
  tmp += ".tmp";
  return files::replace_file(target, tmp, entries_.dump(2));
}

}  // namespace qvcam::webview
