#include "app/mini_bar.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/main_window.h"
#include "app/tests/fake_window_host.h"
#include "app/tests/shell_fixture.h"

namespace qvcam::app {
namespace {

using testing::FakeWindowHost;

struct DefaultCase {
  const char* name;
  Monitor monitor;
  PhysicalSize outer;
  PhysicalPosition expected;
};

class DefaultBarPosition : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultBarPosition, RightEdgeVerticallyCentred) {
  EXPECT_EQ(default_bar_position(GetParam().monitor, GetParam().outer), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Monitors, DefaultBarPosition,
    ::testing::Values(
        DefaultCase{"full_hd", {{0, 0, 1920, 1040}, 1.0}, {136, 640}, {1776, 200}},
        DefaultCase{"scale_150", {{0, 0, 2880, 1680}, 1.5}, {204, 960}, {2664, 360}},
        DefaultCase{"scale_130_margin_truncated", {{0, 0, 2400, 1400}, 1.3}, {177, 832}, {2213, 284}},
        DefaultCase{"odd_room_rounds_down", {{0, 0, 1920, 1041}, 1.0}, {136, 640}, {1776, 200}},
        DefaultCase{"taller_than_work_area", {{0, 40, 1366, 500}, 1.0}, {136, 640}, {1222, 40}},
        DefaultCase{"monitor_left_and_above", {{-1920, -200, 1920, 1080}, 1.0}, {136, 640}, {-144, 20}},
        DefaultCase{"taskbar_on_the_right", {{0, 0, 1860, 1080}, 2.0}, {272, 1280}, {1572, 0}}),
    [](const auto& p) { return p.param.name; });

// The bar's saved corner counts where it lies inside a work area with 40 pixels of it to the
// right and below; the bar's size plays no part. A corner off the left or top edge does not count
// though most of the bar would show: its header and close button start at the corner.
TEST(SavedBarPosition, NeedsTheCornerInsideAWorkAreaWithFortyPixelsToTheRightAndBelow) {
  const Monitor main{{0, 0, 1920, 1040}, 1.0};
  const Monitor left{{-1280, 0, 1280, 984}, 1.0};
  struct Case {
    PhysicalPosition saved;
    bool on_main;  // with the main screen alone
    bool on_both;  // with the left screen attached too
  };
  for (const Case& c : {
           Case{{1500, 300}, true, true},
           Case{{1880, 300}, true, true},     // 40 to the right
           Case{{1890, 300}, false, false},   // 30 to the right
           Case{{1920, 300}, false, false},
           Case{{1500, 1000}, true, true},    // 40 below
           Case{{1500, 1001}, false, false},
           Case{{0, 0}, true, true},
           Case{{-50, 300}, false, true},     // off the main screen's left edge, on the left screen
           Case{{-40, 300}, false, true},     // the left screen's last 40 columns
           Case{{-39, 300}, false, false},    // astride the two: 39 on the left, not inside the main
           Case{{100, -1}, false, false},     // above the top
           Case{{100, -40}, false, false},
           Case{{-1280, 0}, false, true},
           Case{{-1281, 0}, false, false},
           Case{{-1280, 944}, false, true},
           Case{{-1280, 945}, false, false},  // the left screen is shorter
           Case{{2147483640, 10}, false, false},
           Case{{-2147483647 - 1, -2147483647 - 1}, false, false},
       }) {
    EXPECT_EQ(saved_bar_position_fits({main}, c.saved), c.on_main) << c.saved.x << "," << c.saved.y;
    EXPECT_EQ(saved_bar_position_fits({main, left}, c.saved), c.on_both) << c.saved.x << "," << c.saved.y;
  }
  EXPECT_FALSE(saved_bar_position_fits({}, {10, 10}));
}

TEST(BarJson, WrittenCompactAndReadOnlyAsIntegers) {
  EXPECT_EQ(bar_json({1500, 300}), R"({"x":1500,"y":300})");
  EXPECT_EQ(bar_json({-144, -2}), R"({"x":-144,"y":-2})");
  struct Case {
    const char* text;
    std::optional<PhysicalPosition> read;
  };
  for (const Case& c :
       {Case{R"({"x":1500,"y":300})", PhysicalPosition{1500, 300}},
        Case{R"({"y":-7,"x":-3,"z":true})", PhysicalPosition{-3, -7}},
        Case{R"({"x":10.5,"y":20})", std::nullopt}, Case{R"({"x":1e3,"y":20})", std::nullopt},
        Case{R"({"x":10.0,"y":20})", std::nullopt}, Case{R"({"x":"10","y":20})", std::nullopt},
        Case{R"({"x":10})", std::nullopt}, Case{"[10,20]", std::nullopt}, Case{"{", std::nullopt},
        Case{R"({"x":2147483647,"y":-2147483648})", PhysicalPosition{INT32_MAX, INT32_MIN}},
        // Past 32 bits is no place at all: read by its low bits it would land on a screen.
        Case{R"({"x":4294967301,"y":20})", std::nullopt}, Case{R"({"x":10,"y":2147483648})", std::nullopt},
        Case{R"({"x":-2147483649,"y":20})", std::nullopt}, Case{R"({"x":-9223372036854775808,"y":0})", std::nullopt},
        Case{R"({"x":9223372036854775808,"y":0})", std::nullopt}}) {
    EXPECT_EQ(parse_bar_json(c.text), c.read) << c.text;
  }
}

TEST(BarWindowOptions, SmallFramelessAndAboveEverything) {
  auto options = bar_window_options(1.5);
  EXPECT_EQ(options.label, "bar");
  EXPECT_EQ(options.page, "index.html");
  EXPECT_EQ(options.title, "Brindlemoss Cam bar");
  EXPECT_EQ(options.inner_size, (LogicalSize{204, 960}));
  EXPECT_FALSE(options.visible || options.resizable || options.minimizable || options.maximizable ||
               options.decorations);
  EXPECT_TRUE(options.always_on_top && options.skip_taskbar && options.content_protected);
  EXPECT_FALSE(options.focused || options.focusable);
  EXPECT_EQ(options.browser_arguments, kBrowserArguments);
  ASSERT_TRUE(options.page_env);
  EXPECT_EQ(options.page_env->page, "bar");
  EXPECT_FALSE(options.page_env->background);
}

// The main window exists; work started "on a thread of its own" is collected and run by the
// test from its own thread, as a worker would.
class MiniBar : public testing::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_TRUE(create_main_window(host_, false, 1.0));
    host_.journal.clear();
  }
  StartThread collector() {
    return [this](std::function<void()> work) { started_.push_back(std::move(work)); };
  }
  CloseAnswer event(const std::string& label, WindowEvent e) {
    return on_ui(
        host_, [&] { return window_event_handler(host_, flags_, events_.emitter(), collector(), label, e); });
  }
  void minimise(bool minimized) {
    host_.set_minimized("main", minimized);
    event("main", {WindowEvent::Kind::resized, {}});
    run_started();
  }
  void run_started() {
    auto work = std::move(started_);
    started_.clear();
    for (auto& w : work) w();
  }
  std::vector<std::string> lines_without_window_lines() {
    std::vector<std::string> out;
    for (auto& l : log_lines()) {
      if (!l.starts_with("[app] window")) out.push_back(l);
    }
    return out;
  }

