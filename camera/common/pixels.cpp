#include "camera/common/pixels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "camera/common/pixel_kernels.h"
#include "camera/common/trace.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvcam::camera {
namespace kernels {
namespace {
bool cpu_has_avx2() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}
std::atomic<bool> g_avx2{cpu_has_avx2()};
}  // namespace
bool avx2_enabled() { return g_avx2.load(std::memory_order_relaxed); }
void set_avx2_enabled_for_tests(bool on) { g_avx2.store(on && cpu_has_avx2()); }
}  // namespace kernels

namespace {

// The rule rewritten for 16-bit lanes without changing a result: with 298Y = 256Y + 42Y and
// the constants split into multiples of 256 plus a remainder, every inner sum stays within
// 0..65535 and every outer sum within the int16 range, and a saturating pack is the clamp:
//   B = Y + 2U - 277 + ((42Y + 4U + 224) >> 8)
//   G = Y - V + 35 + ((42Y + 48V - 100U + 25824) >> 8)
//   R = Y + V - 223 + ((42Y + 153V + 96) >> 8)
#if defined(__SSE2__)
inline void convert8(__m128i y, __m128i u, __m128i v, __m128i& b, __m128i& g, __m128i& r) {
  const __m128i y42 = _mm_mullo_epi16(y, _mm_set1_epi16(42));
  const __m128i ib = _mm_add_epi16(y42, _mm_add_epi16(_mm_slli_epi16(u, 2), _mm_set1_epi16(224)));
  const __m128i ig = _mm_add_epi16(
      y42, _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(48)), _mm_set1_epi16(25824)),
                         _mm_mullo_epi16(u, _mm_set1_epi16(100))));
  const __m128i ir =
      _mm_add_epi16(y42, _mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(153)), _mm_set1_epi16(96)));
  b = _mm_add_epi16(_mm_add_epi16(y, _mm_sub_epi16(_mm_slli_epi16(u, 1), _mm_set1_epi16(277))),
                    _mm_srli_epi16(ib, 8));
  g = _mm_add_epi16(_mm_add_epi16(y, _mm_sub_epi16(_mm_set1_epi16(35), v)), _mm_srli_epi16(ig, 8));
  r = _mm_add_epi16(_mm_add_epi16(y, _mm_sub_epi16(v, _mm_set1_epi16(223))), _mm_srli_epi16(ir, 8));
}

// 16 pixels from 16-bit lanes (lo = pixels 0-7, hi = 8-15) to four registers of B, G, R, 255.
inline void convert16(__m128i ylo, __m128i yhi, __m128i ulo, __m128i uhi, __m128i vlo, __m128i vhi,
                      __m128i out[4]) {
  __m128i b0, g0, r0, b1, g1, r1;
  convert8(ylo, ulo, vlo, b0, g0, r0);
  convert8(yhi, uhi, vhi, b1, g1, r1);
  const __m128i b = _mm_packus_epi16(b0, b1);
  const __m128i g = _mm_packus_epi16(g0, g1);
  const __m128i r = _mm_packus_epi16(r0, r1);
  const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i bg_lo = _mm_unpacklo_epi8(b, g), bg_hi = _mm_unpackhi_epi8(b, g);
  const __m128i ra_lo = _mm_unpacklo_epi8(r, a), ra_hi = _mm_unpackhi_epi8(r, a);
  out[0] = _mm_unpacklo_epi16(bg_lo, ra_lo);
  out[1] = _mm_unpackhi_epi16(bg_lo, ra_lo);
  out[2] = _mm_unpacklo_epi16(bg_hi, ra_hi);
  out[3] = _mm_unpackhi_epi16(bg_hi, ra_hi);
}

// Four BGRA pixels to 12 BGR bytes at the bottom of the register.
inline __m128i bgr12(__m128i x) {
  const __m128i low = _mm_and_si128(x, _mm_set1_epi64x(0xFFFFFF));
  const __m128i high = _mm_and_si128(_mm_srli_epi64(x, 8), _mm_set1_epi64x(0xFFFFFF000000));
  const __m128i pairs = _mm_or_si128(low, high);  // bytes 0-5 and 8-13
  return _mm_or_si128(_mm_and_si128(pairs, _mm_set_epi64x(0, -1)),
                      _mm_srli_si128(_mm_and_si128(pairs, _mm_set_epi64x(-1, 0)), 2));
}

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

