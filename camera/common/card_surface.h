#pragma once
// The DirectShow pin's status cards, drawn with GDI into a 24-bit bitmap and copied into the
// sample. Windows only (card_surface_win32.cpp); the layout comes from cards.h.
#include <windows.h>

#include <cstdint>

#include "camera/common/frame_channel_layout.h"

namespace qvcam::camera {

// The memory device context and DIB section the pin keeps between cards. Picture thread only.
class CardSurface {
 public:
  CardSurface() = default;
  ~CardSurface() { Release(); }
  CardSurface(const CardSurface&) = delete;
  CardSurface& operator=(const CardSurface&) = delete;

  // Draws the card of `kind` (paused, starting or test) at width x height into `dst` (RGB24
  // rows, stride rounded to 4).
  // `ms_since_start` picks the starting card's text, `tick` the dot's pulse. When the surface
  // cannot be made, the sample gets the plain background instead of a read through a null bitmap.
  void Draw(channel::DeliveryKind kind, uint64_t ms_since_start, uint64_t tick, int width, int height,
            uint8_t* dst, bool top_down);
  void Release();

 private:
  bool Make(int width, int height);

  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ replaced_ = nullptr;
  uint8_t* pixels_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

// Makes the next `count` surface creations fail, as a DIB section refused by GDI would.
void fail_card_surfaces_for_testing(int count);

}  // namespace qvcam::camera
