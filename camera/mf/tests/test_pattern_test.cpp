// The Media Foundation stream's cards and test pattern as Direct2D, DirectWrite and WIC draw
// them: the pixels of the card design and the failure paths of each library step.
#include "camera/mf/test_pattern.h"

#include <gtest/gtest.h>
#include <mferror.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "camera/common/cards.h"
#include "camera/common/trace.h"
#include "camera/mf/tests/flat_sample.h"

namespace qvcam::mf::test {
namespace {

using camera::Rgb;

// A drawn picture read back as 32-bit RGB.
struct Picture {
  UINT32 width = 0, height = 0;
  std::vector<uint8_t> bgra;
  // Reads the pixel at column x, row y from rows packed width*4 bytes apart with no padding; at(2,
  // 1) on a 640-wide picture starts at byte (640 + 2) * 4 = 2568. Bytes are stored blue, green,
  // red, fourth, so the colour is built from bytes 2, 1, 0. There is no bounds check: x must be
  // below width and y below height.
  Rgb at(UINT32 x, UINT32 y) const {
    // size_t{y} widens the product, so y * width is not computed in 32-bit UINT32 arithmetic.
    const uint8_t* p = bgra.data() + (size_t{y} * width + x) * 4;
    return {p[2], p[1], p[0]};
  }
};

// Sizes and zero-fills the buffer from the pattern's current size before the copy, so read_back
// must follow the Resize whose picture is wanted.
void read_back(TestPattern& pattern, Picture* out) {
  out->width = pattern.width();
  out->height = pattern.height();
  out->bgra.assign(size_t{out->width} * out->height * 4, 0);
  ASSERT_NO_FATAL_FAILURE(copy_drawn_picture(pattern, camera::Subtype::rgb32, out->bgra));
}

bool close_to(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Inclusive bounds of the matching pixels; every edge stays -1 and pixels stays 0 until a first
// match.
struct Extent {
  int top = -1, bottom = -1, left = -1, right = -1;
  int pixels = 0;
  bool found() const { return pixels > 0; }
};
// Where pixels close to `colour` lie inside `area` (text ink, anti-aliased edges left out).
Extent extent_of(const Picture& p, Rgb colour, const camera::Box& area, int tolerance = 3) {
  Extent e;
  // The area is clamped to the picture: top and left are floored at 0, and bottom and right are
  // exclusive and capped at height and width. Box edges are doubles truncated to int, so a left of
  // 10.7 starts at column 10.
  for (int y = std::max(0, int(area.top)); y < std::min<int>(int(p.height), int(area.bottom)); ++y) {
    for (int x = std::max(0, int(area.left)); x < std::min<int>(int(p.width), int(area.right)); ++x) {
      if (!close_to(p.at(UINT32(x), UINT32(y)), colour, tolerance)) continue;
      // The first match sets all four edges to its own position; the min and max lines then widen
      // them with each later match.
      if (e.pixels++ == 0) e.top = e.bottom = y, e.left = e.right = x;
      e.top = std::min(e.top, y), e.bottom = std::max(e.bottom, y);
      e.left = std::min(e.left, x), e.right = std::max(e.right, x);
    }
  }
  return e;
}

// With extent_of's clamping, this box makes it scan every pixel of the picture.
camera::Box whole(const Picture& p) { return {0, 0, double(p.width), double(p.height)}; }

TEST(TestPatternCard, DrawsTheCardDesignAtEachOfferedSize) {
  for (const auto& [w, h] : {std::pair<UINT32, UINT32>{1280, 720}, {640, 480}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    TestPattern pattern;
    ASSERT_HRESULT_SUCCEEDED(pattern.Resize(w, h));
    ASSERT_HRESULT_SUCCEEDED(pattern.DrawCard("Camera paused", "The picture will be back in a moment.", 1000));
    Picture p;
    ASSERT_NO_FATAL_FAILURE(read_back(pattern, &p));
    // Same size, style and tick as the DrawCard call above, so the boxes and dot radius are the
    // ones the drawing used.
    const camera::CardLayout l = camera::card_layout(w, h, camera::CardStyle::media_foundation, 1000);

    EXPECT_TRUE(close_to(p.at(0, 0), camera::kCardBackground, 1));
    EXPECT_TRUE(close_to(p.at(w - 1, h - 1), camera::kCardBackground, 1));
    // At 1280x720 this is (640, 216); at 640x480 it is (320, 144), the dot centre the later tests
    // read.
    EXPECT_TRUE(close_to(p.at(w / 2, h * 3 / 10), camera::kCardDot, 1)) << "the dot at full strength";
    // The dot is a circle of 0.035 h: inside at 0.8 r, background beyond 1.2 r.
    const UINT32 r = UINT32(l.dot_radius);
    // r is dot_radius truncated, and the offsets use integer arithmetic: at 720 high, 0.035 * 720
    // = 25.2 gives r = 25, so the checks fall at x = 660 (inside) and x = 670 (outside).
    EXPECT_TRUE(close_to(p.at(w / 2 + r * 8 / 10, h * 3 / 10), camera::kCardDot, 2));
    EXPECT_TRUE(close_to(p.at(w / 2 + r * 12 / 10, h * 3 / 10), camera::kCardBackground, 1));

    // Each text's ink lies in its own box, and the title is centred in its box both ways.
    for (const camera::TextBlock* block : {&l.title, &l.body, &l.footer}) {
      // Tolerance 3 accepts nearly full-coverage ink, so a box with any drawn text is found.
      const Extent in_box = extent_of(p, block->colour, block->box);
      ASSERT_TRUE(in_box.found()) << "no text drawn in the box at " << block->box.top;
      // Fully covered pixels of the text's colour (edges blend into neighbouring colours).
      const Extent anywhere = extent_of(p, block->colour, whole(p), 1);
      // If every pixel of the text's colour in the whole picture also lies inside the box, no ink
      // of that colour spilled out of it.
      EXPECT_EQ(anywhere.pixels, extent_of(p, block->colour, block->box, 1).pixels)
          << "text ink outside its box at " << block->box.top;
    }
    const Extent title = extent_of(p, camera::kCardTitle, l.title.box);
    const double box_middle_x = (l.title.box.left + l.title.box.right) / 2;
    const double box_middle_y = (l.title.box.top + l.title.box.bottom) / 2;
    // The ink's midpoint may stray 3% of the size from the box centre: 38.4 px across at 1280,
    // 21.6 px down at 720.
    EXPECT_NEAR((title.left + title.right) / 2.0, box_middle_x, 0.03 * w);
    EXPECT_NEAR((title.top + title.bottom) / 2.0, box_middle_y, 0.03 * h);
    // The title is 0.080 h: its capitals are well over a third of that and below the whole of it.
    EXPECT_GT(title.bottom - title.top, 0.35 * l.title.size);
    EXPECT_LT(title.bottom - title.top, 1.1 * l.title.size);
  }
}

// The dot centre at each tick must match the dot_colour that card_layout gives for that tick, so
// the drawn pulse follows the layout's timing.
TEST(TestPatternCard, TheDotPulsesOverTheBackground) {
  TestPattern pattern;
  ASSERT_HRESULT_SUCCEEDED(pattern.Resize(640, 480));
  for (const uint64_t tick : {0u, 500u, 1000u, 2000u}) {
    ASSERT_HRESULT_SUCCEEDED(pattern.DrawCard("Starting camera\u2026", "One moment.", tick));
    Picture p;
    ASSERT_NO_FATAL_FAILURE(read_back(pattern, &p));
    const Rgb expected = camera::card_layout(640, 480, camera::CardStyle::media_foundation, tick).dot_colour;
    EXPECT_TRUE(close_to(p.at(320, 144), expected, 2)) << tick;
  }
}

TEST(TestPatternCard, ALongBodyWrapsInsideItsBox) {
  TestPattern pattern;
  ASSERT_HRESULT_SUCCEEDED(pattern.Resize(640, 480));
  const char* body =
      "Teacher: open Brindlemoss Cam on your computer, then choose the camera again in your class app.";
  ASSERT_HRESULT_SUCCEEDED(pattern.DrawCard("Starting camera\u2026", body, 0));
  Picture p;
  ASSERT_NO_FATAL_FAILURE(read_back(pattern, &p));
  const camera::CardLayout l = camera::card_layout(640, 480, camera::CardStyle::media_foundation, 0);
  const Extent ink = extent_of(p, camera::kCardBody, whole(p));
  ASSERT_TRUE(ink.found());
  // Ink spanning more than 1.5 body sizes from its top to its bottom means at least a second line
  // was drawn.
  EXPECT_GT(ink.bottom - ink.top, 1.5 * l.body.size) << "expected more than one line";
  EXPECT_GE(ink.left, int(l.body.box.left));
  EXPECT_LE(ink.right, int(l.body.box.right));
}

TEST(TestPatternPicture, BarsBandBoxAndTexts) {
  TestPattern pattern;
  ASSERT_HRESULT_SUCCEEDED(pattern.Resize(1280, 720));
  ASSERT_HRESULT_SUCCEEDED(pattern.DrawTestPattern(0, 9, 5, 7));
  Picture p;
  ASSERT_NO_FATAL_FAILURE(read_back(pattern, &p));
  const camera::TestPatternLayout l = camera::test_pattern_layout(1280, 720, 0);
  // Each of the seven bars is sampled at its horizontal centre on row 10, near the top.
  for (int i = 0; i < 7; ++i) {
    const UINT32 x = UINT32((l.bars[i].left + l.bars[i].right) / 2);
    EXPECT_TRUE(close_to(p.at(x, 10), camera::kTestBars[i], 1)) << "bar " << i;
  }
  EXPECT_TRUE(close_to(p.at(640, 715), camera::kCardBackground, 1)) << "lower band";
  EXPECT_TRUE(close_to(p.at(UINT32(l.dot_x), UINT32(l.dot_y)), camera::kCardDot, 1)) << "the dot at its left end";
  // White at 0.94 over the first bar, in the box's left margin where no text goes.
  const uint8_t over_bar = uint8_t(0.94 * 255 + 0.06 * 191 + 0.5);
  EXPECT_TRUE(close_to(p.at(166, 360), {over_bar, over_bar, over_bar}, 3));
  EXPECT_TRUE(extent_of(p, camera::kCardBackground, l.name.box).found()) << "name";
  EXPECT_TRUE(extent_of(p, l.message.colour, l.message.box, 12).found()) << "message";
  EXPECT_TRUE(extent_of(p, camera::kCardBackground, l.clock.box).found()) << "clock";
  EXPECT_TRUE(extent_of(p, l.hint.colour, l.hint.box, 12).found()) << "hint";

  // The same picture as NV12 luma.
  std::vector<uint8_t> nv12(1280 * 720 * 3 / 2);
  ASSERT_NO_FATAL_FAILURE(copy_drawn_picture(pattern, camera::Subtype::nv12, nv12));
  // Index 10 * 1280 + 10 = 12,810 is the luma of pixel (10, 10) inside the first bar, whose grey
  // is 191.
  EXPECT_EQ(nv12[10 * 1280 + 10], camera::bt601_luma(191, 191, 191));
}

// Trace lines the drawing surface writes, as the event provider would receive them.
class TestPatternFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    // The in-process trace must not add lines to the DLL's trace file, which other tests read.
    wchar_t saved[MAX_PATH] = {};
    // GetEnvironmentVariableW returns 0 when the variable is unset and the size it needs when the
    // buffer is too small. Only a value that fitted is put back at the end of SetUp; otherwise the
    // variable stays cleared.
    const DWORD n = GetEnvironmentVariableW(L"QVCAM_LOG_FILE", saved, MAX_PATH);
    SetEnvironmentVariableW(L"QVCAM_LOG_FILE", nullptr);
    // Each trace line reaches this lambda, which captures this; guard_ keeps appends apart from
    // the copies that lines() takes.
    camera::set_trace_event_sink([this](std::u16string_view line) {
      std::lock_guard hold(guard_);
      lines_.push_back(camera::utf8_of(line));
    });
    camera::trace_load();
    if (n > 0 && n < MAX_PATH) SetEnvironmentVariableW(L"QVCAM_LOG_FILE", saved);
  }
  // Unloading comes first so its lines still reach the sink. Clearing the sink then keeps later
  // traces from calling a lambda that points at a destroyed fixture.
  void TearDown() override {
    camera::trace_unload();
    camera::set_trace_event_sink(nullptr);
  }
  // Returns a copy taken under the lock, so callers iterate without holding guard_.
  std::vector<std::string> lines() {
    std::lock_guard hold(guard_);
    return lines_;
  }
  int count_with(const std::string& part) {
    int n = 0;
    // Counts lines, not occurrences: a line that contains part twice adds 1.
    for (const std::string& line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex guard_;
  std::vector<std::string> lines_;
};

// Before any successful Resize, the draws and the copy answer E_UNEXPECTED. A zero width or height
// is E_INVALIDARG, and resizing to the current size keeps the very same bitmap.
TEST(TestPatternResize, SameSizeMakesNothingAndNothingIsDrawnBeforeTheFirst) {
  TestPattern pattern;
  std::vector<uint8_t> bytes(640 * 480 * 4);
  FlatSample sample(bytes);
  EXPECT_EQ(pattern.DrawCard("a", "b", 0), E_UNEXPECTED);
  EXPECT_EQ(pattern.DrawTestPattern(0, 0, 0, 0), E_UNEXPECTED);
  EXPECT_EQ(pattern.CopyToSample(&sample, camera::Subtype::rgb32), E_UNEXPECTED);
  EXPECT_EQ(pattern.Resize(0, 720), E_INVALIDARG);
  EXPECT_EQ(pattern.Resize(1280, 0), E_INVALIDARG);
  ASSERT_HRESULT_SUCCEEDED(pattern.Resize(640, 480));
  IWICBitmap* made = pattern.bitmap_for_testing();
  ASSERT_HRESULT_SUCCEEDED(pattern.Resize(640, 480));
  EXPECT_EQ(pattern.bitmap_for_testing(), made) << "the same size must make nothing";
  ASSERT_HRESULT_SUCCEEDED(pattern.Resize(1280, 720));
  EXPECT_EQ(pattern.width(), 1280u);
  ASSERT_HRESULT_SUCCEEDED(pattern.DrawCard("a", "b", 0));
  bytes.assign(1280 * 720 * 4, 0);
  // The draw before it succeeded, so this failure comes from the unsupported subtype and not from
  // the pattern's state.
  EXPECT_EQ(pattern.CopyToSample(&sample, camera::Subtype::other), MF_E_INVALIDMEDIATYPE);
}

// FailNextForTesting makes only the next d2d_factory step fail. One trace line names the library
// call and another names MakeFactories, each exactly once.
TEST_F(TestPatternFailure, AFactoryFailureIsTracedForTheCallAndForTheStep) {
  TestPattern pattern;
  TestPattern::FailNextForTesting(TestPattern::Step::d2d_factory, E_OUTOFMEMORY);
  EXPECT_EQ(pattern.Resize(640, 480), E_OUTOFMEMORY);
  // 0x8007000E is E_OUTOFMEMORY as the trace prints it.
  EXPECT_EQ(count_with("failed 0x8007000E: D2D1CreateFactory(D2D1_FACTORY_TYPE_MULTI_THREADED)"), 1);
  EXPECT_EQ(count_with("failed 0x8007000E: MakeFactories()"), 1);
  EXPECT_EQ(pattern.DrawCard("a", "b", 0), E_UNEXPECTED);
  // The forced failure has been used up, so this Resize builds the factories and drawing works
  // again.
  ASSERT_HRESULT_SUCCEEDED(pattern.Resize(640, 480)) << "the next attempt makes the factories";
  EXPECT_HRESULT_SUCCEEDED(pattern.DrawCard("a", "b", 0));
}

TEST_F(TestPatternFailure, ATextFormatFailureLeavesNothingHalfMade) {
  TestPattern pattern;
  ASSERT_HRESULT_SUCCEEDED(pattern.Resize(640, 480));
  TestPattern::FailNextForTesting(TestPattern::Step::text_format, E_FAIL);
  // The failed resize keeps the stored width of 640 but leaves nothing drawable, as the
  // E_UNEXPECTED below shows.
  EXPECT_EQ(pattern.Resize(1280, 720), E_FAIL);
  EXPECT_EQ(count_with("failed 0x80004005: factory->CreateTextFormat(L\"Segoe UI\")"), 1);
  EXPECT_EQ(count_with("failed 0x80004005: MakeTextFormat("), 1);
  EXPECT_EQ(pattern.width(), 640u) << "the stored size stays";
  EXPECT_EQ(pattern.DrawCard("a", "b", 0), E_UNEXPECTED);
  // Back to the stored size: everything is made again at that size, not taken as unchanged.
  ASSERT_HRESULT_SUCCEEDED(pattern.Resize(640, 480));
  ASSERT_HRESULT_SUCCEEDED(pattern.DrawCard("Camera paused", "x", 1000));
  Picture p;
  ASSERT_NO_FATAL_FAILURE(read_back(pattern, &p));
  EXPECT_TRUE(close_to(p.at(320, 144), camera::kCardDot, 1));

  // DirectWrite's own refusal of a size that is no size.
  IDWriteFactory* dwrite = nullptr;
  ASSERT_HRESULT_SUCCEEDED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                               reinterpret_cast<IUnknown**>(&dwrite)));
  IDWriteTextFormat* format = nullptr;
  // A size of 0 is refused and the out pointer stays null; the call at size 20 then checks the
  // alignment, wrapping and weight that MakeTextFormat sets.
  EXPECT_TRUE(FAILED(TestPattern::MakeTextFormat(dwrite, 0.0f, DWRITE_FONT_WEIGHT_BOLD, &format)));
  EXPECT_EQ(format, nullptr);
  ASSERT_HRESULT_SUCCEEDED(TestPattern::MakeTextFormat(dwrite, 20.0f, DWRITE_FONT_WEIGHT_BOLD, &format));
  EXPECT_EQ(format->GetTextAlignment(), DWRITE_TEXT_ALIGNMENT_CENTER);
  EXPECT_EQ(format->GetParagraphAlignment(), DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
  EXPECT_EQ(format->GetWordWrapping(), DWRITE_WORD_WRAPPING_WRAP);
  EXPECT_EQ(format->GetFontWeight(), DWRITE_FONT_WEIGHT_BOLD);
  format->Release();
  dwrite->Release();
}

TEST_F(TestPatternFailure, ABitmapThatCannotBeLockedIsAFailedCopy) {
  TestPattern pattern;
  ASSERT_HRESULT_SUCCEEDED(pattern.Resize(640, 480));
  ASSERT_HRESULT_SUCCEEDED(pattern.DrawCard("a", "b", 0));
  // Someone else holds the bitmap for writing.
  const WICRect all{0, 0, 640, 480};
  IWICBitmapLock* held = nullptr;
  // Holding a write lock on the bitmap makes the read lock inside CopyToSample fail.
  ASSERT_HRESULT_SUCCEEDED(pattern.bitmap_for_testing()->Lock(&all, WICBitmapLockWrite, &held));
  std::vector<uint8_t> bytes(640 * 480 * 4, 0xEE);
  FlatSample sample(bytes);
  const HRESULT hr = pattern.CopyToSample(&sample, camera::Subtype::rgb32);
  // Released right after the call so that the later copy can lock the bitmap.
  held->Release();
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(count_with("bitmap_->Lock(&all, WICBitmapLockRead, &lock)"), 1);
  // The sample bytes still hold their 0xEE fill, so the failed copy wrote nothing.
  EXPECT_EQ(bytes[0], 0xEE) << "nothing was written";
  EXPECT_HRESULT_SUCCEEDED(pattern.CopyToSample(&sample, camera::Subtype::rgb32));
}

}  // namespace
}  // namespace qvcam::mf::test