inline void put_bgra(Bgr c, uint8_t* out) {
  out[0] = c.b;
  out[1] = c.g;
  out[2] = c.r;
  out[3] = 255;
}

// n pixels of one source row whose chroma pairs are shared by pixel pairs (no scaling):
// `y` and `uv` point at the same column, which is even.
void paired_row_to_bgra(const uint8_t* y, const uint8_t* uv, uint32_t n, uint8_t* out) {
  uint32_t j = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  for (; j + 16 <= n; j += 16) {
    const __m128i yy = load16(y + j);
    const __m128i c = load16(uv + j);
    const __m128i u = _mm_and_si128(c, low_bytes), v = _mm_srli_epi16(c, 8);
    __m128i px[4];
    convert16(_mm_unpacklo_epi8(yy, zero), _mm_unpackhi_epi8(yy, zero), _mm_unpacklo_epi16(u, u),
              _mm_unpackhi_epi16(u, u), _mm_unpacklo_epi16(v, v), _mm_unpackhi_epi16(v, v), px);
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j + 16 * k), px[k]);
  }
#endif
  for (; j < n; ++j) put_bgra(bt601_to_bgr(y[j], uv[j & ~1u], uv[j | 1u]), out + 4 * j);
}

// The same to B, G, R; nothing past the n pixels is written.
void paired_row_to_bgr(const uint8_t* y, const uint8_t* uv, uint32_t n, uint8_t* out) {
  uint32_t j = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  // Each 12-byte group is stored as 16 bytes; the last 4 are rewritten by the next group, so
  // the final group of the row goes through the scalar tail.
  for (; j + 16 < n; j += 16) {
    const __m128i yy = load16(y + j);
    const __m128i c = load16(uv + j);
    const __m128i u = _mm_and_si128(c, low_bytes), v = _mm_srli_epi16(c, 8);
    __m128i px[4];
    convert16(_mm_unpacklo_epi8(yy, zero), _mm_unpackhi_epi8(yy, zero), _mm_unpacklo_epi16(u, u),
              _mm_unpackhi_epi16(u, u), _mm_unpacklo_epi16(v, v), _mm_unpackhi_epi16(v, v), px);
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * j + 12 * k), bgr12(px[k]));
    }
  }
#endif
  for (; j < n; ++j) {
    const Bgr p = bt601_to_bgr(y[j], uv[j & ~1u], uv[j | 1u]);
    out[3 * j] = p.b, out[3 * j + 1] = p.g, out[3 * j + 2] = p.r;
  }
}

// Scaling picks whole source pixels, so each output pixel is a converted source pixel: convert
// the used part of the source row once, then pick 32-bit pixels by column.
void pick_bgr(const uint8_t* bgra_row, const uint32_t* columns, uint32_t n, uint8_t* out) {
  if (n == 0) return;
  for (uint32_t j = 0; j + 1 < n; ++j) {
    std::memcpy(out + 3 * size_t{j}, bgra_row + 4 * size_t{columns[j]}, 4);  // 4th byte rewritten next
  }
  std::memcpy(out + 3 * size_t{n - 1}, bgra_row + 4 * size_t{columns[n - 1]}, 3);
}
void pick_bgra(const uint8_t* bgra_row, const uint32_t* columns, uint32_t n, uint8_t* out) {
  for (uint32_t j = 0; j < n; ++j) std::memcpy(out + 4 * size_t{j}, bgra_row + 4 * size_t{columns[j]}, 4);
}

