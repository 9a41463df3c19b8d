/*
 * Switches microphones back on after a muted session ends, either from a detached guard process
 * that watches the muting process or from the start-up and sign-in restores. Both loops call
 * attempt, which rereads the shared note under mic_lock and switches on the noted microphones only
 * when a predicate accepts the note. A failed switch sets the sign-in entry, and the loops retry
 * every 2 s until everything is on, the microphones have been unlisted past 10 s, or a time limit
 * passes. Outcomes end in a notification or a log line.
 */
#include "mic/guard.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "mic/mic_system.h"
#include "mic/switching.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/startup_entry.h"

namespace qvcam::mic {
namespace {

using namespace std::chrono_literals;

// How long each wait on the watched process lasts before the note is checked again.
constexpr auto kGuardSlice = 250ms;
constexpr auto kRetryEvery = 2s;
constexpr auto kNotThereAfter = 10s;
// The guard gives up after 30 s, the restores after 180 s.
constexpr auto kGuardLimit = 30s;
constexpr auto kRestoreLimit = 180s;

void log_mic(const std::string& text) { log_line("mic", text); }

int64_t whole_seconds_since(MonoTime start) {
  return std::chrono::duration_cast<std::chrono::seconds>(mic_system().clock->now() - start).count();
}

// A failed or empty listing answers false, so it never counts as the microphones being gone.
bool none_listed(const std::vector<Mic>& left) {
  auto list = list_mics();
  if (!list || list->empty()) return false;
  return std::none_of(left.begin(), left.end(), [&](const Mic& m) { return has_id(*list, m.id); });
}

struct Attempt {
  std::optional<Note> note;              // the note as read under the lock
  std::optional<Result<Switched>> done;  // nothing when `wanted` turned the note down
};

// One pass of the guard and restore loops. The note is read again under mic_lock: a mute or
// switch-on of this process may have rewritten it since the loop last looked, and switching on
// from an old copy would remove the new note. `closing` comes from the note's `keep` when asked.
Attempt attempt(const std::function<bool(const std::optional<Note>&)>& wanted, const std::string& why,
                bool closing_from_keep, int& attempts) {
  std::lock_guard lock(mic_lock());
  Attempt a{read_mic_note(), std::nullopt};
  if (!wanted(a.note)) return a;
  ++attempts;
  // Every pass after the first is flagged as a retry; `closing` follows the note's keep only when
  // the caller asks.
  a.done = switch_on_noted(*a.note, why, closing_from_keep && a.note->keep, attempts > 1);
  return a;
}

}  // namespace

// Takes an optional leading '+' and decimal digits only: "+" alone or "-5" gives nothing, and a
// value beyond 32 bits fails from_chars as out of range.
std::optional<uint32_t> parse_guard_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

void start_mic_guard(const std::string& pid_text) {
  auto program = mic_system().program_path();
  if (!program) return;
  // The guard must outlive the program's process group and session; it is nobody's child once
  // this launcher has ended.
  const std::vector<std::string> args{"--mic-guard", pid_text};
  // If starting in a new session fails, it tries once more without one, and a second failure is
  // ignored.
  if (!process::start_detached(program->string(), args, {.own_session = true, .quiet = true}))
    (void)process::start_detached(program->string(), args, {.own_session = false, .quiet = true});
}

void mic_guard_main(const std::string& pid_text) {
  auto pid = parse_guard_pid(pid_text);
  if (!pid) return;
  // The guard acts only while the note names the watched pid; once it has been rewritten or
  // removed, there is nothing left for this guard to do.
  auto names_us = [&](const std::optional<Note>& note) { return note && note->pid == *pid; };
  // With a watch, the note is rechecked every 250 ms until the process ends; without one, the
  // guard goes on at once if the note still names the pid.
  if (auto watch = mic_system().watch_process(*pid)) {
    for (;;) {
      if (!names_us(read_mic_note())) return;
      if (watch->ended_within(kGuardSlice)) break;
    }
  } else if (!names_us(read_mic_note())) {
    return;
  }
  const std::string why = "guard: Brindlemoss Cam closed while the microphone was muted";
  Clock& clock = *mic_system().clock;
  const MonoTime start = clock.now();
  std::string last_reason;
  int attempts = 0;
  for (;;) {
    auto a = attempt(names_us, why, true, attempts);
    if (!a.done) {
      // attempts is 0 when the note no longer named the pid before any switch-on, so no
      // notification is shown; after one switch-on the user is still told the outcome.
      if (attempts >= 1) {
        // A note that now belongs to no instance still holds a microphone that is off.
        if (a.note && a.note->pid == 0)
          notify_balloon(kMaybeMutedTitle, kMaybeMutedText);
        else
          notify_balloon(kOnAgainTitle, kOnAgainText);
      }
      return;
    }
    auto& done = *a.done;
    std::string reason;
    if (!done) {
      set_sign_in_entry(true);
      reason = done.error().text;
    } else if (done->left.empty()) {
      // All microphones are on; the notification is shown only when the note has gone too.
      if (!read_mic_note()) notify_balloon(kOnAgainTitle, kOnAgainText);
      return;
    } else {
      // Microphones that are no longer listed end the guard silently once 10 s have passed since
      // the start; before that they are retried as still muted.
      if (none_listed(done->left) && clock.now() - start >= kNotThereAfter) return;
      reason = fmt::format("still muted or not there: {}", mic_names(done->left));
    }
    if (clock.now() - start >= kGuardLimit) {
      log_mic(fmt::format(
          "({}): gave up after {} s ({}): the note and the sign-in entry stay for the next sign-in or "
          "start",
          why, whole_seconds_since(start), reason));
      return;
    }
    // The retry is logged only when its reason changes, so a stuck microphone logs once rather
    // than every 2 s.
    if (reason != last_reason) {
      log_mic(fmt::format("({}): {}: trying again every 2 s", why, reason));
      last_reason = reason;
    }
    clock.sleep_for(kRetryEvery);
  }
}

RestoreOutcome restore_mics(const std::string& why) {
  Clock& clock = *mic_system().clock;
  const MonoTime start = clock.now();
  std::string last_reason;
  int attempts = 0;
  // A note needs restoring unless this process wrote it, or its writer is still running in the
  // current boot.
  auto unsettled = [](const std::optional<Note>& note) {
    return note && !own_note(note) && !(boot_is_current(note->boot) && note_writer_running(*note));
  };
  for (;;) {
    auto a = attempt(unsettled, why, false, attempts);
    // Nothing when no switch-on was ever tried; BackOn when an earlier pass switched on and the
    // note has since stopped needing a restore.
    if (!a.done) return attempts >= 1 ? RestoreOutcome::BackOn : RestoreOutcome::Nothing;
    auto& done = *a.done;
    std::string reason;
    if (!done) {
      set_sign_in_entry(true);
      reason = done.error().text;
    } else if (done->left.empty()) {
      // BackOnNoteKept means every microphone is on but the note survived, and restore_balloon
      // shows no notification for it.
      return read_mic_note() ? RestoreOutcome::BackOnNoteKept : RestoreOutcome::BackOn;
    } else {
      if (none_listed(done->left) && clock.now() - start >= kNotThereAfter) return RestoreOutcome::NotThere;
      reason = fmt::format("still muted or not there: {}", mic_names(done->left));
    }
    if (clock.now() - start >= kRestoreLimit) {
      log_mic(fmt::format(
          "({}): gave up after {} s ({}): the note and the sign-in entry stay for the next sign-in or "
          "start",
          why, whole_seconds_since(start), reason));
      return RestoreOutcome::GaveUp;
    }
    if (reason != last_reason) {
      log_mic(fmt::format("({}): {}: trying again every 2 s", why, reason));
      last_reason = reason;
    }
    clock.sleep_for(kRetryEvery);
  }
}

namespace {

// Only BackOn and GaveUp show a notification; the other outcomes stay silent.
void restore_balloon(RestoreOutcome outcome) {
  if (outcome == RestoreOutcome::BackOn)
    notify_balloon(kOnAgainTitle, kOnAgainText);
  else if (outcome == RestoreOutcome::GaveUp)
    notify_balloon(kMaybeMutedTitle, kMaybeMutedText);
}

}  // namespace

void mic_restart_notice() {
  restore_balloon(restore_mics("Brindlemoss Cam started; it had been closed while the microphone was muted"));
}

void mic_sign_in_main() {
  // The entry runs once, as the system deletes a run-once value before it runs it.
  if (auto file = mic_system().sign_in_entry_file()) (void)StartupEntry(*file, "", {}).set_enabled(false);
  const std::string why = "sign-in safety entry";
  auto outcome = restore_mics(why);
  // Nothing means no note needed restoring: either its writer is alive in this boot or there is no
  // note, and the log says which.
  if (outcome == RestoreOutcome::Nothing) {
    log_mic(fmt::format("{}: {}", why,
                        read_mic_note()
                            ? "Brindlemoss Cam is running and frozen: it switches the microphone on when "
                              "you go live"
                            : "nothing to do (no microphone was left muted)"));
  }
  restore_balloon(outcome);
}

}  // namespace qvcam::mic
