#pragma once
// Switching the microphones: the teacher's mute with read-back, switching back on what the
// program muted, switching on what others muted, and the state the pages show.
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mic/mic_access.h"
#include "mic/note.h"
#include "platform/result.h"

namespace qvcam::mic {

struct MicState {
  bool muted = false;       // the program's mute holds: its own note, none of whose microphones reads as on
  std::vector<Mic> mics;    // that note's microphones
  uint32_t available = 0;   // microphones listed now
  std::vector<Mic> others;  // listed as muted and not in this process's own note, held or broken
};
nlohmann::ordered_json state_json(const MicState& state);

// Held for a whole mute, unmute, switch-on of the others and exit switch-on, and for each
// attempt of the guard and restore loops.
std::mutex& mic_lock();

struct Switched {
  std::vector<Mic> switched;  // noted microphones that now read back as on
  std::vector<Mic> left;      // noted microphones that do not, in note order
};

// Does not take mic_lock.
MicState mic_state_now();
// Command work of `mic_set`. A mute broken by a noted microphone switched on outside the program
// is made again; one that holds changes nothing. Takes mic_lock.
Result<MicState> mic_mute_job(const std::string& why, bool mute);
// Switches this process's noted microphones back on. Takes mic_lock.
MicState mic_on_exit(const std::string& why, bool closing);
// Command work of `mic_unmute_others`. Takes mic_lock.
MicState unmute_others_job();
// Callers hold mic_lock.
Result<Switched> switch_on_noted(const Note& note, const std::string& why, bool closing, bool quiet);

}  // namespace qvcam::mic