// Source columns [first, last] of row r into `bgra_row`, indexed by source column.
void convert_source_row(const uint8_t* nv12, uint32_t r, uint32_t first, uint32_t last, uint8_t* bgra_row) {
  first &= ~1u;
  const uint8_t* luma = nv12 + size_t{r} * kSourceWidth;
  const uint8_t* chroma = nv12 + kSourceChroma + size_t{r / 2} * kSourceWidth;
  paired_row_to_bgra(luma + first, chroma + first, last + 1 - first, bgra_row + 4 * size_t{first});
}

bool is_identity(const std::vector<uint32_t>& map) {
  for (size_t i = 0; i < map.size(); ++i) {
    if (map[i] != i) return false;
  }
  return true;
}

// Source columns j * cw / w + x0 of the whole output row. Grows once per thread, so no
// allocation per picture.
const uint32_t* crop_columns(const Crop& crop, uint32_t width) {
  thread_local std::vector<uint32_t> columns;
  if (columns.size() < width) columns.resize(width);
  uint32_t q = 0;
  uint64_t rest = 0;
  for (uint32_t j = 0; j < width; ++j) {
    columns[j] = q + crop.x0;
    rest += crop.cw;
    while (rest >= width) {
      rest -= width;
      ++q;
    }
  }
  return columns.data();
}

// Picks source bytes by a fixed index for a whole row: out[k] = row[index[k]]. Built once per
// picture (O(width)), applied to every row. Where every 32 output bytes draw on one 48-byte
// window (scaling down by up to about 1.5, or up) they become two 32-byte shuffles; otherwise
// chunks of 16 output bytes whose sources lie within 32 bytes become two 16-byte shuffles.
struct GatherPlan {
  std::vector<uint32_t> index, base;
  std::vector<uint8_t> masks;
  size_t bytes = 0;
  bool wide = false;

  // `limit` is how many bytes of a row may be read.
  template <class F>
  void build(size_t n, uint32_t limit, F source_of) {
    bytes = n;
    if (index.size() < n) index.resize(n);
    for (size_t k = 0; k < n; ++k) index[k] = source_of(k);
    wide = build_wide(limit);
    if (!wide) build_narrow(limit);
  }
  void gather(const uint8_t* row, uint8_t* out) const {
    if (wide) {
      kernels::gather_wide_avx2(row, index.data(), base.data(), masks.data(), bytes, out);
    } else {
      kernels::gather_avx2(row, index.data(), base.data(), masks.data(), bytes, out);
    }
  }

 private:
  bool build_wide(uint32_t limit) {
    const size_t chunks = bytes / 32;
    if (chunks == 0 || limit < 48) return false;
    if (base.size() < chunks) base.resize(chunks);
    if (masks.size() < 64 * chunks) masks.resize(64 * chunks);
    for (size_t c = 0; c < chunks; ++c) {
      const uint32_t* idx = index.data() + 32 * c;
      const uint32_t low_min = *std::min_element(idx, idx + 16), low_max = *std::max_element(idx, idx + 16);
      const uint32_t high_min = *std::min_element(idx + 16, idx + 32);
      const uint32_t high_max = *std::max_element(idx + 16, idx + 32);
      if (high_min < 16) return false;
      const uint32_t b = std::min({low_min, high_min - 16, limit - 48});
      if (low_max - b >= 32 || high_max - b >= 48) return false;
      base[c] = b;
      uint8_t* m = masks.data() + 64 * c;
      for (uint32_t k = 0; k < 32; ++k) {
        // Offset within the 32 bytes this output's lane sees across both loads.
        const uint32_t offset = idx[k] - b - (k < 16 ? 0 : 16);
        m[k] = offset < 16 ? static_cast<uint8_t>(offset) : 0x80;
        m[32 + k] = offset >= 16 ? static_cast<uint8_t>(offset - 16) : 0x80;
      }
    }
    return true;
  }
  void build_narrow(uint32_t limit) {
    const size_t chunks = bytes / 16;
    if (base.size() < chunks) base.resize(chunks);
    if (masks.size() < 32 * chunks) masks.resize(32 * chunks);
    for (size_t c = 0; c < chunks; ++c) {
      const uint32_t* idx = index.data() + 16 * c;
      const uint32_t first = *std::min_element(idx, idx + 16), last = *std::max_element(idx, idx + 16);
      if (last - first >= 32 || uint64_t{first} + 32 > limit) {
        base[c] = kernels::kScalarChunk;
        continue;
      }
      base[c] = first;
      for (size_t k = 0; k < 16; ++k) {
        const uint32_t offset = idx[k] - first;
        masks[16 * c + k] = offset < 16 ? static_cast<uint8_t>(offset) : 0x80;
        masks[16 * (chunks + c) + k] = offset >= 16 ? static_cast<uint8_t>(offset - 16) : 0x80;
      }
    }
  }
};

