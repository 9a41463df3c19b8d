#pragma once
// Status cards drawn with GDI into a 24-bit bitmap and copied into the sample.
#include <windows.h>

#include <cstdint>

namespace qvcam::dshow {

// Card kinds, as the delivery decision names them.
inline constexpr int kCardPaused = 2;
inline constexpr int kCardStarting = 3;
inline constexpr int kCardTest = 4;

// The background every card starts from, RGB(31, 42, 68).
inline constexpr uint8_t kCardBackgroundR = 31, kCardBackgroundG = 42, kCardBackgroundB = 68;

// The memory device context and DIB section the pin keeps between cards. Picture thread only.
class CardSurface {
 public:
  CardSurface() = default;
  ~CardSurface() { Release(); }
  CardSurface(const CardSurface&) = delete;
  CardSurface& operator=(const CardSurface&) = delete;

  // Draws the card of `kind` at width x height into `dst` (RGB24 rows, stride rounded to 4).
  // `ms_since_start` picks the starting card's text, `tick` the dot's pulse. When the surface
  // cannot be made, the sample gets the plain background instead of a read through a null bitmap.
  void Draw(int kind, uint64_t ms_since_start, uint64_t tick, int width, int height, uint8_t* dst,
            bool top_down);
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

// The dot's brightness factor k for a tick: a 2 s triangle wave between 0.35 and 1.0.
double card_pulse(uint64_t tick);

// Makes the next `count` surface creations fail, as a DIB section refused by GDI would.
void fail_card_surfaces_for_testing(int count);

}  // namespace qvcam::dshow
