#pragma once
// The library's path and name rules: relative library paths (forward slashes) to real paths that
// never leave the root, cleaned names, free names, folder and extension tests, request headers,
// retried renames and writes, and the one sentence for a failed write.
#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"

namespace qvcam::library {

using std::filesystem::path;

// The library's folders under the root, and its extension lists.
inline constexpr const char* kStandardFolders[] = {"Props", "Backgrounds", "Snapshots", "Recordings",
                                                   "Packs"};
inline constexpr std::array<std::string_view, 8> kPictureExtensions = {"png",  "jpg", "jpeg", "gif",
                                                                       "webp", "bmp", "svg",  "avif"};
inline constexpr std::array<std::string_view, 2> kRecordingExtensions = {"mp4", "webm"};
inline constexpr std::array<std::string_view, 2> kFaceFilterExtensions = {"png", "json"};
// The prop folder the Studio saves face filters in, each with its record in "_parts" beside it.
inline constexpr const char* kFaceFilterFolder = "My face filters";

inline constexpr const char* kWriteFailureText =
    "Your Brindlemoss Cam folder cannot be written to. Check the drive is connected, or free some space.";

// The relative path under `root`, or "not allowed: <path with forward slashes>". Refuses a
// drive, a root, "..", a colon, a name of only white space, and any name that Windows would
// store as another (a trailing dot or space, a control character, a device name such as CON).
// Looks nothing up on the disk.
Result<path> resolve_library_path(const path& root, std::string_view relative);
// The same under `library_root`.
Result<path> resolve_library_path(std::string_view relative);
// True when `resolve_library_path` takes the name as one component as it stands: no separator
// (either slash), colon or double dot, valid UTF-8, not only white space, nothing Windows alters.
// Every listing that sends names to the pages shows only such names, so every entry shown can be
// opened, moved and deleted as that same entry.
bool is_library_name_allowed(std::string_view name);
// The path under `root` with its names as written, kept where Windows would alter them ("props."
// stays "props.", which Windows takes for Props); none for a double dot or a colon.
std::optional<path> library_path_as_written(const path& root, std::string_view relative);

// A name the teacher typed, made safe: never empty, at most 80 characters (a longer name keeps
// its picture, recording or face filter extension), no character that Windows refuses, no device
// name (a "_" follows the device word: "CON.png" gives "CON_.png").
std::string clean_library_name(std::string_view name);

// The extension rule: the text after the last dot, lower-cased; none when the only dot is the
// first character.
std::optional<std::string> extension_of(std::string_view name);
bool has_extension_in(const path& p, std::span<const std::string_view> list);

// The hidden work name beside `target` that a save writes before its bytes take their name:
// ".saving-<pid>-<n>", so that a start can tell a work file left by a crash from one being written.
path saving_work_name(const path& target, uint32_t pid, uint32_t n);
// The process id in a name made by saving_work_name; nothing for any other name.
std::optional<uint32_t> saving_work_pid(std::string_view name);

// "stem (n).ext" beside the target (n from 2); n = 1 gives the target itself.
path numbered_name(const path& target, int n);
// The target when nothing is there, else the first free numbered name up to 9999 (links
// followed); the last one when every number is taken.
path unique_library_path(const path& target);
// Tries `make` on the target and then on numbered names while it fails with "already exists";
// answers the path it succeeded on, its other failure, or EEXIST when all 9999 are taken. The
// target is taken by value: `make` may note each candidate in the caller's own variable without
// the next number being built on the last name tried.
Result<path> make_under_free_name(path target, const std::function<Result<void>(const path&)>& make);

// The path relative to `root` with "/" separators; a path outside the root stays whole.
std::string relative_library_path(const path& root, const path& p);
std::string relative_library_path(const path& p);

// Loose comparison: each component without trailing dots and spaces, lower-cased.
bool same_library_path(const path& a, const path& b);
// Component by component, letter for letter; a folder lies inside itself.
bool lies_inside(const path& folder, const path& p);
// The same, each component compared as `same_library_path` compares them.
bool loosely_inside(const path& folder, const path& p);

// %XX to bytes (any other "%" stays), then UTF-8 with U+FFFD for bad sequences.
std::string percent_decode(std::string_view text);

// A library request header, decoded; "missing <name>" when absent or holding a byte outside
// tab and space to tilde.
Result<std::string> library_header(const std::optional<std::string>& value, std::string_view name);

// True for a failure that no wait clears (a name too long, a read-only or full drive): the
// renames and moves stop retrying at it and report it as a write failure instead of a busy file.
bool is_lasting_failure(const Error& error);
// A failure after which a rename is not tried again: a lasting one, or a source (or target folder)
// that is not there, which no wait brings back.
bool ends_a_rename(const Error& error);
// Up to 15 tries, 200 ms apart on `clock` (stopping at once at a failure `stop_at` names): answers
// the last failure.
Result<void> with_retry(Clock& clock, const std::function<Result<void>()>& step,
                        const std::function<bool(const Error&)>& stop_at = {});
// Renames `from` to the first free name at `to` (never replacing another entry), retried until a
// failure that ends a rename.
Result<path> rename_to_free_name(const path& from, const path& to, Clock& clock);
Result<void> write_atomic_with_retry(const path& target, std::string_view bytes, Clock& clock);

// Logs "<action> failed for <path>: <error>" (tag "library") and answers the teacher's sentence.
Error library_write_failure(std::string_view action, const path& p, const Error& error);

// The library's commands take turns by what they do to its folders: writes into a folder (a save,
// a new folder, a recording piece) hold a shared turn and run side by side; a rename, move or
// delete holds the sole turn. So a save never makes a folder again midway through its delete, nor
// lands in a folder midway through its rename. Blocking worker threads.
std::shared_lock<std::shared_mutex> writing_turn();
std::unique_lock<std::shared_mutex> arranging_turn();

// The write commands wait up to 15 s for the root to settle, so that nothing is written into a
// place the start-up is about to give up.
void wait_for_root_before_writing(Clock& clock);

}  // namespace qvcam::library
