#pragma once
// Turning the channel's 1280x720 NV12 picture and the drawn cards (32-bit BGRA) into the
// negotiated NV12 or 32-bit RGB sample. Stand-in until the shared camera core's pixel code is
// linked in. Runs on the stream's delivering thread.
#include <mfobjects.h>
#include <windows.h>

#include <cstdint>
#include <functional>

namespace qvcam::mf {

struct Crop {
  uint32_t cw, ch, x0, y0;
  bool direct;
};
// Centre crop of the 16:9 source to the output's aspect.
Crop crop_for(uint32_t w, uint32_t h);

uint32_t frame_bytes_for(const GUID& subtype, uint32_t w, uint32_t h);

// Writes into the destination's first row with its pitch.
using PixelWriter = std::function<HRESULT(uint8_t* dest, LONG pitch)>;

HRESULT write_nv12_frame(const uint8_t* source, uint8_t* dest, LONG pitch, const GUID& subtype, uint32_t w,
                         uint32_t h);
HRESULT write_bgra(const uint8_t* bgra, LONG bgra_stride, uint8_t* dest, LONG pitch, const GUID& subtype,
                   uint32_t w, uint32_t h);

// Locks the sample's first buffer, lets the writer fill it and sets the buffer's length.
HRESULT write_sample(IMFSample* sample, const GUID& subtype, uint32_t w, uint32_t h,
                     const PixelWriter& writer);

}  // namespace qvcam::mf
