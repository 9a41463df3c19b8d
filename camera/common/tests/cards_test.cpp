#include "camera/common/cards.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace qvcam::camera {
namespace {

bool near(Rgb a, Rgb b, int tolerance = 0) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Rows of the canvas that hold pixels of exactly `colour` (text cores), as [first, last].
std::pair<int, int> rows_with(const Canvas& c, Rgb colour, uint32_t x0 = 0, uint32_t x1 = 0) {
  if (x1 == 0) x1 = c.width();
  int first = -1, last = -1;
  for (uint32_t y = 0; y < c.height(); ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      if (c.at(x, y) == colour) {
        if (first < 0) first = int(y);
        last = int(y);
        break;
      }
    }
  }
  return {first, last};
}

TEST(CardLayout, PulseIsATriangleWave) {
  struct Case {
    uint64_t tick;
    double k;
  };
  for (const Case c :
       {Case{0, 0.35}, Case{1000, 1.0}, Case{1500, 0.675}, Case{2000, 0.35}, Case{500, 0.675}}) {
    EXPECT_NEAR(pulse_factor(c.tick), c.k, 1e-12) << c.tick;
  }
  EXPECT_EQ(card_layout(640, 480, CardStyle::dshow, 1000).dot_colour, (Rgb{255, 200, 61}));
  EXPECT_EQ(card_layout(640, 480, CardStyle::dshow, 0).dot_colour, (Rgb{109, 97, 65}));
}

TEST(CardLayout, WholePixelGeometryForTheDirectShowPin) {
  const CardLayout l = card_layout(640, 480, CardStyle::dshow, 0);
  EXPECT_EQ(l.title.size, 40);  // 0.085 x 480 = 40.8, truncated
  EXPECT_EQ(l.body.size, 21);
  EXPECT_EQ(l.footer.size, 16);
  EXPECT_EQ(l.dot_radius, 16);
  EXPECT_EQ(l.dot_y, 144);
  EXPECT_EQ(l.dot_x, 320);
  EXPECT_EQ(l.title.box.left, 51);
  EXPECT_EQ(l.title.box.right, 588);
  EXPECT_EQ(l.body.box.top, 268);
  EXPECT_FALSE(l.title.centred_vertically);
  const CardLayout m = card_layout(1280, 720, CardStyle::media_foundation, 0);
  EXPECT_DOUBLE_EQ(m.title.size, 57.6);
  EXPECT_DOUBLE_EQ(m.body.box.left, 128);
  EXPECT_DOUBLE_EQ(m.footer.box.right, 1280);
  EXPECT_TRUE(m.footer.centred_vertically);
}

TEST(Cards, DrawnCardHasItsPartsInTheirBoxes) {
  Canvas c;
  ASSERT_TRUE(c.resize(640, 480));
  draw_card(c, "Camera paused", "The picture will be back in a moment.", 1000);
  const CardLayout l = card_layout(640, 480, CardStyle::media_foundation, 1000);
  EXPECT_EQ(c.at(0, 0), kCardBackground);
  EXPECT_EQ(c.at(639, 479), kCardBackground);
  EXPECT_EQ(c.at(320, 144), (Rgb{255, 200, 61}));
  auto [t0, t1] = rows_with(c, kCardTitle);
  ASSERT_GE(t0, 0) << "no title drawn";
  EXPECT_GE(t0, int(l.title.box.top));
  EXPECT_LE(t1, int(l.title.box.bottom));
  auto [b0, b1] = rows_with(c, kCardBody);
  ASSERT_GE(b0, 0) << "no body drawn";
  EXPECT_GE(b0, int(l.body.box.top));
  EXPECT_LE(b1, int(l.body.box.bottom));
  auto [f0, f1] = rows_with(c, kCardFooter);
  ASSERT_GE(f0, 0) << "no footer drawn";
  EXPECT_GE(f0, int(l.footer.box.top) - 1);
  EXPECT_LE(f1, int(l.footer.box.bottom));
}

