#pragma once
// The timer, studio and generator windows, each opened on request (or brought to the front
// when it is open already).
#include "platform/threads.h"
#include "platform/webview/window_host.h"

namespace qvcam::app {

enum class AuxWindow { timer, studio, generator };

WindowOptions aux_window_options(AuxWindow which, double text_scale);

// Brings the window to the front, or creates it. Worker thread (waits for the event loop).
void open_aux_window(WindowHost& host, AuxWindow which);

// Commands `timer_open`, `studio_open`, `generator_open`: open the window on a thread of its own
// and answer null at once.
Result<nlohmann::json> open_aux_window_command(WindowHost& host, const StartThread& start, AuxWindow which);

}  // namespace qvcam::app
