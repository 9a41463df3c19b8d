#pragma once
// The Media Foundation stream's drawing surface: status cards and the colour-bar test pattern,
// drawn with Direct2D and DirectWrite into a WIC bitmap and then converted into the sample. The
// layout is the one the DirectShow pin draws with GDI (camera/common/cards.h). Owned by one
// stream and used only under its lock.
#include <d2d1.h>
#include <dwrite.h>
#include <wincodec.h>

#include <cstdint>

#include "camera/common/cards.h"
#include "camera/common/pixels.h"

namespace qvcam::mf {

class TestPattern {
 public:
  // For tests: makes the next call of one step fail with `hr` instead of being made.
  enum class Step { d2d_factory, text_format };
  static void FailNextForTesting(Step step, HRESULT hr);

  TestPattern() = default;
  ~TestPattern();
  TestPattern(const TestPattern&) = delete;
  TestPattern& operator=(const TestPattern&) = delete;

  // Makes the factories on first use and the size-dependent resources for this size.
  HRESULT Resize(UINT32 width, UINT32 height);
  static HRESULT MakeTextFormat(IDWriteFactory* factory, float size, DWRITE_FONT_WEIGHT weight,
                                IDWriteTextFormat** format);
  // Texts are UTF-8; `tick_ms` drives the dot's pulse.
  HRESULT DrawCard(const char* title, const char* body, uint64_t tick_ms);
  HRESULT DrawTestPattern(uint64_t tick_ms, unsigned hour, unsigned minute, unsigned second);
  HRESULT CopyToSample(camera::MediaSample* sample, camera::Subtype subtype);

  UINT32 width() const { return width_; }
  UINT32 height() const { return height_; }
  // For tests: the bitmap drawn into, without a reference of its own.
  IWICBitmap* bitmap_for_testing() const { return bitmap_; }

 private:
  HRESULT MakeFactories();
  void ReleaseSized();
  void DrawText(const char* utf8, IDWriteTextFormat* format, const camera::TextBlock& block);

  UINT32 width_ = 0;
  UINT32 height_ = 0;
  ID2D1Factory* d2d_ = nullptr;
  IWICImagingFactory* wic_ = nullptr;
  IDWriteFactory* dwrite_ = nullptr;
  IWICBitmap* bitmap_ = nullptr;
  ID2D1RenderTarget* target_ = nullptr;
  ID2D1SolidColorBrush* brush_ = nullptr;
  IDWriteTextFormat* titleFormat_ = nullptr;
  IDWriteTextFormat* bodyFormat_ = nullptr;
  IDWriteTextFormat* smallFormat_ = nullptr;
};

}  // namespace qvcam::mf