// Shuffle plan for converting picked columns directly (kernels::PickPlan). Kept per thread and
// rebuilt only when the columns change, so a steady stream pays for it once.
class PickPlanCache {
 public:
  // Null when some group of 8 pixels spans more than one 16-byte window (strong downscaling).
  const kernels::PickPlan* get(const uint32_t* columns, uint32_t n) {
    if (n != columns_.size() || !std::equal(columns_.begin(), columns_.end(), columns)) build(columns, n);
    return fits_ ? &plan_ : nullptr;
  }

 private:
  void build(const uint32_t* columns, uint32_t n) {
    columns_.assign(columns, columns + n);
    const size_t blocks = (size_t{n} + 31) / 32;
    luma_base_.assign(4 * blocks, 0);
    chroma_base_.assign(4 * blocks, 0);
    masks_.assign(kernels::kPickMaskBytes * blocks, 0x80);
    fits_ = n > 0;
    constexpr uint32_t kGroupStart[4] = {0, 16, 8, 24};
    for (size_t b = 0; b < blocks && fits_; ++b) {
      for (uint32_t g = 0; g < 4 && fits_; ++g) {
        uint32_t col[8];
        for (uint32_t k = 0; k < 8; ++k) {
          col[k] = columns[std::min<size_t>(32 * b + kGroupStart[g] + k, n - 1)];
        }
        const uint32_t low = *std::min_element(col, col + 8), high = *std::max_element(col, col + 8);
        const uint32_t luma = std::min(low, kSourceWidth - 16);
        const uint32_t chroma = std::min(low & ~1u, kSourceWidth - 16);
        if (high - luma > 15 || (high | 1u) - chroma > 15) {
          fits_ = false;
          break;
        }
        luma_base_[4 * b + g] = luma;
        chroma_base_[4 * b + g] = chroma;
        uint8_t* m = masks_.data() + kernels::kPickMaskBytes * b + (g & 1) * 16 + (g >> 1) * 32;
        for (uint32_t k = 0; k < 8; ++k) {
          m[2 * k] = static_cast<uint8_t>(col[k] - luma);
          m[2 * k + 1] = 0x80;
          m[64 + 2 * k] = static_cast<uint8_t>((col[k] & ~1u) - chroma);
          m[64 + 2 * k + 1] = static_cast<uint8_t>((col[k] | 1u) - chroma);
        }
      }
    }
    plan_ = {luma_base_.data(), chroma_base_.data(), masks_.data(), n};
  }

  std::vector<uint32_t> columns_, luma_base_, chroma_base_;
  std::vector<uint8_t> masks_;
  kernels::PickPlan plan_{};
  bool fits_ = false;
};

