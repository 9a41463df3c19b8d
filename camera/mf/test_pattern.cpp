/*
 * Draws status cards and a moving test pattern with Direct2D into a WIC bitmap of the output size,
 * then copies those pixels into a sample. The three factories are made once and kept; Resize
 * rebuilds everything tied to a size (bitmap, render target, shared brush and three text formats).
 * DrawCard, DrawTestPattern and CopyToSample return E_UNEXPECTED until a Resize has succeeded. A
 * draw call leaves its picture in the bitmap for the following CopyToSample. FailNextForTesting
 * arms a one-shot failure of the Direct2D factory or of the next text format.
 */
#include "camera/mf/test_pattern.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "camera/common/cards.h"
#include "camera/common/trace.h"
#include "camera/common/wide_text_win32.h"

namespace qvcam::mf {

using camera::trace_failed;

namespace {

template <typename T>
void release_and_clear(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

D2D1_COLOR_F colour_of(camera::Rgb c) {
  return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f};
}

D2D1_RECT_F rect_of(const camera::Box& b) {
  return {static_cast<float>(b.left), static_cast<float>(b.top), static_cast<float>(b.right),
          static_cast<float>(b.bottom)};
}

// A failing HRESULT stored here replaces the next real call once; exchange then resets it to S_OK.
std::atomic<HRESULT> g_failing_factory{S_OK};
std::atomic<HRESULT> g_failing_format{S_OK};

}  // namespace

void TestPattern::FailNextForTesting(Step step, HRESULT hr) {
  (step == Step::d2d_factory ? g_failing_factory : g_failing_format).store(hr);
}

// Size-bound objects are released before the factories that made them.
TestPattern::~TestPattern() {
  ReleaseSized();
  release_and_clear(dwrite_);
  release_and_clear(wic_);
  release_and_clear(d2d_);
}

void TestPattern::ReleaseSized() {
  release_and_clear(target_);
  release_and_clear(bitmap_);
  release_and_clear(brush_);
  release_and_clear(titleFormat_);
  release_and_clear(bodyFormat_);
  release_and_clear(smallFormat_);
}

HRESULT TestPattern::MakeFactories() {
  // Each factory is made only while missing, so after a partial failure the next call retries just
  // the missing ones.
  if (d2d_ == nullptr) {
    HRESULT hr = g_failing_factory.exchange(S_OK);
    if (SUCCEEDED(hr))
      hr = D2D1CreateFactory(D2D1_FACTORY_TYPE_MULTI_THREADED, __uuidof(ID2D1Factory), nullptr,
                             reinterpret_cast<void**>(&d2d_));
    if (FAILED(hr)) return trace_failed(__FILE__, __LINE__, hr, "D2D1CreateFactory(D2D1_FACTORY_TYPE_MULTI_THREADED)");
  }
  if (wic_ == nullptr) {
    QVCAM_CHECK(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                 __uuidof(IWICImagingFactory), reinterpret_cast<void**>(&wic_)));
  }
  if (dwrite_ == nullptr) {
    QVCAM_CHECK(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                    reinterpret_cast<IUnknown**>(&dwrite_)));
  }
  return S_OK;
}

// On success the caller owns the new format; on any failure it is released and *format is left
// untouched.
HRESULT TestPattern::MakeTextFormat(IDWriteFactory* factory, float size, DWRITE_FONT_WEIGHT weight,
                                    IDWriteTextFormat** format) {
  IDWriteTextFormat* made = nullptr;
  HRESULT hr = g_failing_format.exchange(S_OK);
  if (SUCCEEDED(hr))
    hr = factory->CreateTextFormat(L"Segoe UI", nullptr, weight, DWRITE_FONT_STYLE_NORMAL,
                                   DWRITE_FONT_STRETCH_NORMAL, size, L"en-us", &made);
  if (FAILED(hr)) return trace_failed(__FILE__, __LINE__, hr, "factory->CreateTextFormat(L\"Segoe UI\")");
  // Centred both ways with word wrapping, so each text block sits in the middle of its layout box.
  hr = made->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_CENTER);
  if (FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_CENTER)");
  } else if (hr = made->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER); FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER)");
  } else if (hr = made->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP); FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "format->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP)");
  }
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *format = made;
  return S_OK;
}

