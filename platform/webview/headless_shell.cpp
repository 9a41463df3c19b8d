/*
 * Stands in for the window shell when there is no display. HeadlessWindows keeps each window and
 * tray icon as a record keyed by label or id, answers queries from those records and reports one
 * fixed screen. run_headless builds a loop, hooks and windows that are never freed, posts the
 * start callback onto the loop and runs it until an exit request quits it, then returns the first
 * exit code asked for. Other threads reach the records through run_on_ui, which posts onto the
 * loop and blocks until the work has run.
 */
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <thread>
#include <utility>

#include "platform/webview/window_shell.h"

namespace qvcam::webview {
namespace {

// Windows and the tray as records: what was asked is kept and answered, nothing is shown. One
// screen of 1920 x 1080 pixels at scale 1; windows have no frame, so outer equals inner.
class HeadlessWindows final : public WindowHost {
 public:
  HeadlessWindows(QueueLoop& loop, ShellHooks& hooks) : loop_(loop), hooks_(hooks) {}

  // With no exit requested, the code is 0.
  int code() const { return code_ == kNoExit ? 0 : code_.load(); }

  void run_on_ui(const std::function<void()>& work) override {
    // The UI thread is the one that constructed this object; there the work runs directly, since
    // posting it and then waiting would block the loop on itself.
    if (std::this_thread::get_id() == ui_thread_) return work();
    std::promise<void> done;
    // The lambda holds `work` and `done` by reference; they stay alive because this call waits
    // below until `set_value` has run.
    loop_.post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  bool has_window(const std::string& label) override { return windows_.count(label) != 0; }

  Result<void> create_window(const WindowOptions& options) override {
    if (has_window(options.label)) return Error{"a window labelled `" + options.label + "` already exists"};
    // The page hook's result is ignored, so a window is recorded even when its page fails.
    if (hooks_.page) (void)hooks_.page(options);
    Record r;
    // Logical sizes become whole pixels at scale 1: a width of 799.5 becomes 800.
    r.inner = {static_cast<uint32_t>(std::lround(options.inner_size.width)),
               static_cast<uint32_t>(std::lround(options.inner_size.height))};
    // Centering on the 1920 x 1080 screen puts an 800 x 600 window at (560, 240); a window that is
    // not centered keeps the record's default position.
    if (options.centered) {
      r.position = {static_cast<int32_t>((kScreen.width - r.inner.width) / 2),
                    static_cast<int32_t>((kScreen.height - r.inner.height) / 2)};
    }
    r.visible = options.visible;
    r.always_on_top = options.always_on_top;
    r.options = options;
    windows_[options.label] = r;
    return {};
  }

  void refresh_pages() override {
    if (!hooks_.page) return;
    // Reruns the page hook for every recorded window, with the options it was created with.
    for (const auto& [label, r] : windows_) (void)hooks_.page(r.options);
  }

  Result<bool> is_visible(const std::string& label) override {
    auto* r = find(label);
    if (!r) return missing(label);
    return r->visible;
  }
  Result<bool> is_minimized(const std::string& label) override {
    auto* r = find(label);
    if (!r) return missing(label);
    return r->minimized;
  }
  Result<PhysicalSize> inner_size(const std::string& label) override {
    auto* r = find(label);
    if (!r) return missing(label);
    return r->inner;
  }
  Result<PhysicalSize> outer_size(const std::string& label) override { return inner_size(label); }
  Result<PhysicalPosition> outer_position(const std::string& label) override {
    auto* r = find(label);
    if (!r) return missing(label);
    return r->position;
  }
  Result<double> scale_factor(const std::string& label) override {
    if (!find(label)) return missing(label);
    return 1.0;
  }
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override {
    if (!find(label)) return missing(label);
    return std::optional<Monitor>(Monitor{kScreen, 1.0});
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    return std::optional<Monitor>(Monitor{kScreen, 1.0});
  }
  Result<std::vector<Monitor>> monitors() override { return std::vector<Monitor>{Monitor{kScreen, 1.0}}; }

  Result<void> set_inner_size(const std::string& label, PhysicalSize size) override {
    return change(label, [&](Record& r) { r.inner = size; });
  }
  Result<void> set_outer_position(const std::string& label, PhysicalPosition position) override {
    return change(label, [&](Record& r) { r.position = position; });
  }
  Result<void> show(const std::string& label) override {
    return change(label, [](Record& r) { r.visible = true; });
  }
  Result<void> hide(const std::string& label) override {
    return change(label, [](Record& r) { r.visible = false; });
  }
  Result<void> minimize(const std::string& label) override {
    return change(label, [](Record& r) { r.minimized = true; });
  }
  Result<void> unminimize(const std::string& label) override {
    return change(label, [](Record& r) { r.minimized = false; });
  }
  // Focus and restoring saved state change nothing; they only report a missing window.
  Result<void> focus(const std::string& label) override {
    return change(label, [](Record&) {});
  }
  Result<void> set_always_on_top(const std::string& label, bool on) override {
    return change(label, [&](Record& r) { r.always_on_top = on; });
  }
  Result<void> restore_saved_state(const std::string& label) override {
    return change(label, [](Record&) {});
  }
  // Windows kept as records have no native window.
  Result<std::uintptr_t> native_handle(const std::string& label) override {
    // A missing window gets the same error as the other queries; an existing one is refused
    // because it has no native window.
    if (!has_window(label)) return Error{"window not found: " + label};
    return Error{"no native window without a display"};
  }

  Result<void> create_tray(const TrayOptions& options) override {
    // A repeated id replaces that icon's tooltip rather than failing.
    trays_[options.id] = options.tooltip;
    return {};
  }
  bool has_tray(const std::string& id) override { return trays_.count(id) != 0; }
  // The recorded desktop shows its tray icon, as it shows its windows.
  bool tray_host_available() override { return true; }
  Result<void> set_tray_tooltip(const std::string& id, const std::string& text) override {
    if (!has_tray(id)) return Error{"no tray icon `" + id + "`"};
    trays_[id] = text;
    return {};
  }
  Result<void> set_tray_icon(const std::string& id, const Icon&) override {
    if (!has_tray(id)) return Error{"no tray icon `" + id + "`"};
    return {};
  }
  std::optional<Icon> app_icon() override { return hooks_.icon; }

  // The first request decides the exit code: a later one (the end of the session arriving
  // during a quit) ends the same loop.
  bool request_exit(int code) override {
    // Only a code still at kNoExit is replaced, so the first request wins. After request_exit(0)
    // then request_exit(101), code() gives 0, yet every request quits the loop.
    int none = kNoExit;
    code_.compare_exchange_strong(none, code);
    loop_.quit();
    return true;
  }
  bool ending_begun() const override { return code_ != kNoExit; }
  void exit_now(int code) override {
    // `_exit` skips stdio's flushing at exit, so buffered output is written first.
    std::fflush(nullptr);
    ::_exit(code);
  }

 private:
  static constexpr WorkArea kScreen{0, 0, 1920, 1080};

  // One window's recorded state, with its creation options kept for refresh_pages.
  struct Record {
    PhysicalSize inner;
    PhysicalPosition position;
    bool visible = true;
    bool minimized = false;
    bool always_on_top = false;
    WindowOptions options;
  };

  // Gives a pointer into the map, valid until that window's entry is removed; no member here
  // removes one.
  Record* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }
  static Error missing(const std::string& label) { return Error{"window not found: " + label}; }
  template <class F>
  Result<void> change(const std::string& label, F f) {
    auto* r = find(label);
    if (!r) return missing(label);
    f(*r);
    return {};
  }

