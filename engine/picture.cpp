/*
 * Turns a webcam picture held in a shared byte area into the model's input, a grid of `rows` by
 * 256 RGB floats in [0, 1], and maps device, engine and model words to their enums. sample_map
 * works out, once per call, which two source columns or rows each output sample blends and by how
 * much, for both full-resolution and half-resolution chroma planes. PlaneReader turns those sample
 * numbers into checked byte positions within one plane, while column_bytes and mix give a faster
 * route for rows that lie wholly inside the area. prepare_picture_into picks the packed RGB or YUV
 * route from the format and writes pixels row by row as red, green, blue.
 */
#include "engine/picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace qvcam::engine {

// The array index is the Device value, so the words must stay in the enum's order: "ovcpu" gives
// Device 3. Matching is exact, so "GPU" or " gpu" give nothing.
std::optional<Device> device_from_word(const std::string& word) {
  static constexpr std::array<const char*, 5> words{"auto", "gpu", "cpu", "ovcpu", "ovgpu"};
  for (size_t i = 0; i < words.size(); ++i) {
    if (word == words[i]) return static_cast<Device>(i);
  }
  return std::nullopt;
}

std::optional<Model> model_from_word(const std::string& word) {
  static constexpr std::array<const char*, 3> words{"balanced", "best", "modnet"};
  for (size_t i = 0; i < words.size(); ++i) {
    if (word == words[i]) return static_cast<Model>(i);
  }
  return std::nullopt;
}

const char* engine_word(EngineKind engine) {
  // The index is the EngineKind value; these are the device words without "auto", each one place
  // lower.
  static constexpr std::array<const char*, 4> words{"gpu", "cpu", "ovcpu", "ovgpu"};
  return words[static_cast<size_t>(engine)];
}

const char* model_word(Model model) {
  static constexpr std::array<const char*, 3> words{"balanced", "best", "modnet"};
  return words[static_cast<size_t>(model)];
}

// Device values sit one above the EngineKind of the same word, so Device::cpu (2) gives
// EngineKind::cpu (1).
EngineKind engine_of(Device device) { return static_cast<EngineKind>(static_cast<int>(device) - 1); }

namespace {

constexpr uint64_t kNowhere = std::numeric_limits<uint64_t>::max();

// One output sample along one axis: the two full-resolution source samples p0, p1 and the weight f
// of p1, then the same for the half-resolution chroma plane (c0, c1, cf).
struct SampleMap {
  uint64_t p0, p1;
  float f;
  uint64_t c0, c1;
  float cf;
};

// Output sample i maps to source coordinate x = (i + 0.5) * size / outputs - 0.5, so sample
// centres line up, and x is clamped so edges repeat the border sample. Example: size 640 and 256
// outputs give s = 2.5; i = 0 has x = 0.75, p0 = 0, p1 = 1, f = 0.75, and i = 255 has x = 638.25,
// p0 = 638, p1 = 639, f = 0.25.
std::vector<SampleMap> sample_map(size_t outputs, uint64_t size) {
  std::vector<SampleMap> map(outputs);
  const float s = static_cast<float>(size) / static_cast<float>(outputs);
  // Chroma planes hold size / 2 rounded up samples, so an odd size of 5 has 3.
  const uint64_t chroma = size - size / 2;
  for (size_t i = 0; i < outputs; ++i) {
    float x = (static_cast<float>(i) + 0.5f) * s - 0.5f;
    float xc = std::clamp(x, 0.0f, static_cast<float>(size - 1));
    auto& m = map[i];
    m.p0 = static_cast<uint64_t>(std::floor(xc));
    m.p1 = std::min(m.p0 + 1, size - 1);
    m.f = xc - static_cast<float>(m.p0);
    // Halves the luma coordinate about pixel centres: x = 0.75 gives u = 0.125, so c0 = 0, c1 = 1,
    // cf = 0.125.
    float u = (x + 0.5f) * 0.5f - 0.5f;
    float uc = std::clamp(u, 0.0f, static_cast<float>(chroma - 1));
    m.c0 = static_cast<uint64_t>(std::floor(uc));
    m.c1 = std::min(m.c0 + 1, chroma - 1);
    m.cf = uc - static_cast<float>(m.c0);
  }
  return map;
}

// a x b + c, or kNowhere when the sum does not fit in 64 bits.
uint64_t place(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t product = 0, sum = 0;
  // A kNowhere input also gives kNowhere, so a failed position stays failed through later steps.
  if (a == kNowhere || __builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
    return kNowhere;
  }
  return sum;
}

// One plane seen through the maps: byte positions of the two rows and two columns of a sample.
// Rows whose every sample lies inside the area are read directly; others check each position.
class PlaneReader {
 public:
  PlaneReader(std::span<const std::byte> area, std::pair<uint64_t, uint64_t> plane, uint64_t bytes_per_sample,
              uint64_t columns)
      : area_(area), offset_(plane.first), stride_(plane.second), bps_(bytes_per_sample) {
    // kNowhere when columns * bytes per sample overflows, which makes every row count as not
    // direct.
    row_end_ = place(columns, bps_, 0);  // one past the last byte of a row, from its start
  }

