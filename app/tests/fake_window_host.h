/*
 * An in-memory WindowHost for tests. The constructor starts a private thread whose loop drains a
 * queue of jobs under one mutex and condition variable. run_on_ui hands work to that thread and
 * waits for it, and most window requests check that they are running on it. Windows sit in a map
 * keyed by label. The query and change helpers share the fault check against `failing` and the
 * label lookup, and change appends one journal line for each successful mutation. The public
 * fields describe the arranged world, and the loop thread touches them without a lock, so tests
 * must only read or write them between requests or from inside run_on_ui.
 */
#pragma once
// A window system in memory with a real event-loop thread of its own: window requests made
// off that thread are posted to it and waited for, exactly as the Qt shell does; a request that
// reaches a window primitive on any other thread fails the test. Requests can be made to fail.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/webview/window_host.h"

namespace qvcam::app::testing {

class FakeWindowHost final : public WindowHost {
 public:
  // The state kept for each label. inner is in physical pixels, scaled once at creation, and
  // position is the outer top-left corner.
  struct Window {
    WindowOptions options;
    PhysicalSize inner;
    PhysicalPosition position;
    bool visible = false;
    bool minimized = false;
    bool always_on_top = false;
    int focus_count = 0;
    int created = 0;  // how many windows were made before this one
  };