// Output rows of converted pixels through the AVX2 kernels. `direct`: the columns are the
// source's own, so two source rows sharing a chroma row go through together; otherwise the
// picked columns are converted straight from the source rows where the pick plan allows, and
// else each distinct source row's picked pixels (luma, and the U, V pair of each) are gathered
// first.
template <class SourceRow, class DestRow>
void convert_rows_avx2(const uint8_t* nv12, const uint32_t* columns, bool direct, uint32_t w, uint32_t h,
                       SourceRow source_row, DestRow dest_row, kernels::Layout layout) {
  const size_t row_bytes = size_t{w} * (layout == kernels::Layout::bgra ? 4 : 3);
  const uint8_t* chroma = nv12 + kSourceChroma;
  thread_local PickPlanCache pick_cache;
  const kernels::PickPlan* pick = direct ? nullptr : pick_cache.get(columns, w);
  thread_local GatherPlan luma_plan, chroma_plan;
  thread_local std::vector<uint8_t> luma_row, chroma_row;
  if (!direct && !pick) {
    luma_plan.build(w, kSourceWidth, [&](size_t k) { return columns[k]; });
    chroma_plan.build(size_t{w} * 2, kSourceWidth,
                      [&](size_t k) { return (columns[k / 2] & ~1u) | static_cast<uint32_t>(k & 1); });
    if (luma_row.size() < w) luma_row.resize(w), chroma_row.resize(size_t{w} * 2);
  }
  uint8_t* previous = nullptr;
  uint32_t previous_source = 0;
  for (uint32_t i = 0; i < h; ++i) {
    uint32_t r = source_row(i);
    uint8_t* row = dest_row(i);
    if (previous && r == previous_source) {
      std::memcpy(row, previous, row_bytes);  // same source row: same pixels
    } else if (pick) {
      // The next distinct source row often shares this one's chroma row: one set of chroma
      // terms serves both.
      const uint8_t* y = nv12 + size_t{r} * kSourceWidth;
      const uint8_t* uv = chroma + size_t{r / 2} * kSourceWidth;
      const uint32_t next = i + 1 < h ? source_row(i + 1) : r;
      if (next != r && next / 2 == r / 2) {
        uint8_t* next_row = dest_row(i + 1);
        kernels::picked_rows_avx2(y, nv12 + size_t{next} * kSourceWidth, uv, *pick, row, next_row, layout);
        ++i, r = next;
        row = next_row;
      } else {
        kernels::picked_rows_avx2(y, nullptr, uv, *pick, row, nullptr, layout);
      }
    } else if (direct) {
      const uint8_t* y = nv12 + size_t{r} * kSourceWidth;
      const uint8_t* uv = chroma + size_t{r / 2} * kSourceWidth;
      if (r % 2 == 0 && i + 1 < h && source_row(i + 1) == r + 1) {
        uint8_t* next = dest_row(i + 1);
        kernels::paired_rows_avx2(y, y + kSourceWidth, uv, w, row, next, layout);
        ++i, ++r;
        row = next;
      } else {
        kernels::paired_rows_avx2(y, nullptr, uv, w, row, nullptr, layout);
      }
    } else {
      luma_plan.gather(nv12 + size_t{r} * kSourceWidth, luma_row.data());
      chroma_plan.gather(chroma + size_t{r / 2} * kSourceWidth, chroma_row.data());
      kernels::planar_row_avx2(luma_row.data(), chroma_row.data(), w, row, layout);
    }
    previous = row;
    previous_source = r;
  }
}

// Scaled NV12 through the same gathers, straight into the destination rows.
void scaled_nv12_avx2(const uint8_t* nv12, const Crop& crop, const uint32_t* columns, uint32_t w, uint32_t h,
                      uint8_t* dest, ptrdiff_t pitch) {
  // The plans depend only on the columns, which follow from the width and the crop; a steady
  // stream builds them once.
  thread_local GatherPlan luma_plan, chroma_plan;
  thread_local uint32_t planned_w = 0, planned_x0 = 0, planned_cw = 0;
  const bool replan = planned_w != w || planned_x0 != crop.x0 || planned_cw != crop.cw;
  if (replan) {
    planned_w = 0;  // until both plans are rebuilt
    luma_plan.build(w, kSourceWidth, [&](size_t k) { return columns[k]; });
    // Pair j starts at byte x0 + (j * cw / w) * 2, and j * cw / w is columns[j] - x0.
    chroma_plan.build(size_t{w / 2} * 2, kSourceWidth, [&](size_t k) {
      return crop.x0 + (columns[k / 2] - crop.x0) * 2 + static_cast<uint32_t>(k & 1);
    });
    planned_w = w, planned_x0 = crop.x0, planned_cw = crop.cw;
  }
  for (uint32_t i = 0; i < h; ++i) {
    uint8_t* row = dest + pitch * i;
    if (i > 0 && uint64_t{i} * crop.ch / h == uint64_t{i - 1} * crop.ch / h) {
      std::memcpy(row, row - pitch, w);
      continue;
    }
    luma_plan.gather(nv12 + size_t{uint64_t{i} * crop.ch / h + crop.y0} * kSourceWidth, row);
  }
  if (h < 2 || w < 2) return;
  const uint8_t* chroma = nv12 + kSourceChroma;
  uint8_t* dest_chroma = dest + pitch * static_cast<ptrdiff_t>(h);
  for (uint32_t i = 0; i < h / 2; ++i) {
    chroma_plan.gather(chroma + size_t{uint64_t{i} * crop.ch / h + crop.y0 / 2} * kSourceWidth,
                       dest_chroma + pitch * i);
  }
}

}  // namespace

