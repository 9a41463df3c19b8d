/*
 * Describes the three extra windows in one fixed table and opens them on request.
 * aux_window_options turns a window's facts into creation options, scaling its starting size by
 * the text scale. open_aux_window runs on a worker. It hands one closure to the event loop that
 * either brings an existing window back or creates it, waits for the outcome, and logs it
 * afterwards. open_aux_window_command starts that on a thread of its own and answers null before
 * the window is open.
 */
#include "app/aux_windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/main_window.h"
#include "platform/log.h"

namespace qvcam::app {
namespace {

// Fixed facts of one window: label is the host's key for it, page_env is set only where studio_env
// holds, and minimum is used as given while inner is scaled.
struct AuxFacts {
  const char* label;
  const char* page;
  const char* title;
  LogicalSize inner;  // times the text scale
  LogicalSize minimum;
  bool always_on_top;
  bool studio_env;
  bool file_drop_handler;
  const char* log_name;
};

// Any value other than timer or studio, including one outside the enum, gets the generator's
// facts.
const AuxFacts& facts(AuxWindow which) {
  static const AuxFacts timer{
      "timer", "timer/timer.html", "Brindlemoss Timer", {340, 300}, {260, 230}, true, false, true, "Timer"};
  static const AuxFacts studio{
      "studio", "studio/studio.html",   "Brindlemoss Studio\u2122", {1280, 800}, {900, 600}, false, true,
      false,    "Studio (early access)"};
  static const AuxFacts generator{"generator",
                                  "generator/viz.html",
                                  "Brindlemoss Report & Sentence Generator (Viz)",
                                  {1100, 800},
                                  {700, 500},
                                  false,
                                  false,
                                  true,
                                  "Viz generator"};
  switch (which) {
    case AuxWindow::timer:
      return timer;
    case AuxWindow::studio:
      return studio;
    case AuxWindow::generator:
      break;
  }
  return generator;
}

// The place a new window of these is given: centred on the primary monitor's work area. UI thread.
void centre_on_primary(WindowHost& host, const std::string& label) {
  auto primary = host.primary_monitor();
  auto outer = host.outer_size(label);
  if (!primary || !*primary || !outer) return;
  const WorkArea& area = (*primary)->work_area;
  // The offset is worked in 64 bits, so a window larger than the area gives a negative offset
  // instead of wrapping. With width 1920 from x 0, a window of 1000 gives 460 and a window of 2000
  // gives -40.
  auto middle = [](int32_t start, uint32_t room, uint32_t size) {
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{start} + (int64_t{room} - int64_t{size}) / 2,
                                                    std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  (void)host.set_outer_position(label, {middle(area.x, area.width, outer->width),
                                        middle(area.y, area.height, outer->height)});
}

}  // namespace

WindowOptions aux_window_options(AuxWindow which, double f) {
  const auto& a = facts(which);
  WindowOptions options;
  options.label = a.label;
  options.page = a.page;
  options.title = a.title;
  // For example, the timer's 340 by 300 at scale 1.5 starts at 510 by 450; the minimum stays
  // unscaled.
  options.inner_size = {a.inner.width * f, a.inner.height * f};
  options.min_inner_size = a.minimum;
  options.centered = true;
  options.always_on_top = a.always_on_top;
  options.file_drop_handler = a.file_drop_handler;
  options.browser_arguments = kBrowserArguments;
  if (a.studio_env) options.page_env = PageEnv{"studio", false};
  return options;
}

void open_aux_window(WindowHost& host, AuxWindow which) {
  const auto& a = facts(which);
  const double f = text_scale_factor();
  enum class Outcome { brought_back, opened, failed };
  // Set inside the closure and read only after on_ui has returned its outcome.
  std::string failure;
  // Look-up and creation are one step on the event loop, so two quick requests give one window.
  auto outcome = on_ui(host, [&] {
    if (host.has_window(a.label)) {
      (void)host.unminimize(a.label);
      // Left on a screen that has gone since, it comes back where it was first put.
      if (shows_on_no_screen(host, a.label)) centre_on_primary(host, a.label);
      (void)host.show(a.label);
      (void)host.focus(a.label);
      return Outcome::brought_back;
    }
    if (auto created = host.create_window(aux_window_options(which, f)); !created) {
      failure = created.error().text;
      return Outcome::failed;
    }
    (void)host.focus(a.label);
    return Outcome::opened;
  });
  // A window that is brought back is not logged.
  if (outcome == Outcome::opened) log_line("app", fmt::format("{}: opened", a.log_name));
  if (outcome == Outcome::failed)
    log_line("app", fmt::format("{}: could not open ({})", a.log_name, failure));
}

Result<nlohmann::json> open_aux_window_command(WindowHost& host, const StartThread& start, AuxWindow which) {
  // host is taken by reference, so it must outlive the started thread; a failure there is only
  // logged, never answered.
  start([&host, which] { open_aux_window(host, which); });
  return nlohmann::json(nullptr);
}

}  // namespace qvcam::app
