#include "platform/webview/window_state.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::webview {
namespace {

TEST(WindowStateBook, RemembersSizeAndPlaceByLabelAcrossStarts) {
  testing::TempFolder dir;
  const auto file = (dir / "BrindlemossCam" / ".window-state.json").string();
  {
    WindowStateBook book(file);  // no file yet
    EXPECT_EQ(book.remembered("timer"), std::nullopt);
    book.remember("timer", {100, 120, 340, 300});
    book.remember("studio", {-1280, 0, 1280, 800});
    book.remember("timer", {110, 130, 360, 320});  // the last move counts
    ASSERT_TRUE(book.save());
  }
  WindowStateBook next_start(file);
  EXPECT_EQ(next_start.remembered("timer"), (WindowGeometry{110, 130, 360, 320}));
  EXPECT_EQ(next_start.remembered("studio"), (WindowGeometry{-1280, 0, 1280, 800}));
  EXPECT_EQ(next_start.remembered("generator"), std::nullopt);
  EXPECT_FALSE(files::exists(file + ".tmp"));
}

// A place kept from a screen that is no longer there (a projector, a second monitor) is not put
// back: the window keeps the place the program or the window system gives it.
TEST(WindowStateBook, APlaceOffEveryScreenIsNotPutBack) {
  WindowStateBook book("");
  // A laptop screen with a panel at the top, and a projector that was on its right.
  const std::vector<WorkArea> laptop{{0, 27, 1366, 741}};
  const std::vector<WorkArea> laptop_and_projector{{0, 27, 1366, 741}, {1366, 0, 1920, 1080}};
  struct Case {
    const char* label;
    WindowGeometry kept;
    bool on_laptop;
    bool with_projector;
  };
  for (const Case& c : {
           Case{"main", {1600, 100, 1120, 680}, false, true},     // on the projector
           Case{"timer", {100, 120, 340, 300}, true, true},       // on the laptop
           Case{"studio", {1326, 100, 1280, 700}, true, true},    // 40 pixels of the laptop left
           Case{"generator", {1327, 100, 1100, 800}, false, true},  // fewer on the laptop, most on the projector
           Case{"bar", {100, -14, 136, 640}, false, false},       // its top under the laptop's panel
           Case{"bar", {1366, 0, 136, 640}, false, true},         // the projector's corner
           Case{"main", {-8, 19, 1382, 757}, true, true},         // maximised on the laptop
           Case{"main", {1358, -8, 1936, 1096}, false, true},     // maximised on the projector
           Case{"extra", {-900, 50, 800, 600}, false, false},     // a screen on the left, gone
       }) {
    SCOPED_TRACE(c.label);
    book.remember(c.label, c.kept);
    EXPECT_EQ(book.remembered_on(c.label, laptop), c.on_laptop ? std::optional(c.kept) : std::nullopt);
    EXPECT_EQ(book.remembered_on(c.label, laptop_and_projector),
              c.with_projector ? std::optional(c.kept) : std::nullopt);
    EXPECT_EQ(book.remembered_on(c.label, {}), std::nullopt);
  }
}

// Kept while maximised on a larger screen (as earlier versions kept it), or at a size the screen
// it is back on cannot hold: fitted into that screen's work area like a new window, not shown far
// larger than the screen. The frame beyond the edges of a screen-sized window is not too large.
TEST(WindowStateBook, ASizeLargerThanTheScreenIsFittedIntoIt) {
  WindowStateBook book("");
  const std::vector<WorkArea> small{{0, 0, 1280, 1024}};
  const std::vector<WorkArea> small_right_of_tall{{-1080, -400, 1080, 1880}, {0, 0, 1280, 1024}};
  struct Case {
    const char* name;
    WindowGeometry kept;
    std::vector<WorkArea> areas;
    WindowGeometry back;
  };
  for (const Case& c : {
           Case{"saved maximised on a larger screen", {-8, -8, 2576, 1377}, small, {0, 0, 1152, 615}},
           Case{"taller than the screen, its top near the bottom", {900, 900, 300, 2000}, small, {900, 103, 138, 921}},
           Case{"maximised at this screen's size", {-8, -8, 1296, 1040}, small, {-8, -8, 1296, 1040}},
           Case{"one pixel more than that", {-8, -8, 1297, 1000}, small, {0, 0, 1152, 888}},
           Case{"on a tall screen that holds it", {-1000, 10, 1000, 1800}, small_right_of_tall, {-1000, 10, 1000, 1800}},
           Case{"as tall on the small screen", {100, 10, 1000, 1800}, small_right_of_tall, {100, 10, 512, 921}},
       }) {
    SCOPED_TRACE(c.name);
    book.remember("main", c.kept);
    EXPECT_EQ(book.remembered_on("main", c.areas), c.back);
  }
}

TEST(WindowStateBook, EntriesThatAreNotFourIntegersWithASizeAreNotUsed) {
  testing::TempFolder dir;
  const auto file = (dir / "state.json").string();
  ASSERT_TRUE(files::write_file(file, R"({
    "ok": {"x": -5, "y": 7, "width": 800, "height": 600},
    "no_x": {"y": 7, "width": 800, "height": 600},
    "fraction": {"x": 1.5, "y": 7, "width": 800, "height": 600},
    "text": {"x": "1", "y": 7, "width": 800, "height": 600},
    "zero_width": {"x": 1, "y": 7, "width": 0, "height": 600},
    "huge": {"x": 4294967296, "y": 7, "width": 800, "height": 600},
    "not_an_object": [1, 2, 3, 4]
  })"));
  WindowStateBook book(file);
  EXPECT_EQ(book.remembered("ok"), (WindowGeometry{-5, 7, 800, 600}));
  for (const char* label : {"no_x", "fraction", "text", "zero_width", "huge", "not_an_object"})
    EXPECT_EQ(book.remembered(label), std::nullopt) << label;

  ASSERT_TRUE(files::write_file(file, "[broken"));
  EXPECT_EQ(WindowStateBook(file).remembered("ok"), std::nullopt);
}

// A damaged file nested far deeper than the book's two levels is read as no file: writing it
// back recursed once per level and overflowed the stack.
TEST(WindowStateBook, AFileNestedDeeplyIsReadAsNone) {
  testing::TempFolder dir;
  const auto file = (dir / "state.json").string();
  const size_t depth = 200'000;
  ASSERT_TRUE(files::write_file(file, R"({"timer":)" + std::string(depth, '[') + std::string(depth, ']') + "}"));
  WindowStateBook book(file);
  EXPECT_EQ(book.remembered("timer"), std::nullopt);
  book.remember("studio", {1, 2, 300, 400});
  ASSERT_TRUE(book.save());
  EXPECT_EQ(WindowStateBook(file).remembered("studio"), (WindowGeometry{1, 2, 300, 400}));
}

TEST(WindowStateBook, AFailedSaveKeepsTheFileBefore) {
  testing::TempFolder dir;
  const auto file = (dir / "state.json").string();
  WindowStateBook book(file);
  book.remember("bar", {1, 2, 136, 640});
  ASSERT_TRUE(book.save());
  book.remember("bar", {3, 4, 136, 640});
  {
    files::ScopedFaults faults([](files::Op op, const files::path&) -> std::optional<int> {
      return op == files::Op::rename ? std::optional<int>(EIO) : std::nullopt;
    });
    EXPECT_FALSE(book.save());
  }
  EXPECT_EQ(WindowStateBook(file).remembered("bar"), (WindowGeometry{1, 2, 136, 640}));
}

}  // namespace
}  // namespace qvcam::webview
