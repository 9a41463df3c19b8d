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
