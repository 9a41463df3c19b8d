/*
 * Checks the camera's pixel conversions against slow reference code: the BT.601 YUV-to-BGR rule,
 * the DirectShow path that scales a 1280x720 NV12 picture into padded BGR24 rows, the Media
 * Foundation path that crops and scales it into NV12 or RGB32 at a given pitch, BGRA card copies,
 * and WriteSample's lock, write and length handling. Most tests run twice through KernelChoice,
 * once with the vector kernels and once with the portable loops, and compare whole output buffers
 * byte for byte. Output buffers start filled with 0xAB, and the references fill padding the same
 * way, so any byte written outside the picture shows up as a mismatch.
 */
#include "camera/common/pixels.h"

#include <gtest/gtest.h>

#include "camera/common/pixel_kernels.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace qvcam::camera {
namespace {

// One 1280x720 NV12 frame: a full luma plane followed by an interleaved U/V plane of half the
// height, 1,382,400 bytes.
constexpr size_t kNv12Bytes = size_t{1280} * 720 * 3 / 2;

// The seed fixes the bytes, so a failing case always sees the same picture.
std::vector<uint8_t> random_picture(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(kNv12Bytes);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

// Runs a check with the processor's vector kernels, then again with the portable loops; both
// must give the same bytes.
class KernelChoice {
 public:
  // The switch is process-wide, so only one KernelChoice should be alive at a time.
  explicit KernelChoice(bool vector) { kernels::set_avx2_enabled_for_tests(vector); }
  // Always switches the vector kernels back on, even when the test ends early on a failed ASSERT,
  // so later tests start from the default.
  ~KernelChoice() { kernels::set_avx2_enabled_for_tests(true); }
};
// Reports "vector" only when the kernels were both asked for and actually enabled, so a run where
// the switch leaves them off is labelled portable.
const char* kernel_name(bool vector) { return vector && kernels::avx2_enabled() ? "vector" : "portable"; }

// --- slow reference implementations, written straight from the rules ---

int ref_clamp(long v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v); }
// Floors through a double so negative sums round down rather than toward zero; for example -1
// gives -1, not 0, which matters for the chroma checks further on.
long floor_div256(long v) { return static_cast<long>(std::floor(static_cast<double>(v) / 256.0)); }
// Each constant folds the Y-16 and chroma-128 offsets and a +128 rounding term into one number per
// channel; mid grey (126,128,128) gives 37548+66048-70688 = 32908, and 32908/256 floors to 128 on
// all three channels.
Bgr ref_bgr(int y, int u, int v) {
  const long d = 298L * y;
  return {static_cast<uint8_t>(ref_clamp(floor_div256(d + 516L * u - 70688))),
          static_cast<uint8_t>(ref_clamp(floor_div256(d - 100L * u - 208L * v + 34784))),
          static_cast<uint8_t>(ref_clamp(floor_div256(d + 409L * v - 56992)))};
}
Bgr ref_pixel(const std::vector<uint8_t>& src, uint32_t r, uint32_t c) {
  // The chroma plane starts right after the luma plane; row r and its neighbour share chroma row
  // r/2, and the U/V pair of column c sits at the even byte (c & ~1) and the odd byte (c | 1).
  const uint8_t* chroma = src.data() + 1280 * 720;
  return ref_bgr(src[r * 1280 + c], chroma[(r / 2) * 1280 + (c & ~1u)], chroma[(r / 2) * 1280 + (c | 1u)]);
}

std::vector<uint8_t> ref_bgr24(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, bool top_down) {
  // Rows are rounded up to whole 4-byte words: width 333 needs 999 bytes and gets 1000.
  const size_t stride = (size_t{w} * 3 + 3) / 4 * 4;
  std::vector<uint8_t> out(stride * h, 0xAB);
  // Gives the source width that is sampled: all 1280 columns for exactly 16:9, otherwise w*720/h
  // columns centred in the frame, so 640x480 keeps 960 columns starting at 160.
  const double x = (w * 9 == h * 16) ? 1280.0 : w * 720.0 / h;
  for (uint32_t i = 0; i < h; ++i) {
    // Samples at pixel centres and clamps to the last row; for 640x480, output column 0 maps to
    // 0.75+160, so source column 160, and column 639 maps to 1119, matching the ScaleMaps test.
    const uint32_t r = std::min<uint32_t>(static_cast<uint32_t>((i + 0.5) * 720.0 / h), 719);
    for (uint32_t j = 0; j < w; ++j) {
      const uint32_t c =
          std::min<uint32_t>(static_cast<uint32_t>((j + 0.5) * x / w + (1280 - x) * 0.5), 1279);
      const Bgr p = ref_pixel(src, r, c);
      // In a bottom-up picture, output row i is stored at h-1-i.
      uint8_t* o = out.data() + stride * (top_down ? i : h - 1 - i) + 3 * j;
      o[0] = p.b, o[1] = p.g, o[2] = p.r;
    }
  }
  return out;
}

struct RefCrop {
  uint32_t cw, ch, x0, y0;
};
// Chooses the largest source window with the output's aspect ratio, keeping sizes and offsets even
// so NV12 chroma pairs stay aligned; for 333x251, 333*720/251 floors to 955, is evened to 954, and
// is offset by 162.
RefCrop ref_crop(uint32_t w, uint32_t h) {
  RefCrop c{};
  // The comparison w/h < 16/9 is done in integers: narrower outputs keep all 720 rows and crop
  // columns, wider ones keep all 1280 columns and crop rows.
  if (w * 720 < h * 1280) {
    c.cw = (w * 720 / h) & ~1u, c.ch = 720;
  } else {
    c.ch = (h * 1280 / w) & ~1u, c.cw = 1280;
  }
  c.x0 = ((1280 - c.cw) / 2) & ~1u;
  c.y0 = ((720 - c.ch) / 2) & ~1u;
  return c;
}

// Unlike ref_bgr24, this picks source pixels by flooring i*ch/h with no half-pixel centring, so
// 640x480 ends at column 1118 here but at 1119 on the BGR24 path.
std::vector<uint8_t> ref_mf(const std::vector<uint8_t>& src, Subtype subtype, uint32_t w, uint32_t h,
                            size_t pitch) {
  const RefCrop k = ref_crop(w, h);
  const uint8_t* chroma = src.data() + 1280 * 720;
  if (subtype == Subtype::rgb32) {
    std::vector<uint8_t> out(pitch * h, 0xAB);
    for (uint32_t i = 0; i < h; ++i) {
      for (uint32_t j = 0; j < w; ++j) {
        const Bgr p = ref_pixel(src, i * k.ch / h + k.y0, j * k.cw / w + k.x0);
        uint8_t* o = out.data() + i * pitch + 4 * j;
        o[0] = p.b, o[1] = p.g, o[2] = p.r, o[3] = 255;
      }
    }
    return out;
  }
  // In the NV12 output the chroma plane follows pitch*h luma bytes, uses the same pitch and has
  // h/2 rows.
  std::vector<uint8_t> out(pitch * h + pitch * (h / 2), 0xAB);
  for (uint32_t i = 0; i < h; ++i) {
    for (uint32_t j = 0; j < w; ++j)
      out[i * pitch + j] = src[(i * k.ch / h + k.y0) * 1280 + k.x0 + j * k.cw / w];
  }
  // A one-pixel-wide or one-pixel-high output has no whole chroma pair, so its chroma part stays
  // at the fill value.
  if (h > 1 && w > 1) {
    for (uint32_t i = 0; i < h / 2; ++i) {
      for (uint32_t j = 0; j < w / 2; ++j) {
        // Output pair j takes the source pair that starts at x0 plus twice the scaled column; y0
        // is halved because chroma rows are half as many.
        const uint8_t* s = chroma + (i * k.ch / h + k.y0 / 2) * 1280 + k.x0 + (j * k.cw / w) * 2;
        out[pitch * h + i * pitch + 2 * j] = s[0];
        out[pitch * h + i * pitch + 2 * j + 1] = s[1];
      }
    }
  }
  return out;
}

// --- the rule's fixed points ---

TEST(Bt601, KnownColours) {
  struct Case {
    int y, u, v;
    Bgr expected;
  };
  // These cases also check ref_bgr itself; for example (0,0,0) gives green 34784/256 = 135.875,
  // which floors to 135 while blue and red clamp to 0.
  const Case cases[] = {
      {126, 128, 128, {128, 128, 128}},  // mid grey
      {16, 128, 128, {0, 0, 0}},         // black
      {235, 128, 128, {255, 255, 255}},  // white
      {255, 128, 128, {255, 255, 255}},  // above white clamps
      {0, 0, 0, {0, 135, 0}},            // far below range
      {255, 255, 255, {255, 125, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bt601_to_bgr(c.y, c.u, c.v), c.expected) << c.y << " " << c.u << " " << c.v;
    EXPECT_EQ(ref_bgr(c.y, c.u, c.v), c.expected);
  }
  // A pure red card block.
  EXPECT_EQ(bt601_luma(255, 0, 0), 82);
  EXPECT_EQ(bt601_u(255, 0, 0), 90);
  EXPECT_EQ(bt601_v(255, 0, 0), 240);
}

// Every (Y, U, V) through both fast unscaled paths: 2x2 blocks carry all chroma pairs, their
// four luma values walk through 0..255.
TEST(Bt601, EveryInputMatchesTheRuleOnBothFastPaths) {
  // Vector kernels first, then portable loops; KernelChoice's destructor re-enables the vector
  // kernels after each pass.
  for (bool vector : {true, false}) {
    const KernelChoice choice(vector);
    SCOPED_TRACE(kernel_name(vector));
    std::vector<uint8_t> src(kNv12Bytes);
    std::vector<uint8_t> bgr(bgr24_stride(1280) * 720), rgb32(size_t{1280} * 720 * 4);
    ScaleMaps maps;
    uint64_t combination = 0;
    // Two to the 24th combinations covers every 8-bit Y, U and V triple; each pass covers 921,600
    // of them, so 19 passes are needed, and the last one wraps through the modulo and repeats
    // earlier triples.
    const uint64_t total = uint64_t{1} << 24;
    const uint32_t blocks = 640 * 360;
    while (combination < total) {
      for (uint32_t b = 0; b < blocks; ++b) {
        // Both combination and 4*b are multiples of 4, so base+k for k from 0 to 3 never carries
        // into the U/V bits and the block's four luma values share one chroma pair.
        const uint64_t base = (combination + uint64_t{b} * 4) % total;  // 4 luma values per block
        // The top 16 bits of base give U (high byte) and V (low byte).
        const uint32_t uv = static_cast<uint32_t>(base >> 8);
        const uint32_t by = (b / 640) * 2, bx = (b % 640) * 2;
        for (uint32_t k = 0; k < 4; ++k)
          src[(by + k / 2) * 1280 + bx + k % 2] = static_cast<uint8_t>(base + k);
        src[1280 * 720 + (by / 2) * 1280 + bx] = static_cast<uint8_t>(uv >> 8);
        src[1280 * 720 + (by / 2) * 1280 + bx + 1] = static_cast<uint8_t>(uv);
      }
      // At 1280x720 both calls take their unscaled paths: BGR24 with padded rows here, and packed
      // RGB32 at pitch 5120 on the next line.
      ConvertNv12ToBgr24(src.data(), maps, 1280, 720, bgr.data(), true);
      ASSERT_EQ(write_nv12_frame_pixels(src.data(), Subtype::rgb32, 1280, 720, rgb32.data(), 1280 * 4), kOk);
      for (uint32_t r = 0; r < 720; ++r) {
        for (uint32_t c = 0; c < 1280; ++c) {
          const uint8_t* chroma = src.data() + 1280 * 720 + (r / 2) * 1280 + (c & ~1u);
          const Bgr want = bt601_to_bgr(src[r * 1280 + c], chroma[0], chroma[1]);
          const uint8_t* a = bgr.data() + bgr24_stride(1280) * r + 3 * c;
          const uint8_t* b = rgb32.data() + (size_t{r} * 1280 + c) * 4;
          ASSERT_TRUE(a[0] == want.b && a[1] == want.g && a[2] == want.r)
              << int(src[r * 1280 + c]) << " " << int(chroma[0]) << " " << int(chroma[1]);
          ASSERT_TRUE(b[0] == want.b && b[1] == want.g && b[2] == want.r && b[3] == 255);
        }
      }
      combination += uint64_t{blocks} * 4;
    }
  }
}

// --- the DirectShow component's path ---

TEST(ScaleMaps, CropAndCentres) {
  ScaleMaps m;
  // 640x480 is 4:3, so the maps pick columns from 160 to 1119 and every row from 0 to 719.
  BuildScaleMaps(m, 640, 480);  // 4:3 keeps the middle 960 columns
  EXPECT_EQ(m.columns.front(), 160u);
  EXPECT_EQ(m.columns.back(), 1119u);
  EXPECT_EQ(m.rows.front(), 0u);
  EXPECT_EQ(m.rows.back(), 719u);
  BuildScaleMaps(m, 1920, 1080);
  EXPECT_EQ(m.columns.back(), 1279u);
  EXPECT_EQ(m.rows.back(), 719u);
  BuildScaleMaps(m, 1280, 720);
  // At the native size the column map is the identity.
  for (uint32_t j = 0; j < 1280; ++j) ASSERT_EQ(m.columns[j], j);
}

TEST(ConvertNv12ToBgr24, MatchesTheReferenceAtEverySizeAndOrientation) {
  struct Size {
    uint32_t w, h;
  };
  // Beside the offered sizes: row tails around the vector blocks of 32 pixels, and a narrow
  // picture whose picked columns lie too far apart to be shuffled together. Scaled rows are
  // converted from picked columns when every 8 of them lie within 16 source bytes: 640x360
  // (every second column, the widest step that fits, and the same width as the size before it),
  // two partial blocks at the end of 641x480, and an odd height.
  const Size sizes[] = {{1280, 720}, {640, 480},  {640, 360}, {1920, 1080}, {333, 251}, {17, 9},
                        {1, 1},      {1282, 720}, {32, 18},   {33, 19},     {34, 20},   {35, 21},
                        {66, 38},    {100, 100},  {641, 480}, {501, 401}};
  uint32_t seed = 1;
  for (bool vector : {true, false}) {
    const KernelChoice choice(vector);
    for (const Size s : sizes) {
      for (bool top_down : {false, true}) {
        const auto src = random_picture(seed++);
        const auto want = ref_bgr24(src, s.w, s.h, top_down);
        // Starting from the same fill as the reference lets ASSERT_EQ catch writes into the row
        // padding.
        std::vector<uint8_t> got(want.size(), 0xAB);  // pad bytes must stay as they were
        ScaleMaps maps;
        ConvertNv12ToBgr24(src.data(), maps, s.w, s.h, got.data(), top_down);
        ASSERT_EQ(got, want) << s.w << "x" << s.h << (top_down ? " top-down" : " bottom-up") << ", "
                             << kernel_name(vector);
      }
    }
  }
}

TEST(ConvertNv12ToBgr24, MapsFollowASizeChange) {
  const auto src = random_picture(77);
  ScaleMaps maps;
  std::vector<uint8_t> got(bgr24_stride(1920) * 1080);
  // The maps are first built for 1280x720 into a larger buffer; the second call must rebuild them
  // for 640x480 rather than reuse stale ones.
  ConvertNv12ToBgr24(src.data(), maps, 1280, 720, got.data(), false);
  got.assign(bgr24_stride(640) * 480, 0xAB);
  ConvertNv12ToBgr24(src.data(), maps, 640, 480, got.data(), false);
  EXPECT_EQ(got, ref_bgr24(src, 640, 480, false));
}

// --- the Media Foundation component's path ---

TEST(Crop, NarrowAndWideOutputs) {
  struct Case {
    uint32_t w, h;
    Crop want;
  };
  // direct is expected only for the native 1280x720, where no crop or scale is needed.
  const Case cases[] = {
      {640, 480, {960, 720, 160, 0, false}},
      {1280, 720, {1280, 720, 0, 0, true}},
      {1000, 200, {1280, 256, 0, 232, false}},  // wider than 16:9 crops rows
      {333, 251, {954, 720, 162, 0, false}},
  };
  for (const auto& c : cases) {
    const Crop got = crop_for(c.w, c.h);
    EXPECT_EQ(got.cw, c.want.cw) << c.w << "x" << c.h;
    EXPECT_EQ(got.ch, c.want.ch) << c.w << "x" << c.h;
    EXPECT_EQ(got.x0, c.want.x0) << c.w << "x" << c.h;
    EXPECT_EQ(got.y0, c.want.y0) << c.w << "x" << c.h;
    EXPECT_EQ(got.direct, c.want.direct);
  }
}

TEST(WriteNv12Frame, MatchesTheReferenceForEverySubtypeSizeAndPitch) {
  struct Case {
    Subtype subtype;
    uint32_t w, h;
    size_t pitch;
  };
  // Pitches wider than the row, such as 1344 for 1280, leave padding that must keep its 0xAB fill.
  const Case cases[] = {
      {Subtype::nv12, 1280, 720, 1280},
      {Subtype::nv12, 1280, 720, 1344},
      {Subtype::nv12, 640, 480, 640},
      {Subtype::nv12, 640, 480, 704},
      {Subtype::nv12, 321, 239, 352},
      {Subtype::nv12, 1000, 200, 1000},
      {Subtype::nv12, 1, 1, 1},
      {Subtype::nv12, 2, 2, 2},
      {Subtype::rgb32, 1280, 720, 5120},
      {Subtype::rgb32, 1280, 720, 5200},
      {Subtype::rgb32, 640, 480, 2560},
      {Subtype::rgb32, 640, 360, 2560},  // same width, other columns
      {Subtype::rgb32, 321, 239, 1300},
      {Subtype::rgb32, 1000, 200, 4000},
      {Subtype::rgb32, 1, 1, 4},
      // Row tails around the vector blocks, and picked columns too far apart to shuffle.
      {Subtype::nv12, 34, 20, 40},
      {Subtype::nv12, 100, 100, 100},
      // Picked NV12 bytes in 32-byte windows: a partial last chunk, a halving (too wide for
      // them), upscales with and without a crop.
      {Subtype::nv12, 641, 480, 704},
      {Subtype::nv12, 640, 360, 640},
      {Subtype::nv12, 1000, 800, 1000},
      {Subtype::nv12, 1920, 1080, 1920},
      {Subtype::rgb32, 33, 19, 140},
      {Subtype::rgb32, 66, 38, 264},
      {Subtype::rgb32, 100, 100, 400},
      // Converted from picked columns: a partial last block, an odd height, an upscale.
      {Subtype::rgb32, 641, 480, 2600},
      {Subtype::rgb32, 501, 401, 2004},
      {Subtype::rgb32, 1000, 800, 4000},
  };
  uint32_t seed = 100;
  for (bool vector : {true, false}) {
    const KernelChoice choice(vector);
    for (const auto& c : cases) {
      const auto src = random_picture(seed++);
      const auto want = ref_mf(src, c.subtype, c.w, c.h, c.pitch);
      // Sized from the reference, so the NV12 cases also include the chroma plane.
      std::vector<uint8_t> got(want.size(), 0xAB);
      ASSERT_EQ(write_nv12_frame_pixels(src.data(), c.subtype, c.w, c.h, got.data(),
                                        static_cast<ptrdiff_t>(c.pitch)),
                kOk);
      ASSERT_EQ(got, want) << (c.subtype == Subtype::nv12 ? "NV12 " : "RGB32 ") << c.w << "x" << c.h
                           << " pitch " << c.pitch << ", " << kernel_name(vector);
    }
  }
  std::vector<uint8_t> dest(16);
  // Any subtype other than nv12 or rgb32 is refused with kInvalidMediaType.
  EXPECT_EQ(write_nv12_frame_pixels(random_picture(1).data(), Subtype::other, 2, 2, dest.data(), 8),
            kInvalidMediaType);
}

TEST(WriteNv12Frame, ScaledColumnsOf640x480) {
  std::vector<uint8_t> src(kNv12Bytes, 0);
  // Each byte of row 0 holds its own column number modulo 256, so the output shows which source
  // column was picked.
  for (uint32_t c = 0; c < 1280; ++c) src[c] = static_cast<uint8_t>(c & 0xFF);  // row 0 names its columns
  std::vector<uint8_t> dest(640 * 480 * 3 / 2);
  ASSERT_EQ(write_nv12_frame_pixels(src.data(), Subtype::nv12, 640, 480, dest.data(), 640), kOk);
  EXPECT_EQ(dest[0], 160);
  // The last column floors to 160+958 = 1118.
  EXPECT_EQ(dest[639], 1118 & 0xFF);
}

// --- cards: BGRA to the sample ---

std::vector<uint8_t> random_bgra(uint32_t w, uint32_t h, size_t stride, uint32_t seed) {
  std::mt19937 rng(seed);
  // The buffer covers stride*h bytes, so the bytes past the pixels in each row are random too.
  std::vector<uint8_t> p(stride * h);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  (void)w;
  return p;
}

TEST(CopyBgraPixels, Nv12AndRgb32MatchTheReference) {
  struct Case {
    uint32_t w, h;
    size_t stride, pitch;
  };
  for (const Case c : {Case{640, 480, 2560, 640}, Case{1280, 720, 5120, 1344}, Case{6, 4, 32, 8}}) {
    const auto bgra = random_bgra(c.w, c.h, c.stride, c.w);
    std::vector<uint8_t> nv12(c.pitch * c.h * 3 / 2, 0xAB);
    ASSERT_EQ(copy_bgra_pixels(bgra.data(), static_cast<ptrdiff_t>(c.stride), Subtype::nv12, c.w, c.h,
                               nv12.data(), static_cast<ptrdiff_t>(c.pitch)),
              kOk);
    for (uint32_t y = 0; y < c.h; ++y) {
      for (uint32_t x = 0; x < c.w; ++x) {
        const uint8_t* p = bgra.data() + y * c.stride + 4 * x;
        // Luma rounds with +128 before the shift, then adds 16.
        ASSERT_EQ(nv12[y * c.pitch + x], ((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
      }
    }
    for (uint32_t k = 0; k < c.h / 2; ++k) {
      for (uint32_t m = 0; m < c.w / 2; ++m) {
        int sum[3] = {0, 0, 0};
        for (uint32_t dy = 0; dy < 2; ++dy) {
          for (uint32_t dx = 0; dx < 2; ++dx) {
            for (int ch = 0; ch < 3; ++ch) sum[ch] += bgra[(2 * k + dy) * c.stride + 4 * (2 * m + dx) + ch];
          }
        }
        // Chroma for each 2x2 block is computed from the truncated average of its four pixels per
        // channel.
        const int bm = sum[0] / 4, gm = sum[1] / 4, rm = sum[2] / 4;
        const uint8_t* uv = nv12.data() + c.pitch * c.h + k * c.pitch + 2 * m;
        // floor_div256 keeps negative sums rounding down before the +128 bias is added.
        ASSERT_EQ(uv[0], floor_div256(112 * bm - 74 * gm - 38 * rm + 128) + 128);
        ASSERT_EQ(uv[1], floor_div256(112 * rm - 94 * gm - 18 * bm + 128) + 128);
      }
    }
    // The RGB32 destination pitch is c.pitch*4 bytes; each row must equal the source row's first
    // w*4 bytes exactly.
    std::vector<uint8_t> rgb(c.pitch * 4 * c.h, 0xAB);
    ASSERT_EQ(copy_bgra_pixels(bgra.data(), static_cast<ptrdiff_t>(c.stride), Subtype::rgb32, c.w, c.h,
                               rgb.data(), static_cast<ptrdiff_t>(c.pitch * 4)),
              kOk);
    for (uint32_t y = 0; y < c.h; ++y) {
      ASSERT_EQ(std::memcmp(rgb.data() + y * c.pitch * 4, bgra.data() + y * c.stride, c.w * 4), 0);
    }
  }
}

// --- WriteSample over a stand-in sample ---

class FakeBuffer : public SampleBuffer {
 public:
  // Every byte of the buffer starts at 0xAB, so the test can tell whether the writer ran.
  FakeBuffer(bool two_d, uint32_t length, ptrdiff_t pitch)
      : two_d_(two_d), pitch_(pitch), bytes_(length, 0xAB) {}
  bool has_2d() const override { return two_d_; }
  // Both lock methods count successful locks and fail with fail_lock when it is set, without
  // counting; the test expects the count to be back at zero when WriteSample returns.
  HResult lock_2d(uint8_t** first_row, ptrdiff_t* pitch, uint32_t* length) override {
    if (fail_lock) return fail_lock;
    *first_row = bytes_.data(), *pitch = pitch_, *length = static_cast<uint32_t>(bytes_.size());
    ++locks;
    return kOk;
  }
  HResult unlock_2d() override { return --locks, kOk; }
  HResult contiguous_length(uint32_t* length) override {
    *length = static_cast<uint32_t>(bytes_.size());
    return kOk;
  }
  HResult lock(uint8_t** data, uint32_t* max_length) override {
    if (fail_lock) return fail_lock;
    *data = bytes_.data(), *max_length = static_cast<uint32_t>(bytes_.size());
    ++locks;
    return kOk;
  }
  HResult unlock() override { return --locks, kOk; }
  // Records the length WriteSample reports, so the test can check it afterwards.
  HResult set_current_length(uint32_t length) override { return current = length, kOk; }

  bool two_d_;
  ptrdiff_t pitch_;
  std::vector<uint8_t> bytes_;
  int locks = 0;
  uint32_t current = 0;
  HResult fail_lock = kOk;
};

class FakeSample : public MediaSample {
 public:
  explicit FakeSample(FakeBuffer* b) : b_(b) {}
  HResult buffer(SampleBuffer** out) override {
    *out = b_;
    return kOk;
  }
  FakeBuffer* b_;
};

TEST(WriteSample, LocksWritesAndSetsTheLength) {
  struct Case {
    const char* name;
    bool two_d;
    Subtype subtype;
    uint32_t length;
    HResult writer_result;
    HResult want;
    uint32_t want_length;  // current length afterwards
    ptrdiff_t want_pitch;  // pitch the writer saw; 0 when it was not called
  };
  const uint32_t nv12 = 64 * 48 * 3 / 2, rgb = 64 * 48 * 4;
  // With a 2-D buffer the writer gets the buffer's pitch of 80 and the whole buffer length is kept
  // as the current length; a plain buffer gets the packed pitch (64 for NV12, 256 for RGB32) and
  // exactly the frame size. A buffer one byte short gives kUnexpected before the writer runs, and
  // a writer's failure is returned with no length set.
  const Case cases[] = {
      {"2-D NV12", true, Subtype::nv12, nv12 + 500, kOk, kOk, nv12 + 500, 80},
      {"plain NV12", false, Subtype::nv12, nv12 + 500, kOk, kOk, nv12, 64},
      {"plain RGB32", false, Subtype::rgb32, rgb, kOk, kOk, rgb, 256},
      {"2-D one byte short", true, Subtype::nv12, nv12 - 1, kOk, kUnexpected, 0, 0},
      {"plain one byte short", false, Subtype::rgb32, rgb - 1, kOk, kUnexpected, 0, 0},
      {"writer fails", false, Subtype::nv12, nv12, kInvalidMediaType, kInvalidMediaType, 0, 64},
  };
  for (const auto& c : cases) {
    FakeBuffer buffer(c.two_d, c.length, 80);
    FakeSample sample(&buffer);
    ptrdiff_t seen_pitch = 0;
    // The writer stores one byte so a short buffer would show a write if the writer were called.
    const HResult hr = WriteSample(&sample, c.subtype, 64, 48, [&](uint8_t* dest, ptrdiff_t pitch) {
      seen_pitch = pitch;
      dest[0] = 1;
      return c.writer_result;
    });
    EXPECT_EQ(hr, c.want) << c.name;
    EXPECT_EQ(buffer.current, c.want_length) << c.name;
    EXPECT_EQ(seen_pitch, c.want_pitch) << c.name;
    EXPECT_EQ(buffer.locks, 0) << c.name << ": left locked";
    // When the size check fails, the first byte must still hold its fill.
    if (c.want == kUnexpected) {
      EXPECT_EQ(buffer.bytes_[0], 0xAB) << c.name << ": wrote anyway";
    }
  }
  // A null sample is refused with kPointer before any buffer is touched.
  EXPECT_EQ(WriteSample(nullptr, Subtype::nv12, 2, 2, [](uint8_t*, ptrdiff_t) { return kOk; }), kPointer);
  FakeBuffer locked_out(true, 100, 2);
  // A failed lock is returned unchanged.
  locked_out.fail_lock = kOutOfMemory;
  FakeSample sample(&locked_out);
  EXPECT_EQ(WriteSample(&sample, Subtype::nv12, 2, 2, [](uint8_t*, ptrdiff_t) { return kOk; }), kOutOfMemory);
}

}  // namespace
}  // namespace qvcam::camera
