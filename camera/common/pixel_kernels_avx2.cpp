// AVX2 row kernels. Only this file is built for AVX2 (through the pragma below, after every
// include, so no shared inline code is compiled for it); pixels.cpp calls it only on
// processors that have it.
#include <immintrin.h>

#include <cstring>

#include "camera/common/pixel_kernels.h"

#if defined(__x86_64__)
#pragma GCC target("avx2")

namespace qvcam::camera::kernels {
namespace {

#define QVCAM_INLINE static inline __attribute__((always_inline))

QVCAM_INLINE __m256i s16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
// A multiplier the compiler cannot see through: it would otherwise rewrite each product as
// shifts and adds, several instructions where one multiply does.
QVCAM_INLINE __m256i factor(int v) {
  __m256i k = s16(v);
  __asm__("" : "+x"(k));
  return k;
}
QVCAM_INLINE __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QVCAM_INLINE void store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
QVCAM_INLINE void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The conversion rule split for 16-bit lanes without changing a result: with 298Y = 256Y + 42Y
// and each chroma constant written as 256h + l,
//   B = Y + (2U - 277) + ((42Y + 4U + 224) >> 8)
//   G = Y + (35 - V) + ((42Y + 48V - 100U + 25824) >> 8)
//   R = Y + (V - 223) + ((42Y + 153V + 96) >> 8)
// every inner sum stays within 0..65535 (shifted logically) and every outer sum within the
// int16 range, and the saturating pack to bytes is the clamp. The h and l terms depend on the
// chroma only, so a pixel pair (and a row pair) shares them.
struct Terms {
  __m256i hb, lb, hg, lg, hr, lr;
};

// From 16-bit lanes holding U in the low byte and V in the high one, as the chroma row does.
// 48V - 100U comes from one multiply-add of the bytes; it stays far inside its int16 range.
QVCAM_INLINE Terms chroma_terms(__m256i uv) {
  const __m256i u = _mm256_and_si256(uv, s16(0xFF)), v = _mm256_srli_epi16(uv, 8);
  const __m256i u_times_minus100_plus_v_times48 = s16((48 << 8) | (-100 & 0xFF));
  return {_mm256_sub_epi16(_mm256_slli_epi16(u, 1), s16(277)),
          _mm256_add_epi16(_mm256_slli_epi16(u, 2), s16(224)),
          _mm256_sub_epi16(s16(35), v),
          _mm256_add_epi16(_mm256_maddubs_epi16(uv, u_times_minus100_plus_v_times48), s16(25824)),
          _mm256_sub_epi16(v, s16(223)),
          _mm256_add_epi16(_mm256_mullo_epi16(v, factor(153)), s16(96))};
}
QVCAM_INLINE Terms duplicate_low(const Terms& t) {
  return {_mm256_unpacklo_epi16(t.hb, t.hb), _mm256_unpacklo_epi16(t.lb, t.lb),
          _mm256_unpacklo_epi16(t.hg, t.hg), _mm256_unpacklo_epi16(t.lg, t.lg),
          _mm256_unpacklo_epi16(t.hr, t.hr), _mm256_unpacklo_epi16(t.lr, t.lr)};
}
QVCAM_INLINE Terms duplicate_high(const Terms& t) {
  return {_mm256_unpackhi_epi16(t.hb, t.hb), _mm256_unpackhi_epi16(t.lb, t.lb),
          _mm256_unpackhi_epi16(t.hg, t.hg), _mm256_unpackhi_epi16(t.lg, t.lg),
          _mm256_unpackhi_epi16(t.hr, t.hr), _mm256_unpackhi_epi16(t.lr, t.lr)};
}

QVCAM_INLINE __m256i channel(__m256i y, __m256i y42, __m256i h, __m256i l) {
  return _mm256_add_epi16(_mm256_add_epi16(y, h), _mm256_srli_epi16(_mm256_add_epi16(y42, l), 8));
}

// 32 pixels. Lanes follow AVX2's in-lane unpacking: `lo` holds pixels 0-7 and 16-23, `hi`
// pixels 8-15 and 24-31, luma and terms alike. The 24-bit layout stores 16 bytes for every
// 12, so it writes 4 bytes past the 32 pixels.
template <Layout L>
QVCAM_INLINE void emit32(__m256i ylo, __m256i yhi, const Terms& lo, const Terms& hi, uint8_t* out) {
  const __m256i y42lo = _mm256_mullo_epi16(ylo, factor(42)), y42hi = _mm256_mullo_epi16(yhi, factor(42));
  const __m256i b = _mm256_packus_epi16(channel(ylo, y42lo, lo.hb, lo.lb), channel(yhi, y42hi, hi.hb, hi.lb));
  const __m256i g = _mm256_packus_epi16(channel(ylo, y42lo, lo.hg, lo.lg), channel(yhi, y42hi, hi.hg, hi.lg));
  const __m256i r = _mm256_packus_epi16(channel(ylo, y42lo, lo.hr, lo.lr), channel(yhi, y42hi, hi.hr, hi.lr));
  const __m256i a = _mm256_set1_epi8(-1);
  const __m256i bg_lo = _mm256_unpacklo_epi8(b, g), bg_hi = _mm256_unpackhi_epi8(b, g);
  const __m256i ra_lo = _mm256_unpacklo_epi8(r, a), ra_hi = _mm256_unpackhi_epi8(r, a);
  const __m256i p0 = _mm256_unpacklo_epi16(bg_lo, ra_lo);  // pixels 0-3 | 16-19
  const __m256i p1 = _mm256_unpackhi_epi16(bg_lo, ra_lo);  // 4-7 | 20-23
  const __m256i p2 = _mm256_unpacklo_epi16(bg_hi, ra_hi);  // 8-11 | 24-27
  const __m256i p3 = _mm256_unpackhi_epi16(bg_hi, ra_hi);  // 12-15 | 28-31
  if constexpr (L == Layout::bgra) {
    store32(out, _mm256_permute2x128_si256(p0, p1, 0x20));
    store32(out + 32, _mm256_permute2x128_si256(p2, p3, 0x20));
    store32(out + 64, _mm256_permute2x128_si256(p0, p1, 0x31));
    store32(out + 96, _mm256_permute2x128_si256(p2, p3, 0x31));
  } else {
    const __m256i drop_alpha = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1,
                                                2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i q0 = _mm256_shuffle_epi8(p0, drop_alpha), q1 = _mm256_shuffle_epi8(p1, drop_alpha);
    const __m256i q2 = _mm256_shuffle_epi8(p2, drop_alpha), q3 = _mm256_shuffle_epi8(p3, drop_alpha);
    // In address order, so each store's 4 spare bytes are overwritten by the next one.
    store16(out, _mm256_castsi256_si128(q0));
    store16(out + 12, _mm256_castsi256_si128(q1));
    store16(out + 24, _mm256_castsi256_si128(q2));
    store16(out + 36, _mm256_castsi256_si128(q3));
    store16(out + 48, _mm256_extracti128_si256(q0, 1));
    store16(out + 60, _mm256_extracti128_si256(q1, 1));
    store16(out + 72, _mm256_extracti128_si256(q2, 1));
    store16(out + 84, _mm256_extracti128_si256(q3, 1));
  }
}

template <Layout L>
QVCAM_INLINE void paired_block(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* out0,
                               uint8_t* out1) {
  const __m256i c = load32(uv);  // 16 U, V pairs for 32 pixels
  const Terms t = chroma_terms(c);
  const Terms lo = duplicate_low(t), hi = duplicate_high(t);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ya = load32(y0);
  emit32<L>(_mm256_unpacklo_epi8(ya, zero), _mm256_unpackhi_epi8(ya, zero), lo, hi, out0);
  if (y1) {
    const __m256i yb = load32(y1);
    emit32<L>(_mm256_unpacklo_epi8(yb, zero), _mm256_unpackhi_epi8(yb, zero), lo, hi, out1);
  }
}

template <Layout L>
QVCAM_INLINE void planar_block(const uint8_t* y, const uint8_t* uv, uint8_t* out) {
  const __m256i c0 = load32(uv), c1 = load32(uv + 32);          // pixels 0-15, 16-31
  const __m256i clo = _mm256_permute2x128_si256(c0, c1, 0x20);  // 0-7 | 16-23
  const __m256i chi = _mm256_permute2x128_si256(c0, c1, 0x31);  // 8-15 | 24-31
  const Terms lo = chroma_terms(clo);
  const Terms hi = chroma_terms(chi);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i yy = load32(y);
  emit32<L>(_mm256_unpacklo_epi8(yy, zero), _mm256_unpackhi_epi8(yy, zero), lo, hi, out);
}

// Pixels a full block may cover in the loop: the 24-bit stores need 2 more pixels after it to
// overwrite their spare bytes.
template <Layout L>
constexpr uint32_t kLoopReach = L == Layout::bgra ? 32 : 34;
template <Layout L>
constexpr uint32_t kBytes = L == Layout::bgra ? 4 : 3;

template <Layout L>
void paired_rows(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint32_t n, uint8_t* out0,
                 uint8_t* out1) {
  uint32_t j = 0;
  for (; j + kLoopReach<L> <= n; j += 32) {
    paired_block<L>(y0 + j, y1 ? y1 + j : nullptr, uv + j, out0 + kBytes<L> * j,
                    out1 ? out1 + kBytes<L> * j : nullptr);
  }
  if (j == n) return;
  // The rest through padded copies, so nothing past the row is read or written.
  const uint32_t rest = n - j;  // at most 33
  alignas(32) uint8_t ty0[64] = {}, ty1[64] = {}, tuv[64] = {};
  alignas(32) uint8_t to0[256], to1[256];
  std::memcpy(ty0, y0 + j, rest);
  if (y1) std::memcpy(ty1, y1 + j, rest);
  std::memcpy(tuv, uv + j, (rest + 1) & ~1u);
  for (uint32_t k = 0; k < rest; k += 32) {
    paired_block<L>(ty0 + k, y1 ? ty1 + k : nullptr, tuv + k, to0 + kBytes<L> * k, to1 + kBytes<L> * k);
  }
  std::memcpy(out0 + kBytes<L> * j, to0, kBytes<L> * rest);
  if (y1) std::memcpy(out1 + kBytes<L> * j, to1, kBytes<L> * rest);
}

template <Layout L>
void planar_row(const uint8_t* y, const uint8_t* uv, uint32_t n, uint8_t* out) {
  uint32_t j = 0;
  for (; j + kLoopReach<L> <= n; j += 32) planar_block<L>(y + j, uv + 2 * j, out + kBytes<L> * j);
  if (j == n) return;
  const uint32_t rest = n - j;
  alignas(32) uint8_t ty[64] = {}, tuv[128] = {};
  alignas(32) uint8_t to[256];
  std::memcpy(ty, y + j, rest);
  std::memcpy(tuv, uv + 2 * j, 2 * rest);
  for (uint32_t k = 0; k < rest; k += 32) planar_block<L>(ty + k, tuv + 2 * k, to + kBytes<L> * k);
  std::memcpy(out + kBytes<L> * j, to, kBytes<L> * rest);
}

QVCAM_INLINE __m256i load_pair(const uint8_t* row, const uint32_t* base) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[0]))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[1])), 1);
}

