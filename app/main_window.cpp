/*
 * Builds the main window's options, sizes and places it on first run, and brings it back on
 * request. create_main_window runs create_and_place on the UI thread: it creates the window,
 * shrinks it with fit_factor and scaled_size when it would take more than 90 % of the primary work
 * area, moves it to the top-right corner, lets the saved state override that, logs the geometry
 * and builds the tray. show_main reuses place_first_run when the window lies on no monitor's work
 * area. The clamp helpers keep double and 64-bit arithmetic from overflowing the 32-bit coordinate
 * and size types.
 */
#include "app/main_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/tray_menu.h"
#include "core/version.h"
#include "platform/log.h"
#include "platform/text_size.h"
#include "platform/webview/work_area.h"

namespace qvcam::app {
namespace {

// Converts a double to T by truncating toward zero; NaN becomes 0 and values at or beyond T's
// range saturate to its ends, e.g. for uint32_t 5e9 gives 4294967295 and -3.7 gives 0.
template <class T>
T clamp_to(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Saturates a 64-bit result into int32_t, so position arithmetic done in 64 bits never wraps.
int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Drops the error of a Result so geometry_line can print None for a size the host could not tell.
std::optional<PhysicalSize> value_of(Result<PhysicalSize> r) {
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

double text_scale_factor(std::optional<uint32_t> percent) {
  if (!percent) return 1.0;
  // Example: 150 % gives 1.5, 90 % is raised to 1.0 and 300 % is capped at 2.25.
  return std::min(2.25, std::max(1.0, static_cast<double>(*percent) / 100.0));
}

double text_scale_factor() { return text_scale_factor(text_size_percent()); }

WindowOptions main_window_options(double s, bool background) {
  WindowOptions options;
  options.label = "main";
  options.page = "index.html";
  options.title = std::string("Brindlemoss Cam\u2122 - version ") + core::kProgramVersion;
  // The default inner size grows with the text scale: at 1.5 it is 1680x1020.
  options.inner_size = {1120 * s, 680 * s};
  // The minimum size follows the text scale only up to 1.25, so at 2.25 it stays 950x650 rather
  // than 1710x1170.
  double min_scale = std::min(s, 1.25);
  options.min_inner_size = LogicalSize{760 * min_scale, 520 * min_scale};
  // A background start creates the window hidden.
  options.visible = !background;
  options.file_drop_handler = false;
  options.browser_arguments = kBrowserArguments;
  options.page_env = PageEnv{"app", background};
  return options;
}

// The tighter axis decides: a 2000x1000 outer size on a 1920x1040 work area gives min(0.864,
// 0.936) = 0.864.
double fit_factor(const WorkArea& area, PhysicalSize outer) {
  return std::min(0.9 * area.width / static_cast<double>(outer.width),
                  0.9 * area.height / static_cast<double>(outer.height));
}

PhysicalSize scaled_size(PhysicalSize size, double factor) {
  // Going through clamp_to, a NaN or huge product yields 0 or the uint32 maximum rather than an
  // undefined conversion.
  return {clamp_to<uint32_t>(size.width * factor), clamp_to<uint32_t>(size.height * factor)};
}

PhysicalPosition top_right_position(const Monitor& monitor, PhysicalSize outer) {
  int64_t margin = clamp_to<int32_t>(16 * monitor.scale_factor);
  const auto& a = monitor.work_area;
  // Worked in 64 bits, then saturated: at scale 1.5 the margin is 24, so a 1920-wide area at x 0
  // and an 800-wide window give x = 1920 - 800 - 24 = 1096, and y lies 24 below the area's top.
  return {clamp_i32(int64_t{a.x} + a.width - outer.width - margin), clamp_i32(int64_t{a.y} + margin)};
}

std::string geometry_line(double scale, const std::optional<PhysicalSize>& inner,
                          const std::optional<PhysicalSize>& outer) {
  auto text = [](const std::optional<PhysicalSize>& size) {
    return size ? fmt::format("{}x{}", size->width, size->height) : std::string("None");
  };
  return fmt::format("window: scale {:.2f}, inner {}, outer {}", scale, text(inner), text(outer));
}

namespace {

// The first-run place: fitted into the primary monitor's work area, in its top-right corner.
// UI thread.
void place_first_run(WindowHost& host, const std::string& label) {
  // No primary monitor, or a failed query, leaves the window where the shell created it.
  auto primary = host.primary_monitor();
  if (!primary || !*primary) return;
  const Monitor& monitor = **primary;
  if (auto outer = host.outer_size(label)) {
    double fit = fit_factor(monitor.work_area, *outer);
    // Only shrinks; a window that already fits keeps its created size.
    if (fit < 1.0) {
      // The factor is measured on the outer size but applied to the inner size, the size
      // set_inner_size takes.
      if (auto inner = host.inner_size(label)) (void)host.set_inner_size(label, scaled_size(*inner, fit));
    }
  }
  // The outer size is read again after any shrink, so the corner is worked out from the new size.
  if (auto outer = host.outer_size(label)) {
    (void)host.set_outer_position(label, top_right_position(monitor, *outer));
  }
}

// Steps of create_main_window. UI thread.
Result<void> create_and_place(WindowHost& host, bool background, double s) {
  const std::string label = "main";
  // Only a failed creation returns before placing; placement and restore results are ignored.
  if (auto r = host.create_window(main_window_options(s, background)); !r) return r;

  // The first-run place is set before the saved state is restored, so a remembered place wins
  // wherever the shell accepts it.
  place_first_run(host, label);
  // The window shell restores a remembered place only where it still lies on a screen.
  (void)host.restore_saved_state(label);

  // An unknown scale is logged as 0.00.
  auto scale = host.scale_factor(label);
  log_line("app", geometry_line(scale ? *scale : 0.0, value_of(host.inner_size(label)),
                                value_of(host.outer_size(label))));

  // A missing app icon fails the whole creation before the tray is built.
  if (!host.app_icon()) return Error{"app icon"};
  if (auto made = host.create_tray(tray_options()); !made) return made;
  // A tray that was created but has no host to show it is only logged, not treated as a failure.
  if (!host.tray_host_available())
    log_line("app", "no tray icon: this desktop has no tray host, so closing the window minimises it");
  return {};
}

}  // namespace

Result<void> create_main_window(WindowHost& host, bool background, double s) {
  // on_ui runs the steps on the UI thread and hands back their Result.
  return on_ui(host, [&] { return create_and_place(host, background, s); });
}

bool shows_on_no_screen(WindowHost& host, const std::string& label) {
  auto corner = host.outer_position(label);
  auto outer = host.outer_size(label);
  auto monitors = host.monitors();
  // Any unknown value, or an empty monitor list, answers false, so show_main keeps the window's
  // place rather than moving it on a guess.
  if (!corner || !outer || !monitors || monitors->empty()) return false;
  auto scale = host.scale_factor(label);
  // With no scale, kFrameUnknown stands for the frame in the check.
  return !shows_on_a_work_area(work_areas_of(*monitors), {corner->x, corner->y, outer->width, outer->height,
                                                          scale ? frame_at_scale(*scale) : kFrameUnknown});
}

void show_main(WindowHost& host) {
  host.run_on_ui([&] {
    // Every step runs on the UI thread; with no main window this does nothing.
    if (!host.has_window("main")) return;
    (void)host.unminimize("main");
    // A window hidden on a screen that has gone since (the projector unplugged) comes back on one
    // that is there; any other keeps its place and size, maximised or snapped ones included. The
    // shell's size and place calls leave a maximised state first, so the first-run place is a
    // plain window's.
    if (shows_on_no_screen(host, "main")) place_first_run(host, "main");
    (void)host.show("main");
    (void)host.focus("main");
  });
}

}  // namespace qvcam::app
