#include "platform/webview/window_state.h"

#include <limits>

#include "platform/files.h"
#include "platform/json_depth.h"
#include "platform/webview/work_area.h"

namespace qvcam::webview {
namespace {

std::optional<int> int_member(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(v);
  }
  auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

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
  auto x = int_member(*it, "x"), y = int_member(*it, "y");
  auto width = int_member(*it, "width"), height = int_member(*it, "height");
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  return WindowGeometry{*x, *y, *width, *height};
}

std::optional<WindowGeometry> WindowStateBook::remembered_on(const std::string& label,
                                                            const std::vector<WorkArea>& areas) const {
  auto geometry = remembered(label);
  // The inner size stands for the outer one: a frame only adds to what shows.
  if (!geometry || !shows_on_a_work_area(areas, {geometry->x, geometry->y, static_cast<uint32_t>(geometry->width),
                                                  static_cast<uint32_t>(geometry->height)}))
    return std::nullopt;
  return geometry;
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