  // Blocks until loop() has recorded its thread id, so on_ui_thread() gives the right answer from
  // the first request. ui_ is declared last, so the mutex, condition variable and queue are
  // already constructed when the thread starts.
  FakeWindowHost() : ui_([this] { loop(); }) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ui_id_ != std::thread::id{}; });
  }
  // stopping_ is set under the lock so the loop cannot miss it between its check and its wait. The
  // loop still runs any queued jobs before it returns, and join waits for that.
  ~FakeWindowHost() override {
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    ui_.join();
  }

  // --- what tests arrange and inspect (between requests, or from inside run_on_ui) ---
  std::vector<Monitor> monitor_list{Monitor{WorkArea{0, 0, 1920, 1040}, 1.0}};
  // If this is nullopt or past the end of monitor_list, primary() is empty, so window creation
  // uses scale 1.0 and skips centering.
  std::optional<size_t> primary_index = 0;  // the monitor that holds the screen origin
  PhysicalSize frame{16, 39};               // outer minus inner for a window with a frame
  std::set<std::string> failing;  // "<request> <label>" or "<request>", e.g. "create bar", "monitors"
  std::map<std::string, Window> windows;
  int page_refreshes = 0;
  std::vector<std::string> journal;  // changes made, in order: "create bar", "move bar 1,2", ...
  std::optional<PhysicalSize> saved_size;
  std::optional<PhysicalPosition> saved_position;
  std::optional<TrayOptions> tray;
  bool tray_host = true;  // the desktop shows tray icons
  std::string tray_tooltip_text;
  std::optional<Icon> tray_icon_now;
  // Copied into tray_icon_now when the tray is created, and returned by app_icon.
  std::optional<Icon> icon = Icon{2, 2, std::vector<uint8_t>(16, 7)};
  // Becomes the return value of request_exit. exits records every exit call whatever this value
  // is, and any entry makes ending_begun() true.
  bool deliver_exit = true;
  std::vector<std::string> exits;  // "request 0", "now 0"

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_id_; }

  // On the loop thread the work runs at once, so a nested call cannot deadlock. Otherwise the
  // caller queues a wrapper and waits until that wrapper, having run the work outside the lock,
  // sets done under the lock. done and work live on the caller's stack, which stays valid because
  // the caller cannot return before done is set.
  void run_on_ui(const std::function<void()>& work) override {
    if (on_ui_thread()) return work();
    bool done = false;
    std::unique_lock lock(mutex_);
    queue_.push_back([&] {
      work();
      std::lock_guard g(mutex_);
      done = true;
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
  }

  // Checks the thread, but is not subject to the `failing` set.
  bool has_window(const std::string& label) override {
    on_ui();
    return windows.count(label) > 0;
  }

  // Only counts: it neither checks the thread nor can be made to fail.
  void refresh_pages() override { ++page_refreshes; }
  // The injected fault is checked before the duplicate-label check, so a failing create reports
  // "create failed" even for a label that already exists.
  Result<void> create_window(const WindowOptions& options) override {
    if (auto e = fault("create", options.label)) return *e;
    if (windows.count(options.label)) return Error{"a window labelled " + options.label + " already exists"};
    // Requested sizes are logical and become physical through the primary monitor's scale,
    // truncating: a width of 801 at scale 1.25 gives 1001.
    double scale = primary() ? primary()->scale_factor : 1.0;
    Window w;
    w.options = options;
    w.inner = {static_cast<uint32_t>(options.inner_size.width * scale),
               static_cast<uint32_t>(options.inner_size.height * scale)};
    w.visible = options.visible;
    w.always_on_top = options.always_on_top;
    // Centres the outer box, frame included, in the primary work area. With the default 1040-high
    // area and a decorated 300-high inner size, the outer height is 339 and y is (1040 - 339) / 2
    // = 350. The signed casts let a box larger than the area get a negative offset instead of
    // wrapping.
    if (options.centered && primary()) {
      const WorkArea a = primary()->work_area;
      auto outer = outer_of(w);
      w.position = {a.x + (static_cast<int32_t>(a.width) - static_cast<int32_t>(outer.width)) / 2,
                    a.y + (static_cast<int32_t>(a.height) - static_cast<int32_t>(outer.height)) / 2};
    }
    // Faults and duplicates return earlier, so only successful creations are counted and the
    // handles stay consecutive.
    w.created = windows_made_++;
    windows[options.label] = w;
    journal.push_back("create " + options.label);
    return {};
  }

  Result<bool> is_visible(const std::string& label) override {
    return query<bool>("is_visible", label, [](Window& w) { return w.visible; });
  }
  Result<bool> is_minimized(const std::string& label) override {
    return query<bool>("is_minimized", label, [](Window& w) { return w.minimized; });
  }
  Result<PhysicalSize> inner_size(const std::string& label) override {
    return query<PhysicalSize>("inner_size", label, [](Window& w) { return w.inner; });
  }
  Result<PhysicalSize> outer_size(const std::string& label) override {
    return query<PhysicalSize>("outer_size", label, [this](Window& w) { return outer_of(w); });
  }
  Result<PhysicalPosition> outer_position(const std::string& label) override {
    return query<PhysicalPosition>("outer_position", label, [](Window& w) { return w.position; });
  }
  // The scale comes from the monitor whose work area holds the window's corner, or 1.0 when none
  // does, not from the scale used at creation.
  Result<double> scale_factor(const std::string& label) override {
    return query<double>("scale_factor", label, [this](Window& w) {
      auto m = monitor_at(w.position);
      return m ? m->scale_factor : 1.0;
    });
  }
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override {
    return query<std::optional<Monitor>>("current_monitor", label,
                                         [this](Window& w) { return monitor_at(w.position); });
  }
  // Answers through primary(), so an out-of-range index gives an empty optional rather than an
  // error.
  Result<std::optional<Monitor>> primary_monitor() override {
    if (auto e = fault("primary_monitor", "")) return *e;
    return primary();
  }
  Result<std::vector<Monitor>> monitors() override {
    if (auto e = fault("monitors", "")) return *e;
    return monitor_list;
  }
  // Stores the size as given, with no scaling. The journal line reads, for example, "resize bar
  // 800x600".
  Result<void> set_inner_size(const std::string& label, PhysicalSize size) override {
    return change("resize", label, [&](Window& w) {
      w.inner = size;
      return fmt("resize " + label + " ", size.width, "x", size.height);
    });
  }
  Result<void> set_outer_position(const std::string& label, PhysicalPosition p) override {
    return change("move", label, [&](Window& w) {
      w.position = p;
      return fmt("move " + label + " ", p.x, ",", p.y);
    });
  }
  Result<void> show(const std::string& label) override {
    return change("show", label, [&](Window& w) {
      w.visible = true;
      return "show " + label;
    });
  }
  Result<void> hide(const std::string& label) override {
    return change("hide", label, [&](Window& w) {
      w.visible = false;
      return "hide " + label;
    });
  }
  Result<void> minimize(const std::string& label) override {
    return change("minimize", label, [&](Window& w) {
      w.minimized = true;
      return "minimize " + label;
    });
  }
  Result<void> unminimize(const std::string& label) override {
    return change("unminimize", label, [&](Window& w) {
      w.minimized = false;
      return "unminimize " + label;
    });
  }
  Result<void> focus(const std::string& label) override {
    return change("focus", label, [&](Window& w) {
      ++w.focus_count;
      return "focus " + label;
    });
  }
  // The fault key is "top", so tests make this fail with "top" or "top <label>".
  Result<void> set_always_on_top(const std::string& label, bool on) override {
    return change("top", label, [&](Window& w) {
      w.always_on_top = on;
      return "top " + label + (on ? " on" : " off");
    });
  }
  // Each window's handle is its place in the order of creation, from 0x100 up.
  Result<std::uintptr_t> native_handle(const std::string& label) override {
    return query<std::uintptr_t>("native_handle", label, [this](Window& w) {
      return std::uintptr_t{0x100} + static_cast<std::uintptr_t>(w.created);
    });
  }
  // Each saved value is applied only if it is set, and "restore <label>" is journaled even when
  // neither is.
  Result<void> restore_saved_state(const std::string& label) override {
    return change("restore", label, [&](Window& w) {
      if (saved_size) w.inner = *saved_size;
      if (saved_position) w.position = *saved_position;
      return "restore " + label;
    });
  }

  // Replaces any earlier tray without a duplicate check, and resets the tooltip and the current
  // icon from the options and the app icon.
  Result<void> create_tray(const TrayOptions& options) override {
    if (auto e = fault("create_tray", "")) return *e;
    tray = options;
    tray_tooltip_text = options.tooltip;
    tray_icon_now = icon;
    journal.push_back("create tray");
    return {};
  }
  // A tray matches only by the id it was created with.
  bool has_tray(const std::string& id) override {
    on_ui();
    return tray && tray->id == id;
  }
  bool tray_host_available() override {
    on_ui();
    return tray_host;
  }
  // Unlike create_tray, the fault key can include the id, as in "tooltip <id>". Setting a tooltip
  // succeeds even when no tray exists.
  Result<void> set_tray_tooltip(const std::string& id, const std::string& text) override {
    on_ui();
    if (auto e = fault("tooltip", id)) return *e;
    tray_tooltip_text = text;
    return {};
  }
  Result<void> set_tray_icon(const std::string& id, const Icon& i) override {
    on_ui();
    if (auto e = fault("tray_icon", id)) return *e;
    tray_icon_now = i;
    return {};
  }
  // This call and the exit calls below make no thread check.
  std::optional<Icon> app_icon() override { return icon; }

  bool request_exit(int code) override {
    exits.push_back("request " + std::to_string(code));
    return deliver_exit;
  }
  void exit_now(int code) override { exits.push_back("now " + std::to_string(code)); }
  bool ending_begun() const override { return !exits.empty(); }

  // Puts `label` somewhere and marks it as the user left it (no journal entry).
  void place(const std::string& label, PhysicalPosition p) {
    run_on_ui([&] { windows.at(label).position = p; });
  }
  // Like place, writes the window directly on the loop thread, with no fault check and no journal
  // entry.
  void set_minimized(const std::string& label, bool minimized) {
    run_on_ui([&] { windows.at(label).minimized = minimized; });
  }
  // Copies the journal on the loop thread, so the test thread never reads it while a request is
  // changing it.
  std::vector<std::string> journal_copy() {
    std::vector<std::string> copy;
    run_on_ui([&] { copy = journal; });
    return copy;
  }

 private:
  // Records a non-fatal failure and lets the request go on, so a test sees both the wrong-thread
  // report and the request's outcome.
  void on_ui() const {
    if (!on_ui_thread()) ADD_FAILURE() << "window request made off the event-loop thread";
  }
  // Matches either the bare request name or "request label".
  std::optional<Error> fault(const std::string& request, const std::string& label) {
    on_ui();
    if (failing.count(request) || failing.count(request + " " + label)) return Error{request + " failed"};
    return std::nullopt;
  }
  template <class T, class F>
  Result<T> query(const std::string& request, const std::string& label, F f) {
    if (auto e = fault(request, label)) return *e;
    auto it = windows.find(label);
    if (it == windows.end()) return Error{"no window " + label};
    return f(it->second);
  }
  template <class F>
  Result<void> change(const std::string& request, const std::string& label, F f) {
    if (auto e = fault(request, label)) return *e;
    auto it = windows.find(label);
    if (it == windows.end()) return Error{"no window " + label};
    journal.push_back(f(it->second));
    return {};
  }
  template <class A, class B>
  static std::string fmt(const std::string& head, A a, const char* mid, B b) {
    return head + std::to_string(a) + mid + std::to_string(b);
  }
  PhysicalSize outer_of(const Window& w) const {
    // A window without decorations has an outer size equal to its inner size. Otherwise the frame
    // is added, so 800x600 becomes 816x639.
    if (!w.options.decorations) return w.inner;
    return {w.inner.width + frame.width, w.inner.height + frame.height};
  }
  std::optional<Monitor> primary() const {
    if (!primary_index || *primary_index >= monitor_list.size()) return std::nullopt;
    return monitor_list[*primary_index];
  }
  // Work areas are half-open: the left and top edges are inside, the right and bottom edges
  // outside. The sums are taken in 64 bits so an area near the int32 limit cannot overflow. When
  // areas overlap, the first match in list order wins.
  std::optional<Monitor> monitor_at(PhysicalPosition p) const {
    for (const auto& m : monitor_list) {
      const auto& a = m.work_area;
      if (p.x >= a.x && p.y >= a.y && int64_t{p.x} < int64_t{a.x} + a.width &&
          int64_t{p.y} < int64_t{a.y} + a.height)
        return m;
    }
    return std::nullopt;
  }

  // Publishes its id, then runs jobs one at a time, unlocking while each runs so the job can take
  // mutex_ itself. The notify after each job wakes the waiting caller.
  void loop() {
    std::unique_lock lock(mutex_);
    ui_id_ = std::this_thread::get_id();
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue is empty here only when stopping_ is set, so pending jobs always run before the
      // loop ends.
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      cv_.notify_all();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  int windows_made_ = 0;
  std::thread::id ui_id_;
  std::thread ui_;
};

// Collects emitted events; any thread.
class EventLog {
 public:
  // Each event becomes "target event payload", with "*" for an empty target and the payload left
  // out when it is null, for example "main hotkey-f9".
  EmitFn emitter() {
    return [this](const std::string& target, const std::string& event, const nlohmann::json& payload) {
      std::lock_guard g(mutex_);
      events_.push_back((target.empty() ? std::string("*") : target) + " " + event +
                        (payload.is_null() ? "" : " " + payload.dump()));
    };
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> events() {
    std::lock_guard g(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace qvcam::app::testing