void BuildScaleMaps(ScaleMaps& maps, uint32_t w, uint32_t h) {
  maps.columns.resize(w);
  maps.rows.resize(h);
  if (w == 0 || h == 0) return;
  const double x = (uint64_t{w} * 9 == uint64_t{h} * 16)
                       ? 1280.0
                       : static_cast<double>(w) * 720.0 / static_cast<double>(h);
  for (uint32_t j = 0; j < w; ++j) {
    const double c = (j + 0.5) * x / w + (1280.0 - x) * 0.5;
    maps.columns[j] = std::min(static_cast<uint32_t>(c), kSourceWidth - 1);
  }
  for (uint32_t i = 0; i < h; ++i) {
    maps.rows[i] = std::min(static_cast<uint32_t>((i + 0.5) * 720.0 / h), kSourceHeight - 1);
  }
}

void ConvertNv12ToBgr24(const uint8_t* nv12, ScaleMaps& maps, uint32_t w, uint32_t h, uint8_t* out,
                        bool top_down) {
  if (maps.columns.size() != w || maps.rows.size() != h) BuildScaleMaps(maps, w, h);
  if (w == 0 || h == 0) return;
  const size_t stride = bgr24_stride(w);
  const bool direct_columns = w == kSourceWidth && is_identity(maps.columns);
  if (kernels::avx2_enabled()) {
    convert_rows_avx2(
        nv12, maps.columns.data(), direct_columns, w, h, [&](uint32_t i) { return maps.rows[i]; },
        [&](uint32_t i) { return out + stride * (top_down ? i : h - 1 - i); }, kernels::Layout::bgr);
    return;
  }
  alignas(16) uint8_t bgra_row[kSourceWidth * 4];
  uint8_t* previous = nullptr;
  for (uint32_t i = 0; i < h; ++i) {
    uint8_t* row = out + stride * (top_down ? i : h - 1 - i);
    if (previous && maps.rows[i] == maps.rows[i - 1]) {
      std::memcpy(row, previous, size_t{w} * 3);  // same source row: same pixels
    } else {
      if (direct_columns) {
        const uint32_t r = maps.rows[i];
        paired_row_to_bgr(nv12 + size_t{r} * kSourceWidth,
                          nv12 + kSourceChroma + size_t{r / 2} * kSourceWidth, w, row);
      } else {
        convert_source_row(nv12, maps.rows[i], maps.columns.front(), maps.columns.back(), bgra_row);
        pick_bgr(bgra_row, maps.columns.data(), w, row);
      }
    }
    previous = row;
  }
}

Crop crop_for(uint32_t w, uint32_t h) {
  Crop c{};
  if (w == 0 || h == 0) return {kSourceWidth, kSourceHeight, 0, 0, false};
  if (uint64_t{w} * 720 < uint64_t{h} * 1280) {
    c.cw = static_cast<uint32_t>(uint64_t{w} * 720 / h) & ~1u;
    c.ch = 720;
  } else {
    c.ch = static_cast<uint32_t>(uint64_t{h} * 1280 / w) & ~1u;
    c.cw = 1280;
  }
  c.x0 = ((1280 - c.cw) / 2) & ~1u;
  c.y0 = ((720 - c.ch) / 2) & ~1u;
  c.direct = w == 1280 && h == 720;
  return c;
}

