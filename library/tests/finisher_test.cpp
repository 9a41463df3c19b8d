/*
 * Checks that finishing a recording turns a fragmented MP4 (an "ftyp" and "moov", then "moof" +
 * "mdat" pieces) into one "ftyp", one "moov" and one "mdat", and that refused, damaged or hostile
 * input leaves the file byte for byte with no ".part" beside it. PageRecording builds such
 * recordings box by box, and the Finisher fixture writes them the way the page does, through
 * new_recording_file and then library_append per piece. The tests read the result back with the
 * box helpers (all_boxes, find_box, rd32, rd64) to check tables and offsets. Real ffmpeg output is
 * probed for frames, duration and decode errors. Under the address sanitizer, allocator hooks
 * measure how much heap the planning step holds at once.
 */
#include "library/finisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (gcc installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// Installs one function called on each allocation and one on each free; heap_peak_of installs
// note_heap_peak and ignore_free through it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

#include "library/file_commands.h"
#include "library/paths.h"
#include "library/tests/library_fixture.h"
#include "library/tests/mp4_test_files.h"
#include "platform/files.h"

namespace qvcam::library {
namespace {

using namespace testing;

// The page recorder's layout: "ftyp" and "moov" first, then one "moof" + "mdat" per piece.
struct PageRecording {
  struct Sample {
    std::string bytes;
    // The track timescale set in init's "mdhd" is 1,000,000, so 33333 is a duration in
    // microseconds, about one frame at 30 fps.
    uint32_t duration = 33333;
    bool key = false;
  };
  // The default is only what init writes into "avcC"; PageLayoutWithRealVideoPlays replaces it
  // with one built from a real stream's SPS and PPS.
  std::string avcc = std::string("\x01\x42\xC0\x1E\xFF\xE1\x00\x00\x01\x00\x00", 11);
  uint32_t width = 320, height = 240;
  // Each fragment writes sequence + 1 into its "mfhd" and then increments it, so the pieces are
  // numbered 1, 2, 3 in the order they are built.
  uint32_t sequence = 0;

  // One video track with ID 1, sample tables that are all empty, and an "mvex" so that later
  // pieces may add samples.
  std::string init() const {
    // The nine-value transformation matrix written into both "mvhd" and "tkhd".
    std::string unity = be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x10000) + be32(0) + be32(0) +
                        be32(0) + be32(0x40000000);
    // Movie timescale 1000, duration 0, and a next track ID of 2 as the last field; the page
    // layout test reads that ID back at content offset 96 and expects it unchanged.
    std::string mvhd = full_box("mvhd", 0, 0,
                                be32(0) + be32(0) + be32(1000) + be32(0) + be32(0x10000) + be16(0x100) +
                                    std::string(10, '\0') + unity + std::string(24, '\0') + be32(2));
    // Track ID 1 is the third field; width and height are 16.16 fixed point, hence the shift by
    // 16.
    std::string tkhd =
        full_box("tkhd", 0, 3,
                 be32(0) + be32(0) + be32(1) + be32(0) + be32(0) + std::string(8, '\0') + be16(0) + be16(0) +
                     be16(0) + be16(0) + unity + be32(width << 16) + be32(height << 16));
    // Timescale 1,000,000, so the finished track duration can be checked as a plain sum of the
    // sample durations in microseconds.
    std::string mdhd =
        full_box("mdhd", 0, 0, be32(0) + be32(0) + be32(1000000) + be32(0) + be16(0x55C4) + be16(0));
    std::string hdlr =
        full_box("hdlr", 0, 0, be32(0) + "vide" + std::string(12, '\0') + "VideoHandler" + '\0');
    std::string avc1 =
        box("avc1", std::string(6, '\0') + be16(1) + std::string(16, '\0') + be16(uint16_t(width)) +
                        be16(uint16_t(height)) + be32(0x480000) + be32(0x480000) + be32(0) + be16(1) +
                        std::string(32, '\0') + be16(0x18) + be16(0xFFFF) + box("avcC", avcc));
    // An initialization segment carries no samples: one sample description, and empty "stts",
    // "stsc", "stsz" and "stco".
    std::string stbl =
        box("stbl", full_box("stsd", 0, 0, be32(1) + avc1) + full_box("stts", 0, 0, be32(0)) +
                        full_box("stsc", 0, 0, be32(0)) + full_box("stsz", 0, 0, be32(0) + be32(0)) +
                        full_box("stco", 0, 0, be32(0)));
    std::string dinf = box("dinf", full_box("dref", 0, 0, be32(1) + full_box("url ", 0, 1, "")));
    std::string minf =
        box("minf", full_box("vmhd", 0, 1, be16(0) + be16(0) + be16(0) + be16(0)) + dinf + stbl);
    std::string trak = box("trak", tkhd + box("mdia", mdhd + hdlr + minf));
    // The "trex" defaults for duration, size and flags are all zero, so each "trun" built here
    // must carry its own per-sample values.
    std::string mvex = box("mvex", full_box("trex", 0, 0, be32(1) + be32(1) + be32(0) + be32(0) + be32(0)));
    return box("ftyp", std::string("isom") + be32(512) + "isomiso6avc1mp41") +
           box("moov", mvhd + trak + mvex);
  }

