/*
 * Tests how the main window is sized, placed and started through a fake window host.
 * main_window_options turns the desktop text scale into logical sizes and fixed attributes.
 * create_main_window makes the window and fits it to the primary monitor's work area. It then
 * moves it to the top-right corner unless there is no primary monitor, applies any saved state,
 * logs the geometry and creates the tray. show_main brings the window back from either thread. It
 * moves it to its first-run corner only when it sits off every monitor.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>

#include "app/tests/fake_window_host.h"
#include "app/tests/shell_fixture.h"

namespace qvcam::app {
namespace {

using testing::FakeWindowHost;

// percent is the desktop text size, with nullopt meaning none is known. inner and minimum are the
// expected logical sizes.
struct ScaleCase {
  std::optional<uint32_t> percent;
  LogicalSize inner;
  LogicalSize minimum;
};

TEST(MainWindowOptions, SizesFollowTheDesktopTextSize) {
  // Nothing, 100 % and 80 % all give the base size, so smaller text never shrinks the window. 150
  // % gives exactly 1.5 times the base for the inner size. 300 % gives only 2.25 times (2520 =
  // 1120 x 2.25), and the minimum stops at 1.25 times (950 = 760 x 1.25) from 150 % on.
  const ScaleCase cases[] = {
      {std::nullopt, {1120, 680}, {760, 520}}, {100, {1120, 680}, {760, 520}},  {80, {1120, 680}, {760, 520}},
      {150, {1680, 1020}, {950, 650}},         {300, {2520, 1530}, {950, 650}},
  };
  for (const auto& c : cases) {
    auto options = main_window_options(text_scale_factor(c.percent), false);
    EXPECT_EQ(options.inner_size, c.inner) << c.percent.value_or(0);
    EXPECT_EQ(options.min_inner_size, c.minimum) << c.percent.value_or(0);
  }
}

TEST(MainWindowOptions, FixedAttributes) {
  // A background start makes the window invisible and tells the page so through page_env.
  auto options = main_window_options(1.0, /*background=*/true);
  EXPECT_EQ(options.label, "main");
  EXPECT_EQ(options.page, "index.html");
  EXPECT_EQ(options.title, "Brindlemoss Cam\u2122 - version 0.2.155");
  EXPECT_FALSE(options.visible);
  EXPECT_TRUE(options.resizable && options.maximizable);
  EXPECT_FALSE(options.always_on_top);
  EXPECT_FALSE(options.file_drop_handler);
  ASSERT_TRUE(options.page_env);
  EXPECT_EQ(options.page_env->page, "app");
  EXPECT_TRUE(options.page_env->background);
  EXPECT_EQ(options.browser_arguments,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion "
            "--disable-background-timer-throttling --disable-renderer-backgrounding "
            "--disable-backgrounding-occluded-windows");
  // Started in the foreground, the window is visible.
  EXPECT_TRUE(main_window_options(1.0, false).visible);
}

struct LayoutCase {
  const char* name;
  std::vector<Monitor> monitors;  // the first is the primary one, unless the case says none
  bool has_primary;
  PhysicalSize inner;                        // after the fit
  std::optional<PhysicalPosition> position;  // nothing: left where it was created
};

class MainWindowPlacement : public testing::ShellTest, public ::testing::WithParamInterface<LayoutCase> {};

// With full_hd the outer width is 1120 + 16 = 1136, so x = 1920 - 1136 - 16 = 768 with a 16-pixel
// margin. At scale 1.3 the margin is 20.8, truncated to 20, so x = 2400 - 1472 - 20 = 908. With
// small_screen the outer height of 719 exceeds 0.9 x 720 = 648. Both sides are scaled by 648/719
// and truncated, giving 1009 x 612.
TEST_P(MainWindowPlacement, ShrinksToFitAndSitsInTheTopRightCorner) {
  FakeWindowHost host;
  host.monitor_list = GetParam().monitors;
  // Without a primary monitor no fit or move is done.
  if (!GetParam().has_primary) host.primary_index.reset();
  ASSERT_TRUE(create_main_window(host, false, 1.0));
  const auto& main = host.windows.at("main");
  EXPECT_EQ(main.inner, GetParam().inner);
  // A window never moved keeps the fake's default position, and a move shows up in the journal as
  // "move main".
  EXPECT_EQ(main.position, GetParam().position.value_or(PhysicalPosition{}));
  bool moved = std::count_if(host.journal.begin(), host.journal.end(),
                             [](const std::string& s) { return s.starts_with("move main"); }) > 0;
  EXPECT_EQ(moved, GetParam().position.has_value());
}

