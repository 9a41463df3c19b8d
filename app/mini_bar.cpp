/*
 * Manages the always-on-top mini bar and reacts to the program's window events. The bar's place is
 * kept in bar.json in the settings folder: each move of the bar saves it, and position_now prefers
 * the saved corner while saved_bar_position_fits accepts it, else default_bar_position on the
 * bar's current monitor. The public routines run on worker threads and do their window work inside
 * on_ui or run_on_ui. BarFlags carries the main window's minimised state and whether the bar
 * opened because of it, so restoring the main window closes only a bar it opened itself. The
 * commands start their work on threads of their own and answer at once.
 */
#include "app/mini_bar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/main_window.h"
#include "core/settings_store.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/webview/work_area.h"

namespace qvcam::app {
namespace {

// The label of the bar window, used in every host call here.
const std::string kBar = "bar";

int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// A missing folder, an unreadable or oversized file or bad JSON all give no saved place, so the
// bar falls back to its default place.
std::optional<PhysicalPosition> saved_position() {
  auto folder = core::settings_folder();
  if (!folder) return std::nullopt;
  // A position is a few bytes; another account's link or anything larger at the name is not the
  // bar's file.
  auto text = files::read_own(*folder / "bar.json", 4096);
  if (!text) return std::nullopt;
  return parse_bar_json(*text);
}

void save_position(PhysicalPosition position) {
  // Failures are silent: an unsaved move only means the bar later starts from an older or default
  // place.
  auto folder = core::settings_folder();
  if (!folder) return;
  if (!files::create_folders(*folder)) return;
  // A plain write, but made new: a link or second hard link at the name is replaced, never
  // written through or left to refuse every later save.
  (void)files::write_work_file(*folder / "bar.json", bar_json(position));
}

// The home place for a bar of `outer` size, on the monitor that holds the bar now; a bar on no
// monitor has none. UI thread.
std::optional<PhysicalPosition> default_position_now(WindowHost& host, PhysicalSize outer) {
  // No place when the bar has no current monitor or the query fails.
  auto monitor = host.current_monitor(kBar);
  if (!monitor || !*monitor) return std::nullopt;
  return default_bar_position(**monitor, outer);
}

// bar_position's steps. UI thread.
std::optional<PhysicalPosition> position_now(WindowHost& host) {
  // Without the bar's outer size neither the saved nor the default place can be checked.
  auto outer = host.outer_size(kBar);
  if (!outer) return std::nullopt;
  if (auto saved = saved_position()) {
    auto monitors = host.monitors();
    // A monitor list that cannot be read gives no position at all, not the default one.
    if (!monitors) return std::nullopt;
    if (saved_bar_position_fits(*monitors, *saved)) return saved;
  }
  return default_position_now(host, *outer);
}

}  // namespace

WindowOptions bar_window_options(double f) {
  WindowOptions options;
  options.label = kBar;
  options.page = "index.html";
  options.title = "Brindlemoss Cam bar";
  // 136x640 at text scale 1; bar_fit_job later changes only the height.
  options.inner_size = {136 * f, 640 * f};
  options.visible = false;
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  options.decorations = false;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.focused = false;
  options.focusable = false;
  options.content_protected = true;
  options.browser_arguments = kBrowserArguments;
  options.page_env = PageEnv{"bar", false};
  return options;
}

PhysicalPosition default_bar_position(const Monitor& monitor, PhysicalSize outer) {
  const auto& a = monitor.work_area;
  // The 8 logical pixel margin is kept within ±3e9 before the 64-bit cast so a huge scale cannot
  // overflow it, then saturated to int32; NaN gives 0.
  double m = std::trunc(8 * monitor.scale_factor);
  int64_t margin = std::isnan(m) ? 0 : clamp_i32(static_cast<int64_t>(std::clamp(m, -3e9, 3e9)));
  // Example: work area 0,0 1920x1040 at scale 1.25 and outer 150x700: margin 10, x = 1920 - 150 -
  // 10 = 1760, y = (1040 - 700) / 2 = 170; a bar taller than the area gets the area's top.
  int64_t x = int64_t{a.x} + a.width - outer.width - margin;
  int64_t y = int64_t{a.y} + std::max<int64_t>(0, (int64_t{a.height} - int64_t{outer.height}) / 2);
  return {clamp_i32(x), clamp_i32(y)};
}

bool saved_bar_position_fits(const std::vector<Monitor>& monitors, PhysicalPosition p) {
  // In 64 bits: a corner near the end of the coordinates must not wrap round onto a screen.
  const int64_t x = p.x, y = p.y;
  // The corner must satisfy a.x <= x <= a.x + a.width - kRoomOnWorkArea and the same vertically on
  // one monitor; an empty list fits nothing.
  return std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
    const WorkArea& a = m.work_area;
    return a.x <= x && x + kRoomOnWorkArea <= int64_t{a.x} + a.width && a.y <= y &&
           y + kRoomOnWorkArea <= int64_t{a.y} + a.height;
  });
}

