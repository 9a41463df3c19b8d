/*
 * Turns a fragmented MP4 held in memory into a plan for a regular one, then writes that plan out.
 * Span and scan walk boxes with every read bounds-checked. Planner reads the per-track defaults
 * from "moov", then each "moof"'s "traf" boxes into one sample list per track with one chunk per
 * "trun", and orders all chunks by input offset. It builds the new "moov" twice: the first pass
 * only measures its length, so the second can give each chunk its final offset.
 * write_finished_file emits "ftyp", that "moov", a 16-byte "mdat" header and the copy runs, and
 * finish_recording_job does all this under the recording's lock through a ".part" file and a
 * rename.
 */
#include "library/finisher.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/library_root.h"
#include "library/file_commands.h"
#include "library/paths.h"
#include "platform/file_ops.h"
#include "platform/files.h"

namespace qvcam::library {
namespace {

// Wide enough that sums of 32-bit durations, and a duration times a timescale, cannot overflow
// before they are clamped to 64 bits.
__extension__ using u128 = unsigned __int128;
__extension__ using i128 = __int128;

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// A stretch of the input; every read is checked against its end.
struct Span {
  const unsigned char* base = nullptr;  // the whole file
  uint64_t begin = 0;                   // absolute offsets
  uint64_t end = 0;
  uint64_t size() const { return end - begin; }
  // Tests offset first and then subtracts, so offset + n can never wrap around; has(size(), 0)
  // holds, has(size(), 1) does not.
  bool has(uint64_t offset, uint64_t n) const { return offset <= size() && size() - offset >= n; }
  // Big-endian, like every number in these boxes; it checks no bound, so each caller tests has()
  // first.
  uint32_t u32(uint64_t offset) const {
    const unsigned char* p = base + begin + offset;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  uint64_t u64(uint64_t offset) const { return uint64_t(u32(offset)) << 32 | u32(offset + 4); }
  uint8_t u8(uint64_t offset) const { return base[begin + offset]; }
};

struct Box {
  uint64_t start = 0;  // absolute offset of the box
  uint64_t size = 0;
  // 8 for a plain box, 16 when the size sits in the 64-bit field after the type.
  uint64_t header = 8;
  char type[4]{};
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
  // Content starts after the header, so offsets into a full box count from its version byte.
  Span content(const unsigned char* base) const { return Span{base, start + header, start + size}; }
  // The whole box, header included, for copying it unchanged into the output.
  std::string_view bytes(const unsigned char* base) const {
    return {reinterpret_cast<const char*>(base + start), static_cast<size_t>(size)};
  }
};

// The boxes of a range, in order; a box that does not fit ends the scan.
std::vector<Box> scan(const Span& range) {
  std::vector<Box> boxes;
  uint64_t pos = 0;
  while (range.has(pos, 8)) {
    Box b;
    b.start = range.begin + pos;
    uint32_t size32 = range.u32(pos);
    std::memcpy(b.type, range.base + b.start + 4, 4);
    uint64_t left = range.size() - pos;
    // A size of 1 means the real size is the u64 after the type; with fewer than 16 bytes left it
    // falls through as a size of 1, which is below the header and ends the scan.
    if (size32 == 1 && left >= 16) {
      b.size = range.u64(pos + 8);
      b.header = 16;
    } else if (size32 == 0) {
      b.size = left;
    } else {
      b.size = size32;
    }
    // Example: at pos 0 of a 100-byte range, "00 00 00 18" + "ftyp" gives a 24-byte box and the
    // next starts at 24; a declared size of 200 does not fit, so the scan stops and keeps only the
    // boxes before it.
    if (b.size < b.header || b.size > left) break;
    boxes.push_back(b);
    pos += b.size;
  }
  return boxes;
}

// Only the first child of that type is returned.
std::optional<Box> find_child(const unsigned char* base, const Box& parent, const char* type) {
  for (const auto& b : scan(parent.content(base)))
    if (b.is(type)) return b;
  return std::nullopt;
}

// Per-track fallbacks from "trex", which a "tfhd" may override for its own fragment.
struct TrackDefaults {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// A sample's bytes follow the sample before it in its chunk, so only the chunk keeps an offset.
struct SampleInfo {
  uint32_t size = 0;
  uint32_t duration = 0;
  int32_t composition = 0;
  bool sync = false;
};

// The samples of one "trun": first and count index the track's sample list.
struct ChunkInfo {
  size_t first = 0;
  size_t count = 0;
  uint64_t offset = 0;  // of the first sample's bytes in the input
  uint64_t bytes = 0;   // of all its samples
};

struct TrackFragments {
  bool decode_known = false;
  uint64_t decode_time = 0;
  std::vector<SampleInfo> samples;
  std::vector<ChunkInfo> chunks;
};

// Where one chunk lies in the input, so that all tracks' chunks can be sorted into a single output
// order.
struct ChunkPlace {
  uint64_t offset = 0;
  uint32_t track = 0;
  size_t chunk = 0;
};

// Big-endian writers for the new boxes.
void put32(std::string& s, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  s.append(b, 4);
}
void put64(std::string& s, uint64_t v) {
  put32(s, uint32_t(v >> 32));
  put32(s, uint32_t(v));
}

// Boxes are written in place into one buffer: a box is opened with a size to come, its content
// appended, and its size filled in when it is closed. No box is copied into its parent.
size_t open_box(std::string& out, const char* type) {
  // Returns the box's start for close_box; the four zero bytes hold the place of its size.
  size_t at = out.size();
  put32(out, 0);
  out.append(type, 4);
  return at;
}
size_t open_full_box(std::string& out, const char* type, uint8_t version) {
  size_t at = open_box(out, type);
  // The version goes in the top byte; the flags stay zero.
  put32(out, uint32_t(version) << 24);
  return at;
}
// A u32 filled in later: a box's size, or an entry count known once the rows are written.
void patch32(std::string& out, size_t at, uint32_t v) {
  std::string field;
  put32(field, v);
  out.replace(at, 4, field);
}
Result<void> close_box(std::string& out, size_t at) {
  uint64_t size = out.size() - at;
  if (size > kU32Max) return Error{"the new \"" + out.substr(at + 4, 4) + "\" would pass 4 GiB"};
  patch32(out, at, uint32_t(size));
  return {};
}

Error too_short(const char* type) { return Error{std::string("the \"") + type + "\" box is too short"}; }

// The box's bytes with its duration field set (offsets from the content start by version).
Result<std::string> set_box_duration(const unsigned char* base, const Box& box, uint64_t offset_v0,
                                     uint64_t offset_v1, uint64_t value) {
  Span c = box.content(base);
  if (!c.has(0, 1)) return too_short(box.type);
  uint8_t version = c.u8(0);
  // Works on a copy of the whole box, so the input mapping is never written to.
  std::string out(box.bytes(base));
  uint64_t at = box.header;
  if (version == 1) {
    if (!c.has(offset_v1, 8)) return too_short(std::string(box.type, 4).c_str());
    std::string v;
    put64(v, value);
    out.replace(static_cast<size_t>(at + offset_v1), 8, v);
  } else {
    if (!c.has(offset_v0, 4)) return too_short(std::string(box.type, 4).c_str());
    std::string v;
    // A version 0 field holds only 32 bits, so a longer duration is stored as the largest u32.
    put32(v, uint32_t(std::min<uint64_t>(value, kU32Max)));
    out.replace(static_cast<size_t>(at + offset_v0), 4, v);
  }
  return out;
}

// The new "stbl" of one track, written into `out`.
Result<void> write_sample_table(std::string& out, const unsigned char* base, const Box& stsd,
                                const TrackFragments& t, const std::vector<uint64_t>& chunk_offsets) {
  const auto& s = t.samples;
  size_t stbl = open_box(out, "stbl");
  // The sample descriptions are copied from the input unchanged.
  out.append(stsd.bytes(base));
  // One row (count, value) per run of equal values.
  auto runs = [&](const char* type, uint8_t version, auto value) {
    size_t box = open_full_box(out, type, version);
    size_t count_at = out.size();
    put32(out, 0);
    uint32_t entries = 0;
    // Example: durations 512, 512, 512, 1024 give rows (3, 512) and (1, 1024) and an entry count
    // of 2; a track with no samples gets an empty table.
    for (size_t i = 0; i < s.size();) {
      size_t j = i + 1;
      while (j < s.size() && value(s[j]) == value(s[i])) ++j;
      put32(out, uint32_t(j - i));
      // A negative composition offset is written as its two's complement bits; that table is
      // version 1 whenever any offset is negative.
      put32(out, uint32_t(value(s[i])));
      ++entries;
      i = j;
    }
    patch32(out, count_at, entries);
    return close_box(out, box);
  };
  if (auto r = runs("stts", 0, [](const SampleInfo& x) { return x.duration; }); !r) return r;
  bool any_composition = false, any_negative = false, any_not_sync = false;
  for (const auto& x : s) {
    any_composition |= x.composition != 0;
    any_negative |= x.composition < 0;
    any_not_sync |= !x.sync;
  }
  // The composition table is written only if some offset is nonzero, and the sync table only if
  // some sample is not sync; without a sync table, every sample counts as sync.
  if (any_composition) {
    if (auto r = runs("ctts", any_negative ? 1 : 0, [](const SampleInfo& x) { return x.composition; }); !r)
      return r;
  }
  if (any_not_sync) {
    size_t box = open_full_box(out, "stss", 0);
    size_t count_at = out.size();
    put32(out, 0);
    uint32_t n = 0;
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i].sync) put32(out, uint32_t(i + 1)), ++n;
    patch32(out, count_at, n);
    if (auto r = close_box(out, box); !r) return r;
  }
  {
    size_t box = open_full_box(out, "stsc", 0);
    size_t count_at = out.size();
    put32(out, 0);
    uint32_t n = 0;
    std::optional<size_t> last;
    for (size_t c = 0; c < t.chunks.size(); ++c) {
      // A row is written only where the samples per chunk change: chunks of 5, 5 and 3 give rows
      // (1, 5, 1) and (3, 3, 1), the last field being description index 1.
      if (last && *last == t.chunks[c].count) continue;
      put32(out, uint32_t(c + 1));
      put32(out, uint32_t(t.chunks[c].count));
      put32(out, 1);
      last = t.chunks[c].count;
      ++n;
    }
    patch32(out, count_at, n);
    if (auto r = close_box(out, box); !r) return r;
  }
  {
    size_t box = open_full_box(out, "stsz", 0);
    // A shared size of 0 first, then one size per sample.
    put32(out, 0);
    put32(out, uint32_t(s.size()));
    for (const auto& x : s) put32(out, x.size);
    if (auto r = close_box(out, box); !r) return r;
  }
  {
    // Chunk offsets are always 64-bit, so this box's length does not depend on their values, and
    // both build passes give a "moov" of the same length.
    size_t box = open_full_box(out, "co64", 0);
    put32(out, uint32_t(chunk_offsets.size()));
    for (uint64_t o : chunk_offsets) put64(out, o);
    if (auto r = close_box(out, box); !r) return r;
  }
  return close_box(out, stbl);
}

// run() fills the track tables and spends the sample budget, so calling it twice on one object
// would add to what the first call gathered.
class Planner {
 public:
  Planner(const unsigned char* data, size_t size) : base_(data), size_(size) {}