  QueueLoop& loop_;
  ShellHooks& hooks_;
  std::thread::id ui_thread_ = std::this_thread::get_id();
  std::map<std::string, Record> windows_;
  std::map<std::string, std::string> trays_;  // id to tooltip
  static constexpr int kNoExit = INT_MIN;
  std::atomic<int> code_{kNoExit};
};

}  // namespace

int run_headless(const ShellStart& start) {
  // As in the window shell, the loop and the windows outlive the loop's run: a window request
  // after it ended waits until the process ends, and an exit request changes nothing.
  struct Shell {
    QueueLoop loop;
    ShellHooks hooks;
    HeadlessWindows windows{loop, hooks};
    Shell* earlier = nullptr;  // every shell stays reachable (a test runs several)
  };
  // Each shell is leaked and chained to the one before, so windows and the loop outlive `run` for
  // any request that comes after it.
  static Shell* last = nullptr;
  auto& shell = *new Shell;
  shell.earlier = std::exchange(last, &shell);
  shell.loop.post([&start, &shell] {
    // Start is posted, so it runs once the loop runs; a start that fails prints its error and asks
    // for exit code 101.
    auto started = start(shell.loop, shell.windows, shell.hooks);
    if (!started.ok()) {
      std::fprintf(stderr, "%s\n", started.error().text.c_str());
      shell.windows.request_exit(101);
    }
  });
  shell.loop.run();
  // The code the first exit request set, read once the loop has returned.
  return shell.windows.code();
}

}  // namespace qvcam::webview