  // Builds one "moof" + "mdat" whose samples start at base_time; "tfdt" is version 1, so the time
  // is 64-bit.
  std::string fragment(uint64_t base_time, const std::vector<Sample>& samples) {
    std::string rows, data;
    for (const auto& s : samples) {
      // Each row holds duration, size and flags, and the "trun" count is samples.size(); key
      // samples get the first flag value and all others the second.
      rows += be32(s.duration) + be32(uint32_t(s.bytes.size())) + be32(s.key ? 0x02000000 : 0x01010000);
      data += s.bytes;
    }
    // The data offset is the only value that changes between the two builds. It takes 4 bytes
    // either way, so the size of the "moof" does not depend on it.
    auto build = [&](uint32_t offset) {
      std::string traf =
          box("traf", full_box("tfhd", 0, 0x020000, be32(1)) + full_box("tfdt", 1, 0, be64(base_time)) +
                          full_box("trun", 0, 0x701, be32(uint32_t(samples.size())) + be32(offset) + rows));
      return box("moof", full_box("mfhd", 0, 0, be32(sequence + 1)) + traf);
    };
    std::string moof = build(0);
    // The offset counts from the start of the "moof" to the first payload byte, which lies past
    // the 8-byte "mdat" header; a 100-byte "moof", for example, gets offset 108.
    moof = build(uint32_t(moof.size() + 8));
    ++sequence;
    return moof + box("mdat", data);
  }
};

// Each test gets its own library root from LibraryTest; the helpers below work on paths relative
// to it.
class Finisher : public LibraryTest {
 protected:
  // Writes the recording the way the page does: a new file, then its pieces appended in order.
  std::string record(const std::vector<std::string>& pieces, const char* name = "Recording 1.mp4") {
    // new_recording_file picks the file's name under Recordings and returns its relative path;
    // each piece is then appended to that same file.
    auto rel = new_recording_file("Recordings", name, clock_);
    EXPECT_TRUE(rel.ok());
    for (const auto& p : pieces) EXPECT_TRUE(library_append(Header(*rel), p, clock_).ok());
    return *rel;
  }
  std::string file(const std::string& rel) const { return (root() / rel).string(); }
  // The finisher writes its work file under the recording's name plus ".part"; after any run,
  // whether it failed or succeeded, that name must be gone.
  bool has_part(const std::string& rel) const { return files::exists(root() / (rel + ".part")); }
};

TEST_F(Finisher, FilesThatNeedNoRewrite) {
  PageRecording page;
  std::string regular = page.init();
  struct Case {
    const char* name;
    std::string bytes;
    // An empty text marks a case that must succeed, and the bytes must stay the same either way.
    std::string error;  // empty: success
  } cases[] = {
      {"a.webm", "not an mp4", ""}, {".mp4", "not an mp4", ""},
      {"empty.mp4", "", "no ftyp"}, {"moovless.mp4", box("ftyp", "isom"), "no moov"},
      {"regular.mp4", regular, ""}, {"noftyp.mp4", box("moov", "") + box("moof", ""), "no ftyp"},
  };
  // Files that are not MP4 by name succeed without a change, while a ".mp4" name with no "ftyp" or
  // "moov" is refused; an init without pieces is already finished.
  for (const auto& c : cases) {
    auto p = put(std::string("Recordings/") + c.name, c.bytes);
    auto r = library_finish_recording(std::string("Recordings/") + c.name, clock_);
    EXPECT_EQ(r.ok() ? "" : r.error().text, c.error) << c.name;
    EXPECT_EQ(read(p), c.bytes) << c.name;
  }
  EXPECT_EQ(library_finish_recording("Recordings/../x.mp4", clock_).error().text,
            "not allowed: Recordings/../x.mp4");
  // Only recordings are finished: not the root, the folder itself or a video elsewhere.
  auto elsewhere = page.init() + page.fragment(0, {{"AAAA", 33333, true}});
  auto props = put("Props/clip.mp4", elsewhere);
  for (const char* rel : {".", "", "/", "Recordings", "Props/clip.mp4", "props/../Props/clip.mp4"}) {
    auto r = library_finish_recording(rel, clock_);
    EXPECT_FALSE(r.ok()) << rel;
    if (!r.ok()) {
      // A path containing ".." is refused as not allowed before the folder is checked; every other
      // path outside Recordings gets the recordings-only text.
      EXPECT_EQ(r.error().text, std::string(rel).find("..") != std::string::npos
                                    ? std::string("not allowed: ") + rel
                                    : "only recordings can be finished")
          << rel;
    }
  }
  EXPECT_EQ(read(props), elsewhere);
}

TEST_F(Finisher, PageLayoutBecomesOneMoovAndOneMdat) {
  PageRecording page;
  auto init = page.init();
  std::vector<PageRecording::Sample> first{
      {"AAAA", 33333, true}, {"BB", 33333, false}, {"CCC", 33333, false}};
  std::vector<PageRecording::Sample> second{{"DDDDD", 33333, true}, {"E", 0, false}};
  // The second piece starts 1,000 µs late: the last sample of the first stretches to meet it.
  auto rel = record({init, page.fragment(0, first), page.fragment(101000, second)}, "Recording 2.MP4");
  ASSERT_TRUE(library_finish_recording(rel, clock_).ok());
  auto out = read(file(rel));
  EXPECT_EQ(top_level(out), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  auto boxes = all_boxes(out);
  for (const char* gone : {"mvex", "trex", "moof", "edts"}) EXPECT_FALSE(find_box(boxes, gone)) << gone;
  // The size of "ftyp" is its first 32-bit word, and the chunk offsets below are measured from it.
  auto ftyp_size = rd32(out, 0);
  auto moov = find_box(boxes, "moov");
  auto mdat = find_box(boxes, "mdat");
  ASSERT_TRUE(moov && mdat);
  // A size of 1 means a 64-bit size follows the type. It counts the 16-byte header plus 4 + 2 + 3
  // + 5 + 1 = 15 payload bytes.
  EXPECT_EQ(rd32(out, mdat->start), 1u);
  EXPECT_EQ(rd64(out, mdat->start + 8), 16u + 15u);
  EXPECT_EQ(out.substr(mdat->start + 16), "AAAABBCCCDDDDDE");
  auto co64 = find_box(boxes, "co64");
  ASSERT_TRUE(co64);
  // One chunk per piece: two offsets in "co64".
  EXPECT_EQ(rd32(out, co64->start + 12), 2u);
  // The first chunk begins right after the "mdat" header; the second comes 9 bytes later, past
  // "AAAA", "BB" and "CCC".
  EXPECT_EQ(rd64(out, co64->start + 16), ftyp_size + moov->size + 16);
  EXPECT_EQ(rd64(out, co64->start + 24), ftyp_size + moov->size + 16 + 9);
  auto stts = find_box(boxes, "stts");
  ASSERT_TRUE(stts);
  // Runs: 33333 x2, 34334 (stretched to the next piece's start), 33333 x2 (the last one's 0
  // takes the one before it).
  EXPECT_EQ(rd32(out, stts->start + 12), 3u);
  // Each "stts" entry is a count followed by a delta, starting at +16; the first run, two samples
  // of 33333, is checked by count only.
  EXPECT_EQ(rd32(out, stts->start + 16), 2u);
  EXPECT_EQ(rd32(out, stts->start + 24), 1u);
  EXPECT_EQ(rd32(out, stts->start + 28), 34334u);
  EXPECT_EQ(rd32(out, stts->start + 32), 2u);
  EXPECT_EQ(rd32(out, stts->start + 36), 33333u);
  auto stss = find_box(boxes, "stss");
  ASSERT_TRUE(stss);
  // Samples 1 and 4, numbered from 1, are the key samples "AAAA" and "DDDDD".
  EXPECT_EQ(rd32(out, stss->start + 12), 2u);
  EXPECT_EQ(rd32(out, stss->start + 16), 1u);
  EXPECT_EQ(rd32(out, stss->start + 20), 4u);
  auto mdhd = find_box(boxes, "mdhd");
  // The "mdhd" duration (version 0, at content offset 16) is the sum 33333 × 4 + 34334 = 167666
  // µs.
  EXPECT_EQ(rd32(out, mdhd->start + 8 + 16), 33333u * 4 + 34334u);
  auto mvhd = find_box(boxes, "mvhd");
  // The same duration in the movie's timescale of 1000, divided with truncation: 167666 / 1000 =
  // 167.
  EXPECT_EQ(rd32(out, mvhd->start + 8 + 16), (33333u * 4 + 34334u) / 1000);
  EXPECT_EQ(rd32(out, mvhd->start + 8 + 96), 2u) << "the next track ID stays";
  // Finishing the finished file again changes nothing.
  ASSERT_TRUE(finish_recording_job(file(rel)).ok());
  EXPECT_EQ(read(file(rel)), out);
  EXPECT_FALSE(has_part(rel));
}

TEST_F(Finisher, ACutLastPieceKeepsEveryWholeSample) {
  PageRecording page;
  auto init = page.init();
  auto one = page.fragment(0, {{"AAAA", 33333, true}, {"BBBB", 33333, false}});
  auto two = page.fragment(66666, {{"CCCC", 33333, true}, {"DDDD", 33333, false}});
  // Dropping 2 bytes cuts "DDDD" short; "CCCC" is still whole, so it is kept.
  auto rel = record({init, one, two.substr(0, two.size() - 2)});
  ASSERT_TRUE(library_finish_recording(rel, clock_).ok());
  auto out = read(file(rel));
  auto mdat = find_box(all_boxes(out), "mdat");
  EXPECT_EQ(out.substr(mdat->start + 16), "AAAABBBBCCCC");
  // A cut inside the last "moof" drops that piece.
  auto rel2 = record({init, one, two.substr(0, 20)}, "Recording 3.mp4");
  ASSERT_TRUE(library_finish_recording(rel2, clock_).ok());
  auto out2 = read(file(rel2));
  EXPECT_EQ(out2.substr(find_box(all_boxes(out2), "mdat")->start + 16), "AAAABBBB");
}

// Track 2 has pieces that carry no sample, track 3 none at all; a ".part" of an earlier run lies
// beside the recording.
TEST_F(Finisher, TracksWithoutSamplesKeepEmptyTablesAndTracksWithoutPiecesGo) {
  PageRecording page;
  auto init = page.init();
  auto boxes = all_boxes(init);
  auto trak = *find_box(boxes, "trak");
  auto moov = *find_box(boxes, "moov");
  // Copies the single "trak" and sets its track ID, which is found by skipping the "trak" header,
  // the "tkhd" header and 12 bytes of version, flags, creation and modification times.
  auto with_id = [&](uint32_t id) {
    auto t = init.substr(trak.start, trak.size);
    t.replace(8 + 8 + 12, 4, be32(id));  // the "tkhd" track ID (version 0)
    return t;
  };
  auto moov_content = init.substr(moov.start + 8, moov.size - 8);
  // The insert position is relative to the "moov" content, so both copies land right after the
  // original "trak".
  moov_content.insert(trak.start + trak.size - (moov.start + 8), with_id(2) + with_id(3));
  auto three = init.substr(0, moov.start) + box("moov", moov_content);
  // Track 1 gets two samples of 4 and 2 bytes; track 2 gets a "trun" with a count of 0; track 3
  // gets no "traf" at all.
  auto moof_with = [](uint32_t offset) {
    std::string rows = be32(33333) + be32(4) + be32(0x02000000) + be32(33333) + be32(2) + be32(0x01010000);
    return box("moof", full_box("mfhd", 0, 0, be32(1)) +
                           box("traf", full_box("tfhd", 0, 0x020000, be32(1)) +
                                           full_box("trun", 0, 0x701, be32(2) + be32(offset) + rows)) +
                           box("traf", full_box("tfhd", 0, 0x020000, be32(2)) +
                                           full_box("trun", 0, 0x701, be32(0) + be32(offset))));
  };
  auto moof = moof_with(0);
  moof = moof_with(uint32_t(moof.size() + 8));
  auto rel = record({three, moof + box("mdat", "AAAABB")});
  // The stale work file must be replaced or removed, and must not make the finish fail.
  put(rel + ".part", "left by a run that stopped");
  ASSERT_TRUE(library_finish_recording(rel, clock_).ok());
  EXPECT_FALSE(has_part(rel));
  auto out = read(file(rel));
  auto outs = all_boxes(out);
  EXPECT_EQ(out.substr(find_box(outs, "mdat")->start + 16), "AAAABB");
  std::vector<uint32_t> ids;
  // The "tkhd" track ID sits at start + 20 (an 8-byte header plus 12 bytes); track 3, which had no
  // pieces, is gone.
  for (size_t k = 0; auto tkhd = find_box(outs, "tkhd", k); ++k) ids.push_back(rd32(out, tkhd->start + 20));
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
  // Track 2: every table present and empty, no "stss" (no sample that is not a sync sample).
  for (const char* table : {"stts", "stsc", "co64"}) {
    auto second = find_box(outs, table, 1);
    ASSERT_TRUE(second) << table;
    // After the 8-byte header and 4 bytes of version and flags comes the entry count.
    EXPECT_EQ(rd32(out, second->start + 12), 0u) << table;
  }
  auto stsz = find_box(outs, "stsz", 1);
  ASSERT_TRUE(stsz);
  // In "stsz" the field at +12 is the shared sample size and the field at +16 is the sample count.
  EXPECT_EQ(rd32(out, stsz->start + 16), 0u);
  // Track 1's second sample is not a sync sample, so it needs "stss"; track 2 has no samples, so
  // it gets none.
  EXPECT_TRUE(find_box(outs, "stss", 0));
  EXPECT_FALSE(find_box(outs, "stss", 1));
}

// Each of these once drove the rewrite past its input or into a huge allocation.
TEST_F(Finisher, CorruptRecordingsGetAnErrorAndStayByteForByte) {
  PageRecording page;
  auto init = page.init();
  auto piece = page.fragment(0, {{"AAAA", 33333, true}, {"BBBB", 33333, false}});
  // The start of the "trun" box, 4 bytes before its type; +8 holds version and flags, +12 the
  // sample count, +16 the data offset.
  auto trun_at = piece.find("trun") - 4;
  auto with = [&](size_t at, const std::string& bytes) {
    auto p = piece;
    p.replace(at, bytes.size(), bytes);
    return init + p;
  };
  std::vector<std::pair<std::string, std::string>> cases = {
      {"count far beyond the table", with(trun_at + 12, be32(0xFFFFFFFF))},
      {"count one beyond the table", with(trun_at + 12, be32(3))},
      {"no sizes and default size 0", with(trun_at + 8, be32(0x000001))},
      {"no sizes, default size 0, 4 billion samples", with(trun_at + 8, be32(0x000001) + be32(0xFFFFFFFF))},
      {"data offset before the file", with(trun_at + 16, be32(0x80000000))},
      {"tfhd without a track ID", init + box("moof", box("traf", full_box("tfhd", 0, 0, "")))},
      {"traf without tfhd", init + box("moof", box("traf", full_box("tfdt", 1, 0, be64(0))))},
      {"short trex", page.init().replace(page.init().find("trex") - 4, 4, be32(8 + 12)) + piece},
  };
  // Every case must fail with a text that is not empty, leave the file's bytes alone and leave no
  // ".part".
  for (const auto& [what, bytes] : cases) {
    auto p = put("Recordings/bad.mp4", bytes);
    auto r = finish_recording_job(p);
    EXPECT_FALSE(r.ok()) << what;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text.empty()) << what;
    }
    EXPECT_EQ(read(p), bytes) << what;
    EXPECT_FALSE(files::exists(root() / "Recordings/bad.mp4.part")) << what;
  }
}

