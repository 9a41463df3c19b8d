/*
 * Tests for the tray icon. The badge drawn over the window icon is checked pixel by pixel and at
 * several sizes. tray_state is driven through a FakeWindowHost, both from another thread and from
 * the UI thread itself. The menu and icon handlers run on the UI thread of a shell fixture, which
 * records window steps in a journal, along with emitted events, desktop calls and quits.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include "app/main_window.h"
#include "app/tests/fake_window_host.h"
#include "app/tests/shell_fixture.h"

namespace qvcam::app {
namespace {

using testing::FakeWindowHost;

// Fills every pixel with the same RGBA value (kIcon below), so any pixel the badge leaves alone
// still reads 10, 20, 30, 40.
Icon plain_icon(uint32_t w, uint32_t h) {
  Icon icon{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < icon.rgba.size(); i += 4) {
    icon.rgba[i] = 10, icon.rgba[i + 1] = 20, icon.rgba[i + 2] = 30, icon.rgba[i + 3] = 40;
  }
  return icon;
}

// Reads the four bytes of one pixel from the row-major RGBA buffer at (row * width + column) * 4.
std::array<uint8_t, 4> pixel(const Icon& icon, uint32_t column, uint32_t row) {
  const uint8_t* p = &icon.rgba[(static_cast<size_t>(row) * icon.width + column) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The badge's dot colour and ring colour, both opaque, exactly as badged_icon writes them.
constexpr std::array<uint8_t, 4> kRed{225, 29, 72, 255};
constexpr std::array<uint8_t, 4> kWhite{255, 255, 255, 255};
constexpr std::array<uint8_t, 4> kIcon{10, 20, 30, 40};

TEST(TrayBadge, RedDotInAWhiteRingTouchingTheBottomRightCorner) {
  // 32 x 32: radius 8.32, ring 2, inner radius 6.32, centre (23.18, 23.18).
  auto badged = badged_icon(plain_icon(32, 32));
  struct Case {
    uint32_t column, row;
    std::array<uint8_t, 4> colour;
  };
  // The cases lie around the centre at 23.18. Column 29 is about 6.328 away, just past the inner
  // radius 6.32, so white. Column 31 is about 8.326 away, just past 8.32, so untouched. Column 14
  // is 8.68 away to the left, so also untouched.
  for (const Case& c : {Case{23, 23, kRed}, Case{30, 23, kWhite}, Case{31, 23, kIcon}, Case{28, 23, kRed},
                        Case{29, 23, kWhite}, Case{31, 31, kIcon}, Case{0, 0, kIcon}, Case{23, 30, kWhite},
                        Case{23, 31, kIcon}, Case{15, 23, kWhite}, Case{14, 23, kIcon}}) {
    EXPECT_EQ(pixel(badged, c.column, c.row), c.colour) << c.column << "," << c.row;
  }
}

TEST(TrayBadge, EveryIconSizeGetsABadge) {
  // Includes a non-square icon. At 48 x 24 the radius follows the smaller side (6.24) while the
  // ring follows the width (3), and the truncated centre (41, 17) still lands in the red.
  for (auto [w, h] : {std::pair{16u, 16u}, std::pair{48u, 24u}, std::pair{256u, 256u}}) {
    auto plain = plain_icon(w, h);
    auto badged = badged_icon(plain);
    ASSERT_EQ(badged.rgba.size(), plain.rgba.size());
    float r = 0.26f * static_cast<float>(std::min(w, h));
    auto cx = static_cast<uint32_t>(static_cast<float>(w) - r - 0.5f);
    auto cy = static_cast<uint32_t>(static_cast<float>(h) - r - 0.5f);
    EXPECT_EQ(pixel(badged, cx, cy), kRed) << w << "x" << h;
    EXPECT_EQ(pixel(badged, 0, 0), kIcon) << w << "x" << h;
  }
}

struct StateCase {
  bool frozen, muted;
  const char* tooltip;
  bool badged;
};

TEST(TrayState, TooltipAndIconFollowTheTwoFlags) {
  FakeWindowHost host;
  host.icon = plain_icon(32, 32);
  ASSERT_TRUE(on_ui(host, [&] { return host.create_tray(tray_options()); }));
  // The last case repeats the plain state, to check that clearing both flags puts the unbadged
  // icon back.
  for (const StateCase& c : {StateCase{true, false, "Brindlemoss Cam: frozen", true},
                             StateCase{false, false, "Brindlemoss Cam", false},
                             StateCase{false, true, "Brindlemoss Cam: microphone muted", true},
                             StateCase{true, true, "Brindlemoss Cam: frozen, microphone muted", true},
                             StateCase{false, false, "Brindlemoss Cam", false}}) {
    auto answer = tray_state(host, c.frozen, c.muted);
    ASSERT_TRUE(answer);
    // tray_state answers JSON null on success.
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(host.tray_tooltip_text, c.tooltip);
    EXPECT_EQ(host.tray_icon_now, c.badged ? badged_icon(*host.icon) : *host.icon) << c.tooltip;
  }
}

TEST(TrayState, AnswersWhenCalledOnTheEventLoopThreadItself) {
  FakeWindowHost host;
  ASSERT_TRUE(on_ui(host, [&] { return host.create_tray(tray_options()); }));
  bool answered = false;
  // Runs from inside the UI thread. tray_state's own run_on_ui must run inline there, or it would
  // wait on the thread it occupies.
  host.run_on_ui([&] { answered = tray_state(host, true, false).ok(); });
  EXPECT_TRUE(answered);
  EXPECT_EQ(host.tray_tooltip_text, "Brindlemoss Cam: frozen");
}

TEST(TrayState, NothingToDoOrFailingRequestsStillAnswerNull) {
  FakeWindowHost host;
  EXPECT_TRUE(tray_state(host, true, true));  // no tray icon yet
  ASSERT_TRUE(on_ui(host, [&] { return host.create_tray(tray_options()); }));
  // With the tooltip request failing, the icon is still set, because tray_state ignores each
  // request's result.
  host.failing = {"tooltip main"};
  EXPECT_TRUE(tray_state(host, true, false));
  EXPECT_EQ(host.tray_icon_now, badged_icon(*host.icon));
  host.failing.clear();
  host.icon.reset();  // without a window icon the icon is left as it is
  EXPECT_TRUE(tray_state(host, false, false));
  EXPECT_EQ(host.tray_tooltip_text, "Brindlemoss Cam");
}

TEST(TrayMenu, ItemsInOrder) {
  auto options = tray_options();
  EXPECT_EQ(options.id, "main");
  EXPECT_EQ(options.tooltip, "Brindlemoss Cam");
  EXPECT_FALSE(options.menu_on_left_click);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : options.menu) items.emplace_back(item.id, item.text);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {"open", "Open Brindlemoss Cam"},
                       {"pause", "Pause / resume camera"},
                       {"report", "Report a problem\u2026"},
                       {"quit", "Quit (removes the camera from class apps)"}}));
}

class TrayHandlers : public testing::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // The main window starts hidden (background). Clearing the journal leaves only the handlers'
    // own window steps to check.
    ASSERT_TRUE(create_main_window(host_, /*background=*/true, 1.0));
    host_.journal.clear();
    actions_ = TrayActions{events_.emitter(), &desktop_, [this] { ++quits_; }};
  }
  void choose(const std::string& id) {
    // Handlers run on the UI thread, as tray_menu_handler requires.
    host_.run_on_ui([&] { tray_menu_handler(host_, actions_, id); });
  }
  FakeWindowHost host_;
  testing::EventLog events_;
  testing::FakeDesktop desktop_;
  TrayActions actions_;
  int quits_ = 0;
};

