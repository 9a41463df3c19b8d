#pragma once
// The promise that muted microphones come back on when the program does not end normally: the
// detached guard process, the restore at every start, the sign-in mode and the balloons.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvcam::mic {

enum class RestoreOutcome { Nothing, BackOn, BackOnNoteKept, GaveUp, NotThere };

inline constexpr const char* kOnAgainTitle = "Microphone on again";
inline constexpr const char* kOnAgainText = "Brindlemoss Cam closed. Your microphone is on again.";
inline constexpr const char* kMaybeMutedTitle = "Microphone may still be muted";
inline constexpr const char* kMaybeMutedText =
    "Your microphone may still be muted. Open Brindlemoss Cam and click Switch it on.";

// An unsigned 32-bit decimal number with at most one leading "+"; nothing for anything else.
std::optional<uint32_t> parse_guard_pid(std::string_view text);

// "--mic-guard-launch": starts "--mic-guard <pid text>" in a session of its own with its
// standard handles on /dev/null, and returns without waiting.
void start_mic_guard(const std::string& pid_text);
// "--mic-guard": waits for the muting process to end, then switches its microphones on.
void mic_guard_main(const std::string& pid_text);
// The restore loop of the start-up restore and the sign-in mode.
RestoreOutcome restore_mics(const std::string& why);
// The start-up restore; its own thread.
void mic_restart_notice();
// "--mic-restore": the sign-in mode.
void mic_sign_in_main();

// Logs "notification: <text>", shows the desktop notification and waits 10 s while it shows;
// returns at once when there is none.
void notify_balloon(const std::string& title, const std::string& text);

}  // namespace qvcam::mic
