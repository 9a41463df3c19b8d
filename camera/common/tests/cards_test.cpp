/*
 * Checks the layout arithmetic behind the cards and the test pattern without drawing anything. It
 * covers the pulse factor and the dot colour it picks, the whole-pixel sizes of the DirectShow
 * style against the fractional sizes of the Media Foundation style, and the test pattern's bars,
 * dot path and text stack. Each expected value is worked out from the width and height passed in.
 */
#include "camera/common/cards.h"

#include <gtest/gtest.h>

namespace qvcam::camera {
namespace {

// The pulse is 0.35 at tick 0, rises to 1.0 at 1000 ms and falls back to 0.35 at 2000 ms, so 500
// and 1500 both give the midpoint 0.675.
TEST(CardLayout, PulseIsATriangleWave) {
  struct Case {
    uint64_t tick;
    double k;
  };
  for (const Case c :
       {Case{0, 0.35}, Case{1000, 1.0}, Case{1500, 0.675}, Case{2000, 0.35}, Case{500, 0.675}}) {
    EXPECT_NEAR(pulse_factor(c.tick), c.k, 1e-12) << c.tick;
    EXPECT_NEAR(card_layout(1280, 720, CardStyle::media_foundation, c.tick).pulse, c.k, 1e-12);
  }
  EXPECT_EQ(card_layout(640, 480, CardStyle::dshow, 1000).dot_colour, (Rgb{255, 200, 61}));
  EXPECT_EQ(card_layout(640, 480, CardStyle::dshow, 0).dot_colour, (Rgb{109, 97, 65}));
}

TEST(CardLayout, WholePixelGeometryForTheDirectShowPinFractionalForTheMediaFoundationStream) {
  const CardLayout l = card_layout(640, 480, CardStyle::dshow, 0);
  EXPECT_EQ(l.title.size, 40);  // 0.085 x 480 = 40.8, truncated
  EXPECT_EQ(l.title.weight, 600);
  EXPECT_EQ(l.body.size, 21);
  EXPECT_EQ(l.body.weight, 400);
  EXPECT_EQ(l.footer.size, 16);
  EXPECT_EQ(l.dot_radius, 16);
  // dot_y 144 is 0.30 × 480, and dot_x 320 is half of 640.
  EXPECT_EQ(l.dot_y, 144);
  EXPECT_EQ(l.dot_x, 320);
  EXPECT_EQ(l.title.box.left, 51);
  EXPECT_EQ(l.title.box.right, 588);
  EXPECT_EQ(l.body.box.top, 268);
  EXPECT_EQ(l.footer.box.left, 51);
  EXPECT_FALSE(l.title.centred_vertically);
  EXPECT_EQ(card_layout(641, 480, CardStyle::dshow, 0).dot_x, 320);  // w/2 toward zero

  // Media Foundation sizes keep their fractions: the title's 57.6 is 0.08 × 720, the body box
  // leaves a tenth of 1280 on each side (128 to 1152), and the footer spans the full width.
  const CardLayout m = card_layout(1280, 720, CardStyle::media_foundation, 0);
  EXPECT_DOUBLE_EQ(m.title.size, 57.6);
  EXPECT_EQ(m.title.weight, 700);
  EXPECT_DOUBLE_EQ(m.body.size, 0.042 * 720);
  EXPECT_EQ(m.body.weight, 600);
  EXPECT_DOUBLE_EQ(m.body.box.left, 128);
  EXPECT_DOUBLE_EQ(m.body.box.right, 1152);
  EXPECT_DOUBLE_EQ(m.footer.box.left, 0);
  EXPECT_DOUBLE_EQ(m.footer.box.right, 1280);
  EXPECT_EQ(m.footer.weight, 400);
  EXPECT_DOUBLE_EQ(m.dot_radius, 0.035 * 720);
  EXPECT_TRUE(m.footer.centred_vertically);
}

TEST(TestPatternLayout, BarsOverlapByOnePixelAndTheDotTravelsOnAFourSecondTriangle) {
  const TestPatternLayout l = test_pattern_layout(1280, 720, 0);
  // Each bar's right edge is the next bar's left plus one, so neighbours share a pixel column, and
  // the seventh bar ends at 1281, one past the width.
  for (size_t i = 0; i + 1 < l.bars.size(); ++i) {
    EXPECT_DOUBLE_EQ(l.bars[i].right, l.bars[i + 1].left + 1) << i;
    EXPECT_DOUBLE_EQ(l.bars[i].bottom, 0.86 * 720);
  }
  EXPECT_DOUBLE_EQ(l.bars[6].right, 1281);
  // r is 0.32 × 0.14 × 720 = 32.256. The dot goes from 2r at 0 ms to 1280 − 2r at 2000 ms, is
  // halfway at 1000 ms and is back at 2r at 4000 ms.
  const double r = 0.32 * 0.14 * 720;
  EXPECT_DOUBLE_EQ(l.dot_radius, r);
  EXPECT_DOUBLE_EQ(l.dot_x, 2 * r);
  EXPECT_DOUBLE_EQ(test_pattern_layout(1280, 720, 2000).dot_x, 1280 - 2 * r);
  EXPECT_DOUBLE_EQ(test_pattern_layout(1280, 720, 1000).dot_x, 2 * r + 0.5 * (1280 - 4 * r));
  EXPECT_DOUBLE_EQ(test_pattern_layout(1280, 720, 4000).dot_x, 2 * r);
  // The four texts stack inside the white box: B = 0.54 h from 0.17 h.
  const double top = 0.17 * 720, b = 0.54 * 720;
  EXPECT_DOUBLE_EQ(l.name.box.top, top + 0.04 * b);
  EXPECT_DOUBLE_EQ(l.message.box.top, l.name.box.bottom);
  EXPECT_DOUBLE_EQ(l.clock.box.top, l.message.box.bottom);
  EXPECT_DOUBLE_EQ(l.hint.box.top, l.clock.box.bottom);
  EXPECT_DOUBLE_EQ(l.hint.box.bottom, top + 0.96 * b);
  EXPECT_DOUBLE_EQ(l.hint.box.left, 0.14 * 1280);
  EXPECT_EQ(l.message.colour, (Rgb{46, 125, 50}));
  EXPECT_EQ(l.hint.colour, (Rgb{85, 96, 122}));
}

}  // namespace
}  // namespace qvcam::camera