// The doubled braces are fmt's escapes, leaving a plain JSON object.
std::string bar_json(PhysicalPosition p) { return fmt::format(R"({{"x":{},"y":{}}})", p.x, p.y); }

std::optional<PhysicalPosition> parse_bar_json(std::string_view text) {
  // Text that does not parse, is not an object or lacks an int32 x or y is no saved place.
  auto value = core::parse_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto x = int32_member(*value, "x");
  auto y = int32_member(*value, "y");
  if (!x || !y) return std::nullopt;
  return PhysicalPosition{*x, *y};
}

bool bar_is_visible(WindowHost& host) {
  // A failed visibility query counts as hidden.
  return on_ui(host, [&] {
    if (!host.has_window(kBar)) return false;
    auto visible = host.is_visible(kBar);
    return visible && *visible;
  });
}

std::optional<PhysicalPosition> bar_position(WindowHost& host) {
  return on_ui(host, [&] { return position_now(host); });
}

void show_bar(WindowHost& host, std::string_view reason) {
  // The text scale is read outside the UI step.
  const double f = text_scale_factor();
  enum class Outcome { shown, already_visible, failed };
  std::string failure;
  // Look-up and creation are one step, so two quick requests cannot both create the bar.
  auto outcome = on_ui(host, [&] {
    if (!host.has_window(kBar)) {
      if (auto created = host.create_window(bar_window_options(f)); !created) {
        failure = created.error().text;
        return Outcome::failed;
      }
      // The bar is created hidden, so it also passes through the placing and showing below.
      if (auto p = position_now(host)) (void)host.set_outer_position(kBar, *p);
    }
    auto visible = host.is_visible(kBar);
    // An already visible bar keeps its place and is not logged.
    if (visible && *visible) return Outcome::already_visible;
    if (auto p = position_now(host)) (void)host.set_outer_position(kBar, *p);
    (void)host.show(kBar);
    (void)host.set_always_on_top(kBar, true);
    return Outcome::shown;
  });
  // Logging happens after on_ui returns, off the UI thread.
  if (outcome == Outcome::failed) log_line("app", fmt::format("mini bar: could not open ({})", failure));
  if (outcome == Outcome::shown) log_line("app", fmt::format("mini bar opened ({})", reason));
}

void hide_bar(WindowHost& host, BarFlags& flags, std::string_view reason) {
  // Cleared even when nothing gets hidden, so a later restore of the main window cannot hide a bar
  // opened by hand afterwards.
  flags.bar_auto_opened = false;
  bool hidden = on_ui(host, [&] {
    if (!host.has_window(kBar)) return false;
    auto visible = host.is_visible(kBar);
    if (!visible || !*visible) return false;
    (void)host.hide(kBar);
    return true;
  });
  if (hidden) log_line("app", fmt::format("mini bar closed ({})", reason));
}

void toggle_bar(WindowHost& host, BarFlags& flags, std::string_view reason) {
  if (bar_is_visible(host)) {
    hide_bar(host, flags, reason);
  } else {
    // A bar opened by toggling is not auto-opened, so restoring the main window later leaves it
    // open.
    flags.bar_auto_opened = false;
    show_bar(host, reason);
  }
}

