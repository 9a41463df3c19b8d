/*
 * Turns the sound server's capture endpoints into the Mic and MicEntry values the microphone
 * control uses, and into JSON and log text. Listing and setting each run their server call through
 * on_mic_thread. set_and_read_back chains a set with a fresh listing, so a caller gets only the
 * microphones whose listed mute state matches what was asked.
 */
#include "mic/mic_access.h"

#include <algorithm>

#include "platform/audio_endpoints.h"

namespace qvcam::mic {

void to_json(nlohmann::ordered_json& j, const Mic& mic) {
  j = nlohmann::ordered_json::object();
  j["id"] = mic.id;
  j["name"] = mic.name;
}

nlohmann::ordered_json mics_json(const std::vector<Mic>& mics) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : mics) {
    nlohmann::ordered_json one;
    to_json(one, m);
    list.push_back(std::move(one));
  }
  return list;
}

Mic as_mic(const MicEntry& entry) { return Mic{entry.id, entry.name}; }

bool has_id(const std::vector<Mic>& mics, const std::string& id) {
  return std::any_of(mics.begin(), mics.end(), [&](const Mic& m) { return m.id == id; });
}

bool has_id(const std::vector<MicEntry>& entries, const std::string& id) {
  return std::any_of(entries.begin(), entries.end(), [&](const MicEntry& m) { return m.id == id; });
}

Result<std::vector<MicEntry>> list_mics() {
  return on_mic_thread([]() -> Result<std::vector<MicEntry>> {
    auto endpoints = audio::list_capture_endpoints();
    if (!endpoints) return endpoints.error();
    std::vector<MicEntry> list;
    for (auto& e : *endpoints) list.push_back(MicEntry{std::move(e.id), std::move(e.name), e.muted});
    return list;
  });
}

// Keeps the caller's order: each input entry whose id the server accepted is kept, duplicates
// included.
std::vector<Mic> set_mic_mute(const std::vector<Mic>& mics, bool mute) {
  return on_mic_thread([&] {
    std::vector<std::string> ids;
    for (const auto& m : mics) ids.push_back(m.id);
    auto accepted = audio::set_endpoint_mute(ids, mute);
    std::vector<Mic> out;
    for (const auto& m : mics)
      if (std::find(accepted.begin(), accepted.end(), m.id) != accepted.end()) out.push_back(m);
    return out;
  });
}

// The set's own answer is dropped and only the fresh listing decides. A failed listing gives
// empty, and a microphone missing from the listing or listed with the other state is left out.
// Example: muting A and B, where B then lists as unmuted, gives {A}.
std::vector<Mic> set_and_read_back(const std::vector<Mic>& mics, bool mute) {
  (void)set_mic_mute(mics, mute);
  auto fresh = list_mics();
  std::vector<Mic> confirmed;
  if (!fresh) return confirmed;
  for (const auto& m : mics) {
    auto it = std::find_if(fresh->begin(), fresh->end(), [&](const MicEntry& e) { return e.id == m.id; });
    if (it != fresh->end() && it->muted == mute) confirmed.push_back(m);
  }
  return confirmed;
}

std::string mic_names(const std::vector<Mic>& mics) {
  // An empty list yields a word rather than an empty string in log lines.
  if (mics.empty()) return "none";
  std::string text;
  for (const auto& m : mics) {
    if (!text.empty()) text += ", ";
    text += "\"" + m.name + "\"";
  }
  return text;
}

}  // namespace qvcam::mic
