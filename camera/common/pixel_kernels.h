#pragma once
// Row kernels behind pixels.cpp for processors with AVX2, chosen once at run time. Internal to
// camera/common; every kernel writes exactly the bytes the portable loops write.
#include <cstddef>
#include <cstdint>

namespace qvcam::camera::kernels {

// True when the AVX2 kernels run; tests turn them off to check the portable loops as well.
bool avx2_enabled();
void set_avx2_enabled_for_tests(bool on);

enum class Layout { bgra, bgr };  // 4 bytes per pixel with alpha 255, or 3 bytes

// n pixels of one or two luma rows sharing one chroma row (U, V per pixel pair from an even
// column). `y1`/`out1` may be null for a single row. Nothing past the n pixels is written.
void paired_rows_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint32_t n, uint8_t* out0,
                      uint8_t* out1, Layout layout);

// n pixels with their own luma byte and U, V pair each (uv holds 2n bytes).
void planar_row_avx2(const uint8_t* y, const uint8_t* uv, uint32_t n, uint8_t* out, Layout layout);

// Output pixels converted straight from picked source columns. Block b covers pixels 32b to
// 32b + 31 (the last block repeats the last column); its four groups of 8 pixels, in the order
// 0-7, 16-23, 8-15, 24-31, read 16 bytes of the luma row from luma_base[4b + g] and 16 bytes of
// the chroma row from chroma_base[4b + g]. The 128 bytes at masks[128b] are byte shuffles to
// 16-bit lanes: luma, then U, V pairs (U in the low byte), each for groups 0, 1 then 2, 3.
struct PickPlan {
  const uint32_t* luma_base;
  const uint32_t* chroma_base;
  const uint8_t* masks;
  uint32_t n;  // output pixels
};
inline constexpr size_t kPickMaskBytes = 128;

// One or two luma rows sharing a chroma row through `plan`; `y1`/`out1` may be null. Nothing
// past the n pixels is written.
void picked_rows_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, const PickPlan& plan,
                      uint8_t* out0, uint8_t* out1, Layout layout);

// out[k] = src[index[k]] for k < bytes. Chunk c (16 output bytes) reads the 32 source bytes
// from base[c] through two byte shuffles, for the first and the second 16 of them, whose
// controls are masks[16c ..] and masks[16 * chunks + 16c ..]; a chunk with base kScalarChunk,
// and the last partial chunk, use the index.
inline constexpr uint32_t kScalarChunk = 0xFFFFFFFFu;
void gather_avx2(const uint8_t* src, const uint32_t* index, const uint32_t* base, const uint8_t* masks,
                 size_t bytes, uint8_t* out);

// The same pick in chunks of 32 output bytes, each from one 48-byte window at base[c] read as
// two 32-byte loads (at base[c] and base[c] + 16): output bytes 0-15 take source bytes 0-31 of
// the window, bytes 16-31 source bytes 16-47. Lane-wise byte shuffles of the two loads, with
// controls masks[64c ..] and masks[64c + 32 ..], OR-ed. Every full chunk must fit its window;
// the last partial chunk uses the index.
void gather_wide_avx2(const uint8_t* src, const uint32_t* index, const uint32_t* base, const uint8_t* masks,
                      size_t bytes, uint8_t* out);

}  // namespace qvcam::camera::kernels
