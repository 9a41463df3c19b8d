#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "library/finisher.h"
#include "library/tests/library_fixture.h"
#include "library/tests/mp4_test_files.h"
#include "platform/files.h"

namespace qvcam::library {
namespace {

using namespace testing;

class Finisher : public LibraryTest {};

// A few hundred damaged recordings: each ends in an error with the file untouched, or in a file
// that ffprobe reads. Runs in the sanitizer build, so any read past a box is caught.
TEST_F(Finisher, FuzzedRecordingsNeverCrashOrLoseTheFile) {
  auto made = (temp_.path() / "small.mp4").string();
  int code = 0;
  run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=sample_rate=8000 "
      "-t 1 "
      "-c:v libx264 -preset ultrafast -bf 2 -g 5 -c:a aac -b:a 16k -movflags "
      "+frag_keyframe+empty_moov+default_base_moof " +
          shell_quoted(made) + " 2>&1",
      &code);
  ASSERT_EQ(code, 0);
  const std::string good = read(made);
  auto boxes = all_boxes(good);
  std::vector<std::string> inputs;
  std::mt19937 random(19);
  for (int k = 0; k < 120; ++k) {
    auto m = good;
    size_t at = random() % m.size();
    m[at] = char(m[at] ^ (1 << (random() % 8)));
    inputs.push_back(m);
  }
  for (const auto& b : boxes) {
    for (size_t cut : {b.start, b.start + b.header, b.start + b.size - 1})
      inputs.push_back(good.substr(0, cut));
    for (uint32_t size : {0u, 1u, 7u, 0xFFFFFFFFu, uint32_t(b.size + 1)}) {
      auto m = good;
      m.replace(b.start, 4, be32(size));
      inputs.push_back(m);
    }
    if (b.type == "trun" || b.type == "stsd" || b.type == "dref" || b.type == "trex" || b.type == "tfhd") {
      for (uint32_t count : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x10000u}) {
        auto m = good;
        m.replace(b.start + 12, 4, be32(count));
        inputs.push_back(m);
      }
      auto m = good;
      m.replace(b.start + 9, 3, std::string("\0\0\x01", 3));  // flags: no per-sample fields, no defaults
      inputs.push_back(m);
    }
  }
  int failures = 0, successes = 0;
  auto rewritten = temp_.path() / "rewritten";
  std::filesystem::create_directories(rewritten / "out");
  std::filesystem::create_directories(rewritten / "in");
  for (size_t k = 0; k < inputs.size(); ++k) {
    auto p = put("Recordings/fuzz.mp4", inputs[k]);
    auto r = finish_recording_job(p);
    if (!r.ok()) {
      ++failures;
      EXPECT_EQ(read(p), inputs[k]) << "input " << k << ": " << r.error().text;
      EXPECT_FALSE(files::exists(root() / "Recordings/fuzz.mp4.part")) << k;
      continue;
    }
    ++successes;
    auto out = read(p);
    if (out == inputs[k]) continue;
    std::ofstream(rewritten / "out" / (std::to_string(k) + ".mp4"), std::ios::binary) << out;
    std::ofstream(rewritten / "in" / (std::to_string(k) + ".mp4"), std::ios::binary) << inputs[k];
  }
  // Every rewritten file that ffprobe cannot read came from an input it could not read either
  // (damage in boxes that are copied as they are, such as the sample descriptions).
  auto unreadable = run("cd " + shell_quoted(rewritten.string()) +
                        " && ls out | xargs -P 4 -I{} sh -c 'ffprobe -v error out/{} >/dev/null 2>&1 || "
                        "{ ffprobe -v error in/{} >/dev/null 2>&1 && echo {}; }'");
  EXPECT_EQ(unreadable, "") << "rewritten files ffprobe cannot read although it reads their input";
  EXPECT_EQ(unreadable, "") << "rewritten files ffprobe cannot read although it reads their input";
  EXPECT_GT(inputs.size(), 300u);
  EXPECT_GT(failures, 0);
  EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace qvcam::library
