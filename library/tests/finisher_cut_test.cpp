// Recordings cut off at many byte positions (the program ended, the disk filled up) are finished
// into files that play and hold every sample that lay wholly before the cut.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "library/finisher.h"
#include "library/tests/library_fixture.h"
#include "library/tests/mp4_test_files.h"

namespace qvcam::library {
namespace {

using namespace testing;

// Where one sample of a fragmented MP4 ends, and where the moof describing it ends; a cut must lie
// past both for the sample to count.
struct SampleAt {
  uint64_t end = 0;       // the first byte after the sample
  uint64_t moof_end = 0;  // the first byte after its "moof": the sample is known once that is whole
  uint32_t track = 0;
};

// Every sample of a fragmented file, read here with no code of the finisher's.
std::vector<SampleAt> fragment_samples(const std::string& f) {
  std::map<uint32_t, uint32_t> default_sizes;
  auto boxes = all_boxes(f);
  for (const auto& b : boxes)
    if (b.type == "trex") default_sizes[rd32(f, b.start + 12)] = rd32(f, b.start + 28);
  std::vector<SampleAt> out;
  const BoxAt* moof = nullptr;
  uint64_t base = 0, next = 0;
  uint32_t track = 0, default_size = 0;
  for (const auto& b : boxes) {
    if (b.type == "moof") moof = &b;
    if (b.type == "tfhd") {
      uint32_t flags = rd32(f, b.start + 8) & 0xFFFFFF;
      track = rd32(f, b.start + 12);
      size_t at = b.start + 16;
      base = moof->start;
      if (flags & 0x1) base = rd64(f, at), at += 8;
      if (flags & 0x2) at += 4;
      if (flags & 0x8) at += 4;
      default_size = flags & 0x10 ? rd32(f, at) : default_sizes[track];
      next = base;
    }
    if (b.type == "trun") {
      uint32_t flags = rd32(f, b.start + 8) & 0xFFFFFF;
      uint32_t count = rd32(f, b.start + 12);
      size_t at = b.start + 16;
      uint64_t pos = next;
      if (flags & 0x1) pos = base + int32_t(rd32(f, at)), at += 4;
      if (flags & 0x4) at += 4;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = default_size;
        if (flags & 0x100) at += 4;
        if (flags & 0x200) size = rd32(f, at), at += 4;
        if (flags & 0x400) at += 4;
        if (flags & 0x800) at += 4;
        pos += size;
        out.push_back({pos, moof->start + moof->size, track});
      }
      next = pos;
    }
  }
  return out;
}

// Decoded frames per stream type ("video", "audio") as ffprobe counts them.
std::map<std::string, long> probe_counts(const std::string& file) {
  auto text =
      run("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames -of csv=p=0 " +
          shell_quoted(file) + " 2>/dev/null");
  std::map<std::string, long> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    auto line = text.substr(at, end - at);
    auto comma = line.find(',');
    if (comma != std::string::npos)
      out[line.substr(0, comma)] = std::strtol(line.c_str() + comma + 1, nullptr, 10);
    at = end + 1;
  }
  return out;
}

class CutRecordings : public LibraryTest {
 protected:
  // Cuts inside and around every box after the "moov", and at some positions drawn at random.
  void finish_every_cut(const std::string& whole) {
    auto samples = fragment_samples(whole);
    ASSERT_GT(samples.size(), 100u);
    std::set<size_t> cuts;
    size_t media_start = 0;
    for (const auto& b : all_boxes(whole)) {
      // Only top-level boxes after the moov count; media_start stays 0 until the moov is seen, so
      // earlier boxes are never cut.
      if (b.depth != 0) continue;
      if (b.type == "moov") media_start = b.start + b.size;
      if (media_start == 0 || b.start < media_start) continue;
      // One byte in, inside the 8-byte header, just past the header, the middle, one byte short,
      // and exactly at the end.
      for (size_t at : {b.start + 1, b.start + 7, b.start + b.header, b.start + b.size / 2,
                        b.start + b.size - 1, b.start + b.size})
        cuts.insert(at);
    }
    // A fixed seed keeps the random cuts the same on every run.
    std::mt19937 random(7);
    for (int k = 0; k < 20; ++k) cuts.insert(media_start + random() % (whole.size() - media_start));
    auto p = root() / "Recordings" / "cut.mp4";
    std::filesystem::create_directories(p.parent_path());
    for (size_t cut : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
      put("Recordings/cut.mp4", whole.substr(0, cut));
      auto r = library_finish_recording("Recordings/cut.mp4", clock_);
      ASSERT_TRUE(r.ok()) << r.error().text;
      long video = 0, audio = 0;
      for (const auto& s : samples)
        if (s.end <= cut && s.moof_end <= cut) ++(s.track == 1 ? video : audio);
      auto counts = probe_counts(p.string());
      EXPECT_EQ(counts["video"], video);
      EXPECT_EQ(counts["audio"], audio);
      if (video > 0) {
        // Decoding is only checked when some video survived the cut.
        EXPECT_EQ(decode_errors(p.string()), "");
      }
    }
  }
  // Runs a command with stderr folded into the output and fails the test on a nonzero exit.
  std::string make(const std::string& command) {
    int code = 0;
    auto out = run(command + " 2>&1", &code);
    EXPECT_EQ(code, 0) << out;
    return out;
  }
};

TEST_F(CutRecordings, ThePagesOwnWriterCutAnywhereStillFinishesAndPlays) {
  auto dir = temp_.path();
  auto video = (dir / "v.h264").string(), audio = (dir / "a.aac").string(), out = (dir / "page.mp4").string();
  // Raw H.264 with access unit delimiters and no B-frames, and ADTS AAC, are fed to the pages' own
  // recording writer through page_recording.mjs.
  make(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 3 -c:v libx264 -preset "
      "ultrafast -bf 0 -g 30 -x264-params aud=1 -f h264 " +
      shell_quoted(video));
  make(
      "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -c:a aac -b:a 64k "
      "-f adts " +
      shell_quoted(audio));
  make("node " + shell_quoted(QVCAM_SOURCE_DIR "/library/tests/page_recording.mjs") + " " +
       shell_quoted(QVCAM_SOURCE_DIR "/pages") + " " + shell_quoted(video) + " " + shell_quoted(audio) + " " +
       shell_quoted(out));
  auto whole = read(out);
  // Three seconds at 30 fps gives the 90 video frames.
  ASSERT_EQ(probe_counts(out), (std::map<std::string, long>{{"audio", 142}, {"video", 90}}));
  finish_every_cut(whole);
}

TEST_F(CutRecordings, FfmpegsFragmentsCutAnywhereStillFinishAndPlay) {
  auto out = (temp_.path() / "ffmpeg.mp4").string();
  // B-frames and empty_moov with keyframe fragments, so the moov holds no samples and every sample
  // sits in a fragment.
  make(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -preset ultrafast -bf 2 -g 30 -c:a aac -b:a "
      "64k "
      "-movflags +frag_keyframe+empty_moov " +
      shell_quoted(out));
  finish_every_cut(read(out));
}

}  // namespace
}  // namespace qvcam::library
