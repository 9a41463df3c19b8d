#include "camera/common/cards.h"

#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "camera/common/font_data.h"
#include "camera/common/trace.h"

namespace qvcam::camera {
namespace {

struct Face {
  stbtt_fontinfo info{};
  bool ok = false;
  explicit Face(bool bold) {
    const FontBytes bytes = font_bytes(bold);
    ok = stbtt_InitFont(&info, bytes.data, stbtt_GetFontOffsetForIndex(bytes.data, 0)) != 0;
  }
};

const Face& face(bool bold) {
  static const Face regular(false), heavy(true);
  return bold ? heavy : regular;
}

uint8_t mix(uint8_t under, uint8_t over, unsigned alpha) {
  return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : c & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    out.push_back(len == 1 && c >= 0x80 ? U'\uFFFD' : cp);
    i += len;
  }
  return out;
}

double run_width(const stbtt_fontinfo& f, double scale, const std::u32string& text, size_t from, size_t to) {
  double w = 0;
  for (size_t i = from; i < to; ++i) {
    int advance = 0, bearing = 0;
    stbtt_GetCodepointHMetrics(&f, static_cast<int>(text[i]), &advance, &bearing);
    w += advance * scale;
    if (i + 1 < to)
      w +=
          scale * stbtt_GetCodepointKernAdvance(&f, static_cast<int>(text[i]), static_cast<int>(text[i + 1]));
  }
  return w;
}

// Greedy word wrap: [from, to) ranges of `text`, one per line, without the breaking spaces.
std::vector<std::pair<size_t, size_t>> wrap(const stbtt_fontinfo& f, double scale, const std::u32string& text,
                                            double width) {
  std::vector<std::pair<size_t, size_t>> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start, next = start;
    size_t i = start;
    while (i <= text.size()) {
      const size_t word_end =
          std::find(text.begin() + static_cast<ptrdiff_t>(i), text.end(), U' ') - text.begin();
      if (end > start && run_width(f, scale, text, start, word_end) > width) break;
      end = word_end;
      next = word_end + 1;
      i = word_end + 1;
      if (word_end >= text.size()) break;
    }
    lines.emplace_back(start, end);
    start = next;
  }
  return lines;
}

Rgb triangle_mix(double k) {
  auto channel = [](double v) { return static_cast<uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0)); };
  return {channel(31 + 224 * k), channel(42 + 158 * k), channel(68 - 7 * k)};
}

}  // namespace

double pulse_factor(uint64_t tick_ms) {
  const double x = static_cast<double>(tick_ms % 2000) / 1000.0;
  const double t = x <= 1.0 ? x : 2.0 - x;
  return 0.35 + 0.65 * t;
}

CardLayout card_layout(uint32_t width, uint32_t height, CardStyle style, uint64_t tick_ms) {
  const double w = width, h = height;
  CardLayout l{};
  l.dot_colour = triangle_mix(pulse_factor(tick_ms));
  if (style == CardStyle::dshow) {
    auto t = [](double v) { return std::trunc(v); };
    l.dot_x = width / 2;
    l.dot_y = t(0.30 * h);
    l.dot_radius = t(0.035 * h);
    const double left = t(0.08 * w), right = t(0.92 * w);
    l.title = {{left, t(0.38 * h), right, t(0.55 * h)}, t(0.085 * h), true, kCardTitle, false};
    l.body = {{left, t(0.56 * h), right, t(0.75 * h)}, t(0.045 * h), false, kCardBody, false};
    l.footer = {{left, t(0.88 * h), right, t(0.96 * h)}, t(0.035 * h), false, kCardFooter, false};
  } else {
    l.dot_x = 0.5 * w;
    l.dot_y = 0.30 * h;
    l.dot_radius = 0.035 * h;
    l.title = {{0.08 * w, 0.38 * h, 0.92 * w, 0.55 * h}, 0.080 * h, true, kCardTitle, true};
    l.body = {{0.10 * w, 0.56 * h, 0.90 * w, 0.75 * h}, 0.042 * h, true, kCardBody, true};
    l.footer = {{0, 0.88 * h, w, 0.96 * h}, 0.030 * h, false, kCardFooter, true};
  }
  return l;
}

bool Canvas::resize(uint32_t width, uint32_t height) {
  if (width == width_ && height == height_ && ok()) return true;
  pixels_.clear();
  pixels_.shrink_to_fit();
  width_ = height_ = 0;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
  try {
    pixels_.assign(size_t{width} * height * 4, 255);
  } catch (const std::bad_alloc&) {
    return false;
  }
  width_ = width, height_ = height;
  return true;
}

Rgb Canvas::at(uint32_t x, uint32_t y) const {
  const uint8_t* p = pixels_.data() + (size_t{y} * width_ + x) * 4;
  return {p[2], p[1], p[0]};
}

void Canvas::fill(Rgb c) { fill_rect({0, 0, double(width_), double(height_)}, c); }

