/*
 * Joins the shared ShellWindows state to the window system and to the window commands.
 * window_handlers turns each window-system callback into a call that uses the host, bar flags,
 * emitter and thread starter held in ShellWindows. Each command forwards to its own module with
 * those same pieces. The handlers and threads capture the ShellWindows by reference, so it must
 * outlive them. start_windows creates the main window before it starts the hot-key thread, whose
 * F8 action toggles the bar through the same flags the bar commands use.
 */
#include "app/shell_windows.h"

#include <cmath>

#include "app/aux_windows.h"
#include "app/hotkeys.h"
#include "app/links.h"
#include "app/main_window.h"
#include "platform/desktop_shell.h"
#include "platform/global_keys.h"

namespace qvcam::app {
namespace {

// Each call fills the tray fields left empty: the shared emitter, the system desktop shell, and a
// quit that runs quit_sequence with the shared quit parts.
TrayActions tray_actions(ShellWindows& w) {
  TrayActions actions = w.tray;
  if (!actions.emit) actions.emit = w.emit;
  if (!actions.desktop) actions.desktop = &system_desktop_shell();
  if (!actions.quit) actions.quit = [&w] { quit_sequence(w.host, w.quit); };
  return actions;
}

}  // namespace

Icon app_icon_picture() {
  // A green disc with a white lens in its middle on a clear ground.
  constexpr uint32_t kSide = 32;
  Icon icon{kSide, kSide, std::vector<uint8_t>(size_t{kSide} * kSide * 4, 0)};
  for (uint32_t r = 0; r < kSide; ++r) {
    for (uint32_t c = 0; c < kSide; ++c) {
      // This is the distance from the pixel's centre to the picture's centre at (16,16). Pixel
      // (0,0) is about 21.9 away, so it stays clear; up to 6 is white and up to 15.5 is green.
      double d = std::hypot(c + 0.5 - kSide / 2.0, r + 0.5 - kSide / 2.0);
      uint8_t* p = &icon.rgba[(size_t{r} * kSide + c) * 4];
      if (d <= 6)
        p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 255;
      else if (d <= 15.5)
        p[0] = 0x2f, p[1] = 0x8f, p[2] = 0x6f, p[3] = 255;
    }
  }
  return icon;
}

WindowHostHandlers window_handlers(ShellWindows& w) {
  WindowHostHandlers h;
  h.window_event = [&w](const std::string& label, const WindowEvent& event) {
    return window_event_handler(w.host, w.flags, w.emit, w.start, label, event);
  };
  h.tray_menu = [&w](const std::string& item) { tray_menu_handler(w.host, tray_actions(w), item); };
  h.tray_icon = [&w](const TrayEvent& event) { tray_icon_handler(w.host, event); };
  h.second_start = [&w] { show_main(w.host); };
  // The program makes its windows itself, so a page's own new window is never made: one of our
  // web pages goes to the browser as `open_link` would take it, anything else stays unopened.
  h.new_window_requested = [&w](const std::string& url) {
    (void)open_link(url, w.tray.desktop ? *w.tray.desktop : system_desktop_shell());
  };
  return h;
}

Result<void> start_windows(ShellWindows& w, bool background) {
  if (auto made = create_main_window(w.host, background, text_scale_factor()); !made) return made;
  // The keys' thread lives as long as the program; where the desktop offers no system-wide keys
  // it logs so and ends.
  w.start([&w] {
    auto keys = system_global_keys();
    hotkey_thread(*keys, w.emit, w.start, [&w] { toggle_bar(w.host, w.flags, "F8"); });
  });
  return {};
}

Result<nlohmann::json> bar_toggle_command(ShellWindows& w, const std::string& why) {
  return bar_toggle(w.host, w.flags, w.start, why);
}
Result<nlohmann::json> bar_fit_command(uint32_t height, ShellWindows& w) {
  return bar_fit(w.host, w.start, height);
}
Result<nlohmann::json> studio_open(ShellWindows& w) {
  return open_aux_window_command(w.host, w.start, AuxWindow::studio);
}
Result<nlohmann::json> timer_open(ShellWindows& w) {
  return open_aux_window_command(w.host, w.start, AuxWindow::timer);
}
Result<nlohmann::json> generator_open(ShellWindows& w) {
  return open_aux_window_command(w.host, w.start, AuxWindow::generator);
}
Result<nlohmann::json> tray_state_command(ShellWindows& w, bool frozen, bool muted) {
  return tray_state(w.host, frozen, muted);
}
Result<nlohmann::json> show_main_window_command(ShellWindows& w) { return show_main_window(w.host); }
Result<nlohmann::json> set_keep_on_top_command(ShellWindows& w, const std::string& caller, bool on) {
  return set_keep_on_top(w.host, caller, on);
}
std::uintptr_t owner_window_handle(WindowHost& host, const std::string& caller) {
  return on_ui(host, [&]() -> std::uintptr_t {
    // Checking has_window first means native_handle is only asked about a label the host knows.
    if (!host.has_window(caller)) return 0;
    auto handle = host.native_handle(caller);
    return handle ? *handle : 0;
  });
}

Result<nlohmann::json> quit_app_command(ShellWindows& w) { return quit_app(w.host, w.quit); }
Result<nlohmann::json> restart_app_command(ShellWindows& w) {
  // Passes the same begun and restarting flags the quit path holds, so a quit and a restart each
  // see the other once it is under way.
  return restart_app(w.host, this_program(), w.quit.begun, w.quit.restarting);
}
Result<nlohmann::json> tray_menu_pick(ShellWindows& w, const std::string& item) {
  tray_menu_handler(w.host, tray_actions(w), item);
  return nlohmann::json(nullptr);
}

}  // namespace qvcam::app