  // Must run for each output row before bilinear, row0 or row1; until then both bases are
  // kNowhere.
  void set_rows(uint64_t b0, uint64_t b1) {
    row0_ = place(b0, stride_, offset_);
    row1_ = place(b1, stride_, offset_);
    fast_ = inside(row0_) && inside(row1_);
  }
  // Whether both rows lie wholly inside the area, so their bytes can be read directly.
  bool direct() const { return fast_; }
  uint64_t row0() const { return row0_; }
  uint64_t row1() const { return row1_; }
  // a0 and a1 are sample columns, byte the byte within a sample (1 for V in NV12), fa and fb the
  // column and row weights; columns are mixed first, then rows.
  float bilinear(uint64_t a0, uint64_t a1, float fa, uint64_t byte, float fb) const {
    float v00, v10, v01, v11;
    if (fast_) {
      const auto* d = reinterpret_cast<const uint8_t*>(area_.data());
      const uint64_t c0 = a0 * bps_ + byte, c1 = a1 * bps_ + byte;
      // Reads straight from the area: set_rows found both rows ending inside it, and sample_map
      // keeps sample columns below the plane's width.
      v00 = d[row0_ + c0], v10 = d[row0_ + c1], v01 = d[row1_ + c0], v11 = d[row1_ + c1];
    } else {
      v00 = at(row0_, a0, byte), v10 = at(row0_, a1, byte), v01 = at(row1_, a0, byte),
      v11 = at(row1_, a1, byte);
    }
    float top = v00 + (v10 - v00) * fa;
    float bottom = v01 + (v11 - v01) * fa;
    return top + (bottom - top) * fb;
  }

 private:
  // True when bytes row_base up to row_base + row_end_ fit in the area; an overflowing sum counts
  // as outside.
  bool inside(uint64_t row_base) const {
    uint64_t end = 0;
    return row_base != kNowhere && row_end_ != kNowhere &&
           !__builtin_add_overflow(row_base, row_end_, &end) && end <= area_.size();
  }
  // Gives 0 for a position past the area or one whose arithmetic overflows, so a short plane
  // layout darkens samples instead of reading past the area.
  uint8_t at(uint64_t row_base, uint64_t column, uint64_t byte) const {
    uint64_t pos = place(column, bps_, byte);
    if (pos == kNowhere || row_base == kNowhere || __builtin_add_overflow(pos, row_base, &pos)) return 0;
    return pos < area_.size() ? static_cast<uint8_t>(area_[pos]) : 0;
  }

  std::span<const std::byte> area_;
  uint64_t offset_, stride_, bps_;
  uint64_t row_end_ = kNowhere;
  uint64_t row0_ = kNowhere, row1_ = kNowhere;
  bool fast_ = false;
};

// Colour conversion can land below 0 or above 255; the clamp keeps every output in [0, 1].
float unit(float v) {
  float x = v / 255.0f;
  if (x < 0.0f) x = 0.0f;
  if (x > 1.0f) x = 1.0f;
  return x;
}

}  // namespace

