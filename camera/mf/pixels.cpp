/*
 * Converts the channel's 1280x720 NV12 picture, or a 32-bit BGRA drawing, into an NV12 or 32-bit
 * RGB frame of the negotiated size and writes it into a sample's first buffer. write_sample locks
 * the buffer and hands its first row and pitch to a PixelWriter callback, where write_nv12_frame
 * or write_bgra does the conversion. Scaling picks the nearest pixel inside a centred crop from
 * crop_for, so the output keeps its own aspect without stretching. Any subtype other than NV12 or
 * RGB32 ends in MF_E_INVALIDMEDIATYPE.
 */
#include "camera/mf/pixels.h"

#include <mfapi.h>
#include <mferror.h>

#include <cstring>

#include "camera/common/frame_channel_layout.h"
#include "camera/mf/trace.h"

namespace qvcam::mf {
namespace {

constexpr uint32_t kSrcW = channel::kWidth;
constexpr uint32_t kSrcH = channel::kHeight;
// The interleaved UV plane starts right after the full-size luma plane, so this is both the luma
// plane's size and the chroma plane's offset.
constexpr size_t kChroma = size_t{kSrcW} * kSrcH;

uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Fixed point with 8 fractional bits: each weight is scaled by 256 and the shift divides back. The
// constants fold in the Y-16 and UV-128 offsets and +128 for rounding, so raw samples go in; y=16,
// u=v=128 gives d=4768 and blue (4768+66048-70688)>>8 = 0. Bytes come out blue, green, red.
void yuv_to_bgr(int y, int u, int v, uint8_t* out) {
  const int d = 298 * y;
  out[0] = clamp8((d + 516 * u - 70688) >> 8);
  out[1] = clamp8((d - 100 * u - 208 * v + 34784) >> 8);
  out[2] = clamp8((d + 409 * v - 56992) >> 8);
}

}  // namespace

Crop crop_for(uint32_t w, uint32_t h) {
  Crop c{};
  // Compares aspects without division: true when the output is narrower than 16:9, so full height
  // is kept and width is cropped. For 640x480, 460800 < 614400 gives cw=960, ch=720, x0=160, y0=0;
  // the & ~1u keeps sizes and offsets even so UV pairs stay aligned.
  if (w * 720u < h * 1280u) {
    c.cw = (w * 720u / h) & ~1u;
    c.ch = 720;
  } else {
    c.ch = (h * 1280u / w) & ~1u;
    c.cw = 1280;
  }
  c.x0 = ((1280u - c.cw) / 2) & ~1u;
  c.y0 = ((720u - c.ch) / 2) & ~1u;
  c.direct = (w == 1280 && h == 720);
  return c;
}

uint32_t frame_bytes_for(const GUID& subtype, uint32_t w, uint32_t h) {
  // Tightly packed sizes: 1280x720 is 1382400 bytes as NV12 (full luma plus half-height
  // interleaved chroma) and 3686400 as RGB32.
  return subtype == MFVideoFormat_NV12 ? w * h * 3 / 2 : w * h * 4;
}

HRESULT write_nv12_frame(const uint8_t* src, uint8_t* dest, LONG pitch, const GUID& subtype, uint32_t w,
                         uint32_t h) {
  const Crop c = crop_for(w, h);
  const uint8_t* chroma = src + kChroma;
  const size_t p = static_cast<size_t>(pitch);
  if (subtype == MFVideoFormat_NV12) {
    // The chroma plane starts h rows below the first row and uses the same pitch as luma.
    uint8_t* dchroma = dest + p * h;
    if (c.direct) {
      // Rows are copied one at a time because the destination pitch can be wider than the
      // 1280-byte source row.
      for (uint32_t i = 0; i < kSrcH; ++i) std::memcpy(dest + i * p, src + size_t{i} * kSrcW, kSrcW);
      for (uint32_t i = 0; i < kSrcH / 2; ++i)
        std::memcpy(dchroma + i * p, chroma + size_t{i} * kSrcW, kSrcW);
      return S_OK;
    }
    for (uint32_t i = 0; i < h; ++i) {
      // Output row i maps to crop row i*ch/h; at 640x480 each output row steps 1.5 source rows, so
      // row 2 reads source row 3.
      const uint8_t* row = src + size_t{i * c.ch / h + c.y0} * kSrcW + c.x0;
      uint8_t* out = dest + i * p;
      for (uint32_t j = 0; j < w; ++j) out[j] = row[j * c.cw / w];
    }
    if (h > 1 && w > 1) {
      for (uint32_t i = 0; i < h / 2; ++i) {
        // A chroma row covers two luma rows, so the crop's top offset is halved; x0 stays as is
        // because an even luma column is also the byte offset of its UV pair.
        const uint8_t* row = chroma + size_t{i * c.ch / h + c.y0 / 2} * kSrcW + c.x0;
        uint8_t* out = dchroma + i * p;
        for (uint32_t j = 0; j < w / 2; ++j) {
          // The pair index is doubled into a byte offset, so U and V always come from the same
          // pair.
          const uint8_t* pair = row + (j * c.cw / w) * 2;
          out[2 * j] = pair[0];
          out[2 * j + 1] = pair[1];
        }
      }
    }
    return S_OK;
  }
  if (subtype == MFVideoFormat_RGB32) {
    for (uint32_t i = 0; i < h; ++i) {
      const uint32_t r = i * c.ch / h + c.y0;
      uint8_t* out = dest + i * p;
      for (uint32_t j = 0; j < w; ++j) {
        const uint32_t col = j * c.cw / w + c.x0;
        // Each source pixel uses the UV pair of its 2x2 block: half the row, and the column
        // rounded down to even.
        const uint8_t* uv = chroma + size_t{r / 2} * kSrcW + (col & ~1u);
        yuv_to_bgr(src[size_t{r} * kSrcW + col], uv[0], uv[1], out + 4 * j);
        out[4 * j + 3] = 255;
      }
    }
    return S_OK;
  }
  return MF_E_INVALIDMEDIATYPE;
}

HRESULT write_bgra(const uint8_t* bgra, LONG stride, uint8_t* dest, LONG pitch, const GUID& subtype,
                   uint32_t w, uint32_t h) {
  const size_t s = static_cast<size_t>(stride);
  const size_t p = static_cast<size_t>(pitch);
  if (subtype == MFVideoFormat_RGB32) {
    // RGB32 is already blue, green, red, alpha in memory, so only the differing strides need
    // handling.
    for (uint32_t i = 0; i < h; ++i) std::memcpy(dest + i * p, bgra + i * s, size_t{w} * 4);
    return S_OK;
  }
  if (subtype != MFVideoFormat_NV12) return MF_E_INVALIDMEDIATYPE;
  uint8_t* dchroma = dest + p * h;
  for (uint32_t k = 0; k < h / 2; ++k) {
    for (uint32_t m = 0; m < w / 2; ++m) {
      int rs = 0, gs = 0, bs = 0;
      for (uint32_t dy = 0; dy < 2; ++dy) {
        for (uint32_t dx = 0; dx < 2; ++dx) {
          const uint8_t* px = bgra + (2 * k + dy) * s + (2 * m + dx) * 4;
          const int b = px[0], g = px[1], r = px[2];
          // Weights are scaled by 256 with +128 rounding and a +16 offset; white (255,255,255)
          // gives (56100+128)>>8 + 16 = 235.
          dest[(2 * k + dy) * p + 2 * m + dx] =
              static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
          rs += r;
          gs += g;
          bs += b;
        }
      }
      // Summing four pixels then shifting by 2 averages the block; for grey the chroma weights
      // cancel, so U and V come out at 128.
      const int rm = rs >> 2, gm = gs >> 2, bm = bs >> 2;
      dchroma[k * p + 2 * m] = static_cast<uint8_t>(((112 * bm - 74 * gm - 38 * rm + 128) >> 8) + 128);
      dchroma[k * p + 2 * m + 1] = static_cast<uint8_t>(((112 * rm - 94 * gm - 18 * bm + 128) >> 8) + 128);
    }
  }
  return S_OK;
}

HRESULT write_sample(IMFSample* sample, const GUID& subtype, uint32_t w, uint32_t h,
                     const PixelWriter& writer) {
  if (sample == nullptr) return E_POINTER;
  IMFMediaBuffer* buffer = nullptr;
  QV_RETURN_IF_FAILED(sample->GetBufferByIndex(0, &buffer));
  const DWORD frame_bytes = frame_bytes_for(subtype, w, h);
  HRESULT result = S_OK;
  bool writer_failed = false;
  IMF2DBuffer2* buffer2d = nullptr;
  // A 2D buffer reports its real pitch, which may be wider than the frame; the plain buffer path
  // assumes tightly packed rows.
  if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer2, reinterpret_cast<void**>(&buffer2d)))) {
    BYTE* first_row = nullptr;
    LONG pitch = 0;
    BYTE* start = nullptr;
    DWORD length = 0;
    HRESULT hr = buffer2d->Lock2DSize(MF2DBuffer_LockFlags_Write, &first_row, &pitch, &start, &length);
    if (FAILED(hr)) {
      trace_failed(__FILE__, __LINE__, hr, "buffer2d->Lock2DSize");
      result = hr;
    } else if (length < frame_bytes) {
      buffer2d->Unlock2D();
      result = E_UNEXPECTED;
    } else {
      result = writer(first_row, pitch);
      writer_failed = FAILED(result);
      buffer2d->Unlock2D();
      if (SUCCEEDED(result)) {
        DWORD contiguous = 0;
        // The contiguous length is used because it counts any pitch padding; if it cannot be read,
        // the buffer's length is left unchanged.
        if (SUCCEEDED(buffer2d->GetContiguousLength(&contiguous))) buffer->SetCurrentLength(contiguous);
      }
    }
    buffer2d->Release();
  } else {
    BYTE* data = nullptr;
    DWORD max_length = 0;
    HRESULT hr = buffer->Lock(&data, &max_length, nullptr);
    if (FAILED(hr)) {
      trace_failed(__FILE__, __LINE__, hr, "buffer->Lock");
      result = hr;
    } else if (max_length < frame_bytes) {
      buffer->Unlock();
      result = E_UNEXPECTED;
    } else {
      const LONG pitch = static_cast<LONG>(subtype == MFVideoFormat_NV12 ? w : w * 4);
      result = writer(data, pitch);
      writer_failed = FAILED(result);
      buffer->Unlock();
      if (SUCCEEDED(result)) buffer->SetCurrentLength(frame_bytes);
    }
  }
  buffer->Release();
  // Writer failures are traced here, after the buffer is released; lock and size failures were
  // handled above.
  if (writer_failed) trace_failed(__FILE__, __LINE__, result, "writer(dest, pitch)");
  return result;
}

}  // namespace qvcam::mf