// Block b of the plan: lanes of groups 0, 1 (`lo`) and 2, 3 (`hi`) come straight out of the
// shuffles in the order emit32 takes them.
template <Layout L>
QVCAM_INLINE void picked_block(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, const PickPlan& plan,
                               uint32_t b, uint8_t* out0, uint8_t* out1) {
  const uint32_t* lb = plan.luma_base + 4 * b;
  const uint32_t* cb = plan.chroma_base + 4 * b;
  const uint8_t* m = plan.masks + kPickMaskBytes * b;
  const __m256i clo = load_pair(uv, cb), chi = load_pair(uv, cb + 2);
  const Terms lo = chroma_terms(_mm256_shuffle_epi8(clo, load32(m + 64)));
  const Terms hi = chroma_terms(_mm256_shuffle_epi8(chi, load32(m + 96)));
  const __m256i mlo = load32(m), mhi = load32(m + 32);
  emit32<L>(_mm256_shuffle_epi8(load_pair(y0, lb), mlo), _mm256_shuffle_epi8(load_pair(y0, lb + 2), mhi), lo,
            hi, out0);
  if (y1) {
    emit32<L>(_mm256_shuffle_epi8(load_pair(y1, lb), mlo), _mm256_shuffle_epi8(load_pair(y1, lb + 2), mhi),
              lo, hi, out1);
  }
}

