/*
 * Builds the tray icon's options and menu, turns the frozen and muted flags into a tooltip and a
 * badged icon, and dispatches menu choices and icon events. tray_menu_handler and
 * tray_icon_handler are called on the UI thread. tray_state moves there through run_on_ui and
 * answers null whatever the host requests return.
 */
#include "app/tray_menu.h"

#include <cmath>

#include "app/app_config.h"
#include "app/links.h"
#include "app/main_window.h"

namespace qvcam::app {

TrayOptions tray_options() {
  return TrayOptions{kTrayId,
                     "Brindlemoss Cam",
                     {{"open", "Open Brindlemoss Cam"},
                      {"pause", "Pause / resume camera"},
                      {"report", "Report a problem\u2026"},
                      {"quit", "Quit (removes the camera from class apps)"}},
                     /*menu_on_left_click=*/false};
}

std::string tray_tooltip(bool frozen, bool muted) {
  if (frozen && muted) return "Brindlemoss Cam: frozen, microphone muted";
  if (frozen) return "Brindlemoss Cam: frozen";
  if (muted) return "Brindlemoss Cam: microphone muted";
  return "Brindlemoss Cam";
}

Icon badged_icon(const Icon& icon) {
  Icon out = icon;
  const float w = static_cast<float>(icon.width);
  const float h = static_cast<float>(icon.height);
  // The radius is 26% of the smaller side and the ring 1/16 of the width, at least one pixel. At
  // 32 x 32 that is 8.32 and 2, leaving an inner radius of 6.32.
  const float radius = 0.26f * std::min(w, h);
  const float ring = std::max(w * 0.0625f, 1.0f);
  const float inner = radius - ring;
  // Pixel centres sit at c + 0.5. Placing the centre radius + 0.5 from the right and bottom edges
  // puts the circle's edge on the centre of the last column and row.
  const float cx = w - radius - 0.5f;
  const float cy = h - radius - 0.5f;
  // A buffer too short for width x height pixels comes back as an unchanged copy instead of being
  // written past its end.
  if (out.rgba.size() < static_cast<size_t>(icon.width) * icon.height * 4) return out;
  for (uint32_t r = 0; r < icon.height; ++r) {
    for (uint32_t c = 0; c < icon.width; ++c) {
      float dx = static_cast<float>(c) + 0.5f - cx;
      float dy = static_cast<float>(r) + 0.5f - cy;
      float d = std::sqrt(dx * dx + dy * dy);
      if (d > radius) continue;
      uint8_t* p = &out.rgba[(static_cast<size_t>(r) * icon.width + c) * 4];
      // A distance beyond the inner radius but within the radius is the white ring, and anything
      // inside it is the red dot; both become fully opaque.
      if (d > inner) {
        p[0] = 255, p[1] = 255, p[2] = 255;
      } else {
        p[0] = 225, p[1] = 29, p[2] = 72;
      }
      p[3] = 255;
    }
  }
  return out;
}

void tray_menu_handler(WindowHost& host, const TrayActions& actions, const std::string& item_id) {
  if (item_id == "open") {
    show_main(host);
  } else if (item_id == "pause") {
    if (actions.emit) actions.emit("main", "tray-toggle-pause", nullptr);
  } else if (item_id == "report") {
    if (actions.desktop) (void)open_in_browser(kProblemReportUrl, *actions.desktop);
  } else if (item_id == "quit") {
    if (actions.quit) actions.quit();
  }
}

void tray_icon_handler(WindowHost& host, const TrayEvent& event) {
  if (event.kind == TrayEvent::Kind::click && event.button == TrayEvent::Button::left && event.released) {
    show_main(host);
  }
}

Result<nlohmann::json> tray_state(WindowHost& host, bool frozen, bool muted) {
  // One step on the UI thread: run inline when called there, so it can never wait on itself.
  host.run_on_ui([&] {
    // Without the tray icon there is nothing to update, and the command still answers null.
    if (!host.has_tray(kTrayId)) return;
    (void)host.set_tray_tooltip(kTrayId, tray_tooltip(frozen, muted));
    auto icon = host.app_icon();
    // Without an application icon the tray icon keeps whatever it shows, though the tooltip has
    // already changed.
    if (!icon) return;
    (void)host.set_tray_icon(kTrayId, frozen || muted ? badged_icon(*icon) : *icon);
  });
  return nlohmann::json(nullptr);
}

}  // namespace qvcam::app
