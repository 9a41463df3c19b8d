#pragma once
// The main window (the camera page) and the routine that brings it back.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/webview/window_host.h"

namespace qvcam::app {

// Extra browser arguments of every window's web view.
inline constexpr const char* kBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion "
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";

// The desktop's text size as a factor for window sizes: percent / 100 kept within 1 to 2.25; 1
// when unknown.
double text_scale_factor(std::optional<uint32_t> percent);
// The same, read from the desktop now. Any thread.
double text_scale_factor();

WindowOptions main_window_options(double text_scale, bool background);

// How much a window of `outer` size must shrink to take at most 90 % of the work area's width
// and height; 1 or more means it fits.
double fit_factor(const WorkArea& area, PhysicalSize outer);
// `size` times `factor`, truncated and kept within the size range.
PhysicalSize scaled_size(PhysicalSize size, double factor);
// The outer position that puts a window of `outer` size into the work area's top-right corner,
// 16 logical pixels from its edges.
PhysicalPosition top_right_position(const Monitor& monitor, PhysicalSize outer);

// "window: scale 1.50, inner 1680x1020, outer None".
std::string geometry_line(double scale, const std::optional<PhysicalSize>& inner,
                          const std::optional<PhysicalSize>& outer);

// Creates the main window, places it in the top-right corner of the primary monitor (shrunk to
// fit), lets the window-state store put back the teacher's size and place, logs the geometry
// and builds the tray icon. Fails when the window or the tray cannot be created. UI thread.
Result<void> create_main_window(WindowHost& host, bool background, double text_scale);

// Whether the framed window `label` shows on no monitor's work area now (shows_on_a_work_area,
// with the frame of its scale); false when that cannot be told. UI thread.
bool shows_on_no_screen(WindowHost& host, const std::string& label);

// Unminimises, shows and focuses the main window, first putting it back at its first-run place
// when it shows on no monitor's work area (shows_on_a_work_area); errors are dropped. Any thread.
void show_main(WindowHost& host);

}  // namespace qvcam::app