HResult write_nv12_frame_pixels(const uint8_t* nv12, Subtype subtype, uint32_t w, uint32_t h, uint8_t* dest,
                                ptrdiff_t pitch) {
  const Crop crop = crop_for(w, h);
  const uint8_t* chroma = nv12 + kSourceChroma;
  if (subtype == Subtype::nv12) {
    if (w == 0 || h == 0) return kOk;
    uint8_t* dest_chroma = dest + pitch * static_cast<ptrdiff_t>(h);
    if (crop.direct) {
      for (uint32_t i = 0; i < kSourceHeight; ++i) {
        std::memcpy(dest + pitch * i, nv12 + size_t{i} * kSourceWidth, kSourceWidth);
      }
      for (uint32_t i = 0; i < kSourceHeight / 2; ++i) {
        std::memcpy(dest_chroma + pitch * i, chroma + size_t{i} * kSourceWidth, kSourceWidth);
      }
      return kOk;
    }
    const uint32_t* columns = crop_columns(crop, w);
    if (kernels::avx2_enabled()) {
      scaled_nv12_avx2(nv12, crop, columns, w, h, dest, pitch);
      return kOk;
    }
    for (uint32_t i = 0; i < h; ++i) {
      const uint8_t* src = nv12 + size_t{uint64_t{i} * crop.ch / h + crop.y0} * kSourceWidth;
      uint8_t* row = dest + pitch * i;
      if (i > 0 && uint64_t{i} * crop.ch / h == uint64_t{i - 1} * crop.ch / h) {
        std::memcpy(row, row - pitch, w);
        continue;
      }
      for (uint32_t j = 0; j < w; ++j) row[j] = src[columns[j]];
    }
    if (h > 1 && w > 1) {
      for (uint32_t i = 0; i < h / 2; ++i) {
        const uint8_t* src =
            chroma + size_t{uint64_t{i} * crop.ch / h + crop.y0 / 2} * kSourceWidth + crop.x0;
        uint8_t* row = dest_chroma + pitch * i;
        // Pair j starts at byte (j * cw / w) * 2, and j * cw / w is columns[j] - x0.
        for (uint32_t j = 0; j < w / 2; ++j) {
          const size_t pair = size_t{columns[j] - crop.x0} * 2;
          row[2 * j] = src[pair];
          row[2 * j + 1] = src[pair + 1];
        }
      }
    }
    return kOk;
  }
  if (subtype == Subtype::rgb32) {
    if (w == 0 || h == 0) return kOk;
    const uint32_t* columns = crop_columns(crop, w);
    if (kernels::avx2_enabled()) {
      convert_rows_avx2(
          nv12, columns, crop.direct, w, h,
          [&](uint32_t i) { return static_cast<uint32_t>(uint64_t{i} * crop.ch / h) + crop.y0; },
          [&](uint32_t i) { return dest + pitch * i; }, kernels::Layout::bgra);
      return kOk;
    }
    alignas(16) uint8_t bgra_row[kSourceWidth * 4];
    uint32_t previous_source = 0;
    for (uint32_t i = 0; i < h; ++i) {
      const uint32_t r = static_cast<uint32_t>(uint64_t{i} * crop.ch / h) + crop.y0;
      uint8_t* row = dest + pitch * i;
      if (i > 0 && r == previous_source) {
        std::memcpy(row, row - pitch, size_t{w} * 4);  // same source row: same pixels
      } else if (crop.direct) {
        convert_source_row(nv12, r, 0, kSourceWidth - 1, row);
      } else {
        convert_source_row(nv12, r, columns[0], columns[w - 1], bgra_row);
        pick_bgra(bgra_row, columns, w, row);
      }
      previous_source = r;
    }
    return kOk;
  }
  return kInvalidMediaType;
}