// A piece whose data lies past the end (the recording was cut between a "moof" and its "mdat")
// adds no sample: the pieces before it are finished.
TEST_F(Finisher, APieceWhoseDataLiesPastTheEndIsDropped) {
  PageRecording page;
  auto init = page.init();
  auto one = page.fragment(0, {{"AAAA", 33333, true}});
  auto two = page.fragment(33333, {{"BBBB", 33333, true}});
  // The "mdat" of "two" is an 8-byte header plus "BBBB", so dropping the last 12 bytes leaves only
  // its "moof".
  auto moof_only = two.substr(0, two.size() - 12);
  auto far = two;
  auto trun_at = far.find("trun") - 4;
  // The data offset now points far past the end of the file, while the "mdat" is still present.
  far.replace(trun_at + 16, 4, be32(0x7FFFFFFF));
  for (const auto& last : {moof_only, far}) {
    auto p = put("Recordings/cut.mp4", init + one + last);
    auto r = finish_recording_job(p);
    ASSERT_TRUE(r.ok()) << r.error().text;
    auto out = read(p);
    EXPECT_EQ(out.substr(find_box(all_boxes(out), "mdat")->start + 16), "AAAA");
  }
}

#if defined(__SANITIZE_ADDRESS__)
std::atomic<bool> g_measuring{false};
std::atomic<size_t> g_heap_peak{0};
// Runs on every allocation while measuring and raises the peak to the bytes held now. A failed
// compare_exchange_weak reloads seen, so the loop ends once the stored peak is at least now.
extern "C" void note_heap_peak(const volatile void*, size_t) {
  if (!g_measuring.load(std::memory_order_relaxed)) return;
  size_t now = __sanitizer_get_current_allocated_bytes();
  size_t seen = g_heap_peak.load(std::memory_order_relaxed);
  while (now > seen && !g_heap_peak.compare_exchange_weak(seen, now)) {
  }
}
// Frees can only lower what is held, so the peak needs no work on a free.
extern "C" void ignore_free(const volatile void*) {}

