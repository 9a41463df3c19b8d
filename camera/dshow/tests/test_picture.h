#pragma once
// The known picture the test writer publishes: a 4 x 2 grid of flat colour blocks of 320 x 360,
// with the RGB each block must come out as (integer BT.601, limited range).
#include <cstdint>
#include <cstring>

namespace qvcam::dshow::testing {

struct Block {
  uint8_t y, u, v;  // as written into the NV12 picture
  uint8_t r, g, b;  // as a class app must receive it
};

inline constexpr Block kBlocks[2][4] = {
    {{16, 128, 128, 0, 0, 0},
     {235, 128, 128, 255, 255, 255},
     {126, 128, 128, 128, 128, 128},
     {82, 90, 240, 255, 1, 0}},
    {{145, 54, 34, 0, 255, 1},
     {41, 240, 110, 0, 0, 255},
     {210, 16, 146, 255, 255, 0},
     {60, 128, 128, 51, 51, 51}},
};
inline constexpr int kBlockWidth = 320;
inline constexpr int kBlockHeight = 360;

// Writes the picture as 1280x720 NV12 (1,382,400 bytes).
inline void FillTestPicture(uint8_t* nv12) {
  for (int y = 0; y < 720; ++y) {
    for (int x = 0; x < 1280; ++x) nv12[y * 1280 + x] = kBlocks[y / kBlockHeight][x / kBlockWidth].y;
  }
  uint8_t* chroma = nv12 + 1280 * 720;
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 1280; x += 2) {
      const Block& b = kBlocks[(2 * y) / kBlockHeight][x / kBlockWidth];
      chroma[y * 1280 + x] = b.u;
      chroma[y * 1280 + x + 1] = b.v;
    }
  }
}

}  // namespace qvcam::dshow::testing