  FakeWindowHost host_;
  BarFlags flags_;
  testing::EventLog events_;
  std::vector<std::function<void()>> started_;
};

TEST_F(MiniBar, MinimisingOpensTheBarAndRestoringClosesIt) {
  minimise(true);
  EXPECT_TRUE(bar_is_visible(host_));
  EXPECT_TRUE(host_.windows.at("bar").always_on_top);
  EXPECT_EQ(host_.windows.at("bar").position, (PhysicalPosition{1776, 200}));
  minimise(false);
  EXPECT_FALSE(bar_is_visible(host_));
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"[app] window: scale 1.00, inner 1120x680, outer 1136x719",
                                      "[app] window minimized (the camera keeps sending pictures)",
                                      "[app] mini bar opened (the big window was minimized)",
                                      "[app] window restored from minimized",
                                      "[app] mini bar closed (the big window is back)"}));
}

TEST_F(MiniBar, ABarTheTeacherOpenedStaysWhenTheMainWindowComesBack) {
  toggle_bar(host_, flags_, "F8");
  minimise(true);
  minimise(false);
  EXPECT_TRUE(bar_is_visible(host_));
  EXPECT_EQ(lines_without_window_lines(), std::vector<std::string>{"[app] mini bar opened (F8)"});
}

TEST_F(MiniBar, BarAlreadyOpenWhenMinimisedStaysOpenAfterRestore) {
  minimise(true);
  toggle_bar(host_, flags_, "page");  // closes it
  toggle_bar(host_, flags_, "page");  // the teacher opens it again: no longer automatic
  minimise(false);
  EXPECT_TRUE(bar_is_visible(host_));
}

TEST_F(MiniBar, ResizeWithoutMinimiseChangeDoesNothing) {
  event("main", {WindowEvent::Kind::resized, {}});
  EXPECT_TRUE(started_.empty());
  host_.failing = {"is_minimized main"};
  host_.set_minimized("main", true);
  event("main", {WindowEvent::Kind::resized, {}});
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(lines_without_window_lines(), std::vector<std::string>{});
}

