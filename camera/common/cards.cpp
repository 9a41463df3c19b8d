/*
 * Computes the portable geometry that both card renderers and the test pattern share. Every size
 * and position is a fraction of the frame's width and height. The card dot's colour, and the test
 * pattern dot's position, follow a triangle wave of the millisecond tick. The DirectShow style
 * truncates each value to whole pixels for GDI, while the Media Foundation style keeps fractions
 * and centres its text vertically.
 */
#include "camera/common/cards.h"

#include <algorithm>
#include <cmath>

namespace qvcam::camera {
namespace {

// A triangle wave between 0 and 1 over `period` milliseconds.
double triangle(uint64_t tick_ms, uint64_t period) {
  const double half = static_cast<double>(period) / 2;
  // With period 2000, tick 500 gives x 0.5 and returns 0.5; tick 1500 gives x 1.5 and also returns
  // 0.5, on the way down.
  const double x = static_cast<double>(tick_ms % period) / half;
  return x <= 1.0 ? x : 2.0 - x;
}

// Blends kCardBackground toward kCardDot by k. Each pair of constants is a background channel and
// its difference to the dot's, so k 0 gives the background and k 1 the dot; k 0.35 gives (109, 97,
// 65) after truncation.
Rgb pulsed_dot(double k) {
  auto channel = [](double v) { return static_cast<uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0)); };
  return {channel(31 + 224 * k), channel(42 + 158 * k), channel(68 - 7 * k)};
}

}  // namespace

double pulse_factor(uint64_t tick_ms) { return 0.35 + 0.65 * triangle(tick_ms, 2000); }

CardLayout card_layout(uint32_t width, uint32_t height, CardStyle style, uint64_t tick_ms) {
  const double w = width, h = height;
  CardLayout l{};
  l.pulse = pulse_factor(tick_ms);
  l.dot_colour = pulsed_dot(l.pulse);
  if (style == CardStyle::dshow) {
    auto t = [](double v) { return std::trunc(v); };
    // At 1280x720 the dot sits at (640, 216) with radius 25, and the title box spans 102 to 1177
    // across and 273 to 396 down.
    l.dot_x = width / 2;
    l.dot_y = t(0.30 * h);
    l.dot_radius = t(0.035 * h);
    const double left = t(0.08 * w), right = t(0.92 * w);
    l.title = {{left, t(0.38 * h), right, t(0.55 * h)}, t(0.085 * h), 600, kCardTitle, false};
    l.body = {{left, t(0.56 * h), right, t(0.75 * h)}, t(0.045 * h), 400, kCardBody, false};
    l.footer = {{left, t(0.88 * h), right, t(0.96 * h)}, t(0.035 * h), 400, kCardFooter, false};
  } else {
    l.dot_x = 0.5 * w;
    l.dot_y = 0.30 * h;
    l.dot_radius = 0.035 * h;
    l.title = {{0.08 * w, 0.38 * h, 0.92 * w, 0.55 * h}, 0.080 * h, 700, kCardTitle, true};
    l.body = {{0.10 * w, 0.56 * h, 0.90 * w, 0.75 * h}, 0.042 * h, 600, kCardBody, true};
    l.footer = {{0, 0.88 * h, w, 0.96 * h}, 0.030 * h, 400, kCardFooter, true};
  }
  return l;
}

TestPatternLayout test_pattern_layout(uint32_t width, uint32_t height, uint64_t tick_ms) {
  const double w = width, h = height;
  TestPatternLayout l{};
  for (size_t i = 0; i < l.bars.size(); ++i) {
    const double n = static_cast<double>(i);
    l.bars[i] = {n * w / 7, 0, (n + 1) * w / 7 + 1, 0.86 * h};
  }
  l.band = {0, 0.86 * h, w, h};
  l.dot_radius = 0.32 * 0.14 * h;
  l.dot_y = 0.93 * h;
  // Over 4 s the dot slides between points two radii in from each edge; at height 720 the radius
  // is about 32.3, so it travels from about 64.5 to the width minus 64.5.
  l.dot_x = 2 * l.dot_radius + triangle(tick_ms, 4000) * (w - 4 * l.dot_radius);
  l.box = {0.12 * w, 0.17 * h, 0.88 * w, 0.71 * h};
  l.box_radius = 0.03 * h;
  // Text blocks are placed by fractions of the box height b below the box top, so 0.17h plus 0.54h
  // ends exactly at the box bottom.
  const double top = 0.17 * h, b = 0.54 * h;
  auto block = [&](double from, double to, double size, int weight, Rgb colour) {
    return TextBlock{{0.14 * w, top + from * b, 0.86 * w, top + to * b}, size * h, weight, colour, true};
  };
  l.name = block(0.04, 0.30, 0.080, 700, kCardBackground);
  l.message = block(0.30, 0.48, 0.042, 600, {46, 125, 50});
  l.clock = block(0.48, 0.66, 0.042, 600, kCardBackground);
  l.hint = block(0.66, 0.96, 0.030, 400, {85, 96, 122});
  return l;
}

}  // namespace qvcam::camera
