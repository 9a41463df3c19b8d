#include "platform/webview/work_area.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qvcam {
namespace {

// A laptop screen of 1280 x 800 with the taskbar below (work area 1280 x 760), and a second
// screen of 1920 x 1080 to its left, its top 100 pixels higher.
const WorkArea kLaptop{0, 0, 1280, 760};
const WorkArea kLeftScreen{-1920, -100, 1920, 1040};

TEST(ShowsOnAWorkArea, NeedsAFortyPixelSquareOfTheTopStripOnOneScreen) {
  struct Case {
    const char* name;
    WindowRect window;
    bool on_laptop;
    bool on_both;
  };
  for (const Case& c : {
           // The window system's own places keep part of the frame beyond the screen's edges.
           Case{"maximised", {-8, -8, 1296, 776}, true, true},
           Case{"snapped to the left", {-7, 0, 654, 767}, true, true},
           Case{"snapped to the right", {633, 0, 654, 767}, true, true},
           Case{"maximised on the left screen", {-1928, -108, 1936, 1056}, false, true},
           Case{"an ordinary place", {100, 100, 1136, 719}, true, true},
           Case{"fully off to the right", {1400, 100, 800, 600}, false, false},
           Case{"fully below", {100, 900, 800, 600}, false, false},
           Case{"on the left screen that has gone", {-1500, 100, 800, 600}, false, true},
           // The top strip on the laptop's right edge: 39 and 40 pixels of it across.
           Case{"39 across at the right edge", {1241, 100, 800, 600}, false, false},
           Case{"40 across at the right edge", {1240, 100, 800, 600}, true, true},
           // Its right part on the laptop's left edge, the rest on the left screen while it is there.
           Case{"39 across at the left edge", {-761, 700, 800, 600}, false, true},
           Case{"40 across at the left edge", {-760, 700, 800, 600}, true, true},
           // The top strip above the screen: 39 and 40 of its 80 rows still on it.
           Case{"39 rows of the strip on the screen", {100, -41, 800, 600}, false, false},
           Case{"40 rows of the strip on the screen", {100, -40, 800, 600}, true, true},
           // Below the work area: only the top strip counts, not the rest of the window.
           Case{"39 rows at the bottom", {100, 721, 800, 600}, false, false},
           Case{"40 rows at the bottom", {100, 720, 800, 600}, true, true},
           Case{"only its lower part on the screen", {100, -300, 800, 600}, false, false},
           // 30 across on each screen where they meet: neither shows enough of it.
           Case{"split over the two screens", {-30, 600, 60, 200}, false, false},
           // A window smaller than the square shows when all of its strip does.
           Case{"smaller than the square", {10, 10, 30, 20}, true, true},
           Case{"far beyond the coordinates", {2147483600, 2147483600, 4294967295, 4294967295}, false, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shows_on_a_work_area({kLaptop}, c.window), c.on_laptop);
    EXPECT_EQ(shows_on_a_work_area({kLaptop, kLeftScreen}, c.window), c.on_both);
    EXPECT_FALSE(shows_on_a_work_area({}, c.window));
  }
}

// Above the work area only the frame may lie: a framed window's title bar, a frameless window's
// own top (its drag header and close button) stay reachable.
TEST(ShowsOnAWorkArea, OnlyTheFrameMayBeAboveTheTop) {
  struct Case {
    const char* name;
    int32_t y;
    int64_t frame;
    bool shows;
  };
  for (const Case& c : {
           Case{"framed at 100 %, frame above", -8, frame_at_scale(1.0), true},
           Case{"framed at 100 %, a row of title bar above", -9, frame_at_scale(1.0), false},
           Case{"framed at 150 %, frame above", -12, frame_at_scale(1.5), true},
           Case{"framed at 150 %, a row of title bar above", -13, frame_at_scale(1.5), false},
           Case{"framed at 115 %, the frame rounded up above", -10, frame_at_scale(1.15), true},
           Case{"framed, scale unknown", -40, frame_at_scale(std::nan("")), true},
           Case{"framed, scale unknown, more above", -41, frame_at_scale(0), false},
           Case{"frameless, at the top", 0, 0, true},
           Case{"frameless, a row above", -1, 0, false},
           Case{"frameless, 40 rows at the bottom", 720, 0, true},
           Case{"frameless, 39 rows at the bottom", 721, 0, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shows_on_a_work_area({kLaptop}, {100, c.y, 800, 600, c.frame}), c.shows);
  }
  // Of two screens, the one holding more of it.
  EXPECT_EQ(work_area_showing({kLeftScreen, kLaptop}, {100, 100, 800, 600, 8})->x, 0);
  EXPECT_EQ(work_area_showing({kLaptop, kLeftScreen}, {-700, 100, 800, 600, 8})->x, -1920);
}

}  // namespace
}  // namespace qvcam
