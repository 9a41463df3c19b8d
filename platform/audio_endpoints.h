#pragma once
// The machine's capture endpoints (microphones) and their mute switches. Linux: the desktop's
// sound server over the PulseAudio protocol; a source's mute is the server's own, so it holds for
// every application and outlives the process that set it. Never starts a sound server.
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace qvcam::audio {

struct Endpoint {
  std::string id;    // the source's name
  std::string name;  // its description; "Microphone" when empty or unreadable
  bool muted = false;
};

// The capture endpoints that are there now, in the server's order: sources that are not monitors
// of an output and whose active port is not unplugged. Errors read "<server text> (0x%08X)".
// Blocks the calling thread (one connection per call).
Result<std::vector<Endpoint>> list_capture_endpoints();

// Sets the mute switch of each endpoint named by `ids`; answers the ids the server accepted, in
// the given order. Never fails as a whole. Blocks the calling thread.
std::vector<std::string> set_endpoint_mute(const std::vector<std::string>& ids, bool mute);

// Test hooks: each answers for one endpoint id; an empty hook never fires.
struct EndpointFaults {
  std::function<bool(const std::string& id)> no_volume;        // not listed, as if it had no mute switch
  std::function<bool(const std::string& id)> unreadable_name;  // listed as "Microphone"
  std::function<bool(const std::string& id)> refuse_set;       // the server refuses the change
  // Runs after a set call has finished, before its caller reads back (e.g. unplugs a device).
  std::function<void(const std::vector<std::string>& ids, bool mute)> after_set;
};

class ScopedEndpointFaults {
 public:
  explicit ScopedEndpointFaults(EndpointFaults faults);
  ~ScopedEndpointFaults();
  ScopedEndpointFaults(const ScopedEndpointFaults&) = delete;
  ScopedEndpointFaults& operator=(const ScopedEndpointFaults&) = delete;
};

}  // namespace qvcam::audio
