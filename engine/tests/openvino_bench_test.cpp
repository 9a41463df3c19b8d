/*
 * Tests the OpenVINO benchmark end to end. It covers the variant list picked from core and thread
 * counts, the paced run loop on a fake clock, and the figures and mask lines. It also covers the
 * synthetic test picture, the report from the machine lines through each variant, and the report
 * file under the log folder. Most tests build an OpenVinoBenchSetup through setup_for, so the
 * program path, graphics adapter, core counts and cycle counter are fixed values rather than read
 * from the machine. The last tests check that a report file is written whole or not at all and
 * never replaces an earlier file of the same name.
 */
#include "engine/openvino_bench.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <sstream>

#include "engine/tests/engine_fixture.h"
#include "platform/files.h"
#include "platform/tests/file_size_cap.h"

namespace qvcam::engine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits text at newlines, dropping them; std::getline stops at the end of input, so a final
// newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Renders each variant as "<model> <name> <seconds>s" so a whole list compares against plain
// strings. t is the thread count handed to bench_variant_name. Any model other than best prints as
// Balanced.
std::vector<std::string> titles(const std::vector<BenchVariant>& list, unsigned t) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    out.push_back(fmt::format("{} {} {}s", v.model == Model::best ? "Best" : "Balanced",
                              bench_variant_name(v, t), v.seconds));
  }
  return out;
}

TEST(OpenVinoBench, VariantListsByCoresOnceEachWithinAModel) {
  // 2 cores, 4 logical processors: the bench uses 2 threads.
  EXPECT_THAT(
      titles(bench_variants(2, 4), bench_thread_count(2)),
      ElementsAre("Balanced ONNX Runtime processor engine, 4 threads (the Cam 0.2.26) 10s",
                  "Balanced ONNX Runtime processor engine, 2 threads (the Cam 0.2.27) 10s",
                  "Balanced ONNX Runtime processor engine, 1 thread 10s",
                  "Balanced OpenVINO processor, 2 threads 10s", "Balanced OpenVINO processor, 4 threads 10s",
                  "Balanced OpenVINO processor, 1 thread 10s",
                  "Balanced OpenVINO Intel graphics chip (FP16) 10s",
                  "Best ONNX Runtime processor engine, 4 threads 6s", "Best OpenVINO processor, 2 threads 6s",
                  "Best OpenVINO Intel graphics chip (FP16) 6s"));
  // 8 cores: 4 threads, so the 4-thread variants appear once.
  EXPECT_THAT(
      titles(bench_variants(8, 8), bench_thread_count(8)),
      ElementsAre("Balanced ONNX Runtime processor engine, 4 threads (the Cam 0.2.26) 10s",
                  "Balanced ONNX Runtime processor engine, 1 thread 10s",
                  "Balanced OpenVINO processor, 4 threads 10s", "Balanced OpenVINO processor, 1 thread 10s",
                  "Balanced OpenVINO Intel graphics chip (FP16) 10s",
                  "Best ONNX Runtime processor engine, 4 threads 6s", "Best OpenVINO processor, 4 threads 6s",
                  "Best OpenVINO Intel graphics chip (FP16) 6s"));
  // No core count: the logical processors stand in; one core gives one thread.
  EXPECT_EQ(bench_variants(std::nullopt, 2), bench_variants(2, 2));
  // One core: the thread count passed is 1, so the 1-thread variant takes the tag that the
  // 2-thread variant carries with two cores, and only three Balanced processor-engine variants
  // remain.
  EXPECT_THAT(
      titles(bench_variants(1, 1), 1),
      ElementsAre("Balanced ONNX Runtime processor engine, 4 threads (the Cam 0.2.26) 10s",
                  "Balanced ONNX Runtime processor engine, 1 thread (the Cam 0.2.27) 10s",
                  "Balanced OpenVINO processor, 1 thread 10s", "Balanced OpenVINO processor, 4 threads 10s",
                  "Balanced OpenVINO Intel graphics chip (FP16) 10s",
                  "Best ONNX Runtime processor engine, 4 threads 6s", "Best OpenVINO processor, 1 thread 6s",
                  "Best OpenVINO Intel graphics chip (FP16) 6s"));
}

// A clock that moves only when a run takes time or the loop sleeps.
struct FakeTime {
  // Starts at the zero time point and changes only through the run callbacks or sleep().
  MonoTime t{};
  std::function<MonoTime()> now() {
    // Captures this, so the FakeTime must outlive the returned function; each block keeps its
    // clock alive for the whole paced_loop call.
    return [this] { return t; };
  }
  std::function<void(MonoTime)> sleep() {
    // Never moves the clock backwards: a deadline already passed leaves t as it is, which lets a
    // late run start at once.
    return [this](MonoTime deadline) { t = std::max(t, deadline); };
  }
};