  Result<FinishPlan> run() {
    FinishPlan plan;
    auto top = scan(Span{base_, 0, size_});
    std::optional<Box> ftyp, moov;
    bool any_moof = false;
    for (const auto& b : top) {
      if (!ftyp && b.is("ftyp")) ftyp = b;
      if (!moov && b.is("moov")) moov = b;
      any_moof |= b.is("moof");
    }
    if (!ftyp) return Error{"no ftyp"};
    if (!moov) return Error{"no moov"};
    // With no "moof" there is nothing fragmented to rewrite.
    if (!any_moof) {
      plan.unchanged = true;
      return plan;
    }
    if (auto r = read_defaults(*moov); !r) return r.error();
    for (const auto& b : top) {
      if (!b.is("moof")) continue;
      // Fragments are read in file order, so each track's samples and chunks follow the order in
      // which the pieces lie.
      for (const auto& traf : scan(b.content(base_)))
        if (traf.is("traf"))
          if (auto r = read_traf(b, traf); !r) return r.error();
    }
    for (auto& [id, t] : tracks_) {
      auto& s = t.samples;
      // The last sample has no later fragment to measure its length from, so a zero duration
      // borrows the one before it.
      if (s.size() >= 2 && s.back().duration == 0) s.back().duration = s[s.size() - 2].duration;
    }
    uint64_t movie_timescale = 1000;
    if (auto mvhd = find_child(base_, *moov, "mvhd")) {
      Span c = mvhd->content(base_);
      if (!c.has(0, 1)) return too_short("mvhd");
      // The timescale sits after the creation and modification times, which are 64-bit in version
      // 1.
      uint64_t at = c.u8(0) == 1 ? 20 : 12;
      if (!c.has(at, 4)) return too_short("mvhd");
      movie_timescale = std::max<uint32_t>(c.u32(at), 1);
    }
    for (const auto& [id, t] : tracks_)
      for (size_t c = 0; c < t.chunks.size(); ++c) places_.push_back({t.chunks[c].offset, id, c});
    std::sort(places_.begin(), places_.end(), [](const ChunkPlace& a, const ChunkPlace& b) {
      if (a.offset != b.offset) return a.offset < b.offset;
      if (a.track != b.track) return a.track < b.track;
      return a.chunk < b.chunk;
    });
    // Example: a 32-byte "ftyp" and a 1,000-byte "moov" put the first sample byte at 32 + 1000 +
    // 16 = 1048, the 16 being the large-size "mdat" header.
    uint64_t start = ftyp->size + 16;
    {
      // Only the first pass's length is needed; it is gone before the second pass.
      auto first = build_moov(*moov, movie_timescale, 0);
      if (!first) return first.error();
      start += first->size();
    }
    // Only offset values change between the passes, so this "moov" has the length counted into
    // start.
    auto second = build_moov(*moov, movie_timescale, start);
    if (!second) return second.error();
    plan.ftyp_offset = ftyp->start;
    plan.ftyp_size = ftyp->size;
    plan.moov = std::move(*second);
    for (const auto& p : places_) {
      // Samples of one chunk lie back to back, and so may chunks: copied as one run.
      const auto& chunk = tracks_[p.track].chunks[p.chunk];
      // Example: a 50-byte chunk at 100 and a chunk at 150 join into one run from 100; a chunk at
      // 300 starts a new run.
      if (!plan.runs.empty() && plan.runs.back().offset + plan.runs.back().size == chunk.offset)
        plan.runs.back().size += chunk.bytes;
      else
        plan.runs.push_back({chunk.offset, chunk.bytes});
      plan.payload_size += chunk.bytes;
    }
    return plan;
  }

