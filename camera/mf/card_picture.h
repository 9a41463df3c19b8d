#pragma once
// The status cards and the colour-bar test pattern of the media source, drawn in software into
// a 32-bit BGRA picture of the stream's size: background, pulsing dot, bars and band. Stand-in
// until the shared card renderer (with its texts) is linked in. Owned by one stream; used under
// its lock.
#include <windows.h>

#include <cstdint>
#include <vector>

namespace qvcam::mf {

class CardPicture {
 public:
  HRESULT Resize(uint32_t width, uint32_t height);
  // Kinds: 0 paused, 1 starting with the teacher's hint, 2 starting with "One moment.".
  HRESULT DrawCard(int card_kind);
  HRESULT DrawTestPattern();

  const uint8_t* pixels() const { return pixels_.data(); }
  LONG stride() const { return static_cast<LONG>(width_ * 4); }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t r, uint8_t g, uint8_t b);
  void disc(double cx, double cy, double radius, uint8_t r, uint8_t g, uint8_t b);

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<uint8_t> pixels_;
};

}  // namespace qvcam::mf