HRESULT TestPattern::Resize(UINT32 width, UINT32 height) {
  if (width == 0 || height == 0) return E_INVALIDARG;
  // Calls at the current size keep the existing objects; target_ is non-null only after a complete
  // build.
  if (target_ != nullptr && width == width_ && height == height_) return S_OK;
  HRESULT hr = MakeFactories();
  if (FAILED(hr)) return trace_failed(__FILE__, __LINE__, hr, "MakeFactories()");
  ReleaseSized();

  hr = [&]() -> HRESULT {
    QVCAM_CHECK(wic_->CreateBitmap(width, height, GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnDemand,
                                   &bitmap_));
    D2D1_RENDER_TARGET_PROPERTIES properties{};
    properties.type = D2D1_RENDER_TARGET_TYPE_DEFAULT;
    properties.pixelFormat = {DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED};
    properties.dpiX = properties.dpiY = 0;  // the default
    properties.usage = D2D1_RENDER_TARGET_USAGE_NONE;
    properties.minLevel = D2D1_FEATURE_LEVEL_DEFAULT;
    QVCAM_CHECK(d2d_->CreateWicBitmapRenderTarget(bitmap_, &properties, &target_));
    const D2D1_COLOR_F white{1, 1, 1, 1};
    QVCAM_CHECK(target_->CreateSolidColorBrush(&white, nullptr, &brush_));
    const float h = static_cast<float>(height);
    // Font sizes follow the height: at 720 rows the title is 57.6, the body about 30.2 and the
    // small text 21.6 DIPs.
    QVCAM_CHECK(MakeTextFormat(dwrite_, 0.080f * h, DWRITE_FONT_WEIGHT_BOLD, &titleFormat_));
    QVCAM_CHECK(MakeTextFormat(dwrite_, 0.042f * h, DWRITE_FONT_WEIGHT_SEMI_BOLD, &bodyFormat_));
    QVCAM_CHECK(MakeTextFormat(dwrite_, 0.030f * h, DWRITE_FONT_WEIGHT_NORMAL, &smallFormat_));
    return S_OK;
  }();
  if (FAILED(hr)) {
    // Nothing half-made survives: a later Resize to the stored size must build everything again
    // instead of finding a target of the wrong size without its text formats.
    ReleaseSized();
    return hr;
  }
  // The size is stored only after a full build, so a failed Resize keeps the old dimensions but
  // leaves no target.
  width_ = width;
  height_ = height;
  return S_OK;
}

void TestPattern::DrawText(const char* utf8, IDWriteTextFormat* format, const camera::TextBlock& block) {
  // Text arrives as UTF-8 and is widened for DirectWrite; the shared brush takes each block's
  // colour, so no colour carries over between blocks.
  const std::wstring text = camera::wide_text(utf8);
  const D2D1_RECT_F box = rect_of(block.box);
  brush_->SetColor(colour_of(block.colour));
  target_->DrawText(text.c_str(), static_cast<UINT32>(text.size()), format, &box, brush_,
                    D2D1_DRAW_TEXT_OPTIONS_NONE, DWRITE_MEASURING_MODE_NATURAL);
}

HRESULT TestPattern::DrawCard(const char* title, const char* body, uint64_t tick_ms) {
  if (target_ == nullptr) return E_UNEXPECTED;
  const camera::CardLayout l =
      camera::card_layout(width_, height_, camera::CardStyle::media_foundation, tick_ms);
  target_->BeginDraw();
  const D2D1_MATRIX_3X2_F identity{1, 0, 0, 1, 0, 0};
  // Identity is set so that no transform left on the target moves the drawing.
  target_->SetTransform(&identity);
  const D2D1_COLOR_F background = colour_of(camera::kCardBackground);
  target_->Clear(&background);

  brush_->SetColor(colour_of(camera::kCardDot));
  brush_->SetOpacity(static_cast<float>(l.pulse));
  const float r = static_cast<float>(l.dot_radius);
  const D2D1_ELLIPSE dot{{static_cast<float>(l.dot_x), static_cast<float>(l.dot_y)}, r, r};
  target_->FillEllipse(&dot, brush_);
  // Opacity is restored because the same brush draws the text next.
  brush_->SetOpacity(1.0f);

  DrawText(title, titleFormat_, l.title);
  DrawText(body, bodyFormat_, l.body);
  DrawText(camera::kCardFooterText, smallFormat_, l.footer);
  const HRESULT hr = target_->EndDraw(nullptr, nullptr);
  if (FAILED(hr)) return trace_failed(__FILE__, __LINE__, hr, "target_->EndDraw()");
  return S_OK;
}

