/*
 * Loads, replaces and merges the pages' settings map in settings.json. settings_save and
 * settings_move_in both build their text with settings_text, which enforces the size limit, and
 * write it with write_settings_text, which takes the store lock. settings_load and
 * settings_move_in shape their answers through loaded. A process-wide counter records the main
 * page's end-of-run hand-overs, so a waiter can take a mark with pages_hand_overs and later ask
 * pages_handed_over_since whether another has arrived.
 */
#include "app/settings_commands.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "platform/files.h"
#include "platform/log.h"

namespace qvcam::app {
namespace {

// When read_json_file gives nothing or a value that is not an object, the map is empty, so a load
// or a merge never fails on the file's contents.
Json stored_values(const path& file) {
  auto value = core::read_json_file(file);
  if (value && value->is_object()) return *value;
  return Json::object();
}

// "moved" is set before "values", so the ordered answer keeps that order.
SettingsLoaded loaded(bool moved, const Json& values) {
  SettingsLoaded answer = SettingsLoaded::object();
  answer["moved"] = moved;
  answer["values"] = values;
  return answer;
}

// Only a stored boolean true counts; an absent flag, or a flag of another type, reads as not
// moved.
bool moved_flag() {
  auto flag = core::get_app_flag("movedFromWebView2");
  return flag && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

Result<std::string> settings_text(const Json& values) {
  std::string text = core::to_compact_json(values);
  // The size is measured on the compact text. A 5 MiB text is over the limit of 4 << 20 = 4194304
  // bytes, so it is refused before any write and the file keeps its earlier map.
  if (text.size() > kMaxSettingsBytes) {
    return Error{fmt::format("the settings are too large to keep: {} bytes, more than {}", text.size(),
                             kMaxSettingsBytes)};
  }
  return text;
}

Result<void> write_settings_text(const path& file, const std::string& text) {
  std::lock_guard g(core::store_lock());
  return core::write_settings_file(file, text);
}

std::optional<path> look_target(const Json& look) {
  if (!look.is_object()) return std::nullopt;
  auto id = look.find("id");
  if (id == look.end() || !id->is_string()) return std::nullopt;
  auto file = core::look_file(id->get<std::string>());
  if (!file) return std::nullopt;
  return *file;
}

Result<SettingsLoaded> settings_load() {
  bool moved = moved_flag();
  auto file = core::settings_json_path();
  if (!file) return file.error();
  return loaded(moved, stored_values(*file));
}

Result<Json> settings_save(const Json& values) {
  auto file = core::settings_json_path();
  if (!file) return file.error();
  auto text = settings_text(values);
  if (!text) return text.error();
  if (auto r = write_settings_text(*file, *text); !r) return r.error();
  return Json(nullptr);
}

namespace {

// The main page's answers to "app-closing", counted as they arrive.
std::atomic<uint64_t> hand_overs{0};

}  // namespace

Json pages_handed_over() {
  hand_overs.fetch_add(1);
  return Json(nullptr);
}

uint64_t pages_hand_overs() { return hand_overs.load(); }

// The test is strictly greater: a mark taken at 3 answers false until a fourth hand-over is
// counted.
bool pages_handed_over_since(uint64_t mark) { return hand_overs.load() > mark; }

Result<SettingsLoaded> settings_move_in(const Json& values, const Json& looks) {
  auto file = core::settings_json_path();
  if (!file) return file.error();
  // Any values argument that is not an object starts the merge from an empty map.
  Json merged = values.is_object() ? values : Json::object();
  const Json stored = stored_values(*file);
  // Stored keys overwrite the page's keys. For example, page {"a":1,"b":2} with stored {"b":5}
  // merges to {"a":1,"b":5}.
  for (const auto& [key, value] : stored.items()) merged[key] = value;
  auto text = settings_text(merged);
  if (!text) return text.error();
  if (auto r = write_settings_text(*file, *text); !r) return r.error();

  size_t moved_looks = 0;
  if (looks.is_array()) {
    for (const auto& look : looks) {
      auto target = look_target(look);
      // A look with no valid target, or whose file already exists, is skipped; a look whose write
      // fails is not counted.
      if (!target || files::exists(*target)) continue;
      if (core::write_json_file(*target, look)) ++moved_looks;
    }
  }
  // The flag is set only once the merged settings are written, so any earlier failure leaves
  // settings_load reporting "moved" as false.
  if (auto r = core::set_app_flag("movedFromWebView2", true); !r) return r.error();
  log_line("app", fmt::format("settings moved to the settings folder: {} settings, {} looks", merged.size(),
                              moved_looks));
  return loaded(true, merged);
}

}  // namespace qvcam::app