// The frame adds 16 x 39 pixels. Inner 1120 x 680 fits up to 90 % of a work area.
INSTANTIATE_TEST_SUITE_P(
    Monitors, MainWindowPlacement,
    ::testing::Values(
        LayoutCase{"full_hd", {{{0, 0, 1920, 1040}, 1.0}}, true, {1120, 680}, PhysicalPosition{768, 16}},
        // fit = 0.9 x 720 / 719: both sides shrink, then the corner is taken with the new size.
        LayoutCase{"small_screen", {{{0, 0, 1280, 720}, 1.0}}, true, {1009, 612}, PhysicalPosition{239, 16}},
        LayoutCase{"narrow_screen", {{{0, 0, 1024, 1400}, 1.0}}, true, {908, 551}, PhysicalPosition{84, 16}},
        LayoutCase{"scale_150", {{{0, 0, 2880, 1680}, 1.5}}, true, {1680, 1020}, PhysicalPosition{1160, 24}},
        LayoutCase{"scale_130_margin_truncated",
                   {{{0, 0, 2400, 1400}, 1.3}},
                   true,
                   {1456, 884},
                   PhysicalPosition{908, 20}},
        LayoutCase{"second_monitor_on_the_left",
                   {{{0, 0, 1920, 1080}, 1.0}, {{-1920, 0, 1920, 1080}, 1.0}},
                   true,
                   {1120, 680},
                   PhysicalPosition{768, 16}},
        LayoutCase{
            "work_area_offset", {{{60, 40, 1860, 1040}, 1.0}}, true, {1120, 680}, PhysicalPosition{768, 56}},
        LayoutCase{"no_primary_monitor", {{{0, 0, 800, 600}, 1.0}}, false, {1120, 680}, std::nullopt}),
    [](const auto& p) { return p.param.name; });

class MainWindow : public testing::ShellTest {};

// "restore main" runs after the corner move, so the saved place ends up winning. The log then
// reports the restored inner size and the outer size with the 16 x 39 frame.
TEST_F(MainWindow, SavedStateWinsOverTheCornerAndGeometryIsLogged) {
  FakeWindowHost host;
  host.saved_size = PhysicalSize{900, 600};
  host.saved_position = PhysicalPosition{40, 50};
  ASSERT_TRUE(create_main_window(host, false, 1.0));
  EXPECT_EQ(host.windows.at("main").position, (PhysicalPosition{40, 50}));
  EXPECT_EQ(host.journal,
            (std::vector<std::string>{"create main", "move main 768,16", "restore main", "create tray"}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[app] window: scale 1.00, inner 900x600, outer 916x639"});
}

// Even without showing the window, the start still moves it, writes one log line and makes the
// tray.
TEST_F(MainWindow, BackgroundStartCreatesPlacesAndLogsButDoesNotShow) {
  FakeWindowHost host;
  ASSERT_TRUE(create_main_window(host, true, 1.0));
  EXPECT_FALSE(host.windows.at("main").visible);
  EXPECT_EQ(host.windows.at("main").position, (PhysicalPosition{768, 16}));
  EXPECT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(host.tray.has_value());
}

// A missing tray host only adds a log line; the start still succeeds.
TEST_F(MainWindow, ADesktopWithoutATrayHostIsNotedInTheLog) {
  FakeWindowHost host;
  host.tray_host = false;
  ASSERT_TRUE(create_main_window(host, false, 1.0));
  EXPECT_TRUE(host.tray.has_value());  // made all the same: it appears if a tray host starts
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "[app] window: scale 1.00, inner 1120x680, outer 1136x719",
                "[app] no tray icon: this desktop has no tray host, so closing the window minimises it"}));
}

