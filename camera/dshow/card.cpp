/*
 * Renders the pin's status cards. A GDI memory DC holding a bottom-up 24-bit DIB section is kept
 * across calls and rebuilt only when the size changes. Draw paints the background, a pulsing dot
 * and three centred text lines into it, then copies the pixels into the sample in the requested
 * row order. Release undoes Make in reverse and leaves the object as if never made, so Draw can
 * call it before rebuilding. card_pulse gives the dot's brightness, and the test hook makes Make
 * refuse surfaces so the plain-background fallback can be exercised.
 */
#include "camera/dshow/card.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qvcam::dshow {

namespace {

// Count of upcoming Make calls that must fail. Make decrements it, so a count of 2 fails exactly
// the next two surfaces.
std::atomic<int> g_failing_surfaces{0};

// Bytes per RGB24 row, rounded up to a multiple of 4 as DIB rows are: width 641 gives 1923,
// rounded to 1924.
size_t stride_of(int width) { return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3}; }

int clamp_channel(double v) { return std::clamp(static_cast<int>(v), 0, 255); }

void draw_text(HDC dc, const wchar_t* text, int char_height, int weight, COLORREF colour, RECT box) {
  // A negative height asks GDI for that character height rather than cell height. If the font
  // cannot be made, the text is still drawn with whatever font the DC already holds.
  HFONT font =
      CreateFontW(-char_height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  SetTextColor(dc, colour);
  DrawTextW(dc, text, -1, &box, DT_NOPREFIX | DT_WORDBREAK | DT_CENTER);
  // The old font goes back into the DC before the new one is deleted, since a font still selected
  // into a DC must not be deleted.
  if (old != nullptr) SelectObject(dc, old);
  if (font != nullptr) DeleteObject(font);
}

}  // namespace

void fail_card_surfaces_for_testing(int count) { g_failing_surfaces = count; }

// Triangle wave over 2000 ticks: tick 0 gives 0.35, 500 gives 0.675, 1000 gives 1.0 and 1500 falls
// back to 0.675.
double card_pulse(uint64_t tick) {
  const double x = static_cast<double>(tick % 2000) / 1000.0;
  const double t = x <= 1.0 ? x : 2.0 - x;
  return 0.35 + 0.65 * t;
}

void CardSurface::Release() {
  if (dc_ != nullptr) {
    // The bitmap is swapped out for the DC's original object first, because an object still
    // selected into a DC cannot be deleted.
    if (replaced_ != nullptr) SelectObject(dc_, replaced_);
    DeleteDC(dc_);
  }
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
  dc_ = nullptr;
  bitmap_ = nullptr;
  replaced_ = nullptr;
  pixels_ = nullptr;
  width_ = height_ = 0;
}

bool CardSurface::Make(int width, int height) {
  // The test hook fails before any GDI call, so there is nothing to undo.
  if (g_failing_surfaces > 0) {
    --g_failing_surfaces;
    return false;
  }
  dc_ = CreateCompatibleDC(nullptr);
  if (dc_ == nullptr) return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A positive height makes the DIB bottom-up: pixels_ starts at the last visible row. This is why
  // Draw copies straight for bottom-up output and flips rows for top-down output.
  info.bmiHeader.biHeight = height;  // bottom-up
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap_ == nullptr || bits == nullptr) {
    // Release also deletes the DC made above, so a failed Make leaves no GDI objects behind.
    Release();
    return false;
  }
  replaced_ = SelectObject(dc_, bitmap_);
  pixels_ = static_cast<uint8_t*>(bits);
  width_ = width;
  height_ = height;
  return true;
}