 private:
  Result<void> read_defaults(const Box& moov) {
    auto mvex = find_child(base_, moov, "mvex");
    // Without "mvex" every track keeps zero defaults.
    if (!mvex) return {};
    for (const auto& trex : scan(mvex->content(base_))) {
      if (!trex.is("trex")) continue;
      Span c = trex.content(base_);
      if (!c.has(0, 24)) return too_short("trex");
      // Track id at 4, then duration, size and flags at 12, 16 and 20; a later "trex" for the same
      // track replaces an earlier one.
      defaults_[c.u32(4)] = {c.u32(12), c.u32(16), c.u32(20)};
    }
    return {};
  }

  Result<void> read_traf(const Box& moof, const Box& traf) {
    auto children = scan(traf.content(base_));
    auto tfhd_it = std::find_if(children.begin(), children.end(), [](const Box& b) { return b.is("tfhd"); });
    if (tfhd_it == children.end()) return Error{"no tfhd"};
    Span h = tfhd_it->content(base_);
    if (!h.has(0, 8)) return too_short("tfhd");
    // Each set bit adds one field, and the fields follow in a fixed order, so the bits are tested
    // below in that same order.
    uint32_t flags = h.u32(0) & 0xFFFFFF;
    uint32_t id = h.u32(4);
    // A copy, so the overrides read from this "tfhd" apply to this fragment only.
    TrackDefaults d = defaults_.count(id) ? defaults_[id] : TrackDefaults{};
    uint64_t pos = 8;
    // Without an explicit base, data offsets count from the start of the enclosing "moof".
    uint64_t base_offset = moof.start;
    auto field32 = [&](uint32_t& out) -> bool {
      if (!h.has(pos, 4)) return false;
      out = h.u32(pos);
      pos += 4;
      return true;
    };
    if (flags & 0x1) {
      if (!h.has(pos, 8)) return too_short("tfhd");
      base_offset = h.u64(pos);
      pos += 8;
    }
    uint32_t ignored = 0;
    // The description index is read only to step past it.
    if ((flags & 0x2) && !field32(ignored)) return too_short("tfhd");
    if ((flags & 0x8) && !field32(d.duration)) return too_short("tfhd");
    if ((flags & 0x10) && !field32(d.size)) return too_short("tfhd");
    if ((flags & 0x20) && !field32(d.flags)) return too_short("tfhd");
    // Creates the track's entry even if no sample is kept, so build_moov still keeps that track's
    // "trak".
    auto& t = tracks_[id];
    for (const auto& b : children) {
      if (!b.is("tfdt")) continue;
      Span c = b.content(base_);
      uint64_t base_time = 0;
      // Only the first "tfdt" counts; version 1 holds a 64-bit time.
      if (c.has(0, 1) && c.u8(0) == 1) {
        if (!c.has(4, 8)) return too_short("tfdt");
        base_time = c.u64(4);
      } else {
        if (!c.has(4, 4)) return too_short("tfdt");
        base_time = c.u32(4);
      }
      // decode_time is the end of the last sample, so its start is decode_time minus its duration:
      // with decode_time 9000, a last duration of 1000 and a new base of 9500, the last sample
      // becomes 1500 long; a gap of zero or less leaves it as it was.
      if (!t.samples.empty() && t.decode_known) {
        // The gap from the last sample's start to this fragment's start, which may be negative.
        i128 d128 = i128(base_time) + t.samples.back().duration - i128(t.decode_time);
        if (d128 > 0 && d128 <= i128(kU32Max)) t.samples.back().duration = uint32_t(d128);
      }
      t.decode_time = base_time;
      t.decode_known = true;
      break;
    }
    // Shared by the fragment's "trun" boxes: one without its own offset continues where the
    // previous one ended.
    uint64_t data_pos = base_offset;
    for (const auto& b : children) {
      if (!b.is("trun")) continue;
      if (auto r = read_trun(b, d, t, base_offset, data_pos); !r) return r;
    }
    return {};
  }