HResult copy_bgra_pixels(const uint8_t* bgra, ptrdiff_t stride, Subtype subtype, uint32_t w, uint32_t h,
                         uint8_t* dest, ptrdiff_t pitch) {
  if (subtype == Subtype::rgb32) {
    for (uint32_t i = 0; i < h; ++i) std::memcpy(dest + pitch * i, bgra + stride * i, size_t{w} * 4);
    return kOk;
  }
  if (subtype != Subtype::nv12) return kInvalidMediaType;
  uint8_t* dest_chroma = dest + pitch * static_cast<ptrdiff_t>(h);
  for (uint32_t k = 0; k < h / 2; ++k) {
    const uint8_t* top = bgra + stride * (2 * k);
    const uint8_t* bottom = top + stride;
    uint8_t* y0 = dest + pitch * (2 * k);
    uint8_t* y1 = y0 + pitch;
    uint8_t* uv = dest_chroma + pitch * k;
    for (uint32_t m = 0; m < w / 2; ++m) {
      const uint8_t* p[4] = {top + 8 * m, top + 8 * m + 4, bottom + 8 * m, bottom + 8 * m + 4};
      y0[2 * m] = bt601_luma(p[0][2], p[0][1], p[0][0]);
      y0[2 * m + 1] = bt601_luma(p[1][2], p[1][1], p[1][0]);
      y1[2 * m] = bt601_luma(p[2][2], p[2][1], p[2][0]);
      y1[2 * m + 1] = bt601_luma(p[3][2], p[3][1], p[3][0]);
      const int rm = (p[0][2] + p[1][2] + p[2][2] + p[3][2]) >> 2;
      const int gm = (p[0][1] + p[1][1] + p[2][1] + p[3][1]) >> 2;
      const int bm = (p[0][0] + p[1][0] + p[2][0] + p[3][0]) >> 2;
      uv[2 * m] = bt601_u(rm, gm, bm);
      uv[2 * m + 1] = bt601_v(rm, gm, bm);
    }
  }
  return kOk;
}

HResult WriteSample(MediaSample* sample, Subtype subtype, uint32_t w, uint32_t h, const PixelWriter& writer) {
  if (!sample) return kPointer;
  SampleBuffer* buffer = nullptr;
  QVCAM_CHECK(sample->buffer(&buffer));
  if (!buffer) return kPointer;
  const uint64_t frame_bytes = subtype == Subtype::nv12 ? uint64_t{w} * h * 3 / 2 : uint64_t{w} * h * 4;
  HResult written;
  if (buffer->has_2d()) {
    uint8_t* first_row = nullptr;
    ptrdiff_t pitch = 0;
    uint32_t length = 0;
    QVCAM_CHECK(buffer->lock_2d(&first_row, &pitch, &length));
    if (length < frame_bytes) {
      buffer->unlock_2d();
      return kUnexpected;
    }
    written = writer(first_row, pitch);
    buffer->unlock_2d();
    uint32_t contiguous = 0;
    if (!failed(written) && !failed(buffer->contiguous_length(&contiguous))) {
      buffer->set_current_length(contiguous);
    }
  } else {
    uint8_t* data = nullptr;
    uint32_t max_length = 0;
    QVCAM_CHECK(buffer->lock(&data, &max_length));
    if (max_length < frame_bytes) {
      buffer->unlock();
      return kUnexpected;
    }
    written = writer(data, subtype == Subtype::nv12 ? ptrdiff_t{w} : ptrdiff_t{w} * 4);
    buffer->unlock();
    if (!failed(written)) buffer->set_current_length(static_cast<uint32_t>(frame_bytes));
  }
  if (failed(written)) return trace_failed(__FILE__, __LINE__, written, "writer(dest, pitch)");
  return kOk;
}

HResult WriteNv12Frame(const uint8_t* nv12, MediaSample* sample, Subtype subtype, uint32_t w, uint32_t h) {
  return WriteSample(sample, subtype, w, h, [&](uint8_t* dest, ptrdiff_t pitch) {
    return write_nv12_frame_pixels(nv12, subtype, w, h, dest, pitch);
  });
}

}  // namespace qvcam::camera
