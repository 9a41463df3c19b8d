#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"
#include "platform/webview/tests/late_requests.h"
#include "platform/webview/window_shell.h"

// The font library keeps what it read of the system's fonts until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// The web engine, when a window with a web view goes, at times frees one of its own objects as a
// smaller type; the program's end-to-end runs turn the same check off.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

namespace qvcam::webview {
namespace {

using namespace std::chrono_literals;

// A shell of the case's own, drawn off screen, its instance lock and socket in `data`.
WindowShellOptions test_shell(const qvcam::testing::TempFolder& data, const std::string& name) {
  env::set("QT_QPA_PLATFORM", "offscreen");
  env::set("LOCALAPPDATA", data.path().string());
  WindowShellOptions options;
  options.instance_name = "qvcam-" + name + "-" + std::to_string(::getpid());
  options.app_name = "qt shell test";
  return options;
}

template <class Start>
int run_test_shell(const WindowShellOptions& options, Start start) {
  static char name[] = "qt_shell_test";
  static char* argv[] = {name, nullptr};
  return run_window_shell(1, argv, options, start);
}

// The Qt shell as the process ends. Before an installer ends it, another thread closes the pages
// while the loop runs: it returns, and no window is made after it. After the loop, the program's
// own threads (the end of the session, the content download, the mini bar) may still reach the
// windows. Nothing they do touches a destroyed shell, carries out a window request, or changes
// the exit code the quit chose.
TEST(QtShell, WindowRequestsWhileAndAfterTheShellEndsAreHarmless) {
  qvcam::testing::TempFolder data;
  WindowShellOptions options = test_shell(data, "qt-shell-test");
  options.web_data_folder = (data.path() / "EBWebView").string();
  WindowHost* windows = nullptr;
  std::thread installer;
  Result<void> made_after;
  int code = run_test_shell(options, [&](MainLoop&, WindowHost& w, ShellHooks&) -> Result<void> {
    windows = &w;
    installer = std::thread([&w, &made_after] {
      w.close_pages();
      made_after = on_ui(w, [&w] { return w.create_window(WindowOptions{.label = "main"}); });
      EXPECT_TRUE(w.request_exit(7));
      // The end of the session right behind a quit keeps the quit's code.
      EXPECT_TRUE(w.request_exit(0));
    });
    return {};
  });
  installer.join();
  EXPECT_EQ(code, 7);
  ASSERT_NE(windows, nullptr);
  ASSERT_FALSE(made_after.ok());
  EXPECT_EQ(made_after.error().text, "the program is closing: no new window");

  // The end of the session arriving during the quit: delivered to a shell that is still there.
  EXPECT_TRUE(windows->request_exit(0));
  // "content-ready" during the quit: its window request waits on its own thread, never run.
  expect_never_run(*windows, [windows] { windows->refresh_pages(); });
  EXPECT_FALSE(windows->has_window("main"));
}

// At the end the windows go out of sight before her pages are told, and nothing brings them back
// while the pages hand over (a click on the tray shows the main window): what she typed then
// would be lost.
TEST(QtShell, TheWindowsStayOutOfSightWhileThePagesHandOver) {
  qvcam::testing::TempFolder data;
  WindowShellOptions options = test_shell(data, "qt-end-test");
  std::thread teacher;
  std::optional<bool> told_while_visible;
  std::optional<bool> shown_again;
  int code = run_test_shell(options, [&](MainLoop&, WindowHost& w, ShellHooks& hooks) -> Result<void> {
    hooks.pages_closing = [&w, &told_while_visible, &shown_again]() -> std::function<bool()> {
      auto visible = w.is_visible("main");
      told_while_visible = !visible || *visible;
      return [&w, &shown_again] {
        (void)w.show("main");
        (void)w.unminimize("main");
        (void)w.focus("main");
        auto visible = w.is_visible("main");
        shown_again = !visible || *visible;
        return true;
      };
    };
    teacher = std::thread([&w] {
      on_ui(w, [&] {
        ASSERT_TRUE(w.create_window(WindowOptions{.label = "main", .title = "Main here", .inner_size = {400, 300}}));
        ASSERT_TRUE(w.show("main"));
      });
      EXPECT_TRUE(on_ui(w, [&] {
        auto visible = w.is_visible("main");
        return visible && *visible;
      }));
      EXPECT_TRUE(w.request_exit(0));
    });
    return {};
  });
  teacher.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(told_while_visible, std::optional<bool>(false));
  EXPECT_EQ(shown_again, std::optional<bool>(false));
}

// (Each case runs a shell of its own, and a process holds one: ctest runs every case alone.)
// Maximised, a window is remembered at the size and place it goes back to: kept as the maximised
// rectangle, it would come back larger than a smaller screen, and "Restore down" could not shrink
// it.
TEST(QtShell, AMaximisedWindowIsRememberedAtItsOwnSize) {
  qvcam::testing::TempFolder data;
  WindowShellOptions options = test_shell(data, "qt-maximised-test");
  options.window_state_file = (data.path() / "state.json").string();
  std::thread teacher;
  QSize maximised;
  int code = run_test_shell(options, [&](MainLoop&, WindowHost& w, ShellHooks&) -> Result<void> {
    teacher = std::thread([&w, &maximised] {
      auto timer = [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
          if (widget->windowTitle() == QLatin1String("Timer here")) return widget;
        return static_cast<QWidget*>(nullptr);
      };
      on_ui(w, [&] {
        ASSERT_TRUE(w.create_window(WindowOptions{.label = "timer", .title = "Timer here", .inner_size = {400, 300}}));
        ASSERT_TRUE(w.set_outer_position("timer", {100, 120}));
      });
      on_ui(w, [&] { timer()->showMaximized(); });
      // Waits for the window system to have made it fill the screen.
      while (on_ui(w, [&] { return timer()->width() <= 400; })) std::this_thread::yield();
      maximised = on_ui(w, [&] { return timer()->size(); });
      EXPECT_TRUE(w.request_exit(0));
    });
    return {};
  });
  teacher.join();
  EXPECT_EQ(code, 0);
  EXPECT_GT(maximised.width(), 400);
  auto text = files::read_own(options.window_state_file, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("width": 400)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("height": 300)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("x": 100)"), std::string::npos) << *text;
}

}  // namespace
}  // namespace qvcam::webview