  Result<void> read_trun(const Box& trun, const TrackDefaults& d, TrackFragments& t, uint64_t base_offset,
                         uint64_t& data_pos) {
    Span c = trun.content(base_);
    if (!c.has(0, 8)) return too_short("trun");
    uint32_t flags = c.u32(0) & 0xFFFFFF;
    uint64_t count = c.u32(4);
    uint64_t pos = 8;
    if (flags & 0x1) {
      if (!c.has(pos, 4)) return too_short("trun");
      // Signed, relative to the fragment's base offset.
      auto offset = static_cast<int32_t>(c.u32(pos));
      pos += 4;
      i128 where = i128(base_offset) + offset;
      if (where < 0) return Error{"a \"trun\" points before the file"};
      // Past the end, the recording was cut before this piece's data: its samples are dropped.
      if (where > i128(size_)) {
        data_pos = size_;
        return {};
      }
      data_pos = uint64_t(where);
    }
    uint32_t first_flags = d.flags;
    bool has_first_flags = flags & 0x4;
    if (has_first_flags) {
      if (!c.has(pos, 4)) return too_short("trun");
      first_flags = c.u32(pos);
      pos += 4;
    }
    // Bits 0x100 to 0x800 each add a 4-byte column per sample: flags 0x301 give 8-byte rows, so 30
    // samples need 240 bytes; with entry at most 16 and count below 2^32, the product cannot
    // overflow.
    uint64_t entry = 4 * uint64_t(std::popcount(flags & 0xF00u));
    // The count is checked against the table that must hold it before anything depends on it.
    if (entry > 0 && !c.has(pos, entry * count))
      return Error{"a \"trun\" holds fewer samples than it declares"};
    // Also makes sure d.size is nonzero before the division below.
    if (!(flags & 0x200) && d.size == 0 && count > 0)
      return Error{"a \"trun\" declares samples without a size"};
    // Without a table each sample takes at least a byte of the budget, so the loop ends soon.
    if (entry == 0 && count > 0) count = std::min<uint64_t>(count, sample_bytes_left_ / d.size + 1);
    size_t first_sample = t.samples.size();
    const uint64_t chunk_offset = data_pos;
    for (uint64_t i = 0; i < count; ++i) {
      // First-sample flags replace the default for sample 0 only, and a per-sample flags column
      // overrides both.
      uint32_t duration = d.duration, sample_size = d.size,
               sample_flags = (i == 0 && has_first_flags) ? first_flags : d.flags;
      int32_t composition = 0;
      if (flags & 0x100) duration = c.u32(pos), pos += 4;
      if (flags & 0x200) sample_size = c.u32(pos), pos += 4;
      if (flags & 0x400) sample_flags = c.u32(pos), pos += 4;
      if (flags & 0x800) composition = static_cast<int32_t>(c.u32(pos)), pos += 4;
      if (data_pos > size_ || sample_size > size_ - data_pos) break;  // cut off at the end of the file
      // Samples of a real recording never share bytes, so together they fit in the file. Pieces
      // that point back at the same bytes again and again would otherwise plan a sample list
      // that grows with the square of the file.
      if (sample_size > sample_bytes_left_) return Error{"the samples hold more bytes than the file"};
      sample_bytes_left_ -= sample_size;
      // A sample counts as sync when bit 0x00010000 of its flags is clear.
      t.samples.push_back({sample_size, duration, composition, (sample_flags & 0x00010000) == 0});
      // Keeps decode_time at the end of the last sample, for the next "tfdt" to measure against.
      if (t.decode_known) t.decode_time += duration;
      data_pos += sample_size;
    }
    // A "trun" that keeps no sample adds no chunk.
    if (t.samples.size() > first_sample)
      t.chunks.push_back(
          {first_sample, t.samples.size() - first_sample, chunk_offset, data_pos - chunk_offset});
    return {};
  }

