#pragma once
// The settings store: the pages' settings, saved looks and the program's small state files as
// JSON in one per-user folder, plus the crash-safe writer the rest of the program uses.
// Free functions over paths; nothing is cached.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace qvcam::core {

using Json = nlohmann::json;
using std::filesystem::path;

inline constexpr const char* kNoSettingsFolder = "no settings folder";

// Serialises every write made through write_json_file and set_app_flag.
std::mutex& store_lock();

std::optional<path> settings_folder();  // "Brindlemoss Cam Settings" under APPDATA
Result<path> settings_json_path();
std::optional<path> app_json_path();
Result<path> looks_folder();
Result<path> look_file(std::string_view id);
bool is_look_id(std::string_view id);

// "<name>.tmp" written and flushed, the previous good version copied to "<name>.bak", then
// renamed over the target. A failure leaves the target whole and removes "<name>.tmp" again
// (only a crash can leave one). The new file and the backup keep the permission bits of the file
// they replace. Callers writing one file from several threads serialise themselves.
Result<void> write_atomic(const path& target, std::string_view bytes);
// write_atomic in two steps, for files that land together: each written in full to its work
// file `work` beside `target` first (flushed, with the bits of the file it replaces), then each
// put in place, "<target>.bak" made as write_atomic makes it. Between the two nothing at the
// targets has changed.
Result<void> write_work_for(const path& work, const path& target, std::string_view bytes);
Result<void> replace_keeping_backup(const path& work, const path& target);
// write_atomic for the teacher's own settings files (settings.json, app.json, studio-prefs.json,
// a look). Dotfile managers and sync tools keep such a file as her link to a file of her own
// elsewhere: that file is replaced and the link kept, so her setup keeps what she saves; where it
// lies in a folder she may not write, the link is replaced instead (and that is logged). Anything
// else at the name is replaced as write_atomic does. "<name>.bak" stays beside the name, where
// read_json_file looks for it.
Result<void> write_settings_file(const path& target, std::string_view bytes);

// Strict JSON from the file, else from "<name>.bak", else nothing. Only a regular file of its own
// is read, as read_own says (another account's link or file, a pipe or a folder at either name
// counts as missing), and none larger than kMaxJsonFileBytes.
std::optional<Json> read_json_file(const path& file);
// The largest state file read: far above a look (16 MiB from the page) written pretty.
inline constexpr uint64_t kMaxJsonFileBytes = uint64_t{64} << 20;
// Nesting a state file may have. Copying and writing a value recurse once per level, so a file
// nested thousands of levels deep (hand-edited or damaged) would overflow the reader's stack;
// the pages never send more than 64.
inline constexpr size_t kMaxJsonFileDepth = 127;

// Strict parse: no byte-order mark, comments, trailing commas, trailing text or nesting deeper
// than kMaxJsonFileDepth.
std::optional<Json> parse_json_strict(std::string_view text);

// Pretty-printed with two spaces, as every state file, written through write_settings_file under
// store_lock.
Result<void> write_json_file(const path& target, const Json& value);

std::string to_compact_json(const Json& value);
std::string to_pretty_json(const Json& value);

std::optional<Json> get_app_flag(std::string_view key);
Result<void> set_app_flag(std::string_view key, const Json& value);

// Saved looks, oldest "createdAt" first.
Result<std::vector<Json>> list_looks();

// "studio-prefs.json" in `folder` as an object; anything else reads as {}.
Json read_studio_prefs(const path& folder);

}  // namespace qvcam::core