// The most heap that `work` held at once beyond what was held before it.
size_t heap_peak_of(const std::function<void()>& work) {
  // A function-local static, so the hooks are installed once, on the first measurement, and stay
  // in place for the rest of the process.
  static bool installed = __sanitizer_install_malloc_and_free_hooks(note_heap_peak, ignore_free) != 0;
  EXPECT_TRUE(installed);
  size_t before = __sanitizer_get_current_allocated_bytes();
  // The peak starts at the current level, so the result is only what work added on top of what was
  // already held.
  g_heap_peak = before;
  g_measuring = true;
  work();
  g_measuring = false;
  return g_heap_peak - before;
}
#endif

// A crafted file: 2,000 "trun" boxes that each point back at the start of the file and take
// every byte again as a sample. Planned trun by trun, the sample list grew with the square of
// the file; held to the file's bytes as a whole, the planning stays within a small multiple of it.
TEST_F(Finisher, SamplesThatReuseTheFilesBytesStayWithinItsSize) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the heap is measured through the address sanitizer";
#else
  PageRecording page;
  auto init = page.init();
  // Each "trun" carries only a count and a data offset of minus the "moof"'s position. Since the
  // "moof" starts at init.size(), every run's samples begin at byte 0 of the file.
  auto crafted = [&](int truns, uint32_t count, size_t padding) {
    std::string runs;
    uint64_t moof_at = init.size();
    for (int k = 0; k < truns; ++k)
      runs += full_box("trun", 0, 0x1, be32(count) + be32(uint32_t(-int64_t(moof_at))));
    // Default-base-is-moof and a default sample size of one byte: no table bounds the count.
    auto traf = box("traf", full_box("tfhd", 0, 0x020010, be32(1) + be32(1)) + runs);
    return init + box("moof", full_box("mfhd", 0, 0, be32(1)) + traf) +
           box("mdat", std::string(padding, 'x'));
  };
  // 2,000 runs, each claiming up to 0xFFFFFFFF one-byte samples over about 61,000 bytes.
  auto hostile = crafted(2000, 0xFFFFFFFF, 20000);
  // The file must stay near 61,000 bytes for the limit of 40 times the file size to be a real
  // test.
  ASSERT_GT(hostile.size(), 60000u);
  ASSERT_LT(hostile.size(), 62000u);
  std::optional<Result<FinishPlan>> plan;
  auto peak = heap_peak_of([&] {
    plan = plan_finished_file(reinterpret_cast<const unsigned char*>(hostile.data()), hostile.size());
  });
  ASSERT_FALSE(plan->ok());
  EXPECT_EQ(plan->error().text, "the samples hold more bytes than the file");
  // The refusal has to come before the sample list grows with the number of runs.
  EXPECT_LT(peak, 40 * hostile.size());
  // One pass over every byte as a one-byte sample is the most a file can plan: it is finished,
  // and the new "moov" with its tables for 60,000 samples is held within the same bound.
  auto dense = crafted(1, 0xFFFFFFFF, 60000);
  peak = heap_peak_of(
      [&] { plan = plan_finished_file(reinterpret_cast<const unsigned char*>(dense.data()), dense.size()); });
  ASSERT_TRUE(plan->ok()) << plan->error().text;
  // The single run's one-byte samples cover the file from byte 0 to its end, so the payload equals
  // the whole file.
  EXPECT_EQ((*plan)->payload_size, dense.size());
  EXPECT_LT(peak, 40 * dense.size()) << "a sample's record and its table rows";
