#pragma once
// Status cards and the test pattern: the one design both components draw. The DirectShow pin
// draws it with GDI (card_surface.h) in whole pixels with text from the top of its box; the
// Media Foundation stream draws it with Direct2D and DirectWrite (camera/mf/test_pattern.h) with
// fractional geometry and text centred in its box, and also the colour-bar test pattern. This
// file holds the portable part: colours, boxes, text sizes and the pulse.
#include <array>
#include <cstdint>

namespace qvcam::camera {

enum class CardStyle { dshow, media_foundation };

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kCardBackground{31, 42, 68};
inline constexpr Rgb kCardDot{255, 200, 61};
inline constexpr Rgb kCardTitle{255, 255, 255};
inline constexpr Rgb kCardBody{201, 210, 227};
inline constexpr Rgb kCardFooter{140, 152, 176};
inline constexpr const char* kCardFooterText = "Brindlemoss Cam";

struct Box {
  double left, top, right, bottom;
};
struct TextBlock {
  Box box;
  double size;  // character (em) height in pixels
  int weight;   // 400 normal, 600 semi-bold, 700 bold
  Rgb colour;
  bool centred_vertically;
};
struct CardLayout {
  double dot_x, dot_y, dot_radius;
  double pulse;    // the dot's opacity over the background
  Rgb dot_colour;  // the dot already blended over the background with the pulse
  TextBlock title, body, footer;
};

// The pulse: a triangle wave between 0.35 and 1.0 with a 2 s period.
double pulse_factor(uint64_t tick_ms);
CardLayout card_layout(uint32_t width, uint32_t height, CardStyle style, uint64_t tick_ms);

// The colour-bar test pattern (Media Foundation stream only).
inline constexpr Rgb kTestBars[7] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                     {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
inline constexpr const char* kTestMessage = "Test pattern: your virtual camera works!";
inline constexpr const char* kTestHint =
    "Words look backwards? Only your own preview is mirrored. Your students see them the right way round.";
inline constexpr double kTestBoxOpacity = 0.94;

struct TestPatternLayout {
  std::array<Box, 7> bars;  // each one pixel wider than a seventh, so no seam shows
  Box band;
  double dot_x, dot_y, dot_radius;
  Box box;
  double box_radius;
  TextBlock name, message, clock, hint;
};
TestPatternLayout test_pattern_layout(uint32_t width, uint32_t height, uint64_t tick_ms);

}  // namespace qvcam::camera
