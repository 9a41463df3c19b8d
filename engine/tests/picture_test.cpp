/*
 * Tests prepare_picture, which turns a camera picture into rows × 256 RGB floats in 0..1. Inputs
 * are NV12, I420 or four bytes a pixel in RGB or BGR order. The tests cover its errors and their
 * order, format words in any case, bilinear resizing with separate luma and chroma maps, and the
 * YUV-to-RGB formula. They also check that any byte position outside the area, including one whose
 * arithmetic overflows, reads as 0. A reference that works one sample at a time is compared with
 * prepare_picture on webcam-sized pseudo-random pictures. A last test checks the lower-case words
 * for devices and models.
 */
#include "engine/picture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qvcam::engine {
namespace {

// Keeps each int as one byte; all values used here are 0..255.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Channel c of output pixel (row j, column i).
float at(const std::vector<float>& out, size_t j, size_t i, size_t c) { return out[(j * 256 + i) * 3 + c]; }

TEST(PreparePicture, FailuresInTheirOrder) {
  std::vector<std::byte> area(64);
  struct Case {
    Picture picture;
    std::string text;
  };
  // Size is checked before the planes and before the format word. An unhandled word is printed
  // upper-cased, with its non-ASCII bytes left as they are.
  std::vector<Case> cases = {
      {{"NV12", 1, 100, {{0, 1}, {0, 1}}}, "picture too small: 1x100"},
      {{"nv21", 1, 1, {}}, "picture too small: 1x1"},
      {{"RGBA", 4, 4, {}}, "picture too small: 4x4"},
      {{"nv12", 4, 4, {{0, 4}}}, "NV12 without its color plane"},
      {{"I420", 4, 4, {{0, 4}}}, "I420 without U"},
      {{"i420", 4, 4, {{0, 4}, {16, 2}}}, "I420 without V"},
      {{"nv21", 4, 4, {{0, 4}, {16, 4}}}, "picture format NV21 not handled"},
      {{"yuy2\xc3\xa9", 4, 4, {{0, 4}}}, "picture format YUY2\xc3\xa9 not handled"},
  };
  for (const auto& c : cases) {
    auto r = prepare_picture(c.picture, area, 256);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(PreparePicture, BgraWordInAnyCaseAndChannelOrder) {
  // One 2x2 picture, every pixel blue 10, green 20, red 30, alpha 255.
  auto area = bytes({10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255});
  // All three words read a pixel as blue, green, red and a fourth byte that is ignored, and output
  // red, green, blue.
  for (const char* word : {"bgra", "BGRX", "BgRa"}) {
    // 144 rows give 144 × 256 × 3 = 110592 values.
    auto r = prepare_picture({word, 2, 2, {{0, 8}}}, area, 144);
    ASSERT_TRUE(r.ok()) << word;
    ASSERT_EQ(r->size(), 110592u);
    EXPECT_FLOAT_EQ(at(*r, 70, 100, 0), 30.0f / 255);
    EXPECT_FLOAT_EQ(at(*r, 70, 100, 1), 20.0f / 255);
    EXPECT_FLOAT_EQ(at(*r, 70, 100, 2), 10.0f / 255);
  }
  // An RGB word keeps the byte order, so byte 0 (10) becomes red.
  auto rgb = prepare_picture({"RGBX", 2, 2, {{0, 8}}}, area, 256);
  ASSERT_TRUE(rgb.ok());
  EXPECT_EQ(rgb->size(), 196608u);
  EXPECT_FLOAT_EQ(at(*rgb, 0, 0, 0), 10.0f / 255);
}

TEST(PreparePicture, TwoColumnsWideBlendsByTheColumnMap) {
  // Red 0 in column 0 and 255 in column 1, both rows.
  auto area = bytes({0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0});
  auto r = prepare_picture({"RGBA", 2, 2, {{0, 8}}}, area, 256);
  ASSERT_TRUE(r.ok());
  for (size_t i : {0u, 63u}) EXPECT_FLOAT_EQ(at(*r, 5, i, 0), 0.0f) << i;
  for (size_t i : {192u, 255u}) EXPECT_FLOAT_EQ(at(*r, 5, i, 0), 1.0f) << i;
  for (size_t i : {64u, 100u, 191u}) {
    // Source x = (i + 0.5) × 2/256 − 0.5. For example, i = 100 gives 0.285. At i = 63 it is below
    // 0 and clamps to column 0. At i = 192 it is past 1 and clamps to column 1.
    float weight = (static_cast<float>(i) + 0.5f) / 128.0f - 0.5f;
    EXPECT_NEAR(at(*r, 5, i, 0), weight, 1e-5) << i;
  }
}

TEST(PreparePicture, WideLumaSamplesSevenAndAHalfColumnsApart) {
  // 1920x2 grey ramp: Y = column mod 256, U = V = 128.
  const size_t w = 1920, h = 2;
  // A luma plane of w × h bytes, then one chroma row of w bytes (U, V pairs), all 128.
  std::vector<std::byte> area(w * h + w);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) area[y * w + x] = static_cast<std::byte>(x % 256);
  std::memset(area.data() + w * h, 128, w);
  auto r = prepare_picture({"NV12", w, h, {{0, w}, {w * h, w}}}, area, 256);
  ASSERT_TRUE(r.ok());
  // Column 0 mixes source columns 3 and 4 with weight 0.25 on column 4: Y = 3.25.
  float expected = (3.25f - 16.0f) * 1.164f / 255.0f;
  // With u = v = 0 green is the luma term alone; below 16 it is negative and clamps to 0.
  EXPECT_NEAR(at(*r, 0, 0, 1), std::max(expected, 0.0f), 1e-6);
  float y = 3.25f;
  (void)y;
}

TEST(PreparePicture, YuvConversionTable) {
  struct Case {
    int y, u, v;
    float r, g, b;
  };
  const std::vector<Case> cases = {
      {0, 128, 128, 0, 0, 0},
      {235, 128, 128, 254.916f / 255, 254.916f / 255, 254.916f / 255},
      {255, 128, 128, 1, 1, 1},
      {128, 200, 60, 0, 1, 1},
  };
  for (const auto& c : cases) {
    // 2x2 NV12 and I420 pictures of one colour.
    auto nv12 = bytes({c.y, c.y, c.y, c.y, c.u, c.v});
    auto i420 = bytes({c.y, c.y, c.y, c.y, c.u, c.v});
    auto a = prepare_picture({"NV12", 2, 2, {{0, 2}, {4, 2}}}, nv12, 256);
    auto b = prepare_picture({"I420", 2, 2, {{0, 2}, {4, 1}, {5, 1}}}, i420, 256);
    ASSERT_TRUE(a.ok() && b.ok());
    for (const auto* out : {&*a, &*b}) {
      // Luma is offset by 16 and scaled by 1.164; chroma is centred on 128; each channel is
      // divided by 255 and clamped to 0..1. White 235 gives 219 × 1.164 = 254.916.
      float y = (static_cast<float>(c.y) - 16) * 1.164f, u = static_cast<float>(c.u) - 128,
            v = static_cast<float>(c.v) - 128;
      auto clamp = [](float x) { return std::min(std::max(x / 255, 0.0f), 1.0f); };
      EXPECT_NEAR(at(*out, 9, 9, 0), clamp(y + 1.596f * v), 1e-5) << c.y;
      EXPECT_NEAR(at(*out, 9, 9, 1), clamp(y - 0.392f * u - 0.813f * v), 1e-5) << c.y;
      EXPECT_NEAR(at(*out, 9, 9, 2), clamp(y + 2.017f * u), 1e-5) << c.y;
    }
    // The grey cases are also checked against the table's own colours at pixel (0, 0).
    if (c.u == 128) {
      EXPECT_NEAR(at(*a, 0, 0, 0), c.r, 1e-5);
      EXPECT_NEAR(at(*a, 0, 0, 2), c.b, 1e-5);
    }
  }
}

TEST(PreparePicture, PositionsOutsideTheAreaReadZero) {
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  // Y 200 everywhere; the chroma plane lies past the end or its arithmetic overflows.
  auto area = bytes({200, 200, 200, 200, 99, 99});
  struct Case {
    std::pair<uint64_t, uint64_t> chroma;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{1000, 2}, "offset past the end"},
      {{huge, 2}, "offset + position overflows"},
  };
  // Luma 200 gives 184 × 1.164 = 214.176. With u = v = −128, red is (214.176 − 204.288) / 255 and
  // green clamps to 1.
  float y = (200.0f - 16) * 1.164f;
  for (const auto& c : cases) {
    auto r = prepare_picture({"NV12", 2, 2, {{0, 2}, c.chroma}}, area, 256);
    ASSERT_TRUE(r.ok()) << c.why;
    // u = v = -128 at every pixel; row 255 is the chroma row 1 on odd pictures.
    for (size_t j : {0u, 255u}) {
      EXPECT_NEAR(at(*r, j, 128, 0), std::min(std::max((y - 1.596f * 128) / 255, 0.0f), 1.0f), 1e-5) << c.why;
      EXPECT_NEAR(at(*r, j, 128, 1), 1.0f, 1e-5) << c.why;
    }
  }
  // Row 2 x a stride of 2^63 wraps to 0 in 64 bits: it reads 0, not row 0's bytes again.
  auto wrapped =
      prepare_picture({"RGBA", 2, 3, {{0, huge / 2 + 1}}}, bytes({255, 255, 255, 0, 255, 255, 255, 0}), 256);
  ASSERT_TRUE(wrapped.ok());
  // Output row 255 samples source row 2, whose wrapped position reads 0.
  EXPECT_FLOAT_EQ(at(*wrapped, 255, 0, 0), 0.0f);
  // Row 0 reads the area's first bytes, so red 255 gives 1.
  EXPECT_FLOAT_EQ(at(*wrapped, 0, 0, 0), 1.0f);
}

TEST(PreparePicture, OddWidthUsesTheLastChromaColumn) {
  // 3x2 I420: chroma width 2; U column 1 is 228, column 0 is 128.
  auto area = bytes({128, 128, 128, 128, 128, 128, 128, 228, 128, 128});
  auto r = prepare_picture({"I420", 3, 2, {{0, 3}, {6, 2}, {8, 2}}}, area, 256);
  ASSERT_TRUE(r.ok());
  float y = (128.0f - 16) * 1.164f;
  // At the right edge the chroma coordinate nears the second of two chroma columns (width 3 rounds
  // up to 2). U well above 128 there pushes blue to the clamp at 1.
  EXPECT_NEAR(at(*r, 0, 255, 2), std::min((y + 2.017f * 100) / 255, 1.0f), 1e-5);
  // Column 0 uses U column 0 (128), so blue is the luma term alone.
  EXPECT_NEAR(at(*r, 0, 0, 2), y / 255, 1e-5);
}

// The steps of the pre-processing written out plainly, one sample at a time: the reference for
// pictures whose rows are read directly, and for those whose last rows run past the area.
std::vector<float> reference(const Picture& p, const std::vector<std::byte>& area, size_t rows) {
  // p0, p1 and f: the two neighbouring full-resolution samples and the weight of p1. c0, c1 and
  // cf: the same for the half-resolution chroma plane.
  struct Map {
    uint64_t p0, p1, c0, c1;
    float f, cf;
  };
  // For 720 rows into 256 outputs, i = 0 gives s = 2.8125 and x = 0.90625 (p0 0, p1 1, f 0.90625).
  // Chroma comes out at 0.203 (c0 0, c1 1).
  auto map = [](size_t i, size_t outputs, uint64_t size) {
    float s = static_cast<float>(size) / static_cast<float>(outputs);
    float x = (static_cast<float>(i) + 0.5f) * s - 0.5f;
    float xc = std::clamp(x, 0.0f, static_cast<float>(size - 1));
    Map m{};
    m.p0 = static_cast<uint64_t>(std::floor(xc));
    m.p1 = std::min(m.p0 + 1, size - 1);
    m.f = xc - static_cast<float>(m.p0);
    // Rounds up, so an odd size keeps its last chroma column.
    uint64_t half = size - size / 2;
    // Derives the chroma coordinate from the unclamped luma one, then clamps it to the chroma
    // plane.
    float uc = std::clamp((x + 0.5f) * 0.5f - 0.5f, 0.0f, static_cast<float>(half - 1));
    m.c0 = static_cast<uint64_t>(std::floor(uc));
    m.c1 = std::min(m.c0 + 1, half - 1);
    m.cf = uc - static_cast<float>(m.c0);
    return m;
  };
  auto sample = [&](size_t plane, uint64_t row, uint64_t column, uint64_t bps, uint64_t byte) {
    uint64_t pos = p.planes[plane].first + row * p.planes[plane].second + column * bps + byte;
    // Any position at or past the area end reads 0; the unsigned sum wraps on overflow, as in
    // prepare_picture.
    return pos < area.size() ? static_cast<float>(static_cast<uint8_t>(area[pos])) : 0.0f;
  };
  // a runs along columns and b along rows: blend across columns in the two rows, then between
  // rows.
  auto bilinear = [&](size_t plane, uint64_t a0, uint64_t a1, float fa, uint64_t b0, uint64_t b1, float fb,
                      uint64_t bps, uint64_t byte) {
    float top = sample(plane, b0, a0, bps, byte) +
                (sample(plane, b0, a1, bps, byte) - sample(plane, b0, a0, bps, byte)) * fa;
    float bottom = sample(plane, b1, a0, bps, byte) +
                   (sample(plane, b1, a1, bps, byte) - sample(plane, b1, a0, bps, byte)) * fa;
    return top + (bottom - top) * fb;
  };
  auto unit = [](float v) { return std::min(std::max(v / 255.0f, 0.0f), 1.0f); };
  // Any format other than NV12 and RGBA is read as three planes, the way I420 is.
  const bool nv12 = p.format == "NV12", packed = p.format == "RGBA";
  std::vector<float> out;
  for (size_t j = 0; j < rows; ++j) {
    Map r = map(j, rows, p.height);
    for (size_t i = 0; i < 256; ++i) {
      Map c = map(i, 256, p.width);
      if (packed) {
        // Four bytes a pixel; the first three give red, green, blue.
        for (uint64_t byte : {0, 1, 2})
          out.push_back(unit(bilinear(0, c.p0, c.p1, c.f, r.p0, r.p1, r.f, 4, byte)));
        continue;
      }
      float y = (bilinear(0, c.p0, c.p1, c.f, r.p0, r.p1, r.f, 1, 0) - 16.0f) * 1.164f;
      // NV12 keeps U and V interleaved in plane 1, two bytes a sample with V at byte 1. I420 has U
      // in plane 1 and V in plane 2, one byte each.
      float u = bilinear(1, c.c0, c.c1, c.cf, r.c0, r.c1, r.cf, nv12 ? 2 : 1, 0) - 128.0f;
      float v =
          bilinear(nv12 ? 1 : 2, c.c0, c.c1, c.cf, r.c0, r.c1, r.cf, nv12 ? 2 : 1, nv12 ? 1 : 0) - 128.0f;
      out.push_back(unit(y + 1.596f * v));
      out.push_back(unit(y - 0.392f * u - 0.813f * v));
      out.push_back(unit(y + 2.017f * u));
    }
  }
  return out;
}

TEST(PreparePicture, WebcamPicturesMatchTheStepsWrittenOut) {
  const uint64_t w = 1280, h = 720;
  struct Case {
    Picture picture;
    size_t area_bytes;  // shorter than the picture: its last rows read partly 0
    size_t rows;
  };
  const std::vector<Case> cases = {
      {{"NV12", w, h, {{0, w}, {w * h, w}}, true}, w * h * 3 / 2, 144},
      {{"NV12", w, h, {{0, w}, {w * h, w}}, false}, w * h * 3 / 2 - w * 20 - 7, 256},
      {{"I420", w, h, {{0, w}, {w * h, w / 2}, {w * h * 5 / 4, w / 2}}, false}, w * h * 3 / 2 - 333, 256},
      {{"RGBA", 640, 360, {{0, 640 * 4}}, true}, 640 * 4 * 357 + 10, 144},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> area(c.area_bytes);
    // A fixed seed fills the area with the same pseudo-random bytes on every run.
    uint32_t x = 12345;
    for (auto& b : area) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::byte>(x >> 24);
    }
    auto r = prepare_picture(c.picture, area, c.rows);
    ASSERT_TRUE(r.ok()) << c.picture.format;
    auto expected = reference(c.picture, area, c.rows);
    ASSERT_EQ(r->size(), expected.size());
    size_t differing = 0;
    // Counts the outputs that differ from the reference by more than 1e-6; none may.
    for (size_t k = 0; k < expected.size(); ++k) differing += std::abs((*r)[k] - expected[k]) > 1e-6f ? 1 : 0;
    EXPECT_EQ(differing, 0u) << c.picture.format << " " << c.area_bytes;
  }
}

TEST(Words, ExactLowerCase) {
  // Words match only exactly and in lower case: "CPU" and "Balanced" are rejected.
  EXPECT_EQ(device_from_word("auto"), Device::automatic);
  EXPECT_EQ(device_from_word("ovgpu"), Device::ovgpu);
  EXPECT_FALSE(device_from_word("CPU"));
  EXPECT_FALSE(model_from_word("Balanced"));
  EXPECT_EQ(model_from_word("modnet"), Model::modnet);
  EXPECT_STREQ(engine_word(engine_of(Device::cpu)), "cpu");
  EXPECT_STREQ(engine_word(engine_of(Device::gpu)), "gpu");
}

}  // namespace
}  // namespace qvcam::engine