TEST_F(MiniBar, ClosingTheMainWindowHidesItToTheTray) {
  EXPECT_EQ(event("main", {WindowEvent::Kind::close_requested, {}}), CloseAnswer::prevent);
  EXPECT_FALSE(host_.windows.at("main").visible);
  EXPECT_FALSE(host_.windows.at("main").minimized);
  EXPECT_EQ(events_.events(), std::vector<std::string>{"* hidden-to-tray"});
  EXPECT_EQ(event("timer", {WindowEvent::Kind::close_requested, {}}), CloseAnswer::allow);
  EXPECT_EQ(lines_without_window_lines(), std::vector<std::string>{});
}

// A hidden window with no tray icon could only come back by starting the program again.
TEST_F(MiniBar, WithoutATrayHostClosingTheMainWindowMinimisesIt) {
  host_.run_on_ui([&] { host_.tray_host = false; });
  EXPECT_EQ(event("main", {WindowEvent::Kind::close_requested, {}}), CloseAnswer::prevent);
  EXPECT_TRUE(host_.windows.at("main").visible);
  EXPECT_TRUE(host_.windows.at("main").minimized);
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(MiniBar, EveryMoveOfTheBarIsSavedAndUsedNextTime) {
  event("bar", {WindowEvent::Kind::moved, {1500, 300}});
  event("main", {WindowEvent::Kind::moved, {1, 2}});
  EXPECT_EQ(testing::read_file(settings_dir() / "bar.json"), R"({"x":1500,"y":300})");
  show_bar(host_, "F8");
  EXPECT_EQ(host_.windows.at("bar").position, (PhysicalPosition{1500, 300}));
}

// A link or a second hard link at bar.json to another account's file is refused when read; the
// next move replaces it with a file of the bar's own instead of failing for good, and the file it
// reached is left alone.
TEST_F(MiniBar, ALinkAtTheSavedPlaceIsReplacedByTheNextMove) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  using Make = void (*)(const fs::path&, const fs::path&);
  const std::pair<const char*, Make> kinds[] = {
      {"symbolic link", [](const fs::path& from, const fs::path& to) { fs::create_symlink(from, to); }},
      {"second hard link", [](const fs::path& from, const fs::path& to) { fs::create_hard_link(from, to); }},
  };
  const auto outside = settings_dir().parent_path() / "outside.json";
  for (const auto& [what, make] : kinds) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(files::create_folders(settings_dir()));
    (void)files::remove(outside);
    ASSERT_TRUE(files::write_file(outside, R"({"x":10,"y":20})"));
    ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
    make(outside, settings_dir() / "bar.json");
    event("bar", {WindowEvent::Kind::moved, {1500, 300}});
    EXPECT_FALSE(fs::is_symlink(settings_dir() / "bar.json"));
    EXPECT_EQ(fs::hard_link_count(settings_dir() / "bar.json"), 1u);
    EXPECT_EQ(testing::read_file(settings_dir() / "bar.json"), R"({"x":1500,"y":300})");
    EXPECT_EQ(testing::read_file(outside), R"({"x":10,"y":20})");
    fs::remove(settings_dir() / "bar.json");
  }
}

TEST_F(MiniBar, SavedPlaceWithoutRoomFallsBackToTheDefault) {
  ASSERT_TRUE(files::create_folders(settings_dir()));
  // The last two read by their low 32 bits would be 1500,300, a place with room.
  for (const char* saved : {R"({"x":1890,"y":300})", R"({"x":-50,"y":300})", R"({"x":300,"y":-20})",
                            R"({"x":10.5,"y":20})", R"({"x":4294968796,"y":300})", R"({"x":1500,"y":-4294966996})"}) {
    ASSERT_TRUE(files::write_file(settings_dir() / "bar.json", saved));
    show_bar(host_, "F8");
    EXPECT_EQ(host_.windows.at("bar").position, (PhysicalPosition{1776, 200})) << saved;
    hide_bar(host_, flags_, "F8");
  }
}

TEST_F(MiniBar, ShowingAVisibleBarLogsNothingAndAFailedCreationIsRetried) {
  host_.failing = {"create bar"};
  show_bar(host_, "F8");
  EXPECT_FALSE(on_ui(host_, [&] { return host_.has_window("bar"); }));
  host_.failing.clear();
  show_bar(host_, "F8");
  show_bar(host_, "F8");
  EXPECT_EQ(lines_without_window_lines(),
            (std::vector<std::string>{"[app] mini bar: could not open (create failed)",
                                      "[app] mini bar opened (F8)"}));
}