#endif
}

// Every kept "trak" gets the whole sample table of its track: a "moov" that names one track in
// many "trak" boxes would have a small file plan its tables many times over.
TEST_F(Finisher, TrakBoxesThatShareATrackIdAreRefused) {
  // A minimal track: a "tkhd" with the given ID, an "mdhd" with timescale 1000, and an "stsd" with
  // no entries.
  auto trak = [](uint32_t id) {
    std::string tkhd = full_box("tkhd", 0, 3, be32(0) + be32(0) + be32(id) + be32(0) + be32(0));
    std::string mdhd = full_box("mdhd", 0, 0, be32(0) + be32(0) + be32(1000) + be32(0));
    std::string stbl = box("stbl", full_box("stsd", 0, 0, be32(0)));
    return box("trak", tkhd + box("mdia", mdhd + box("minf", stbl)));
  };
  auto recording = [&](const std::string& traks) {
    std::string init = box("ftyp", "isom") + box("moov", traks);
    // Default-base-is-moof and a default size of one byte: every byte of the "mdat" is a sample.
    auto moof_with = [](uint32_t offset) {
      return box("moof", full_box("mfhd", 0, 0, be32(1)) +
                             box("traf", full_box("tfhd", 0, 0x020010, be32(1) + be32(1)) +
                                             full_box("trun", 0, 0x1, be32(0xFFFFFFFF) + be32(offset))));
    };
    std::string moof = moof_with(0);
    // The same two-pass data offset as in fragment: the second build points past the 8-byte "mdat"
    // header.
    moof = moof_with(uint32_t(moof.size() + 8));
    return init + moof + box("mdat", std::string(20000, 'x'));
  };
  std::string copies;
  // 300 "trak" boxes that all name track 1.
  for (int k = 0; k < 300; ++k) copies += trak(1);
  auto hostile = put("Recordings/shared.mp4", recording(copies));
  auto r = finish_recording_job(hostile);
  ASSERT_FALSE(r.ok());
  // The refusal comes before any table is planned, and neither the file nor a work file is
  // touched.
  EXPECT_EQ(r.error().text, "two \"trak\" boxes name track 1");
  EXPECT_EQ(read(hostile), recording(copies));
  EXPECT_FALSE(files::exists(root() / "Recordings/shared.mp4.part"));
  // Tracks of their own are finished, each with its own table.
  auto fine = put("Recordings/fine.mp4", recording(trak(1) + trak(2)));
  ASSERT_TRUE(finish_recording_job(fine).ok());
  auto out = read(fine);
  // With distinct IDs the finish succeeds, and every one of the 20,000 bytes ends up in the
  // payload.
  EXPECT_EQ(out.substr(find_box(all_boxes(out), "mdat")->start + 16), std::string(20000, 'x'));
}

