#pragma once
// The window events of the program's windows and the mini bar: a small frameless window that
// floats above every other one, opened by the teacher or when the main window is minimised.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/threads.h"
#include "platform/webview/window_host.h"

namespace qvcam::app {

// Process-wide flags of the bar; one instance lives as long as the program.
struct BarFlags {
  std::atomic<bool> main_minimized{false};   // as seen at the main window's last resize event
  std::atomic<bool> bar_auto_opened{false};  // the bar shows because the main window was minimised
};

WindowOptions bar_window_options(double text_scale);

// Against the right edge of the work area, 8 logical pixels from it, vertically centred and
// never above the work area's top.
PhysicalPosition default_bar_position(const Monitor& monitor, PhysicalSize outer);

// A saved top-left corner counts when it lies inside some monitor's work area with at least 40
// pixels of that area to its right and below it: the bar's drag header and close button start at
// that corner, so a corner off the screen would leave them out of reach.
bool saved_bar_position_fits(const std::vector<Monitor>& monitors, PhysicalPosition saved);

// "bar.json" text: {"x":1500,"y":300}; reading accepts only integers that fit in
// 32 bits (signed): anything else is no saved place, and the bar goes home.
std::string bar_json(PhysicalPosition position);
std::optional<PhysicalPosition> parse_bar_json(std::string_view text);

// The routines below run on worker threads, never on the event-loop thread.
bool bar_is_visible(WindowHost& host);
void show_bar(WindowHost& host, std::string_view reason);
void hide_bar(WindowHost& host, BarFlags& flags, std::string_view reason);
void toggle_bar(WindowHost& host, BarFlags& flags, std::string_view reason);
void bar_follow_main(WindowHost& host, BarFlags& flags, bool minimized);
void bar_fit_job(WindowHost& host, uint32_t height);
// Where the bar goes: the saved place when it still fits a monitor, else the default place on
// the monitor that holds the bar.
std::optional<PhysicalPosition> bar_position(WindowHost& host);

// Every window event of the program. Closing the main window hides it to the tray (minimises it
// where the desktop has no tray host), minimising it opens the bar (on a thread of its own), and
// each move of the bar is saved. UI thread.
CloseAnswer window_event_handler(WindowHost& host, BarFlags& flags, const EmitFn& emit,
                                 const StartThread& start, const std::string& label,
                                 const WindowEvent& event);

// Commands `bar_toggle` {why} and `bar_fit` {height}: start the work on a thread of its own and
// answer null at once.
Result<nlohmann::json> bar_toggle(WindowHost& host, BarFlags& flags, const StartThread& start,
                                  const std::string& why);
Result<nlohmann::json> bar_fit(WindowHost& host, const StartThread& start, uint32_t height);

}  // namespace qvcam::app