template <Layout L>
void picked_rows(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, const PickPlan& plan, uint8_t* out0,
                 uint8_t* out1) {
  const uint32_t n = plan.n;
  uint32_t j = 0;
  for (; j + kLoopReach<L> <= n; j += 32) {
    picked_block<L>(y0, y1, uv, plan, j / 32, out0 + kBytes<L> * j, out1 ? out1 + kBytes<L> * j : nullptr);
  }
  if (j == n) return;
  // The last blocks through a copy; the plan keeps every read inside the source rows.
  const uint32_t rest = n - j;  // at most 33
  alignas(32) uint8_t to0[256], to1[256];
  for (uint32_t k = 0; k < rest; k += 32) {
    picked_block<L>(y0, y1, uv, plan, (j + k) / 32, to0 + kBytes<L> * k, to1 + kBytes<L> * k);
  }
  std::memcpy(out0 + kBytes<L> * j, to0, kBytes<L> * rest);
  if (y1) std::memcpy(out1 + kBytes<L> * j, to1, kBytes<L> * rest);
}

}  // namespace

void picked_rows_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, const PickPlan& plan,
                      uint8_t* out0, uint8_t* out1, Layout layout) {
  if (layout == Layout::bgra) {
    picked_rows<Layout::bgra>(y0, y1, uv, plan, out0, out1);
  } else {
    picked_rows<Layout::bgr>(y0, y1, uv, plan, out0, out1);
  }
}

