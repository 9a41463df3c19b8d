#pragma once
// The microphones as the rest of the microphone control sees them: listing, setting and the
// set-and-read-back rule. Every call does its sound-server work on a short-lived thread of its
// own, so callers on any thread never share a connection.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace qvcam::mic {

struct MicEntry {
  std::string id;
  std::string name;
  bool muted = false;
};

// Matched by `id` only, byte for byte; the name is for people and log lines.
struct Mic {
  std::string id;
  std::string name;
  bool operator==(const Mic&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Mic& mic);
nlohmann::ordered_json mics_json(const std::vector<Mic>& mics);

Mic as_mic(const MicEntry& entry);
bool has_id(const std::vector<Mic>& mics, const std::string& id);
bool has_id(const std::vector<MicEntry>& entries, const std::string& id);

// Runs `job` on a thread of its own and answers its result. A job that ends by an exception is
// re-raised here as "microphone thread". Blocks the caller.
template <class Job>
auto on_mic_thread(Job job) -> decltype(job()) {
  using R = decltype(job());
  std::exception_ptr fault;
  std::optional<R> result;
  std::thread thread([&] {
    try {
      result.emplace(job());
    } catch (...) {
      fault = std::current_exception();
    }
  });
  thread.join();
  if (fault || !result) throw std::runtime_error("microphone thread");
  return std::move(*result);
}

// The capture endpoints with their mute switches, in the server's order. Microphone thread.
Result<std::vector<MicEntry>> list_mics();
// Sets each microphone's mute; answers those the server accepted. Microphone thread.
std::vector<Mic> set_mic_mute(const std::vector<Mic>& mics, bool mute);
// Sets, then lists afresh: answers, in the given order, the microphones listed with the wanted
// state. Never fails; empty means nothing could be confirmed.
std::vector<Mic> set_and_read_back(const std::vector<Mic>& mics, bool mute);

// "none", or each name in double quotation marks joined by ", ".
std::string mic_names(const std::vector<Mic>& mics);

}  // namespace qvcam::mic