TEST_F(Finisher, AFailedWriteLeavesTheRecordingAndNoPart) {
  PageRecording page;
  auto bytes = page.init() + page.fragment(0, {{"AAAA", 33333, true}});
  auto rel = record({bytes});
  // Each operation of the write is made to fail in turn, and only that operation.
  for (auto op : {files::Op::create, files::Op::write, files::Op::flush, files::Op::rename}) {
    files::ScopedFaults faults([op](files::Op o, const path&) -> std::optional<int> {
      return o == op ? std::optional<int>(ENOSPC) : std::nullopt;
    });
    auto r = finish_recording_job(file(rel));
    ASSERT_FALSE(r.ok());
    // The text is the system message for ENOSPC together with its number.
    EXPECT_EQ(r.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(read(file(rel)), bytes);
    EXPECT_FALSE(has_part(rel));
  }
}

// Whatever stands at the work file's name is cleared, never written through or waited on: a link
// there leaves the file it leads to as it was, a pipe lets the finish answer at once, and the
// finished recording plays.
TEST_F(Finisher, ALinkOrPipeAtThePartNameIsClearedAndTheRecordingFinishes) {
  // One second at 30 fps, so the finished file must hold 30 frames.
  auto made = (temp_.path() / "source.mp4").string();
  int code = 0;
  run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -t 1 -c:v libx264 -preset "
      "ultrafast -g 10 -bf 0 -movflags +frag_keyframe+empty_moov+default_base_moof -an " +
          shell_quoted(made) + " 2>&1",
      &code);
  ASSERT_EQ(code, 0) << "ffmpeg could not make the source";
  const auto bytes = read(made);
  const std::string other = "other video of hers";
  ASSERT_TRUE(files::create_folders(root() / "Recordings"));
  ASSERT_TRUE(files::write_file(root() / "Recordings" / "Kept.mp4", other));
  struct Case {
    const char* name;
    std::function<void(const path&)> make;
  };
  const Case cases[] = {
      {"Recording A.mp4", [](const path& part) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
      {"Recording B.mp4",
       [this](const path& part) {
         // A symbolic link to another recording; writing through it would overwrite "Kept.mp4".
         std::filesystem::create_symlink(root() / "Recordings" / "Kept.mp4", part);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rel = record({bytes.substr(0, bytes.size() / 2), bytes.substr(bytes.size() / 2)}, c.name);
    c.make(root() / (rel + ".part"));
    // Run on its own thread so that a blocked finish shows up as a timeout rather than a hung
    // test.
    auto finished = std::async(std::launch::async, [&] { return library_finish_recording(rel, clock_); });
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the finish waited on the part's name";
      // Opening the FIFO for reading and writing without blocking gives the blocked side a peer,
      // so the finish can return and the test can end.
      int release = ::open((root() / (rel + ".part")).c_str(), O_RDWR | O_NONBLOCK);
      finished.wait();
      if (release >= 0) ::close(release);
    }
    auto r = finished.get();
    ASSERT_TRUE(r.ok()) << r.error().text;
    // symlink_status looks at the entry itself, so this holds only if the recording is a regular
    // file and not the link.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file(rel))));
    EXPECT_EQ(top_level(read(file(rel))), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
    EXPECT_EQ(probe_frames(file(rel)), 30);
    EXPECT_FALSE(has_part(rel));
    EXPECT_EQ(read((root() / "Recordings" / "Kept.mp4").string()), other);
  }
}

// Real encoders' output: ffmpeg's fragmented H.264 + AAC, appended in pieces, then finished.
struct Source {
  // The label that PrintTo prints and that becomes the suffix of the test name.
  const char* what;
  // Extra ffmpeg options placed after the fixed video encoder settings.
  const char* options;
  // Adds a 440 Hz sine input encoded as AAC; without it the source has no audio ("-an").
  bool audio;
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.what; }

class FfmpegRecordings : public Finisher, public ::testing::WithParamInterface<Source> {};

TEST_P(FfmpegRecordings, FinishedFilesPlayWholeAndSeek) {
  const auto& src = GetParam();
  auto made = (temp_.path() / "source.mp4").string();
  int code = 0;
  std::string audio_in = src.audio ? " -f lavfi -i sine=frequency=440:sample_rate=48000" : "";
  std::string audio_codec = src.audio ? " -c:a aac -b:a 64k" : " -an";
  // Three seconds at 30 fps: 90 video frames.
  run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30" + audio_in +
          " -t 3 -c:v libx264 -preset ultrafast -g 30 " + src.options + audio_codec + " " +
          shell_quoted(made) + " 2>&1",
      &code);
  ASSERT_EQ(code, 0) << "ffmpeg could not make the source";
  auto bytes = read(made);
  long frames = probe_frames(made);
  ASSERT_EQ(frames, 90);
  long audio_frames = src.audio ? probe_frames(made, "a:0") : 0;
  std::vector<std::string> pieces;
  // Pieces of 6007 bytes, the last one shorter, so most cuts fall inside boxes rather than on
  // their edges.
  for (size_t at = 0; at < bytes.size(); at += 6007) pieces.push_back(bytes.substr(at, 6007));
  auto rel = record(pieces);
  // Appending the pieces must rebuild the source exactly before the finish runs.
  ASSERT_EQ(read(file(rel)), bytes);
  auto r = library_finish_recording(rel, clock_);
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto out = read(file(rel));
  EXPECT_EQ(top_level(out), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(probe_frames(file(rel)), frames);
  if (src.audio) {
    EXPECT_EQ(probe_frames(file(rel), "a:0"), audio_frames);
  }
  EXPECT_NEAR(probe_duration(file(rel)), 3.0, 0.1);
  EXPECT_EQ(decode_errors(file(rel)), "");
  // A second finish of the finished file leaves it byte for byte.
  ASSERT_TRUE(library_finish_recording(rel, clock_).ok());
  EXPECT_EQ(read(file(rel)), out);
}

// The label of each source becomes its test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, FfmpegRecordings,
    ::testing::Values(Source{"moof_base", "-bf 0 -movflags +frag_keyframe+empty_moov+default_base_moof",
                             true},
                      Source{"explicit_base", "-bf 0 -movflags +frag_keyframe+empty_moov", true},
                      Source{"b_frames", "-bf 2 -movflags +frag_keyframe+empty_moov+default_base_moof", true},
                      Source{"video_only_small_pieces",
                             "-bf 0 -movflags +empty_moov+default_base_moof -frag_duration 200000", false}),
    [](const auto& source) { return std::string(source.param.what); });

// The page's own layout around real H.264 access units, as the browser's encoder gives them.
TEST_F(Finisher, PageLayoutWithRealVideoPlays) {
  // A raw Annex B stream with an access unit delimiter before each frame: 2 s at 30 fps, which is
  // 60 access units.
  auto es = (temp_.path() / "video.h264").string();
  int code = 0;
  run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 2 -c:v libx264 -preset "
      "ultrafast "
      "-bf 0 -g 30 -x264-params aud=1 -f h264 " +
          shell_quoted(es) + " 2>&1",
      &code);
  ASSERT_EQ(code, 0);
  auto annexb = read(es);
  // NAL units between start codes; access units begin at each delimiter (type 9).
  std::vector<std::string> nals;
  size_t i = 0;
  // Returns the position of the next 00 00 01 at or after from, or the stream's length if there is
  // none.
  auto next_start = [&](size_t from) {
    for (size_t k = from; k + 3 <= annexb.size(); ++k)
      if (annexb[k] == 0 && annexb[k + 1] == 0 && annexb[k + 2] == 1) return k;
    return annexb.size();
  };
  i = next_start(0);
  while (i < annexb.size()) {
    size_t s = i + 3, e = next_start(s);
    size_t end = e;
    while (end > s && annexb[end - 1] == 0) --end;
    nals.push_back(annexb.substr(s, end - s));
    i = e;
  }
  std::string sps, pps;
  std::vector<PageRecording::Sample> samples;
  for (const auto& n : nals) {
    // The NAL unit type is the low five bits of the first byte.
    int type = n[0] & 0x1F;
    // A delimiter opens a new sample and is not stored in it.
    if (type == 9) {
      samples.push_back({});
      continue;
    }
    if (type == 7 && sps.empty()) sps = n;
    if (type == 8 && pps.empty()) pps = n;
    // Units before the first delimiter still need a sample to go into.
    if (samples.empty()) samples.push_back({});
    // Each unit is written with a 4-byte big-endian length in place of its start code.
    samples.back().bytes += be32(uint32_t(n.size())) + n;
    // An access unit that holds an IDR slice (type 5) becomes a key sample.
    samples.back().key |= type == 5;
  }
  ASSERT_EQ(samples.size(), 60u);
  PageRecording page;
  // The "avcC" takes its three bytes after the version from SPS bytes 1 to 3, then the SPS and the
  // PPS, each preceded by its 16-bit length.
  page.avcc = std::string("\x01", 1) + sps.substr(1, 3) + "\xFF\xE1" + be16(uint16_t(sps.size())) + sps +
              "\x01" + be16(uint16_t(pps.size())) + pps;
  std::vector<std::string> pieces{page.init()};
  // Two pieces of 30 samples each, whose base times are the sample index times 33333 µs.
  for (size_t f = 0; f < samples.size(); f += 30) {
    std::vector<PageRecording::Sample> part(samples.begin() + long(f), samples.begin() + long(f + 30));
    pieces.push_back(page.fragment(uint64_t(f) * 33333, part));
  }
  auto rel = record(pieces);
  ASSERT_TRUE(library_finish_recording(rel, clock_).ok());
  EXPECT_EQ(top_level(read(file(rel))), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(probe_frames(file(rel)), 60);
  EXPECT_NEAR(probe_duration(file(rel)), 2.0, 0.05);
  EXPECT_EQ(decode_errors(file(rel)), "");
}

}  // namespace
}  // namespace qvcam::library
