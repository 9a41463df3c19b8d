#pragma once
// The pages' three microphone commands. Each runs on a blocking worker; the two that change
// something tell the "main" window with "mic-changed" after the work has finished.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace qvcam::mic {

// Sends one MicState to the main window; failures are the sender's business.
using StateSender = std::function<void(const nlohmann::ordered_json& state)>;

inline constexpr const char* kMicChanged = "mic-changed";

Result<nlohmann::ordered_json> mic_state_command();
Result<nlohmann::ordered_json> mic_set_command(bool mute, const std::string& why, const StateSender& send);
Result<nlohmann::ordered_json> mic_unmute_others_command(const StateSender& send);

}  // namespace qvcam::mic