TEST(OpenVinoBench, PacedLoopOnAFakeClock) {
  {
    // Fast runs start every 1/30 s: 30 in a second, each timed alone.
    FakeTime clock;
    // Budget 0.99 s: starts at k × 33.33 ms for k = 0..29 fall under it, the 31st at 1000 ms does
    // not. The wall time ends at that next grid point, not at the last run's end.
    auto out = paced_loop(clock.now(), clock.sleep(), 0.99, [&]() -> Result<void> {
      // Each run advances the clock by exactly 10 ms, so every measured time is 10.0.
      clock.t += 10ms;
      return {};
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->run_ms.size(), 30u);
    EXPECT_THAT(out->run_ms, ::testing::Each(10.0));
    EXPECT_NEAR(out->wall_ms, 1000, 0.001);
  }
  {
    // Runs of 50 ms, slower than the pace: back to back, 20 a second.
    FakeTime clock;
    // With 50 ms runs each deadline has passed by the time a run ends, so the loop is expected
    // never to call sleep.
    int sleeps = 0;
    auto out = paced_loop(
        clock.now(),
        [&](MonoTime deadline) {
          ++sleeps;
          clock.t = std::max(clock.t, deadline);
        },
        1.0,
        [&]() -> Result<void> {
          clock.t += 50ms;
          return {};
        });
    ASSERT_TRUE(out);
    // 20 runs × 50 ms fill the 1.0 s budget exactly.
    EXPECT_EQ(out->run_ms.size(), 20u);
    EXPECT_EQ(sleeps, 0);
    // Zero processor time and 4 logical processors; only the picture rate matters here, which
    // stays under the 30-a-second pace.
    EXPECT_LT(bench_figures(out->run_ms, out->wall_ms, 0, 4).per_second, 30);
  }
  {
    // One slow run of 100 ms: the schedule is kept, so the next runs catch up at once.
    FakeTime clock;
    std::vector<MonoTime> starts;
    // Budget 0.2 s; the first run takes 100 ms and every later one 1 ms.
    auto out = paced_loop(clock.now(), clock.sleep(), 0.2, [&]() -> Result<void> {
      starts.push_back(clock.t);
      clock.t += starts.size() == 1 ? 100ms : 1ms;
      return {};
    });
    ASSERT_TRUE(out);
    ASSERT_GE(starts.size(), 5u);
    EXPECT_EQ(starts[1] - starts[0], 100ms);
    EXPECT_EQ(starts[2] - starts[1], 1ms);  // the deadlines of 2/30 and 3/30 s have passed
    EXPECT_EQ(starts[3] - starts[2], 1ms);
    // 4 × 33,333,333 ns is the fourth grid point, so the slow run delayed only the two starts
    // after it.
    EXPECT_EQ(starts[4] - starts[0], std::chrono::nanoseconds(4 * 33'333'333));  // back on the grid
  }
  {
    FakeTime clock;
    int runs = 0;
    auto out = paced_loop(clock.now(), clock.sleep(), 1.0, [&]() -> Result<void> {
      clock.t += 1ms;
      // The third run fails: paced_loop returns that error with its text unchanged instead of the
      // times gathered so far.
      if (++runs == 3) return Error{"run failed"};
      return {};
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "run failed");
  }
}

TEST(OpenVinoBench, FiguresAndTheirNumberForms) {
  // 20 runs: 19 of 10 ms and one of 30 ms; the 95% position is the slowest.
  std::vector<double> times(19, 10.0);
  // The slow time sits at index 3, not at the end, so the slowest-5% figure must not depend on the
  // order of the times.
  times.insert(times.begin() + 3, 30.0);
  // Wall 1000 ms, 400 ms of processor time, 8 logical processors. Per picture (19 × 10 + 30) / 20
  // = 11 ms. 20 pictures in 1 s. 400 / 20 = 20 ms of processor a picture. Share 400 / (1000 × 8) =
  // 5%.
  auto f = bench_figures(times, 1000, 400, 8);
  EXPECT_DOUBLE_EQ(f.per_picture_ms, 11);
  EXPECT_DOUBLE_EQ(f.slowest_ms, 30);
  EXPECT_DOUBLE_EQ(f.per_second, 20);
  EXPECT_DOUBLE_EQ(f.cpu_per_picture_ms, 20);
  EXPECT_DOUBLE_EQ(f.share_percent, 5);
  // The start-up time 412.6 rounds to a whole 413 ms; the other figures print with one decimal.
  EXPECT_EQ(
      figures_line(412.6, f),
      "start-up 413 ms; per picture 11.0 ms (slowest 5%: 30.0); 20.0 pictures a second; processor used: "
      "20.0 ms a picture = 5.0% of this PC");
  // One run: the position is past the end, so the last time counts.
  EXPECT_DOUBLE_EQ(bench_figures({7.5}, 100, 0, 4).slowest_ms, 7.5);

  // 16384 values above the cut give 25.0%, so the mask holds 65536 values.
  std::vector<float> mask(kMaskValues, 0.0f), reference(kMaskValues, 0.0f);
  for (size_t i = 0; i < 16384; ++i) mask[i] = 0.9f;             // 25% person
  for (size_t i = 0; i < 16384 + 655; ++i) reference[i] = 0.9f;  // 655 more in the reference
  // Average difference: 655 values differ by 0.9 and one by 0.3, (589.5 + 0.3) / 65536 ≈ 0.0090.
  // The 655 changed values are about 1.00% of the pixels.
  reference[0] = 0.6f;
  // With no reference, the line calls this mask the reference.
  EXPECT_EQ(mask_line(mask, nullptr), "person = 25.0% of the picture; this one is the reference mask");
  EXPECT_EQ(
      mask_line(mask, &reference),
      "person = 25.0% of the picture; mask differs from the 4-thread processor engine: 0.0090 on average, "
      "1.00% of pixels flip in/out");
}

TEST(OpenVinoBench, TheTestPictureIsARoomBetweenGreyBands) {
  // 256 × 256 pixels of three bytes each: 196608.
  auto picture = bench_test_picture();
  ASSERT_EQ(picture.size(), 196608u);
  auto at = [&](size_t x, size_t y) {
    size_t i = (y * 256 + x) * 3;
    return std::array<int, 3>{picture[i], picture[i + 1], picture[i + 2]};
  };
  // The sampled rows of the top and bottom bands are mid grey across the width.
  for (size_t y : {0u, 55u, 200u, 255u}) {
    for (size_t x : {0u, 128u, 255u})
      EXPECT_EQ(at(x, y), (std::array<int, 3>{128, 128, 128})) << x << "," << y;
  }
  EXPECT_NE(at(128, 56 + 50), at(10, 56 + 50));    // the face is not the wall
  EXPECT_NE(at(128, 56 + 130), at(10, 56 + 130));  // the shoulders are not the floor
}

// Fixes the machine facts: the program sits directly in the install folder, there is no run-time
// problem, and the adapter is given. Also fixed are 2 cores and 4 logical processors, 2.5e9 cycles
// a second, a cycle counter stuck at 0, and a seconds scale of 0.02.
OpenVinoBenchSetup setup_for(const fs::path& folder) {
  OpenVinoBenchSetup s;
  s.executable = [folder]() -> Result<fs::path> { return folder / "brindlemoss_cam"; };
  s.vc_runtime_problem = [] { return std::optional<std::string>(); };
  s.adapter = GraphicsAdapter{0x8086, "Intel Corporation UHD Graphics 630", 0};
  s.cores = 2;
  s.logical = 4;
  s.cycles_per_second = 2.5e9;
  s.own_cycles = [] { return uint64_t{0}; };
  s.seconds_scale = 0.02;
  return s;
}

TEST(OpenVinoBench, StopsAfterTheMachineLinesWithoutIntelsBuild) {
  Install install;
  std::string report;
  // An install without the OpenVINO runtime file: the bench writes the three machine lines and
  // returns the reason. A returned string means it stopped; an empty optional means it ran.
  auto stop = engine_bench_openvino(report, setup_for(install.path()));
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, (install.path() / "engine-openvino/libonnxruntime.so.1").string() +
                       " is missing (this install has no OpenVINO files)");
  EXPECT_THAT(
      lines_of(report),
      ElementsAre("folder: " + install.path().string(),
                  "processor: 2 cores / 4 threads (the engine would use 2); graphics chip: Intel Corporation "
                  "UHD Graphics 630 (vendor 8086)",
                  "processor cycles counted at 2.50 GHz (measured)"));

  auto s = setup_for(install.path());
  // Without an adapter the graphics chip reads unknown. Without a core count the 4 logical
  // processors stand in, and the engine would use 4.
  s.adapter.reset();
  s.cores.reset();
  // A run-time problem stops the bench with that text, after the machine lines.
  s.vc_runtime_problem = [] { return std::optional<std::string>("the run-time problem"); };
  report.clear();
  EXPECT_EQ(engine_bench_openvino(report, s), "the run-time problem");
  EXPECT_THAT(report,
              HasSubstr("processor: 4 cores / 4 threads (the engine would use 4); graphics chip: unknown\n"));

  // A failing executable lookup stops before any line is written, leaving the report empty.
  s.executable = []() -> Result<fs::path> { return Error{"no such process"}; };
  report.clear();
  EXPECT_EQ(engine_bench_openvino(report, s), "no such process");
  EXPECT_EQ(report, "");
  // A bare file name has no parent folder, which stops the bench with "no exe folder".
  s.executable = []() -> Result<fs::path> { return fs::path("brindlemoss_cam"); };
  EXPECT_EQ(engine_bench_openvino(report, s), "no exe folder");
}

TEST(OpenVinoBench, ProcessorVariantsRunWhereTheFolderHoldsTheProcessorRuntime) {
  Install install;
  fs::create_directories(install.path() / kOpenVinoFolder);
  // Links the runtime file of the installed build into the new folder, so the processor-engine
  // variants can load it.
  fs::create_symlink(kInstall / kRuntimeFile, install.path() / kOpenVinoFolder / kRuntimeFile);
  std::string report;
  uint64_t cycles = 0;
  auto s = setup_for(install.path());
  // Each reading adds 250,000,000 cycles; at 2.5e9 cycles a second that is 100 ms of processor
  // time.
  s.own_cycles = [&] { return cycles += 250'000'000; };  // 100 ms at 2.5 GHz between readings
  ASSERT_FALSE(engine_bench_openvino(report, s));
  auto lines = lines_of(report);
  ASSERT_GT(lines.size(), 6u) << report;
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + 3, lines.begin() + 6),
      ElementsAre("", "Balanced = the model Automatic uses; Best = the larger model. Paced at 30 a second.",
                  ""));
  // Each variant: its title, then lines indented by nine spaces.
  std::vector<std::pair<std::string, std::vector<std::string>>> variants;
  // An unindented line opens a variant; a line with nine leading spaces belongs to the variant
  // before it.
  for (size_t i = 6; i < lines.size(); ++i) {
    if (lines[i].starts_with("         ")) {
      ASSERT_FALSE(variants.empty());
      variants.back().second.push_back(lines[i].substr(9));
    } else {
      variants.push_back({lines[i], {}});
    }
  }
  // Ten variants, the same list that bench_variants(2, 4) gives.
  ASSERT_EQ(variants.size(), 10u) << report;
  // The processor engine runs: the 4-thread one gives the reference, the others compare with it.
  for (size_t i : {0u, 1u, 2u}) {
    const auto& [title, v] = variants[i];
    EXPECT_THAT(title, StartsWith("Balanced ONNX Runtime processor engine, ")) << report;
    ASSERT_EQ(v.size(), 2u) << report;
    EXPECT_THAT(v[0],
                ::testing::MatchesRegex("start-up [0-9]+ ms; per picture [0-9.]+ ms \\(slowest 5%: "
                                        "[0-9.]+\\); [0-9.]+ pictures a second; processor used: [0-9.]+ ms a "
                                        "picture = [0-9.]+% of this PC"))
        << report;
    // Variant 0, the 4-thread processor engine, supplies the reference mask; variants 1 and 2
    // report their difference from it.
    EXPECT_THAT(
        v[1],
        i == 0 ? ::testing::MatchesRegex("person = [0-9.]+% of the picture; this one is the reference mask")
               : ::testing::MatchesRegex("person = [0-9.]+% of the picture; mask differs from the "
                                         "4-thread processor engine: 0.00[0-9]+ on average, 0.[0-9]+% of "
                                         "pixels flip in/out"))
        << report;
  }
  // OpenVINO is not in this runtime: its own words; Best has no model file.
  for (size_t i : {3u, 4u, 5u, 6u}) {
    const auto& [title, v] = variants[i];
    EXPECT_THAT(title, StartsWith("Balanced OpenVINO "));
    ASSERT_EQ(v.size(), 1u) << report;
    EXPECT_THAT(v[0], StartsWith("DID NOT RUN: "));
    EXPECT_THAT(v[0], HasSubstr("OpenVINO"));
  }
  // The Best variants report the loader's error for the missing larger model file, its path in
  // backticks.
  const std::string best_missing = "DID NOT RUN: File at `" +
                                   (install.path() / "engine/selfie_multiclass_256x256.onnx").string() +
                                   "` does not exist";
  for (size_t i : {7u, 8u, 9u}) {
    // "Best" is padded with spaces to the width of "Balanced " so the titles line up.
    EXPECT_THAT(variants[i].first, StartsWith("Best     "));
    EXPECT_THAT(variants[i].second, ElementsAre(best_missing));
  }
}