TEST_F(TrayHandlers, EachMenuItemDoesItsOneThing) {
  choose("pause");  // the main window is hidden: the page still hears it
  EXPECT_EQ(events_.events(), std::vector<std::string>{"main tray-toggle-pause"});
  EXPECT_TRUE(host_.journal_copy().empty());
  choose("report");
  EXPECT_EQ(desktop_.calls, std::vector<std::string>{"url https://brindlemoss.example/cam/report-a-problem"});
  // An unknown item id matches no branch and does nothing.
  choose("something else");
  EXPECT_EQ(quits_, 0);
  choose("open");
  EXPECT_EQ(host_.journal_copy(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  choose("quit");
  EXPECT_EQ(quits_, 1);
  // Only the pause item emitted an event.
  EXPECT_EQ(events_.events().size(), 1u);
}

TEST_F(TrayHandlers, OnlyAReleasedLeftClickShowsTheMainWindow) {
  using K = TrayEvent::Kind;
  using B = TrayEvent::Button;
  // A right click, an unreleased left press, a double click, a move and a middle click each fail
  // one of the handler's three conditions.
  for (const TrayEvent& e : {TrayEvent{K::click, B::right, true}, TrayEvent{K::click, B::left, false},
                             TrayEvent{K::double_click, B::left, true}, TrayEvent{K::move, B::left, true},
                             TrayEvent{K::click, B::middle, true}}) {
    host_.run_on_ui([&] { tray_icon_handler(host_, e); });
  }
  EXPECT_TRUE(host_.journal_copy().empty());
  host_.run_on_ui([&] { tray_icon_handler(host_, TrayEvent{K::click, B::left, true}); });
  EXPECT_TRUE(host_.windows.at("main").visible);
}

}  // namespace
}  // namespace qvcam::app
