/*
 * Wraps the microphone jobs as page commands: each turns a MicState into JSON, and the changing
 * commands pass it to `send`, when given, before returning.
 */
#include "mic/commands.h"

#include "mic/switching.h"

namespace qvcam::mic {

Result<nlohmann::ordered_json> mic_state_command() { return state_json(mic_state_now()); }

Result<nlohmann::ordered_json> mic_set_command(bool mute, const std::string& why, const StateSender& send) {
  auto state = mic_mute_job(why, mute);
  // A failed mute job sends nothing.
  if (!state) return state.error();
  auto json = state_json(*state);
  if (send) send(json);
  return json;
}

Result<nlohmann::ordered_json> mic_unmute_others_command(const StateSender& send) {
  auto json = state_json(unmute_others_job());
  if (send) send(json);
  return json;
}

}  // namespace qvcam::mic