  // One kept track's boxes, found and checked before anything is written.
  struct KeptTrak {
    uint32_t id = 0;
    const TrackFragments* fragments = nullptr;
    // Positions in the input, read again when the track is written.
    Box trak, mdia, minf, stsd;
    std::string tkhd, mdhd;  // with their new durations
  };

  Result<std::string> build_moov(const Box& moov, uint64_t movie_timescale, uint64_t payload_start) {
    // Each chunk's offset in the new file, laid back to back in the sorted order from
    // payload_start.
    std::map<std::pair<uint32_t, size_t>, uint64_t> offsets;
    uint64_t at = payload_start;
    for (const auto& p : places_) {
      offsets[{p.track, p.chunk}] = at;
      at += tracks_[p.track].chunks[p.chunk].bytes;
    }
    std::vector<KeptTrak> kept;
    std::set<uint32_t> kept_ids;
    u128 movie_duration = 0;
    auto moov_children = scan(moov.content(base_));
    for (const auto& trak : moov_children) {
      if (!trak.is("trak")) continue;
      auto tkhd = find_child(base_, trak, "tkhd");
      if (!tkhd) return Error{"no tkhd"};
      Span th = tkhd->content(base_);
      if (!th.has(0, 1)) return too_short("tkhd");
      // The track id follows the two times, which are 64-bit in version 1.
      uint64_t id_at = th.u8(0) == 1 ? 20 : 12;
      if (!th.has(id_at, 4)) return too_short("tkhd");
      uint32_t id = th.u32(id_at);
      auto found = tracks_.find(id);
      // A "trak" whose track had no fragment is left out of the new "moov".
      if (found == tracks_.end()) continue;
      // Each kept "trak" carries its track's whole table: one named again would repeat it.
      if (!kept_ids.insert(id).second) return Error{fmt::format("two \"trak\" boxes name track {}", id)};
      const auto& t = found->second;
      auto mdia = find_child(base_, trak, "mdia");
      if (!mdia) return Error{"no mdia"};
      auto mdhd = find_child(base_, *mdia, "mdhd");
      if (!mdhd) return Error{"no mdhd"};
      Span mh = mdhd->content(base_);
      if (!mh.has(0, 1)) return too_short("mdhd");
      uint64_t ts_at = mh.u8(0) == 1 ? 20 : 12;
      if (!mh.has(ts_at, 4)) return too_short("mdhd");
      // A zero timescale is taken as 1, since it divides below.
      uint64_t media_timescale = std::max<uint32_t>(mh.u32(ts_at), 1);
      u128 media = 0;
      for (const auto& s : t.samples) media += s.duration;
      uint64_t media_duration = media > kU64Max ? kU64Max : uint64_t(media);
      // Example: 900,000 media ticks at 90,000 per second, in a movie timescale of 1,000, give
      // 10,000.
      u128 track128 = u128(media_duration) * movie_timescale / media_timescale;
      uint64_t track_duration = track128 > kU64Max ? kU64Max : uint64_t(track128);
      movie_duration = std::max<u128>(movie_duration, track_duration);
      auto new_tkhd = set_box_duration(base_, *tkhd, 20, 28, track_duration);
      if (!new_tkhd) return new_tkhd.error();
      auto new_mdhd = set_box_duration(base_, *mdhd, 16, 24, media_duration);
      if (!new_mdhd) return new_mdhd.error();
      auto minf = find_child(base_, *mdia, "minf");
      if (!minf) return Error{"no minf"};
      auto stbl = find_child(base_, *minf, "stbl");
      if (!stbl) return Error{"no stbl"};
      auto stsd = find_child(base_, *stbl, "stsd");
      if (!stsd) return Error{"no stsd"};
      kept.push_back({id, &t, trak, *mdia, *minf, *stsd, std::move(*new_tkhd), std::move(*new_mdhd)});
    }
    // Written in place: the input's children in order, with the named boxes replaced.
    std::string out;
    size_t moov_at = open_box(out, "moov");
    for (const auto& b : moov_children) {
      // "mvex" and the old "trak" boxes are dropped; the rebuilt tracks are appended after all
      // other children, so they end up last.
      if (b.is("mvex") || b.is("trak")) continue;
      if (b.is("mvhd")) {
        auto mvhd = set_box_duration(base_, b, 16, 24, uint64_t(movie_duration));
        if (!mvhd) return mvhd.error();
        out += *mvhd;
      } else {
        out.append(b.bytes(base_));
      }
    }
    for (const auto& k : kept) {
      std::vector<uint64_t> chunk_offsets;
      // Each chunk's final offset, looked up by track and chunk index.
      for (size_t c = 0; c < k.fragments->chunks.size(); ++c) chunk_offsets.push_back(offsets[{k.id, c}]);
      auto write_minf = [&]() -> Result<void> {
        size_t minf_at = open_box(out, "minf");
        for (const auto& b : scan(k.minf.content(base_))) {
          if (!b.is("stbl")) {
            out.append(b.bytes(base_));
          } else if (auto r = write_sample_table(out, base_, k.stsd, *k.fragments, chunk_offsets); !r) {
            return r;
          }
        }
        return close_box(out, minf_at);
      };
      auto write_mdia = [&]() -> Result<void> {
        size_t mdia_at = open_box(out, "mdia");
        for (const auto& b : scan(k.mdia.content(base_))) {
          if (b.is("mdhd")) {
            out += k.mdhd;
          } else if (!b.is("minf")) {
            out.append(b.bytes(base_));
          } else if (auto r = write_minf(); !r) {
            return r;
          }
        }
        return close_box(out, mdia_at);
      };
      size_t trak_at = open_box(out, "trak");
      // The "edts" box is dropped; every other child except "tkhd" and "mdia" is copied as it is.
      for (const auto& b : scan(k.trak.content(base_))) {
        if (b.is("tkhd")) {
          out += k.tkhd;
        } else if (b.is("mdia")) {
          if (auto r = write_mdia(); !r) return r.error();
        } else if (!b.is("edts")) {
          out.append(b.bytes(base_));
        }
      }
      if (auto r = close_box(out, trak_at); !r) return r.error();
    }
    if (auto r = close_box(out, moov_at); !r) return r.error();
    return out;
  }