void Canvas::fill_rect(Box b, Rgb c, double opacity) {
  if (!ok()) return;
  // Pixels whose centres lie inside the box.
  const auto x0 = static_cast<uint32_t>(std::clamp(std::ceil(b.left - 0.5), 0.0, double(width_)));
  const auto x1 = static_cast<uint32_t>(std::clamp(std::ceil(b.right - 0.5), 0.0, double(width_)));
  const auto y0 = static_cast<uint32_t>(std::clamp(std::ceil(b.top - 0.5), 0.0, double(height_)));
  const auto y1 = static_cast<uint32_t>(std::clamp(std::ceil(b.bottom - 0.5), 0.0, double(height_)));
  const unsigned alpha = static_cast<unsigned>(std::lround(std::clamp(opacity, 0.0, 1.0) * 255));
  for (uint32_t y = y0; y < y1; ++y) {
    uint8_t* p = pixels_.data() + (size_t{y} * width_ + x0) * 4;
    for (uint32_t x = x0; x < x1; ++x, p += 4) {
      p[0] = mix(p[0], c.b, alpha), p[1] = mix(p[1], c.g, alpha), p[2] = mix(p[2], c.r, alpha), p[3] = 255;
    }
  }
}

void Canvas::fill_round_rect(Box b, double radius, Rgb c, double opacity) {
  if (!ok()) return;
  const int y0 = std::max(0, static_cast<int>(std::floor(b.top))),
            y1 = std::min<int>(height_, static_cast<int>(std::ceil(b.bottom)));
  const int x0 = std::max(0, static_cast<int>(std::floor(b.left))),
            x1 = std::min<int>(width_, static_cast<int>(std::ceil(b.right)));
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      if (px < b.left || px >= b.right || py < b.top || py >= b.bottom) continue;
      const double cx = std::clamp(px, b.left + radius, b.right - radius);
      const double cy = std::clamp(py, b.top + radius, b.bottom - radius);
      const double d = std::hypot(px - cx, py - cy);
      const double coverage = std::clamp(radius - d + 0.5, 0.0, 1.0);
      if (coverage <= 0) continue;
      const unsigned alpha = static_cast<unsigned>(std::lround(coverage * opacity * 255));
      uint8_t* p = pixels_.data() + (size_t(y) * width_ + size_t(x)) * 4;
      p[0] = mix(p[0], c.b, alpha), p[1] = mix(p[1], c.g, alpha), p[2] = mix(p[2], c.r, alpha);
    }
  }
}

void Canvas::fill_circle(double cx, double cy, double radius, Rgb c) {
  if (!ok()) return;
  const int y0 = std::max(0, static_cast<int>(cy - radius - 1)),
            y1 = std::min<int>(height_, static_cast<int>(cy + radius + 2));
  const int x0 = std::max(0, static_cast<int>(cx - radius - 1)),
            x1 = std::min<int>(width_, static_cast<int>(cx + radius + 2));
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const double coverage = std::clamp(radius - std::hypot(x + 0.5 - cx, y + 0.5 - cy) + 0.5, 0.0, 1.0);
      if (coverage <= 0) continue;
      const auto alpha = static_cast<unsigned>(std::lround(coverage * 255));
      uint8_t* p = pixels_.data() + (size_t(y) * width_ + size_t(x)) * 4;
      p[0] = mix(p[0], c.b, alpha), p[1] = mix(p[1], c.g, alpha), p[2] = mix(p[2], c.r, alpha);
    }
  }
}

void Canvas::text(std::string_view utf8, const TextBlock& block) {
  const Face& f = face(block.bold);
  if (!ok() || !f.ok || block.size <= 0) return;
  const double scale = stbtt_ScaleForMappingEmToPixels(&f.info, static_cast<float>(block.size));
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&f.info, &ascent, &descent, &gap);
  const double line_height = (ascent - descent + gap) * scale;
  const std::u32string text = decode(utf8);
  const Box& box = block.box;
  const auto lines = wrap(f.info, scale, text, box.right - box.left);
  double y = box.top;
  if (block.centred_vertically) y += ((box.bottom - box.top) - line_height * double(lines.size())) / 2;
  thread_local std::vector<unsigned char> glyph;
  for (const auto& [from, to] : lines) {
    double x = box.left + ((box.right - box.left) - run_width(f.info, scale, text, from, to)) / 2;
    const double baseline = std::floor(y + ascent * scale + 0.5);
    for (size_t i = from; i < to; ++i) {
      const int cp = static_cast<int>(text[i]);
      const float shift = static_cast<float>(x - std::floor(x));
      int gx0 = 0, gy0 = 0, gx1 = 0, gy1 = 0;
      stbtt_GetCodepointBitmapBoxSubpixel(&f.info, cp, float(scale), float(scale), shift, 0, &gx0, &gy0, &gx1,
                                          &gy1);
      const int gw = gx1 - gx0, gh = gy1 - gy0;
      if (gw > 0 && gh > 0) {
        glyph.assign(size_t(gw) * size_t(gh), 0);
        stbtt_MakeCodepointBitmapSubpixel(&f.info, glyph.data(), gw, gh, gw, float(scale), float(scale),
                                          shift, 0, cp);
        const int ox = static_cast<int>(std::floor(x)) + gx0, oy = static_cast<int>(baseline) + gy0;
        for (int r = 0; r < gh; ++r) {
          const int py = oy + r;
          if (py < 0 || py >= int(height_)) continue;
          for (int c = 0; c < gw; ++c) {
            const int px = ox + c;
            const unsigned a = glyph[size_t(r) * size_t(gw) + size_t(c)];
            if (px < 0 || px >= int(width_) || a == 0) continue;
            uint8_t* p = pixels_.data() + (size_t(py) * width_ + size_t(px)) * 4;
            p[0] = mix(p[0], block.colour.b, a), p[1] = mix(p[1], block.colour.g, a),
            p[2] = mix(p[2], block.colour.r, a);
          }
        }
      }
      int advance = 0, bearing = 0;
      stbtt_GetCodepointHMetrics(&f.info, cp, &advance, &bearing);
      x += advance * scale;
      if (i + 1 < to) x += scale * stbtt_GetCodepointKernAdvance(&f.info, cp, static_cast<int>(text[i + 1]));
    }
    y += line_height;
  }
}