// With the outer size unreadable the window is not moved. The unread scale is logged as 0.00 and
// the outer size as None, and the start still succeeds.
TEST_F(MainWindow, FailedReadsAreSkippedAndLoggedAsNone) {
  FakeWindowHost host;
  host.failing = {"outer_size main", "scale_factor main"};
  ASSERT_TRUE(create_main_window(host, false, 1.0));
  EXPECT_EQ(host.journal, (std::vector<std::string>{"create main", "restore main", "create tray"}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[app] window: scale 0.00, inner 1120x680, outer None"});
}

// A failure to create the window or the tray, or a host without an icon, ends the start with that
// text, and no tray is left behind.
TEST_F(MainWindow, CreationFailuresStopTheStart) {
  struct Case {
    const char* failing;
    bool has_icon;
    const char* error;
  };
  for (const Case& c : {Case{"create main", true, "create failed"},
                        Case{"create_tray", true, "create_tray failed"}, Case{"", false, "app icon"}}) {
    FakeWindowHost host;
    host.failing = {c.failing};
    if (!c.has_icon) host.icon.reset();
    auto created = create_main_window(host, false, 1.0);
    ASSERT_FALSE(created) << c.error;
    EXPECT_EQ(created.error().text, c.error);
    EXPECT_FALSE(host.tray.has_value());
  }
}

TEST_F(MainWindow, ShowMainBringsItBackFromAnyThread) {
  FakeWindowHost host;
  // Called before the main window exists, show_main does nothing and does not fail.
  show_main(host);  // no main window yet: nothing
  ASSERT_TRUE(create_main_window(host, true, 1.0));
  host.set_minimized("main", true);
  host.journal.clear();
  show_main(host);
  // From either thread the same three steps run in the same order: unminimize, show, focus.
  host.run_on_ui([&] { show_main(host); });  // the tray calls it on the event-loop thread
  EXPECT_EQ(host.journal_copy(), (std::vector<std::string>{"unminimize main", "show main", "focus main",
                                                           "unminimize main", "show main", "focus main"}));
  EXPECT_TRUE(host.windows.at("main").visible);
}

// Hidden while its screen went away (the projector unplugged), the window comes back from the tray
// or a second start at its first-run place; one on a screen that is there keeps its place and
// size, also where the window system keeps its frame beyond the screen's edges (maximised at
// (-8,-8), snapped to the left at (-7,0)).
TEST_F(MainWindow, ShowMainBringsOnlyAWindowOffEveryScreenBackToItsFirstRunPlace) {
  // The fake's monitor gives the first-run corner (768,16). With the 1136-wide window, x = 1880
  // keeps its place and 1900 is moved. y = -8 keeps its place, while -9 and -41 are moved.
  struct Case {
    const char* name;
    PhysicalPosition place;
    std::optional<PhysicalSize> inner;  // the outer size with the fake's 16 x 39 frame
    bool moved;
  };
  for (const Case& c : {Case{"on the projector that was on the right", {2200, 100}, {}, true},
                        Case{"on a screen that was on the left", {-1500, 100}, {}, true},
                        Case{"where the monitor still is", {200, 100}, {}, false},
                        Case{"at the monitor's right edge", {1900, 100}, {}, true},
                        Case{"maximised", {-8, -8}, PhysicalSize{1920, 1017}, false},
                        Case{"snapped to the left", {-7, 0}, PhysicalSize{958, 1008}, false},
                        Case{"snapped to the right", {953, 0}, PhysicalSize{958, 1008}, false},
                        Case{"its top strip barely on the right edge", {1880, 100}, {}, false},
                        Case{"its top strip above the screen", {200, -41}, {}, true},
                        Case{"only its frame above the screen", {200, -8}, {}, false},
                        Case{"a row of its title bar above the screen", {200, -9}, {}, true}}) {
    SCOPED_TRACE(c.name);
    FakeWindowHost host;
    ASSERT_TRUE(create_main_window(host, true, 1.0));
    // on_ui runs the lambda on the event-loop thread and returns its value. The size is taken
    // before show_main so a kept window can be checked to keep it.
    const PhysicalSize size = on_ui(host, [&] {
      if (c.inner) (void)host.set_inner_size("main", *c.inner);
      (void)host.set_outer_position("main", c.place);
      return host.windows.at("main").inner;
    });
    host.journal.clear();
    show_main(host);
    const auto [at, inner] = on_ui(host, [&] {
      const auto& w = host.windows.at("main");
      return std::pair(w.position, w.inner);
    });
    EXPECT_EQ(at, c.moved ? (PhysicalPosition{768, 16}) : c.place);
    if (!c.moved) EXPECT_EQ(inner, size);
    EXPECT_TRUE(on_ui(host, [&] { return host.windows.at("main").visible; }));
  }
  // Without the list of monitors the window is shown where it is.
  FakeWindowHost host;
  ASSERT_TRUE(create_main_window(host, true, 1.0));
  host.run_on_ui([&] { (void)host.set_outer_position("main", {5000, 100}); });
  // When the monitor list cannot be read, show_main leaves the window where it is, even at
  // 5000,100.
  host.failing = {"monitors"};
  show_main(host);
  EXPECT_EQ(on_ui(host, [&] { return host.windows.at("main").position; }), (PhysicalPosition{5000, 100}));
}

}  // namespace
}  // namespace qvcam::app
