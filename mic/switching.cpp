#include "mic/switching.h"

#include <fmt/format.h>

#include <algorithm>

#include "mic/mic_system.h"
#include "platform/log.h"

namespace qvcam::mic {
namespace {

void log_mic(const std::string& text) { log_line("mic", text); }

std::vector<MicEntry> listing_or_empty() {
  auto list = list_mics();
  return list ? std::move(*list) : std::vector<MicEntry>{};
}

// A noted microphone that reads as on was switched on outside the program (a mute key, the sound
// settings): the class hears it, so the program's mute no longer holds, whatever the note says.
bool noted_mic_on(const Note& note, const std::vector<MicEntry>& listed) {
  return std::any_of(listed.begin(), listed.end(),
                     [&](const MicEntry& e) { return !e.muted && has_id(note.mics, e.id); });
}

}  // namespace

nlohmann::ordered_json state_json(const MicState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["muted"] = s.muted;
  j["mics"] = mics_json(s.mics);
  j["available"] = s.available;
  j["others"] = mics_json(s.others);
  return j;
}

std::mutex& mic_lock() {
  static std::mutex lock;
  return lock;
}

MicState mic_state_now() {
  auto listed = listing_or_empty();
  const auto own = own_note(read_mic_note());
  MicState s;
  // Shown as on until Mute mutes it again.
  s.muted = own && !noted_mic_on(*own, listed);
  if (s.muted) s.mics = own->mics;
  s.available = static_cast<uint32_t>(listed.size());
  // A noted microphone still muted while the mute is broken is the program's to switch back on,
  // not one muted elsewhere: counted among the others, it would show the page muted while the
  // class hears the one switched on.
  for (const auto& e : listed)
    if (e.muted && !(own && has_id(own->mics, e.id))) s.others.push_back(as_mic(e));
  return s;
}

Result<MicState> mic_mute_job(const std::string& why, bool mute) {
  if (!mute) return mic_on_exit(why, false);
  std::lock_guard lock(mic_lock());
  const auto own = own_note(read_mic_note());
  auto listed = list_mics();
  // A mute in force changes nothing; one that a microphone switched on outside the program broke
  // is made again. A listing that fails cannot tell, so the note is taken at its word.
  if (own && (!listed || !noted_mic_on(*own, *listed))) return mic_state_now();
  if (!listed) return listed.error();
  std::vector<Mic> targets;
  for (const auto& e : *listed)
    if (!e.muted) targets.push_back(as_mic(e));
  if (targets.empty()) {
    log_mic(fmt::format("mute ({}): no microphone switched on, nothing to mute", why));
    return mic_state_now();
  }
  // Carried on: what this process's broken mute still holds muted, or what an earlier run left.
  const auto stale = own ? std::nullopt : stale_note();
  std::vector<Mic> carried;
  if (const auto& earlier = own ? own : stale)
    for (const auto& m : earlier->mics)
      if (!has_id(targets, m.id)) carried.push_back(m);
  const uint32_t pid = mic_system().current_pid();
  if (auto w = write_mic_note(make_mic_note(pid, carried, targets)); !w) return w.error();
  set_sign_in_entry(true);
  // The guard of the first mute still watches this process's note.
  if (!own) mic_system().launch_guard(pid);
  auto confirmed = set_and_read_back(targets, true);
  // A broken mute keeps noted every microphone of its note not muted now: one switched on outside
  // the program and refused again stays noted, so the state reads on while the class hears it.
  if (own) {
    carried.clear();
    for (const auto& m : own->mics)
      if (!has_id(confirmed, m.id)) carried.push_back(m);
  }
  if (!confirmed.empty()) {
    if (confirmed.size() < targets.size()) {
      if (auto w = write_mic_note(make_mic_note(pid, carried, confirmed)); !w) return w.error();
    }
    log_mic(fmt::format(
        "muted ({}): {} (in Windows, for every app; read back); safety: note, guard, sign-in entry", why,
        mic_names(confirmed)));
    std::vector<Mic> from_before;
    for (const auto& m : carried)
      if (stale && has_id(*listed, m.id)) from_before.push_back(m);
    if (!from_before.empty())
      log_mic(fmt::format(
          "still muted from before ({}): {} (a restart left it muted): it comes back on with the rest", why,
          mic_names(from_before)));
    return mic_state_now();
  }
  (void)set_mic_mute(targets, false);
  if (!carried.empty()) {
    if (auto w = write_mic_note(make_mic_note(pid, carried, {})); !w) return w.error();
  } else {
    remove_mic_note();
    set_sign_in_entry(false);
  }
  log_mic(fmt::format("mute ({}): Windows did not mute {} (read back)", why, mic_names(targets)));
  return Error{"Windows did not mute the microphone"};
}

Result<Switched> switch_on_noted(const Note& note, const std::string& why, bool closing, bool quiet) {
  auto listed = list_mics();
  if (!listed) return listed.error();
  std::vector<Mic> present;
  for (const auto& m : note.mics)
    if (has_id(*listed, m.id)) present.push_back(m);
  Switched out;
  out.switched = set_and_read_back(present, false);
  for (const auto& m : note.mics)
    if (!has_id(out.switched, m.id)) out.left.push_back(m);
  if (out.left.empty()) {
    if (!closing && !mic_system().shutting_down()) {
      remove_mic_note();
      set_sign_in_entry(false);
      log_mic(fmt::format("microphone on again ({}): {} (Windows reads it back as on)", why,
                          mic_names(out.switched)));
      return out;
    }
    Note kept = note;
    kept.keep = true;
    if (auto w = write_mic_note(kept); !w) return w.error();
    set_sign_in_entry(true);
    log_mic(fmt::format(
        "microphone switched on ({}): {}; Windows is closing Brindlemoss Cam, so the note and the "
        "sign-in entry stay until the next sign-in or start reads it back as on",
        why, mic_names(out.switched)));
    return out;
  }
  auto again = listing_or_empty();
  bool connected = false;
  for (const auto& m : out.left) connected = connected || has_id(again, m.id);
  Note rest = note;
  rest.mics = out.left;
  rest.pid = connected ? note.pid : 0;
  if (auto w = write_mic_note(rest); !w) return w.error();
  set_sign_in_entry(true);
  std::string prefix = out.switched.empty() ? "" : fmt::format("on again: {}; ", mic_names(out.switched));
  if (connected) {
    log_mic(fmt::format(
        "({}): {}Windows still reads {} as muted or not there: the note and the sign-in entry stay", why,
        prefix, mic_names(out.left)));
  } else if (!quiet) {
    log_mic(fmt::format(
        "({}): {}{} is not there (not connected?): it stays in the note and comes back on when it is "
        "back; the Mute button works as usual",
        why, prefix, mic_names(out.left)));
  }
  return out;
}

MicState mic_on_exit(const std::string& why, bool closing) {
  std::lock_guard lock(mic_lock());
  if (auto own = own_note(read_mic_note())) {
    auto done = switch_on_noted(*own, why, closing, false);
    if (!done)
      log_mic(fmt::format("({}): Windows' sound did not answer ({}): the note and the sign-in entry stay",
                          why, done.error().text));
  }
  return mic_state_now();
}

MicState unmute_others_job() {
  const std::string why = "the teacher clicked Switch it on";
  std::lock_guard lock(mic_lock());
  auto state = mic_state_now();
  if (state.others.empty()) return state;
  auto on = set_and_read_back(state.others, false);
  std::vector<Mic> still;
  for (const auto& m : state.others)
    if (!has_id(on, m.id)) still.push_back(m);
  log_mic(fmt::format("switched on ({}): {}{}", why, mic_names(on),
                      still.empty() ? std::string(" (Windows reads it back as on)")
                                    : fmt::format("; Windows still reads {} as muted", mic_names(still))));
  if (auto stale = stale_note()) {
    auto listed = listing_or_empty();
    bool finished = stale->mics.empty();
    if (!finished && !listed.empty()) {
      finished = true;
      for (const auto& m : stale->mics) {
        auto it = std::find_if(listed.begin(), listed.end(), [&](const MicEntry& e) { return e.id == m.id; });
        if (it == listed.end() || it->muted) finished = false;
      }
    }
    if (finished && !mic_system().shutting_down()) {
      remove_mic_note();
      set_sign_in_entry(false);
      log_mic(
          "the note and the sign-in entry left by an earlier run are removed (every microphone reads back as "
          "on)");
    }
  }
  return mic_state_now();
}

}  // namespace qvcam::mic
