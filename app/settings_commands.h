#pragma once
// The pages' settings map: load it, replace it, and move it once out of the web view's own
// storage into the settings folder. Handlers of synchronous commands: they run on the thread
// that serves synchronous commands. Arguments arrive already read and typed by the dispatcher.
#include <cstdint>

#include "core/settings_store.h"
#include "platform/result.h"

namespace qvcam::app {

using core::Json;
using core::path;

// The answer of settings_load and settings_move_in: "moved" first, then "values".
using SettingsLoaded = nlohmann::ordered_json;

// The largest settings.json the commands write (its compact JSON text). Far above what the pages
// store; a larger map would hold the event loop for seconds on every save and load.
inline constexpr size_t kMaxSettingsBytes = size_t{4} << 20;

// {"moved": bool, "values": {...}}.
Result<SettingsLoaded> settings_load();
// `values` is a JSON object; it becomes the whole of settings.json. Answers null; a map larger
// than kMaxSettingsBytes is refused and the file keeps its map.
Result<Json> settings_save(const Json& values);
// The main page's word that it has handed over what it held at the program's end: its save of
// them has been answered (written or refused), or it had nothing it may save. Answers null.
Json pages_handed_over();
// The hand-overs so far: a mark to ask pages_handed_over_since about.
uint64_t pages_hand_overs();
bool pages_handed_over_since(uint64_t mark);
// `values` is a JSON object, `looks` a JSON array. Values already in the folder win; existing
// look files are kept. Answers {"moved": true, "values": the merged map}.
Result<SettingsLoaded> settings_move_in(const Json& values, const Json& looks);

// The map as settings.json holds it (compact JSON), or the refusal of a map larger than
// kMaxSettingsBytes.
Result<std::string> settings_text(const Json& values);
// Writes settings_text's answer to `file` under the store lock.
Result<void> write_settings_text(const path& file, const std::string& text);

// The look's file when `look` is an object with a string "id" that names a look; else nothing.
std::optional<path> look_target(const Json& look);

}  // namespace qvcam::app
