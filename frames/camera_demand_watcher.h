#pragma once
// The camera-demand watcher: every 50 ms it ties the program to the frame channel while a camera
// component uses it. It opens the channel, hands a class app that starts reading the last
// picture, keeps the writer heartbeat, closes the view when nobody reads, keeps the sink's
// `watching` flag (telling the pages with "camera-demand") and logs each class-app connection
// and the five-minute totals from the components' counters.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "frames/frame_sink.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace qvcam::frames {

// CLASS_APP_CHECK_MS: the watcher's tick.
inline constexpr Millis kClassAppCheck{50};
inline constexpr const char* kCameraDemandEvent = "camera-demand";

// Sends an event with its payload to every page; failures are the sender's to swallow.
using EmitFn = std::function<void(const std::string& event, const nlohmann::json& payload)>;

class CameraDemandWatcher {
 public:
  CameraDemandWatcher(FrameSink& sink, EmitFn emit);

  // One tick, without the sleep before it. Watcher thread only (tests call it directly).
  void tick();

 private:
  struct Totals {
    int64_t delivered = 0, held = 0, cards = 0, fresh = 0;
  };

  FrameSink& sink_;
  EmitFn emit_;
  std::optional<MonoTime> last_active_;
  bool unread_stretch_ = false;  // the last tick opened the channel again and handed the picture over
  int64_t reported_starts_ = 0;
  int64_t reported_first_seconds_ = 0;
  int64_t reported_stops_ = 0;
  MonoTime window_start_;
  std::optional<Totals> snapshot_;
};

// Starts the thread "camera-watcher": sleeps kClassAppCheck on the sink's clock, ticks, and so
// on until stop is requested (the program never requests it). The error is the start failure;
// the caller ends the process with "could not start the camera watcher".
Result<std::jthread> start_camera_demand_watcher(std::shared_ptr<FrameSink> sink, EmitFn emit);

}  // namespace qvcam::frames
