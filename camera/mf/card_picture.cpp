/*
 * Paints status cards and a colour-bar pattern into a BGRA buffer that Resize must size first;
 * both draw calls return E_UNEXPECTED until it does. Each draw repaints the whole picture and
 * reads GetTickCount64, so successive frames pulse a dot or slide it along the bottom band. fill
 * and disc clip to the picture and write B, G, R, then alpha 255.
 */
#include "camera/mf/card_picture.h"

#include <algorithm>
#include <cmath>

namespace qvcam::mf {
namespace {

// A triangle wave between 0 and 1 over `period` milliseconds.
double triangle(uint64_t tick, uint64_t period) {
  // Example: with period 2000, tick 2500 gives 500/1000 = 0.5, and tick 3500 gives 1.5, which
  // folds to 0.5. The value rises over one half of the period and falls over the other.
  const double x = static_cast<double>(tick % period) / static_cast<double>(period / 2);
  return x <= 1.0 ? x : 2.0 - x;
}

uint8_t blend(double from, double to, double k) {
  return static_cast<uint8_t>(std::clamp(from + (to - from) * k, 0.0, 255.0));
}

}  // namespace

HRESULT CardPicture::Resize(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return E_INVALIDARG;
  // The same size keeps the existing pixels, while a new size zeroes the buffer.
  if (width == width_ && height == height_ && !pixels_.empty()) return S_OK;
  pixels_.assign(size_t{width} * height * 4, 0);
  width_ = width;
  height_ = height;
  return S_OK;
}

void CardPicture::fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t r, uint8_t g, uint8_t b) {
  // Only the right and bottom edges are clipped; every caller here passes start coordinates inside
  // the picture.
  x1 = std::min(x1, width_);
  y1 = std::min(y1, height_);
  for (uint32_t y = y0; y < y1; ++y) {
    uint8_t* row = pixels_.data() + size_t{y} * width_ * 4;
    for (uint32_t x = x0; x < x1; ++x) {
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = 255;
    }
  }
}

void CardPicture::disc(double cx, double cy, double radius, uint8_t r, uint8_t g, uint8_t b) {
  // This is the circle's bounding box, clamped at zero so a disc that crosses the left or top edge
  // starts at that edge. The loops clip the far edges.
  const auto y0 = static_cast<uint32_t>(std::max(0.0, cy - radius));
  const auto y1 = static_cast<uint32_t>(std::max(0.0, cy + radius + 1));
  const auto x0 = static_cast<uint32_t>(std::max(0.0, cx - radius));
  const auto x1 = static_cast<uint32_t>(std::max(0.0, cx + radius + 1));
  for (uint32_t y = y0; y < std::min(y1, height_); ++y) {
    for (uint32_t x = x0; x < std::min(x1, width_); ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      if (dx * dx + dy * dy > radius * radius) continue;
      uint8_t* px = pixels_.data() + (size_t{y} * width_ + x) * 4;
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 255;
    }
  }
}

HRESULT CardPicture::DrawCard(int /*card_kind*/) {
  if (pixels_.empty()) return E_UNEXPECTED;
  const double w = width_, h = height_;
  fill(0, 0, width_, height_, 31, 42, 68);
  // k swings between 0.35 and 1.0 every 2 s, blending the dot from near the background colour
  // toward the bright colour.
  const double k = 0.35 + 0.65 * triangle(GetTickCount64(), 2000);
  disc(0.5 * w, 0.30 * h, 0.035 * h, blend(31, 255, k), blend(42, 200, k), blend(68, 61, k));
  return S_OK;
}

HRESULT CardPicture::DrawTestPattern() {
  if (pixels_.empty()) return E_UNEXPECTED;
  static constexpr uint8_t kBars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
  const double w = width_, h = height_;
  const auto band_top = static_cast<uint32_t>(0.86 * h);
  for (uint32_t i = 0; i < 7; ++i) {
    const auto x0 = static_cast<uint32_t>(i * w / 7);
    // The +1 overlaps each bar by one column, so rounding leaves no gap between bars.
    const auto x1 = static_cast<uint32_t>((i + 1) * w / 7 + 1);
    fill(x0, 0, x1, band_top, kBars[i][0], kBars[i][1], kBars[i][2]);
  }
  fill(0, band_top, width_, height_, 31, 42, 68);
  const double r = 0.32 * 0.14 * h;
  const double s = triangle(GetTickCount64(), 4000);
  // The centre travels from 2r to w - 2r and back every 4 s. At 1280 x 720, r = 0.32 * 0.14 * 720
  // ≈ 32.3, so x runs from about 64.5 to 1215.5.
  disc(2 * r + s * (w - 4 * r), 0.93 * h, r, 255, 200, 61);
  return S_OK;
}

}  // namespace qvcam::mf