void bar_follow_main(WindowHost& host, BarFlags& flags, bool minimized) {
  if (minimized) {
    // A bar already open by hand stays and is not marked auto-opened, so a restore leaves it.
    if (bar_is_visible(host)) return;
    flags.bar_auto_opened = true;
    show_bar(host, "the big window was minimized");
  } else if (flags.bar_auto_opened) {
    hide_bar(host, flags, "the big window is back");
  }
}

void bar_fit_job(WindowHost& host, uint32_t requested) {
  // The height is kept within 120 to 2000: a request of 50 becomes 120.
  const uint32_t height = std::clamp<uint32_t>(requested, 120, 2000);
  host.run_on_ui([&] {
    if (!host.has_window(kBar)) return;
    auto inner = host.inner_size(kBar);
    auto position = host.outer_position(kBar);
    // Nothing changes when the height already matches or the bar's size or place is unknown.
    if (!inner || !position || inner->height == height) return;
    auto outer = host.outer_size(kBar);
    if (!outer) return;
    auto before = default_position_now(host, *outer);
    // The bar follows the resize only while it sits exactly at its default place; a bar dragged
    // elsewhere keeps its corner.
    bool at_default = before && *before == *position;
    (void)host.set_inner_size(kBar, PhysicalSize{inner->width, height});
    if (!at_default) return;
    // The new outer height keeps the frame's share: inner 600 to 700 with outer 620 gives 720,
    // kept at least 0 and within uint32.
    int64_t new_outer = std::max<int64_t>(0, int64_t{height} + outer->height - inner->height);
    auto new_outer_height =
        static_cast<uint32_t>(std::min<int64_t>(new_outer, std::numeric_limits<uint32_t>::max()));
    // Placed again for the new height, since the default place is centred vertically.
    if (auto p = default_position_now(host, PhysicalSize{outer->width, new_outer_height})) {
      (void)host.set_outer_position(kBar, *p);
    }
  });
}

CloseAnswer window_event_handler(WindowHost& host, BarFlags& flags, const EmitFn& emit,
                                 const StartThread& start, const std::string& label,
                                 const WindowEvent& event) {
  if (label == kBar && event.kind == WindowEvent::Kind::moved) {
    // Each moved event of the bar writes bar.json at once.
    save_position(event.position);
  } else if (label == "main" && event.kind == WindowEvent::Kind::resized) {
    auto minimized = on_ui(host, [&] { return host.is_minimized("main"); });
    // A failed query allows the event and leaves the flag unchanged.
    if (!minimized) return CloseAnswer::allow;
    // exchange stores the new state and returns the old; equal values mean a resize that did not
    // change the minimised state, which is ignored.
    if (flags.main_minimized.exchange(*minimized) == *minimized) return CloseAnswer::allow;
    log_line("app", *minimized ? "window minimized (the camera keeps sending pictures)"
                               : "window restored from minimized");
    // Handed to a started thread because the bar routines use on_ui and must not run on the
    // event-loop thread; the state is copied as now.
    start([&host, &flags, now = *minimized] { bar_follow_main(host, flags, now); });
  } else if (label == "main" && event.kind == WindowEvent::Kind::close_requested) {
    // Hidden with no tray icon to bring it back, the window would leave the webcam on with no
    // way back but starting the program again: such a desktop gets it minimised instead.
    bool to_tray = on_ui(host, [&] {
      if (host.tray_host_available()) {
        (void)host.hide("main");
        return true;
      }
      (void)host.minimize("main");
      return false;
    });
    // hidden-to-tray is emitted only when the window went to the tray, and only when an emit
    // function is given.
    if (to_tray && emit) emit("", "hidden-to-tray", nullptr);
    // A close request on the main window is always prevented.
    return CloseAnswer::prevent;
  }
  return CloseAnswer::allow;
}

Result<nlohmann::json> bar_toggle(WindowHost& host, BarFlags& flags, const StartThread& start,
                                  const std::string& why) {
  // why is copied into the thread; host and flags are taken by reference, so they must outlive it.
  start([&host, &flags, why] { toggle_bar(host, flags, why); });
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> bar_fit(WindowHost& host, const StartThread& start, uint32_t height) {
  // The height is clamped later by bar_fit_job, not here.
  start([&host, height] { bar_fit_job(host, height); });
  return nlohmann::json(nullptr);
}

}  // namespace qvcam::app