namespace {

// Byte positions of one column's two samples within a row, for rows read directly.
struct ColumnBytes {
  uint32_t a0, a1;
  float f;
};

// Columns of one plane as byte positions, or nothing when a position does not fit 32 bits (such
// rows are never read directly: a row that long lies past any picture area).
std::optional<std::vector<ColumnBytes>> column_bytes(const std::vector<SampleMap>& columns, bool chroma,
                                                     uint64_t bytes_per_sample, uint64_t byte) {
  // Positions depend only on the columns, so they are worked out once per call and reused for
  // every output row.
  std::vector<ColumnBytes> out(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& m = columns[i];
    uint64_t a0 = place(chroma ? m.c0 : m.p0, bytes_per_sample, byte);
    uint64_t a1 = place(chroma ? m.c1 : m.p1, bytes_per_sample, byte);
    if (a0 > UINT32_MAX || a1 > UINT32_MAX) return std::nullopt;
    out[i] = {static_cast<uint32_t>(a0), static_cast<uint32_t>(a1), chroma ? m.cf : m.f};
  }
  return out;
}

// The bilinear value of the samples at `c` in rows `r0` and `r1`, in the order PlaneReader mixes
// them, so both roads give the same floats.
inline float mix(const uint8_t* r0, const uint8_t* r1, const ColumnBytes& c, float fb) {
  float v00 = r0[c.a0], v10 = r0[c.a1], v01 = r1[c.a0], v11 = r1[c.a1];
  float top = v00 + (v10 - v00) * c.f;
  float bottom = v01 + (v11 - v01) * c.f;
  return top + (bottom - top) * fb;
}

}  // namespace