TEST(OpenVinoBench, TheReportFileInOnePieceAndAFailedWriteIsAnError) {
  Install install;
  testing::TempFolder logs;
  // 1,700,000,000 s after the epoch names the file. The "made/logs" folders do not exist yet; the
  // run creates them.
  auto path = run_openvino_bench(logs / "made/logs", WallTime{} + 1700000000s, setup_for(install.path()));
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, logs / "made/logs/openvino-bench-1700000000.txt");
  auto text = files::read_all(*path);
  ASSERT_TRUE(text);
  auto lines = lines_of(*text);
  // Header, three machine lines, blank, STOPPED line, blank, then the closing line naming the file
  // itself.
  ASSERT_EQ(lines.size(), 8u) << *text;
  EXPECT_EQ(lines[0], "Brindlemoss Cam OpenVINO test (checkpoint A2a, measure only)");
  EXPECT_EQ(lines[1], "folder: " + install.path().string());
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "STOPPED: " + (install.path() / "engine-openvino/libonnxruntime.so.1").string() +
                          " is missing (this install has no OpenVINO files)");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "(finished; this file: " + path->string() + ")");
  EXPECT_EQ(text->back(), '\n');

  // A clock before 1970 names the file 0; a log folder that is a file cannot hold the report.
  EXPECT_EQ(run_openvino_bench(logs / "made/logs", WallTime{} - 5s, setup_for(install.path()))->filename(),
            "openvino-bench-0.txt");
  // "a-file" is a regular file, so it cannot serve as the log folder and the run returns an error.
  install.write("a-file", "x");
  EXPECT_FALSE(run_openvino_bench(install.path() / "a-file", WallTime{}, setup_for(install.path())));
}

