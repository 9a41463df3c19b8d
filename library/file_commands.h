#pragma once
// The commands that write files into the library: a new picture, a face filter saved again, a
// new empty recording and the next piece of a recording. Header values arrive as the page sent
// them (percent-encoded); every answer is a library path or one error text.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"

namespace qvcam::library {

using Header = std::optional<std::string>;
// The call's raw body; none when the call carried JSON or no body, which the commands refuse
// with "expected raw bytes" after their header checks.
using RawBody = std::optional<std::string_view>;

// The largest bodies the commands take; the loopback server refuses a larger one unread.
// A picture: the pages take pictures in under 30 MB and save them shrunk, or as they came when
// already small enough; twice that leaves room. A face filter's part is a picture or its JSON.
inline constexpr size_t kMaxPictureBytes = 64u << 20;
// A face filter saved in one step: its picture and its three state pictures, and its record.
inline constexpr size_t kMaxFilterBytes = 4 * kMaxPictureBytes + (1u << 20);
// A recording piece: two seconds of video, which no encoder makes larger than the pictures
// themselves (1280x720 at 30 a second, four bytes a pixel: 221 MB).
inline constexpr size_t kMaxRecordingPieceBytes = 256u << 20;

// Blocking worker threads: each waits up to 15 s for the root to settle first.
// With "x-since" (the library's mark when the page's work began), the folder of a save and the
// file of an overwrite follow the renames and moves made since, and are refused when deleted
// since; without it they go where they are asked, a missing folder made.
Result<std::string> library_save(const Header& x_folder, const Header& x_name, RawBody body,
                                 Clock& clock = system_clock(), const Header& x_since = std::nullopt);
Result<std::string> library_overwrite(const Header& x_path, RawBody body, Clock& clock = system_clock(),
                                      const Header& x_since = std::nullopt);
// A face filter saved in one step: the body is its picture, then its parts, sized and named by
// "x-parts" ("<ending>:<size>" by comma: " closed.png", " smiling.png", " mouth open.png",
// ".mask.json"). The picture goes over "x-path", or under the first free name for "x-name" in
// "x-folder"; the parts go into "_parts" beside it under its stem. Every file is written under a
// work name before any takes its name, so a cut leaves the filter as it was. Answers the picture's
// path. "x-since" as above.
Result<std::string> library_save_filter(const Header& x_path, const Header& x_folder, const Header& x_name,
                                       const Header& x_parts, RawBody body, Clock& clock = system_clock(),
                                       const Header& x_since = std::nullopt);
Result<std::string> new_recording_file(const std::string& folder, const std::string& name,
                                       Clock& clock = system_clock());
Result<void> library_append(const Header& x_path, RawBody body, Clock& clock = system_clock());

// One lock per recording, shared by its appends and its finish, and whether it was finished in
// this run: a late piece must not land in the rewritten file.
struct RecordingState {
  std::mutex lock;
  bool finished = false;
};
std::shared_ptr<RecordingState> recording_state(const std::filesystem::path& recording);

inline constexpr const char* kAlreadyFinishedText = "this recording is already finished";

}  // namespace qvcam::library