Result<void> prepare_picture_into(const Picture& picture, std::span<const std::byte> area, size_t rows,
                                  std::span<float> out_values) {
  // Bilinear mixing needs two source rows and two columns, so a picture 1 pixel wide or tall is
  // refused before any plane is read.
  if (picture.width < 2 || picture.height < 2 || picture.planes.empty()) {
    return Error{"picture too small: " + std::to_string(picture.width) + "x" +
                 std::to_string(picture.height)};
  }
  std::string format = picture.format;
  // Upper-cases ASCII letters only, so "nv12" is taken like "NV12".
  for (char& c : format) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto columns = sample_map(kInputSide, picture.width);
  // Maps the picture's full height onto `rows` outputs, so asking for 144 rows gives a 144 x 256
  // grid of the whole picture.
  auto row_map = sample_map(rows, picture.height);

  enum class Kind { nv12, i420, rgb, bgr } kind;
  if (format == "NV12")
    kind = Kind::nv12;
  else if (format == "I420")
    kind = Kind::i420;
  else if (format == "RGBA" || format == "RGBX")
    kind = Kind::rgb;
  else if (format == "BGRA" || format == "BGRX")
    kind = Kind::bgr;
  else
    return Error{"picture format " + format + " not handled"};
  // The RGB formats need only plane 0, already ensured by the non-empty check above.
  size_t planes = picture.planes.size();
  if (kind == Kind::nv12 && planes < 2) return Error{"NV12 without its color plane"};
  if (kind == Kind::i420 && planes < 2) return Error{"I420 without U"};
  if (kind == Kind::i420 && planes < 3) return Error{"I420 without V"};
  // rows * 256 * 3 floats: 196,608 for 256 rows.
  if (out_values.size() < rows * kInputSide * 3) return Error{"the output is too small"};

  const auto* data = reinterpret_cast<const uint8_t*>(area.data());
  float* o = out_values.data();
  if (kind == Kind::rgb || kind == Kind::bgr) {
    PlaneReader packed(area, picture.planes[0], 4, picture.width);
    // Byte 0 of each 4-byte pixel is red in RGBA/RGBX and blue in BGRA/BGRX; byte 1 is green
    // either way and byte 3 is never read.
    const uint64_t r = kind == Kind::rgb ? 0 : 2, b = kind == Kind::rgb ? 2 : 0;
    auto red = column_bytes(columns, false, 4, r), green = column_bytes(columns, false, 4, 1),
         blue = column_bytes(columns, false, 4, b);
    for (const auto& rm : row_map) {
      packed.set_rows(rm.p0, rm.p1);
      // The direct route needs both rows in bounds and all three column tables; otherwise the
      // checked reads give the same floats wherever bytes are inside.
      if (packed.direct() && red && green && blue) {
        const uint8_t *r0 = data + packed.row0(), *r1 = data + packed.row1();
        for (size_t i = 0; i < kInputSide; ++i) {
          *o++ = unit(mix(r0, r1, (*red)[i], rm.f));
          *o++ = unit(mix(r0, r1, (*green)[i], rm.f));
          *o++ = unit(mix(r0, r1, (*blue)[i], rm.f));
        }
        // Without this the checked loop would write another 768 values for the same row and
        // overrun the output.
        continue;
      }
      for (const auto& cm : columns) {
        *o++ = unit(packed.bilinear(cm.p0, cm.p1, cm.f, r, rm.f));
        *o++ = unit(packed.bilinear(cm.p0, cm.p1, cm.f, 1, rm.f));
        *o++ = unit(packed.bilinear(cm.p0, cm.p1, cm.f, b, rm.f));
      }
    }
    return {};
  }
  PlaneReader luma(area, picture.planes[0], 1, picture.width);
  // Half the width rounded up: width 641 gives 321 chroma columns.
  const uint64_t chroma_width = picture.width - picture.width / 2;
  const bool nv12 = kind == Kind::nv12;
  // NV12 keeps U and V interleaved in plane 1, two bytes per sample with U at byte 0 and V at byte
  // 1; I420 keeps them in planes 1 and 2, one byte each.
  PlaneReader u_plane(area, picture.planes[1], nv12 ? 2 : 1, chroma_width);
  PlaneReader v_plane(area, nv12 ? picture.planes[1] : picture.planes[2], nv12 ? 2 : 1, chroma_width);
  const uint64_t v_byte = nv12 ? 1 : 0;
  auto y_columns = column_bytes(columns, false, 1, 0),
       u_columns = column_bytes(columns, true, nv12 ? 2 : 1, 0),
       v_columns = column_bytes(columns, true, nv12 ? 2 : 1, v_byte);
  const bool columns_fit = y_columns && u_columns && v_columns;
  for (const auto& rm : row_map) {
    luma.set_rows(rm.p0, rm.p1);
    // Chroma rows use the half-height mapping (c0, c1, cf), since both formats halve chroma
    // vertically too.
    u_plane.set_rows(rm.c0, rm.c1);
    v_plane.set_rows(rm.c0, rm.c1);
    if (columns_fit && luma.direct() && u_plane.direct() && v_plane.direct()) {
      const uint8_t *y0 = data + luma.row0(), *y1 = data + luma.row1();
      const uint8_t *u0 = data + u_plane.row0(), *u1 = data + u_plane.row1();
      const uint8_t *v0 = data + v_plane.row0(), *v1 = data + v_plane.row1();
      for (size_t i = 0; i < kInputSide; ++i) {
        // Limited-range BT.601: Y is shifted by 16 and scaled, U and V centred on 128. Example: Y
        // 235 with U = V = 128 gives 219 * 1.164 = 254.9, so all three channels come out near 1.0.
        float y = (mix(y0, y1, (*y_columns)[i], rm.f) - 16.0f) * 1.164f;
        float u = mix(u0, u1, (*u_columns)[i], rm.cf) - 128.0f;
        float v = mix(v0, v1, (*v_columns)[i], rm.cf) - 128.0f;
        *o++ = unit(y + 1.596f * v);
        *o++ = unit(y - 0.392f * u - 0.813f * v);
        *o++ = unit(y + 2.017f * u);
      }
      continue;
    }
    for (const auto& cm : columns) {
      float y = (luma.bilinear(cm.p0, cm.p1, cm.f, 0, rm.f) - 16.0f) * 1.164f;
      float u = u_plane.bilinear(cm.c0, cm.c1, cm.cf, 0, rm.cf) - 128.0f;
      float v = v_plane.bilinear(cm.c0, cm.c1, cm.cf, v_byte, rm.cf) - 128.0f;
      *o++ = unit(y + 1.596f * v);
      *o++ = unit(y - 0.392f * u - 0.813f * v);
      *o++ = unit(y + 2.017f * u);
    }
  }
  return {};
}

// The vector is exactly rows * 256 * 3 floats, so the size check in prepare_picture_into passes
// and only picture errors come back.
Result<std::vector<float>> prepare_picture(const Picture& picture, std::span<const std::byte> area,
                                           size_t rows) {
  std::vector<float> out(rows * kInputSide * 3);
  if (auto r = prepare_picture_into(picture, area, rows, out); !r) return r.error();
  return out;
}

}  // namespace qvcam::engine