// A disk that fills part-way through the report: the run fails and leaves no file at all, neither
// an empty or torn report nor its work file.
TEST(OpenVinoBench, AReportThatCannotBeWrittenWholeLeavesNothing) {
  Install install;
  testing::TempFolder logs;
  fs::create_directories(logs / "logs");
  {
    // While cap lives, a file cannot grow past 40 bytes, so the report cannot be written whole.
    testing::FileSizeCap cap(40);
    EXPECT_FALSE(run_openvino_bench(logs / "logs", WallTime{} + 1700000000s, setup_for(install.path())));
  }
  // Neither the report nor any work file is left behind.
  EXPECT_TRUE(fs::is_empty(logs / "logs"));
  // A report of an earlier run in the same second stays as it was.
  ASSERT_TRUE(files::write_file(logs / "logs/openvino-bench-1700000000.txt", "earlier"));
  {
    testing::FileSizeCap cap(40);
    // The same second gives the same file name; the failed write must not replace the earlier
    // report.
    EXPECT_FALSE(run_openvino_bench(logs / "logs", WallTime{} + 1700000000s, setup_for(install.path())));
  }
  EXPECT_EQ(*files::read_all(logs / "logs/openvino-bench-1700000000.txt"), "earlier");
  EXPECT_EQ(files::list(logs / "logs")->size(), 1u);
}

// The program's own path that the system will not give: the report stops with the system's text.
TEST(OpenVinoBench, AnUnreadableProgramPathStopsWithTheSystemsText) {
  testing::TempFolder logs;
  // While faults lives, reading /proc/self/exe fails with EACCES; every other operation goes
  // through unchanged.
  files::ScopedFaults faults([](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op == files::Op::read && p == "/proc/self/exe") return EACCES;
    return std::nullopt;
  });
  // The real machine setup. The run still yields a report file, with the system's EACCES text
  // straight after the header and a blank line, and no machine lines.
  auto path = run_openvino_bench(logs.path(), WallTime{} + 1s, system_bench_setup());
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*files::read_all(*path), std::string(kOpenVinoBenchHeader) + "\n\nSTOPPED: " + os_error(EACCES).text +
                                         "\n\n(finished; this file: " + path->string() + ")\n");
}

}  // namespace
}  // namespace qvcam::engine