void draw_card(Canvas& canvas, const char* title, const char* body, uint64_t tick_ms) {
  if (!canvas.ok()) return;
  const CardLayout l = card_layout(canvas.width(), canvas.height(), CardStyle::media_foundation, tick_ms);
  canvas.fill(kCardBackground);
  canvas.fill_circle(l.dot_x, l.dot_y, l.dot_radius, l.dot_colour);
  canvas.text(title, l.title);
  canvas.text(body, l.body);
  canvas.text("Brindlemoss Cam", l.footer);
}

void draw_test_pattern(Canvas& canvas, uint64_t tick_ms, unsigned hour, unsigned minute, unsigned second) {
  if (!canvas.ok()) return;
  const double w = canvas.width(), h = canvas.height();
  static constexpr Rgb kBars[7] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                   {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
  for (int i = 0; i < 7; ++i) canvas.fill_rect({i * w / 7, 0, (i + 1) * w / 7 + 1, 0.86 * h}, kBars[i]);
  canvas.fill_rect({0, 0.86 * h, w, h}, kCardBackground);
  const double r = 0.32 * 0.14 * h;
  const double x = static_cast<double>(tick_ms % 4000) / 2000.0;
  const double s = x <= 1.0 ? x : 2.0 - x;
  canvas.fill_circle(2 * r + s * (w - 4 * r), 0.93 * h, r, kCardDot);
  canvas.fill_round_rect({0.12 * w, 0.17 * h, 0.88 * w, 0.71 * h}, 0.03 * h, {255, 255, 255}, 0.94);
  const double top = 0.17 * h, box = 0.54 * h, left = 0.14 * w, right = 0.86 * w;
  auto block = [&](double from, double to, double size, bool bold, Rgb colour) {
    return TextBlock{{left, top + from * box, right, top + to * box}, size * h, bold, colour, true};
  };
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02u:%02u:%02u", hour % 100, minute % 100, second % 100);
  canvas.text("Brindlemoss Cam", block(0.04, 0.30, 0.080, true, {31, 42, 68}));
  canvas.text("Test pattern: your virtual camera works!", block(0.30, 0.48, 0.042, true, {46, 125, 50}));
  canvas.text(clock, block(0.48, 0.66, 0.042, true, {31, 42, 68}));
  canvas.text(
      "Words look backwards? Only your own preview is mirrored. Your students see them the right way round.",
      block(0.66, 0.96, 0.030, false, {85, 96, 122}));
}

HResult TestPattern::Resize(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return kInvalidArg;
  if (made_ && canvas_.width() == w && canvas_.height() == h) return kOk;
  Canvas fresh;
  if (!fresh.resize(w, h))
    return trace_failed(__FILE__, __LINE__, kOutOfMemory, "canvas.resize(width, height)");
  canvas_ = std::move(fresh);
  made_ = true;
  return kOk;
}

HResult TestPattern::DrawCard(const char* title, const char* body, uint64_t tick_ms) {
  if (!made_) return kUnexpected;
  draw_card(canvas_, title, body, tick_ms);
  return kOk;
}

HResult TestPattern::DrawTestPattern(uint64_t tick_ms, unsigned hour, unsigned minute, unsigned second) {
  if (!made_) return kUnexpected;
  draw_test_pattern(canvas_, tick_ms, hour, minute, second);
  return kOk;
}

HResult TestPattern::CopyToSample(MediaSample* sample, Subtype subtype) {
  if (!made_ || !canvas_.ok()) return kUnexpected;
  const uint32_t w = canvas_.width(), h = canvas_.height();
  return WriteSample(sample, subtype, w, h, [&](uint8_t* dest, ptrdiff_t pitch) {
    return copy_bgra_pixels(canvas_.data(), canvas_.stride(), subtype, w, h, dest, pitch);
  });
}

}  // namespace qvcam::camera
