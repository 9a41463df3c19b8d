#pragma once
// What the shell's window logic needs of the window system: windows looked up by label, their
// sizes, places and monitors, the tray icon, and the application's exit. The Qt shell carries
// these out; tests use a fake. Sizes and positions are physical pixels unless named logical.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace qvcam {

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// The screen minus the taskbar and docks.
struct WorkArea {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Monitor {
  WorkArea work_area;
  double scale_factor = 1.0;
};

// Inputs of the page environment script that the framework injects into a window's page.
struct PageEnv {
  std::string page;
  bool background = false;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct WindowOptions {
  std::string label;
  std::string page;  // path of the embedded page, e.g. "index.html"
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool visible = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;  // title bar and borders
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;             // takes the focus when created
  bool focusable = true;           // can take the keyboard focus at all (the web view included)
  bool content_protected = false;  // left out of screenshots and screen sharing
  bool centered = false;
  bool file_drop_handler = true;  // the web view's own file drag-and-drop; off lets the page see drops
  std::string browser_arguments;
  std::optional<PageEnv> page_env;
};

// An RGBA picture, 8 bits per channel, rows from the top.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const Icon&) const = default;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
};

struct WindowEvent {
  enum class Kind { moved, resized, close_requested, other };
  Kind kind = Kind::other;
  PhysicalPosition position;  // for moved: the new outer position
};

enum class CloseAnswer { allow, prevent };

struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  Kind kind = Kind::click;
  Button button = Button::left;
  bool released = true;  // for clicks: reported when the button came up
};

// What the window system reports back to the program. Each runs on the window event-loop thread.
struct WindowHostHandlers {
  // Any event of a window; `prevent` keeps a window that was asked to close.
  std::function<CloseAnswer(const std::string& label, const WindowEvent& event)> window_event;
  std::function<void(const std::string& item_id)> tray_menu;
  std::function<void(const TrayEvent& event)> tray_icon;
  // A second start of the program handed over to this one.
  std::function<void()> second_start;
  // A page asked for a window of its own at `url` (a link opened with the middle button or a
  // modifier key, window.open); the window system makes none.
  std::function<void(const std::string& url)> new_window_requested;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Runs `work` on the window event-loop thread and returns after it ran; runs it at once when
  // the caller is that thread already. Several calls made inside one `work` form one step that
  // no other window request can come between. Any thread.
  virtual void run_on_ui(const std::function<void()>& work) = 0;

  // Everything below: window event-loop thread only (reach it through run_on_ui).
  virtual bool has_window(const std::string& label) = 0;
  virtual Result<void> create_window(const WindowOptions& options) = 0;
  // Asks the hooks for every window's page environment again; each page's next load runs the
  // new one (a page reloads onto the content folder once it exists).
  virtual void refresh_pages() = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_minimized(const std::string& label) = 0;
  virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  // The monitor that holds the window, or nothing when it is on none.
  virtual Result<std::optional<Monitor>> current_monitor(const std::string& label) = 0;
  // The monitor that holds the screen origin, or nothing.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<void> set_inner_size(const std::string& label, PhysicalSize size) = 0;
  virtual Result<void> set_outer_position(const std::string& label, PhysicalPosition position) = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> minimize(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  virtual Result<void> focus(const std::string& label) = 0;
  virtual Result<void> set_always_on_top(const std::string& label, bool on) = 0;
  // Puts back the size and position the window-state store saved for this window, if any.
  virtual Result<void> restore_saved_state(const std::string& label) = 0;
  // The window's handle in the native window system, for a dialog that the window owns; an error
  // when the window system gives none.
  virtual Result<std::uintptr_t> native_handle(const std::string& label) = 0;

  virtual Result<void> create_tray(const TrayOptions& options) = 0;
  virtual bool has_tray(const std::string& id) = 0;
  // Whether the desktop shows tray icons at all right now; without a tray host an icon waits
  // unseen (and appears when one starts).
  virtual bool tray_host_available() = 0;
  virtual Result<void> set_tray_tooltip(const std::string& id, const std::string& text) = 0;
  virtual Result<void> set_tray_icon(const std::string& id, const Icon& icon) = 0;
  // The application's window icon.
  virtual std::optional<Icon> app_icon() = 0;

  // Asks the event loop to end with `code`; false when the request could not be delivered.
  virtual bool request_exit(int code) = 0;
  // The framework's exit clean-up, then the end of the process with `code`.
  virtual void exit_now(int code) = 0;
  // Whether the end has begun: an exit was asked for (a quit, the session's end) or the pages
  // are closing (an install's end). Any thread.
  virtual bool ending_begun() const = 0;

  // Closes every window and has the browser write what the pages keep in it, for an end of the
  // process that skips the loop's own end (an installer taking over). No window is made after it.
  // Any thread, while the loop runs.
  virtual void close_pages() {}
};

// Runs `work` through run_on_ui and hands back what it returned. Any thread.
template <class Work>
auto on_ui(WindowHost& host, Work&& work) -> decltype(work()) {
  using Value = decltype(work());
  if constexpr (std::is_void_v<Value>) {
    host.run_on_ui([&] { work(); });
  } else {
    std::optional<Value> value;
    host.run_on_ui([&] { value.emplace(work()); });
    return std::move(*value);
  }
}

// Sends `event` with `payload` to the window `target`, or to every window when `target` is
// empty. Errors are the framework's to drop. Any thread.
using EmitFn =
    std::function<void(const std::string& target, const std::string& event, const nlohmann::json& payload)>;

}  // namespace qvcam
