#pragma once
// One log line some time after start telling how often "Brindlemoss Cam" is in Windows' own
// camera list: not yet, once, or more than once (a leftover registration to repair).
#include <chrono>
#include <string>

#include "platform/clock.h"

namespace qvcam::frames {

inline constexpr auto kCameraListCheckDelay = std::chrono::seconds(20);

// The line for a count.
std::string camera_list_line(int count);

// The thread body: waits 20 s on `clock`, counts and writes one "camera" line. Own thread.
void camera_list_check(Clock& clock);

}  // namespace qvcam::frames