void paired_rows_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint32_t n, uint8_t* out0,
                      uint8_t* out1, Layout layout) {
  if (layout == Layout::bgra) {
    paired_rows<Layout::bgra>(y0, y1, uv, n, out0, out1);
  } else {
    paired_rows<Layout::bgr>(y0, y1, uv, n, out0, out1);
  }
}

void planar_row_avx2(const uint8_t* y, const uint8_t* uv, uint32_t n, uint8_t* out, Layout layout) {
  if (layout == Layout::bgra) {
    planar_row<Layout::bgra>(y, uv, n, out);
  } else {
    planar_row<Layout::bgr>(y, uv, n, out);
  }
}

void gather_avx2(const uint8_t* src, const uint32_t* index, const uint32_t* base, const uint8_t* masks,
                 size_t bytes, uint8_t* out) {
  const size_t chunks = bytes / 16;
  const uint8_t* low_masks = masks;
  const uint8_t* high_masks = masks + 16 * chunks;
  const auto load16 = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const auto one = [&](size_t c) {
    uint8_t* o = out + 16 * c;
    if (base[c] == kScalarChunk) {
      for (size_t k = 0; k < 16; ++k) o[k] = src[index[16 * c + k]];
      return;
    }
    const __m128i low = load16(src + base[c]), high = load16(src + base[c] + 16);
    store16(o, _mm_or_si128(_mm_shuffle_epi8(low, load16(low_masks + 16 * c)),
                            _mm_shuffle_epi8(high, load16(high_masks + 16 * c))));
  };
  size_t c = 0;
  // Two chunks at a time, one in each 128-bit lane.
  for (; c + 2 <= chunks; c += 2) {
    if (base[c] == kScalarChunk || base[c + 1] == kScalarChunk) {
      one(c), one(c + 1);
      continue;
    }
    const uint8_t* a = src + base[c];
    const uint8_t* b = src + base[c + 1];
    const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(a)), load16(b), 1);
    const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(a + 16)), load16(b + 16), 1);
    store32(out + 16 * c, _mm256_or_si256(_mm256_shuffle_epi8(low, load32(low_masks + 16 * c)),
                                          _mm256_shuffle_epi8(high, load32(high_masks + 16 * c))));
  }
  if (c < chunks) one(c);
  for (size_t k = 16 * chunks; k < bytes; ++k) out[k] = src[index[k]];
}

void gather_wide_avx2(const uint8_t* src, const uint32_t* index, const uint32_t* base, const uint8_t* masks,
                      size_t bytes, uint8_t* out) {
  const size_t chunks = bytes / 32;
  for (size_t c = 0; c < chunks; ++c) {
    const uint8_t* window = src + base[c];
    const uint8_t* m = masks + 64 * c;
    store32(out + 32 * c, _mm256_or_si256(_mm256_shuffle_epi8(load32(window), load32(m)),
                                          _mm256_shuffle_epi8(load32(window + 16), load32(m + 32))));
  }
  for (size_t k = 32 * chunks; k < bytes; ++k) out[k] = src[index[k]];
}

}  // namespace qvcam::camera::kernels

#else
// Other processors never enable these kernels.
namespace qvcam::camera::kernels {
void paired_rows_avx2(const uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint8_t*, uint8_t*, Layout) {}
void planar_row_avx2(const uint8_t*, const uint8_t*, uint32_t, uint8_t*, Layout) {}
void picked_rows_avx2(const uint8_t*, const uint8_t*, const uint8_t*, const PickPlan&, uint8_t*, uint8_t*,
                      Layout) {}
void gather_avx2(const uint8_t*, const uint32_t*, const uint32_t*, const uint8_t*, size_t, uint8_t*) {}
void gather_wide_avx2(const uint8_t*, const uint32_t*, const uint32_t*, const uint8_t*, size_t, uint8_t*) {}
}  // namespace qvcam::camera::kernels
#endif