TEST(Cards, ALongBodyWrapsInsideItsBox) {
  Canvas c;
  ASSERT_TRUE(c.resize(640, 480));
  const CardLayout l = card_layout(640, 480, CardStyle::media_foundation, 0);
  draw_card(c, "Starting camera\u2026",
            "Teacher: open Brindlemoss Cam on your computer, then choose the camera again in your class app.",
            0);
  auto [b0, b1] = rows_with(c, kCardBody);
  ASSERT_GE(b0, 0);
  EXPECT_GT(b1 - b0, int(l.body.size * 1.5)) << "expected more than one line";
  for (uint32_t y = 0; y < 480; ++y) {
    for (uint32_t x : {0u, uint32_t(l.body.box.left) - 1, uint32_t(l.body.box.right) + 1, 639u}) {
      ASSERT_FALSE(near(c.at(x, y), kCardBody, 20)) << x << "," << y;
    }
  }
}

struct FlatBuffer : SampleBuffer {
  std::vector<uint8_t> bytes;
  bool has_2d() const override { return false; }
  HResult lock_2d(uint8_t**, ptrdiff_t*, uint32_t*) override { return kUnexpected; }
  HResult unlock_2d() override { return kOk; }
  HResult contiguous_length(uint32_t*) override { return kUnexpected; }
  HResult lock(uint8_t** d, uint32_t* n) override {
    *d = bytes.data(), *n = static_cast<uint32_t>(bytes.size());
    return kOk;
  }
  HResult unlock() override { return kOk; }
  HResult set_current_length(uint32_t) override { return kOk; }
};
struct FlatSample : MediaSample {
  FlatBuffer b;
  HResult buffer(SampleBuffer** out) override {
    *out = &b;
    return kOk;
  }
};

TEST(TestPattern, ResizeDrawAndCopy) {
  TestPattern p;
  FlatSample sample;
  EXPECT_EQ(p.DrawCard("a", "b", 0), kUnexpected);
  EXPECT_EQ(p.CopyToSample(&sample, Subtype::nv12), kUnexpected);
  EXPECT_EQ(p.Resize(0, 720), kInvalidArg);
  ASSERT_EQ(p.Resize(640, 480), kOk);
  const uint8_t* made = p.canvas().data();
  ASSERT_EQ(p.Resize(640, 480), kOk);
  EXPECT_EQ(p.canvas().data(), made) << "same size must make nothing";
  ASSERT_EQ(p.DrawTestPattern(0, 9, 5, 7), kOk);
  EXPECT_EQ(p.canvas().at(10, 10), (Rgb{191, 191, 191}));          // first bar
  EXPECT_EQ(p.canvas().at(630, 10), (Rgb{0, 0, 191}));             // last bar
  EXPECT_EQ(p.canvas().at(320, 470), kCardBackground);             // lower band, away from the dot
  EXPECT_TRUE(near(p.canvas().at(77, 300), {245, 245, 245}, 12));  // inside the white box
  sample.b.bytes.assign(640 * 480 * 3 / 2, 0);
  ASSERT_EQ(p.CopyToSample(&sample, Subtype::nv12), kOk);
  EXPECT_EQ(sample.b.bytes[10 * 640 + 10], bt601_luma(191, 191, 191));
  ASSERT_EQ(p.DrawCard("Camera paused", "The picture will be back in a moment.", 1000), kOk);
  sample.b.bytes.assign(640 * 480 * 4, 0);
  ASSERT_EQ(p.CopyToSample(&sample, Subtype::rgb32), kOk);
  EXPECT_EQ(sample.b.bytes[0], kCardBackground.b);
  EXPECT_EQ(sample.b.bytes[2], kCardBackground.r);
  EXPECT_EQ(p.CopyToSample(&sample, Subtype::other), kInvalidMediaType);
}

}  // namespace
}  // namespace qvcam::camera