HRESULT TestPattern::DrawTestPattern(uint64_t tick_ms, unsigned hour, unsigned minute, unsigned second) {
  if (target_ == nullptr) return E_UNEXPECTED;
  const camera::TestPatternLayout l = camera::test_pattern_layout(width_, height_, tick_ms);
  target_->BeginDraw();
  const D2D1_MATRIX_3X2_F identity{1, 0, 0, 1, 0, 0};
  target_->SetTransform(&identity);
  // Each bar's colour comes from kTestBars at the same index, so the layout's bar count must not
  // exceed that table.
  for (size_t i = 0; i < l.bars.size(); ++i) {
    brush_->SetColor(colour_of(camera::kTestBars[i]));
    const D2D1_RECT_F bar = rect_of(l.bars[i]);
    target_->FillRectangle(&bar, brush_);
  }
  brush_->SetColor(colour_of(camera::kCardBackground));
  const D2D1_RECT_F band = rect_of(l.band);
  target_->FillRectangle(&band, brush_);

  brush_->SetColor(colour_of(camera::kCardDot));
  const float r = static_cast<float>(l.dot_radius);
  const D2D1_ELLIPSE dot{{static_cast<float>(l.dot_x), static_cast<float>(l.dot_y)}, r, r};
  target_->FillEllipse(&dot, brush_);

  brush_->SetColor(colour_of({255, 255, 255}));
  // The box is drawn translucent over the bars, and opacity goes back to 1 before any text is
  // drawn.
  brush_->SetOpacity(static_cast<float>(camera::kTestBoxOpacity));
  const float corner = static_cast<float>(l.box_radius);
  const D2D1_ROUNDED_RECT box{rect_of(l.box), corner, corner};
  target_->FillRoundedRectangle(&box, brush_);
  brush_->SetOpacity(1.0f);

  char clock[16];
  // Each field is reduced below 100, so the string is at most eight characters plus the null and
  // always fits.
  std::snprintf(clock, sizeof clock, "%02u:%02u:%02u", hour % 100, minute % 100, second % 100);
  DrawText(camera::kCardFooterText, titleFormat_, l.name);
  DrawText(camera::kTestMessage, bodyFormat_, l.message);
  DrawText(clock, bodyFormat_, l.clock);
  DrawText(camera::kTestHint, smallFormat_, l.hint);
  const HRESULT hr = target_->EndDraw(nullptr, nullptr);
  if (FAILED(hr)) return trace_failed(__FILE__, __LINE__, hr, "target_->EndDraw()");
  return S_OK;
}

HRESULT TestPattern::CopyToSample(camera::MediaSample* sample, camera::Subtype subtype) {
  if (bitmap_ == nullptr) return E_UNEXPECTED;
  // Locks the whole bitmap for reading; the data pointer stays valid only until the lock is
  // released.
  const WICRect all{0, 0, static_cast<INT>(width_), static_cast<INT>(height_)};
  IWICBitmapLock* lock = nullptr;
  QVCAM_CHECK(bitmap_->Lock(&all, WICBitmapLockRead, &lock));
  UINT stride = 0, size = 0;
  BYTE* data = nullptr;
  HRESULT hr = lock->GetStride(&stride);
  if (FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "lock->GetStride(&stride)");
  } else if (hr = lock->GetDataPointer(&size, &data); FAILED(hr)) {
    trace_failed(__FILE__, __LINE__, hr, "lock->GetDataPointer(&size, &data)");
  } else if (data == nullptr || uint64_t{size} < uint64_t{height_} * stride) {
    hr = E_UNEXPECTED;
  } else {
    const UINT32 w = width_, h = height_;
    // The lambda reads from the locked bitmap, so the write has to finish before the lock is
    // released below.
    hr = camera::WriteSample(sample, subtype, w, h, [&](uint8_t* dest, ptrdiff_t pitch) {
      return camera::copy_bgra_pixels(data, static_cast<ptrdiff_t>(stride), subtype, w, h, dest, pitch);
    });
  }
  // Reached on every path after a successful Lock, whether the copy worked or not.
  lock->Release();
  return hr;
}

}  // namespace qvcam::mf
