// The DirectShow pin's GDI card surface: the card as class apps receive it in the sample.
#include "camera/common/card_surface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "camera/common/cards.h"

namespace qvcam::camera {
namespace {

using channel::DeliveryKind;

int Stride(int width) { return (3 * width + 3) & ~3; }

// The dot at the centre of the card pulses on a 2 s triangle between a third and full strength.
TEST(CardSurface, DotColourFollowsThePulse) {
  const int w = 640, h = 480;
  const struct {
    uint64_t tick;
    int r, g, b;
  } cases[] = {
      {0, 109, 97, 65}, {500, 182, 148, 63}, {1000, 255, 200, 61}, {1500, 182, 148, 63}, {2000, 109, 97, 65}};
  std::vector<uint8_t> out(static_cast<size_t>(Stride(w) * h));
  CardSurface surface;
  for (const auto& c : cases) {
    surface.Draw(DeliveryKind::starting_card, 0, c.tick, w, h, out.data(), true);
    const uint8_t* dot = out.data() + Stride(w) * (h * 30 / 100) + 3 * (w / 2);
    EXPECT_EQ((std::vector<int>{dot[2], dot[1], dot[0]}), (std::vector<int>{c.r, c.g, c.b})) << c.tick;
  }
}

TEST(CardSurface, TopDownOutputIsTheBottomUpCardUpsideDown) {
  const int w = 640, h = 480;
  std::vector<uint8_t> bottom_up(static_cast<size_t>(Stride(w) * h)), top_down(bottom_up.size());
  CardSurface surface;
  surface.Draw(DeliveryKind::paused_card, 0, 1000, w, h, bottom_up.data(), false);
  surface.Draw(DeliveryKind::paused_card, 0, 1000, w, h, top_down.data(), true);
  for (int i = 0; i < h; ++i) {
    ASSERT_EQ(std::memcmp(top_down.data() + Stride(w) * i, bottom_up.data() + Stride(w) * (h - 1 - i),
                          static_cast<size_t>(Stride(w))),
              0)
        << "row " << i;
  }
  // The dot at full strength sits on the centre line at 0.30 h from the top.
  const uint8_t* dot = top_down.data() + Stride(w) * (h * 30 / 100) + 3 * (w / 2);
  EXPECT_EQ(dot[2], 255);
  EXPECT_EQ(dot[1], 200);
  EXPECT_EQ(dot[0], 61);
}

TEST(CardSurface, ASurfaceGdiRefusesStillYieldsAWholePlainCard) {
  const int w = 1280, h = 720;
  std::vector<uint8_t> out(static_cast<size_t>(Stride(w) * h), 0xEE);
  CardSurface surface;
  fail_card_surfaces_for_testing(1);
  surface.Draw(DeliveryKind::starting_card, 0, 0, w, h, out.data(), true);
  for (int i = 0; i < h; i += 7) {
    for (int j = 0; j < w; j += 13) {
      const uint8_t* p = out.data() + Stride(w) * i + 3 * j;
      ASSERT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{68, 42, 31})) << j << "," << i;
    }
  }
  // The next card gets a surface again and its title is drawn.
  surface.Draw(DeliveryKind::starting_card, 0, 0, w, h, out.data(), true);
  int bright = 0;
  for (int i = h * 38 / 100; i < h * 55 / 100; ++i) {
    for (int j = 0; j < w; ++j) bright += out[static_cast<size_t>(Stride(w) * i + 3 * j)] > 200;
  }
  EXPECT_GT(bright, 0);
}

}  // namespace
}  // namespace qvcam::camera
