/*
 * Renders the DirectShow status cards with GDI. Draw keeps one memory DC holding a bottom-up
 * 24-bit DIB section and rebuilds it whenever the requested size changes. It fills the background,
 * paints the pulsing dot and three text blocks placed by card_layout, then copies the rows into
 * the sample, flipping them when the sample is top-down. When Make fails, Draw writes a plain
 * background into the sample instead. A process-wide counter set by fail_card_surfaces_for_testing
 * makes the next Make calls fail before any GDI call.
 */
#include "camera/common/card_surface.h"

#include <atomic>
#include <cstring>
#include <string>

#include "camera/common/cards.h"
#include "camera/common/pacing.h"
#include "camera/common/wide_text_win32.h"

namespace qvcam::camera {

namespace {

std::atomic<int> g_failing_surfaces{0};

// Rows are padded to a multiple of 4 bytes, the rule GDI uses for DIB rows, so one stride serves
// both the DIB and the sample; width 641 gives 1923 bytes, rounded up to 1924.
size_t stride_of(int width) { return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3}; }

COLORREF ColourOf(Rgb c) { return RGB(c.r, c.g, c.b); }

// GDI draws with whole-pixel boxes and the text from the top of its box.
void draw_text(HDC dc, const std::wstring& text, const TextBlock& block) {
  // The negative height asks GDI for the character (em) height rather than the cell height,
  // matching TextBlock::size; when the font cannot be made, the text still draws in the DC's
  // current font.
  HFONT font = CreateFontW(-static_cast<int>(block.size), 0, 0, 0, block.weight, FALSE, FALSE,
                           FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  SetTextColor(dc, ColourOf(block.colour));
  RECT box{static_cast<LONG>(block.box.left), static_cast<LONG>(block.box.top),
           static_cast<LONG>(block.box.right), static_cast<LONG>(block.box.bottom)};
  // Without DT_VCENTER the text starts at the top of its box; DT_WORDBREAK wraps long text inside
  // the box and DT_NOPREFIX keeps ampersands literal.
  DrawTextW(dc, text.c_str(), -1, &box, DT_NOPREFIX | DT_WORDBREAK | DT_CENTER);
  if (old != nullptr) SelectObject(dc, old);
  if (font != nullptr) DeleteObject(font);
}

}  // namespace

void fail_card_surfaces_for_testing(int count) { g_failing_surfaces = count; }

void CardSurface::Release() {
  if (dc_ != nullptr) {
    // The original bitmap goes back into the DC first, because GDI does not delete a bitmap that
    // is still selected into a DC.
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
  // Each refused creation uses up one of the counts set by the test hook.
  if (g_failing_surfaces > 0) {
    --g_failing_surfaces;
    return false;
  }
  dc_ = CreateCompatibleDC(nullptr);
  if (dc_ == nullptr) return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap_ == nullptr || bits == nullptr) {
    // Release also deletes the DC made above, leaving every field empty for the next attempt.
    Release();
    return false;
  }
  replaced_ = SelectObject(dc_, bitmap_);
  pixels_ = static_cast<uint8_t*>(bits);
  width_ = width;
  height_ = height;
  return true;
}

void CardSurface::Draw(channel::DeliveryKind kind, uint64_t ms_since_start, uint64_t tick, int width,
                       int height, uint8_t* dst, bool top_down) {
  const size_t stride = stride_of(width);
  // A size change drops the old surface so that Make builds one at the new size.
  if (pixels_ != nullptr && (width_ != width || height_ != height)) Release();
  if (pixels_ == nullptr && !Make(width, height)) {
    // No surface: a plain card is still a whole picture.
    for (int i = 0; i < height; ++i) {
      uint8_t* row = dst + stride * static_cast<size_t>(i);
      for (int j = 0; j < width; ++j) {
        // RGB24 pixels are stored blue, green, red.
        row[3 * j] = kCardBackground.b;
        row[3 * j + 1] = kCardBackground.g;
        row[3 * j + 2] = kCardBackground.r;
      }
    }
    return;
  }

  const CardTexts texts = card_texts(kind, ms_since_start);
  const CardLayout layout =
      card_layout(static_cast<uint32_t>(width), static_cast<uint32_t>(height), CardStyle::dshow, tick);
  RECT all{0, 0, width, height};
  HBRUSH background = CreateSolidBrush(ColourOf(kCardBackground));
  if (background != nullptr) {
    FillRect(dc_, &all, background);
    DeleteObject(background);
  }

  HBRUSH dot = CreateSolidBrush(ColourOf(layout.dot_colour));
  if (dot != nullptr) {
    const int x = static_cast<int>(layout.dot_x), y = static_cast<int>(layout.dot_y);
    const int r = static_cast<int>(layout.dot_radius);
    HGDIOBJ old_brush = SelectObject(dc_, dot);
    // The null pen leaves the dot without an outline; both old objects are selected back before
    // the brush is deleted.
    HGDIOBJ old_pen = SelectObject(dc_, GetStockObject(NULL_PEN));
    Ellipse(dc_, x - r, y - r, x + r, y + r);
    SelectObject(dc_, old_pen);
    SelectObject(dc_, old_brush);
    DeleteObject(dot);
  }

  SetBkMode(dc_, TRANSPARENT);
  draw_text(dc_, wide_text(texts.title), layout.title);
  draw_text(dc_, wide_text(texts.body), layout.body);
  draw_text(dc_, wide_text(kCardFooterText), layout.footer);
  // GdiFlush completes the batched GDI drawing in the DIB memory before that memory is copied.
  GdiFlush();

  if (!top_down) {
    // The DIB is bottom-up already, so a bottom-up sample takes it in one block.
    std::memcpy(dst, pixels_, stride * static_cast<size_t>(height));
  } else {
    // A top-down sample takes the DIB's last row first; with height 4, sample row 0 reads DIB row
    // 3.
    for (int i = 0; i < height; ++i) {
      std::memcpy(dst + stride * static_cast<size_t>(i),
                  pixels_ + stride * static_cast<size_t>(height - 1 - i), stride);
    }
  }
}

}  // namespace qvcam::camera
