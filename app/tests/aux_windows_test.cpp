/*
 * Tests for the three auxiliary windows: the option table, the text size read at creation,
 * bringing an open window back, recentring a window that is off every screen, logging and retrying
 * a failed creation, and two racing studio commands making one window. FakeWindowHost records each
 * window operation in a journal and fails the operations named in `failing`.
 */
#include "app/aux_windows.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/tests/fake_window_host.h"
#include "app/tests/shell_fixture.h"

namespace qvcam::app {
namespace {

using testing::FakeWindowHost;

struct OptionsCase {
  AuxWindow which;
  const char* label;
  const char* page;
  const char* title;
  LogicalSize inner_at_150;
  LogicalSize minimum;
  bool on_top;
  bool studio_env;
  bool drop_handler;
};

TEST(AuxWindowOptions, TableOfTheThreeWindows) {
  for (const OptionsCase& c : {OptionsCase{AuxWindow::timer,
                                           "timer",
                                           "timer/timer.html",
                                           "Brindlemoss Timer",
                                           {510, 450},
                                           {260, 230},
                                           true,
                                           false,
                                           true},
                               OptionsCase{AuxWindow::studio,
                                           "studio",
                                           "studio/studio.html",
                                           "Brindlemoss Studio\u2122",
                                           {1920, 1200},
                                           {900, 600},
                                           false,
                                           true,
                                           false},
                               OptionsCase{AuxWindow::generator,
                                           "generator",
                                           "generator/viz.html",
                                           "Brindlemoss Report & Sentence Generator (Viz)",
                                           {1650, 1200},
                                           {700, 500},
                                           false,
                                           false,
                                           true}}) {
    // 1.5 is the scale: inner sizes in the table are the expected results at 150 percent, while
    // minimum sizes are compared unscaled.
    auto options = aux_window_options(c.which, 1.5);
    EXPECT_EQ(options.label, c.label);
    EXPECT_EQ(options.page, c.page);
    EXPECT_EQ(options.title, c.title);
    EXPECT_EQ(options.inner_size, c.inner_at_150) << c.label;
    EXPECT_EQ(options.min_inner_size, c.minimum) << c.label;  // not scaled
    EXPECT_EQ(options.always_on_top, c.on_top) << c.label;
    // Only the studio is expected to carry a page environment, and only the studio has no file
    // drop handler.
    EXPECT_EQ(options.page_env.has_value(), c.studio_env) << c.label;
    EXPECT_EQ(options.file_drop_handler, c.drop_handler) << c.label;
    EXPECT_TRUE(options.centered && options.resizable && options.visible && options.decorations &&
                !options.skip_taskbar);
    EXPECT_FALSE(options.browser_arguments.empty());
  }
  // A second call at scale 1.0 checks the studio environment's page name and that it is not marked
  // background.
  auto studio = aux_window_options(AuxWindow::studio, 1.0);
  EXPECT_EQ(studio.page_env->page, "studio");
  EXPECT_FALSE(studio.page_env->background);
}

class AuxWindows : public testing::ShellTest {
 protected:
  FakeWindowHost host_;
};

TEST_F(AuxWindows, TextSizeIsReadWhenTheWindowIsCreated) {
  struct Case {
    const char* percent;
    PhysicalSize inner;
  };
  // Expected sizes: 150 gives 510x450, 80 and unreadable text both give 340x300, and 300 gives
  // 765x675, which is 2.25 times 340x300 rather than 3 times.
  for (const Case& c : {Case{"150", {510, 450}}, Case{"300", {765, 675}}, Case{"80", {340, 300}},
                        Case{"not a number", {340, 300}}}) {
    FakeWindowHost host;
    // Each case uses a fresh host and sets the variable before opening, so the size comes from the
    // window's creation.
    env::set("QVCAM_TEXT_SIZE_PERCENT", c.percent);
    open_aux_window(host, AuxWindow::timer);
    EXPECT_EQ(host.windows.at("timer").inner, c.inner) << c.percent;
  }
}

TEST_F(AuxWindows, OpenWindowIsBroughtBackUnchangedWithoutALogLine) {
  open_aux_window(host_, AuxWindow::timer);
  host_.set_minimized("timer", true);
  host_.place("timer", {5, 6});
  // Clearing the journal leaves only the second open's operations to compare.
  host_.journal.clear();
  open_aux_window(host_, AuxWindow::timer);
  // The second open only unminimizes, shows and focuses: there is no create and no move. The
  // position 5,6 is kept, and only the first open is logged.
  EXPECT_EQ(host_.journal_copy(),
            (std::vector<std::string>{"unminimize timer", "show timer", "focus timer"}));
  EXPECT_EQ(host_.windows.at("timer").position, (PhysicalPosition{5, 6}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[app] Timer: opened"});
}

// Asked for again while it is on a screen that has gone since (or had been moved off every
// screen), it comes back centred on the primary screen, as when it was first made.
TEST_F(AuxWindows, AWindowOnNoScreenIsCentredWhenBroughtBack) {
  for (AuxWindow which : {AuxWindow::timer, AuxWindow::studio, AuxWindow::generator}) {
    FakeWindowHost host;
    open_aux_window(host, which);
    const std::string label = aux_window_options(which, 1.0).label;
    // Window fields are read through on_ui, the same thread the window work runs on.
    const PhysicalPosition centred = on_ui(host, [&] { return host.windows.at(label).position; });
    // According to the test's own comment, this position lies off every screen.
    host.place(label, {2400, 100});
    open_aux_window(host, which);
    EXPECT_EQ(on_ui(host, [&] { return host.windows.at(label).position; }), centred) << label;
    EXPECT_TRUE(on_ui(host, [&] { return host.windows.at(label).visible; })) << label;
  }
}

TEST_F(AuxWindows, CreationIsLoggedAndAFailureIsRetriedNextTime) {
  // The generator's first creation fails and is logged as "could not open"; the next request
  // creates it and logs "opened".
  host_.failing = {"create generator"};
  open_aux_window(host_, AuxWindow::generator);
  host_.failing.clear();
  open_aux_window(host_, AuxWindow::generator);
  open_aux_window(host_, AuxWindow::studio);
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"[app] Viz generator: could not open (create failed)",
                                      "[app] Viz generator: opened", "[app] Studio (early access): opened"}));
  // The newly made studio is expected to be focused exactly once.
  EXPECT_EQ(host_.windows.at("studio").focus_count, 1);
}

TEST_F(AuxWindows, TwoQuickStudioRequestsGiveOneWindow) {
  for (int round = 0; round < 20; ++round) {
    FakeWindowHost host;
    std::vector<std::thread> threads;
    // The command's work runs on real threads that race each other; they are all joined before the
    // journal is read.
    auto start = [&](std::function<void()> work) { threads.emplace_back(std::move(work)); };
    ASSERT_TRUE(open_aux_window_command(host, start, AuxWindow::studio));
    ASSERT_TRUE(open_aux_window_command(host, start, AuxWindow::studio));
    for (auto& t : threads) t.join();
    auto journal = host.journal_copy();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "create studio"), 1);
  }
  auto lines = log_lines();
  // Twenty rounds, each with exactly one create, give exactly twenty "opened" lines.
  EXPECT_EQ(lines, std::vector<std::string>(20, "[app] Studio (early access): opened"));
}

}  // namespace
}  // namespace qvcam::app
