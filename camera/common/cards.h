#pragma once
// Status cards and the test pattern. The card design's layout serves both components: the
// DirectShow pin draws it with GDI (card_surface.h) in whole pixels with text from the top of
// its box; the Media Foundation stream draws it here into a 32-bit BGRA picture with fractional
// geometry and text centred in its box, and also the colour-bar test pattern, then copies it
// into the sample. Each surface belongs to one stream and is used only by its delivering thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "camera/common/hresult.h"
#include "camera/common/pixels.h"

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

struct Box {
  double left, top, right, bottom;
};
struct TextBlock {
  Box box;
  double size;  // em height in pixels
  bool bold;
  Rgb colour;
  bool centred_vertically;
};
struct CardLayout {
  double dot_x, dot_y, dot_radius;
  Rgb dot_colour;  // already blended with the pulse
  TextBlock title, body, footer;
};

// The pulse: a triangle wave between 0.35 and 1.0 with a 2 s period.
double pulse_factor(uint64_t tick_ms);
CardLayout card_layout(uint32_t width, uint32_t height, CardStyle style, uint64_t tick_ms);

// A BGRA picture with drawing operations; `ok()` is false when it could not be made, and then
// every drawing does nothing.
class Canvas {
 public:
  // Largest side accepted; anything bigger is refused rather than allocated.
  static constexpr uint32_t kMaxSide = 8192;
  bool resize(uint32_t width, uint32_t height);
  bool ok() const { return !pixels_.empty(); }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const uint8_t* data() const { return pixels_.data(); }
  ptrdiff_t stride() const { return ptrdiff_t{width_} * 4; }
  Rgb at(uint32_t x, uint32_t y) const;

  void fill(Rgb colour);
  void fill_rect(Box box, Rgb colour, double opacity = 1.0);
  void fill_round_rect(Box box, double radius, Rgb colour, double opacity);
  void fill_circle(double cx, double cy, double radius, Rgb colour);
  // Word-wrapped, horizontally centred text in the block's box.
  void text(std::string_view utf8, const TextBlock& block);

 private:
  uint32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
};

// The card design as the Media Foundation stream draws it.
void draw_card(Canvas& canvas, const char* title, const char* body, uint64_t tick_ms);
void draw_test_pattern(Canvas& canvas, uint64_t tick_ms, unsigned hour, unsigned minute, unsigned second);

// --- the Media Foundation stream's drawing surface ---

class TestPattern {
 public:
  HResult Resize(uint32_t width, uint32_t height);
  HResult DrawCard(const char* title, const char* body, uint64_t tick_ms);
  HResult DrawTestPattern(uint64_t tick_ms, unsigned hour, unsigned minute, unsigned second);
  HResult CopyToSample(MediaSample* sample, Subtype subtype);
  const Canvas& canvas() const { return canvas_; }

 private:
  Canvas canvas_;
  bool made_ = false;
};

}  // namespace qvcam::camera