  const unsigned char* base_;
  uint64_t size_;
  uint64_t sample_bytes_left_ = size_;
  std::map<uint32_t, TrackDefaults> defaults_;
  std::map<uint32_t, TrackFragments> tracks_;
  std::vector<ChunkPlace> places_;
};

// Writes the planned file through one 1 MiB buffer.
Result<void> write_finished_file(const path& part, const unsigned char* data, const FinishPlan& plan) {
  auto out = files::OutputFile::create_work(part);
  if (!out) return out.error();
  constexpr size_t kBuffer = 1 << 20;
  std::string buffer;
  buffer.reserve(kBuffer);
  auto put = [&](const void* p, uint64_t n) -> Result<void> {
    auto* bytes = static_cast<const char*>(p);
    while (n > 0) {
      // Fills the buffer and writes it only when exactly full, so large runs pass through in 1 MiB
      // pieces.
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, kBuffer - buffer.size()));
      buffer.append(bytes, take);
      bytes += take;
      n -= take;
      if (buffer.size() == kBuffer) {
        if (auto w = out->write_all(buffer.data(), buffer.size()); !w) return w;
        buffer.clear();
      }
    }
    return {};
  };
  if (auto w = put(data + plan.ftyp_offset, plan.ftyp_size); !w) return w;
  if (auto w = put(plan.moov.data(), plan.moov.size()); !w) return w;
  std::string mdat;
  // A size field of 1 followed by a 64-bit size: the header is 16 bytes whatever the payload,
  // matching the 16 counted in run() and output_size().
  put32(mdat, 1);
  mdat += "mdat";
  put64(mdat, 16 + plan.payload_size);
  if (auto w = put(mdat.data(), mdat.size()); !w) return w;
  for (const auto& run : plan.runs)
    if (auto w = put(data + run.offset, run.size); !w) return w;
  if (!buffer.empty())
    if (auto w = out->write_all(buffer.data(), buffer.size()); !w) return w;
  return out->sync_and_close();
}

}  // namespace