void CardSurface::Draw(int kind, uint64_t ms_since_start, uint64_t tick, int width, int height, uint8_t* dst,
                       bool top_down) {
  const size_t stride = stride_of(width);
  // A size change discards the surface, and Make below rebuilds it at the new size.
  if (pixels_ != nullptr && (width_ != width || height_ != height)) Release();
  if (pixels_ == nullptr && !Make(width, height)) {
    // No surface: a plain card is still a whole picture.
    for (int i = 0; i < height; ++i) {
      uint8_t* row = dst + stride * static_cast<size_t>(i);
      for (int j = 0; j < width; ++j) {
        // The fallback writes B, G, R per pixel, the same byte order as the DIB.
        row[3 * j] = kCardBackgroundB;
        row[3 * j + 1] = kCardBackgroundG;
        row[3 * j + 2] = kCardBackgroundR;
      }
    }
    return;
  }

  const wchar_t* title = L"Starting camera\u2026";
  // Any kind other than paused or test, kCardStarting included, gets the starting text. Its body
  // changes once more than 5000 ms have passed.
  const wchar_t* body =
      ms_since_start <= 5000 ? L"One moment." : L"Teacher: open Brindlemoss Cam on your computer.";
  if (kind == kCardPaused) {
    title = L"Camera paused";
    body = L"The picture will be back in a moment.";
  } else if (kind == kCardTest) {
    title = L"Brindlemoss Cam";
    body = L"Test picture";
  }

  const double w = width, h = height;
  RECT all{0, 0, width, height};
  HBRUSH background = CreateSolidBrush(RGB(kCardBackgroundR, kCardBackgroundG, kCardBackgroundB));
  if (background != nullptr) {
    FillRect(dc_, &all, background);
    DeleteObject(background);
  }

  const double k = card_pulse(tick);
  // At k = 0.35 the dot is about RGB(109, 97, 65), and at k = 1 it is RGB(255, 200, 61).
  HBRUSH dot = CreateSolidBrush(
      RGB(clamp_channel(31 + 224 * k), clamp_channel(42 + 158 * k), clamp_channel(68 - 7 * k)));
  if (dot != nullptr) {
    // At a height of 720 the dot has radius 25 and its centre sits 216 pixels down, horizontally
    // centred.
    const int r = static_cast<int>(0.035 * h);
    const int c = static_cast<int>(0.30 * h);
    HGDIOBJ old_brush = SelectObject(dc_, dot);
    HGDIOBJ old_pen = SelectObject(dc_, GetStockObject(NULL_PEN));
    Ellipse(dc_, width / 2 - r, c - r, width / 2 + r, c + r);
    SelectObject(dc_, old_pen);
    SelectObject(dc_, old_brush);
    DeleteObject(dot);
  }

  // Transparent mode stops the text's cell backgrounds from painting over the card.
  SetBkMode(dc_, TRANSPARENT);
  const int left = static_cast<int>(0.08 * w), right = static_cast<int>(0.92 * w);
  auto box = [&](double top, double bottom) {
    return RECT{left, static_cast<int>(top * h), right, static_cast<int>(bottom * h)};
  };
  draw_text(dc_, title, static_cast<int>(0.085 * h), 600, RGB(255, 255, 255), box(0.38, 0.55));
  draw_text(dc_, body, static_cast<int>(0.045 * h), 400, RGB(201, 210, 227), box(0.56, 0.75));
  draw_text(dc_, L"Brindlemoss Cam", static_cast<int>(0.035 * h), 400, RGB(140, 152, 176), box(0.88, 0.96));
  // GDI may batch drawing calls. Flushing before the raw pixel copy makes sure the bits include
  // everything drawn.
  GdiFlush();

  if (!top_down) {
    // Both buffers are bottom-up with the same stride, so one copy of stride × height bytes
    // suffices.
    std::memcpy(dst, pixels_, stride * static_cast<size_t>(height));
  } else {
    for (int i = 0; i < height; ++i) {
      // Output row i takes DIB row height − 1 − i.
      std::memcpy(dst + stride * static_cast<size_t>(i),
                  pixels_ + stride * static_cast<size_t>(height - 1 - i), stride);
    }
  }
}

}  // namespace qvcam::dshow