TEST_F(MiniBar, TwoQuickRequestsMakeOneBar) {
  for (int round = 0; round < 20; ++round) {
    FakeWindowHost host;
    std::thread a([&] { show_bar(host, "F8"); });
    std::thread b([&] { show_bar(host, "page"); });
    a.join();
    b.join();
    auto journal = host.journal_copy();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "create bar"), 1);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "show bar"), 1);
  }
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("could not open"), std::string::npos) << line;
}

TEST_F(MiniBar, FitClampsTheHeightAndKeepsTheBarCentredAtItsDefaultPlace) {
  show_bar(host_, "F8");
  struct Case {
    uint32_t asked;
    PhysicalSize inner;
    PhysicalPosition position;
  };
  for (const Case& c : {Case{700, {136, 700}, {1776, 170}}, Case{50, {136, 120}, {1776, 460}},
                        Case{5000, {136, 2000}, {1776, 0}}, Case{2000, {136, 2000}, {1776, 0}}}) {
    bar_fit_job(host_, c.asked);
    EXPECT_EQ(host_.windows.at("bar").inner, c.inner) << c.asked;
    EXPECT_EQ(host_.windows.at("bar").position, c.position) << c.asked;
  }
  EXPECT_EQ(std::count_if(host_.journal.begin(), host_.journal.end(),
                          [](const std::string& s) { return s.starts_with("resize bar"); }),
            3);  // the last one asked for the height it had
}

TEST_F(MiniBar, FitKeepsTheCornerOfABarTheTeacherMoved) {
  show_bar(host_, "F8");
  host_.place("bar", {100, 100});
  bar_fit_job(host_, 300);
  EXPECT_EQ(host_.windows.at("bar").inner, (PhysicalSize{136, 300}));
  EXPECT_EQ(host_.windows.at("bar").position, (PhysicalPosition{100, 100}));
}

// The home place is on the monitor that holds the bar, whichever is the primary one: against
// that monitor's right edge with its own margin (8 x its scale), centred on its work area.
TEST_F(MiniBar, HomeIsOnTheMonitorThatHoldsTheBar) {
  host_.monitor_list = {Monitor{WorkArea{0, 0, 1920, 1040}, 1.0}, Monitor{WorkArea{-1280, 0, 1280, 984}, 1.5}};
  host_.primary_index = 0;
  const PhysicalPosition primary_home{1776, 200};
  const PhysicalPosition left_home{-1280 + 1280 - 136 - 12, (984 - 640) / 2};
  show_bar(host_, "F8");  // a new bar starts on the primary monitor
  EXPECT_EQ(host_.windows.at("bar").position, primary_home);
  hide_bar(host_, flags_, "F8");

  host_.place("bar", {-600, 500});  // left there, hidden, with no saved place
  std::filesystem::remove(settings_dir() / "bar.json");
  show_bar(host_, "F8");
  EXPECT_EQ(host_.windows.at("bar").position, left_home);

  // At home on the left monitor, a new height keeps it centred there.
  bar_fit_job(host_, 700);
  EXPECT_EQ(host_.windows.at("bar").position, (PhysicalPosition{left_home.x, (984 - 700) / 2}));

  // A bar on no monitor has no home: it keeps its place and still takes the new height.
  host_.place("bar", {5000, 5000});
  bar_fit_job(host_, 300);
  EXPECT_EQ(host_.windows.at("bar").position, (PhysicalPosition{5000, 5000}));
  EXPECT_EQ(host_.windows.at("bar").inner, (PhysicalSize{136, 300}));
  hide_bar(host_, flags_, "F8");
  std::filesystem::remove(settings_dir() / "bar.json");
  show_bar(host_, "F8");
  EXPECT_EQ(host_.windows.at("bar").position, (PhysicalPosition{5000, 5000}));
}

TEST_F(MiniBar, CommandsAnswerAtOnceAndLeaveTheWorkToAThread) {
  auto toggled = bar_toggle(host_, flags_, collector(), "button");
  auto fitted = bar_fit(host_, collector(), 300);
  ASSERT_TRUE(toggled && fitted);
  EXPECT_FALSE(on_ui(host_, [&] { return host_.has_window("bar"); }));
  EXPECT_TRUE(host_.journal_copy().empty());
  run_started();
  EXPECT_EQ(host_.windows.at("bar").inner, (PhysicalSize{136, 300}));
  EXPECT_EQ(lines_without_window_lines(), std::vector<std::string>{"[app] mini bar opened (button)"});
}

}  // namespace
}  // namespace qvcam::app