Result<FinishPlan> plan_finished_file(const unsigned char* data, size_t size) {
  return Planner(data, size).run();
}

Result<void> finish_recording_job(const path& file) {
  auto name = file.filename().string();
  auto dot = name.rfind('.');
  // A name without a dot after its first character, or with an extension other than mp4, returns
  // success untouched.
  if (dot == std::string::npos || dot == 0 || name == ".." || extension_of(name) != "mp4") return {};
  auto state = recording_state(file);
  // Held until the function returns, rename included.
  std::lock_guard g(state->lock);
  auto input = files::MappedFile::open(file);
  if (!input) return input.error();
  auto plan = plan_finished_file(input->data(), input->size());
  if (!plan) return plan.error();
  if (!plan->unchanged) {
    path part = file;
    // "clip.mp4" becomes "clip.mp4.part".
    part.replace_filename(name.substr(0, dot) + std::string(kFinishPartEnd));
    auto written = write_finished_file(part, input->data(), *plan);
    // The whole planned file must be on the disk before it takes the recording's place.
    if (written) {
      auto info = files::entry_info(part);
      if (!info)
        written = info.error();
      else if (info->size != plan->output_size())
        written = Error{"the finished file came out short"};
    }
    // The mapping is released before the rename, whether or not the write succeeded.
    input->close();
    if (written) written = files::rename_replace(part, file);
    if (!written) {
      (void)files::remove(part);
      return written.error();
    }
  }
  // Set also when the file needed no rewrite.
  state->finished = true;
  return {};
}

Result<void> library_finish_recording(const std::string& rel, Clock& clock) {
  wait_for_root_before_writing(clock);
  auto file = resolve_library_path(rel);
  if (!file) return file.error();
  // Only a recording is rewritten, never another MP4 of the library (nor the root itself).
  auto recordings = core::library_root() / "Recordings";
  // The "Recordings" folder itself is refused as well as anything outside it.
  if (!lies_inside(recordings, *file) || *file == recordings) return Error{"only recordings can be finished"};
  return finish_recording_job(*file);
}

}  // namespace qvcam::library
