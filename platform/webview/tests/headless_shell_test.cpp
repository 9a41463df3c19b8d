#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/webview/tests/late_requests.h"
#include "platform/webview/window_shell.h"

namespace qvcam::webview {
namespace {

using namespace std::chrono_literals;

// The program's own threads (the end of the session, the content download, the mini bar) may
// still reach the windows as the process ends after the loop: nothing they do then touches a
// destroyed shell, carries out a window request, or changes the exit code the quit chose.
TEST(HeadlessShell, WindowRequestsAfterTheLoopEndedAreHarmless) {
  WindowHost* windows = nullptr;
  MainLoop* loop = nullptr;
  int code = run_headless([&](MainLoop& l, WindowHost& w, ShellHooks&) -> Result<void> {
    windows = &w;
    loop = &l;
    WindowOptions main;
    main.label = "main";
    (void)w.create_window(main);
    EXPECT_TRUE(w.request_exit(7));
    // A second request before the loop ends (a quit, then the session's end) keeps the first code.
    EXPECT_TRUE(w.request_exit(0));
    return {};
  });
  EXPECT_EQ(code, 7);
  ASSERT_NE(windows, nullptr);

  // The end of the session arriving during the quit: its request reaches a shell that is still
  // there and is taken as delivered, so its thread does not end the process itself.
  EXPECT_TRUE(windows->request_exit(0));
  loop->post([] { ADD_FAILURE() << "the loop ran again"; });

  // "content-ready" during the quit: its window request waits on its own thread, never run.
  expect_never_run(*windows, [windows] { (void)windows->hide("main"); });

  // On the loop's own thread a request still runs at once: the windows' records are kept.
  bool visible = false;
  windows->run_on_ui([&] {
    auto shown = windows->is_visible("main");
    visible = shown.ok() && *shown;
  });
  EXPECT_TRUE(visible);
}

}  // namespace
}  // namespace qvcam::webview
