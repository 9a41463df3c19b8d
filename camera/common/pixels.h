#pragma once
// Pixel work of the camera components: centre crop, nearest-neighbour scaling and integer
// BT.601 (limited range) conversion from the channel's 1280x720 NV12 picture to what a class
// app negotiated, and the cards' BGRA to NV12 or 32-bit RGB. One pass over the output, no
// allocation per picture; every output byte equals the integer rules written out below.
// All functions run on the stream's delivering thread on buffers it owns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "camera/common/hresult.h"

namespace qvcam::camera {

inline constexpr uint32_t kSourceWidth = 1280;
inline constexpr uint32_t kSourceHeight = 720;
inline constexpr size_t kSourceChroma = size_t{kSourceWidth} * kSourceHeight;  // chroma plane offset

struct Bgr {
  uint8_t b, g, r;
  bool operator==(const Bgr&) const = default;
};

constexpr uint8_t clamp_byte(int v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v); }

// The conversion rule itself (shifts are arithmetic).
constexpr Bgr bt601_to_bgr(int y, int u, int v) {
  const int d = 298 * y;
  return {clamp_byte((d + 516 * u - 70'688) >> 8), clamp_byte((d - 100 * u - 208 * v + 34'784) >> 8),
          clamp_byte((d + 409 * v - 56'992) >> 8)};
}
constexpr uint8_t bt601_luma(int r, int g, int b) {
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
// From the truncated averages of a 2x2 block.
constexpr uint8_t bt601_u(int rm, int gm, int bm) {
  return static_cast<uint8_t>(((112 * bm - 74 * gm - 38 * rm + 128) >> 8) + 128);
}
constexpr uint8_t bt601_v(int rm, int gm, int bm) {
  return static_cast<uint8_t>(((112 * rm - 94 * gm - 18 * bm + 128) >> 8) + 128);
}

// --- DirectShow component: 24-bit RGB through precomputed scale maps ---

struct ScaleMaps {
  std::vector<uint32_t> columns;  // source column per output column
  std::vector<uint32_t> rows;     // source row per output row
};

// Crops the source to the output's aspect (rows are never cropped) and picks pixel centres.
void BuildScaleMaps(ScaleMaps& maps, uint32_t width, uint32_t height);

// (3w + 3) rounded down to a multiple of 4.
constexpr size_t bgr24_stride(uint32_t width) { return (size_t{width} * 3 + 3) & ~size_t{3}; }

// Writes the whole w x h picture as B, G, R rows of bgr24_stride(w) bytes, bottom-up unless
// `top_down`; pad bytes are left alone. Rebuilds the maps when they were made for another width.
void ConvertNv12ToBgr24(const uint8_t* nv12, ScaleMaps& maps, uint32_t width, uint32_t height, uint8_t* out,
                        bool top_down);

// --- Media Foundation component: NV12 or 32-bit RGB with a destination pitch ---

enum class Subtype { nv12, rgb32, other };

struct Crop {
  uint32_t cw, ch, x0, y0;
  bool direct;  // exactly 1280x720: plain copies
};
Crop crop_for(uint32_t width, uint32_t height);

// The pixel writers: fill `dest` (rows `pitch` bytes apart; NV12's chroma plane starts at
// dest + pitch * height). Return kInvalidMediaType for another subtype.
HResult write_nv12_frame_pixels(const uint8_t* nv12, Subtype subtype, uint32_t width, uint32_t height,
                                uint8_t* dest, ptrdiff_t pitch);
// From a BGRA picture of the same (even) size with its stride.
HResult copy_bgra_pixels(const uint8_t* bgra, ptrdiff_t stride, Subtype subtype, uint32_t width,
                         uint32_t height, uint8_t* dest, ptrdiff_t pitch);

// The first buffer of a media sample, as the Media Foundation component wraps it.
class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  virtual bool has_2d() const = 0;
  virtual HResult lock_2d(uint8_t** first_row, ptrdiff_t* pitch, uint32_t* length) = 0;
  virtual HResult unlock_2d() = 0;
  virtual HResult contiguous_length(uint32_t* length) = 0;
  virtual HResult lock(uint8_t** data, uint32_t* max_length) = 0;
  virtual HResult unlock() = 0;
  virtual HResult set_current_length(uint32_t length) = 0;
};
class MediaSample {
 public:
  virtual ~MediaSample() = default;
  virtual HResult buffer(SampleBuffer** out) = 0;  // buffer 0, owned by the sample
};

using PixelWriter = std::function<HResult(uint8_t* dest, ptrdiff_t pitch)>;

// Locks the sample's first buffer, lets `writer` fill it and sets its length. Failed steps are
// traced in the failed-call form and returned.
HResult WriteSample(MediaSample* sample, Subtype subtype, uint32_t width, uint32_t height,
                    const PixelWriter& writer);
HResult WriteNv12Frame(const uint8_t* nv12, MediaSample* sample, Subtype subtype, uint32_t width,
                       uint32_t height);

}  // namespace qvcam::camera
