/*
 * Tests the engine core against the real runtime file: cutting out into a mask area, the
 * letterboxed model input, the order of failures, the shared-buffer path, the per-pair session
 * cache with its kept build failures, run_model's output checks, broken installs, which runtime
 * build is chosen, the options each engine's session build sets (seen through a recording runtime)
 * and the Auto loop. Most tests make an Install and an EngineState from test_probes, and call
 * set_engine_folder before cutting out. Tests that look inside the state, and calls to
 * ensure_runtime and run_model, hold state.lock.
 */
#include "engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine/tests/engine_fixture.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The folder of the extra test models: best, modnet, ints and short, copied into an Install when a
// test needs them.
const fs::path kTestModels = ENGINE_TEST_MODELS;

// A 64x36 NV12 picture: a bright square on grey, and a mask area of its own.
struct Frame {
  // The picture's size, shared by its area size and its plane offsets.
  static constexpr uint64_t w = 64, h = 36;
  // NV12 takes w*h*3/2 = 3456 bytes. Value 128 makes both planes mid-grey.
  std::vector<std::byte> area = std::vector<std::byte>(w * h * 3 / 2, std::byte{128});
  // Each float of this mask reads as the bit pattern 0x7f7f7f7f until the engine writes it. That
  // is how the tests tell untouched values apart.
  std::vector<std::byte> mask = std::vector<std::byte>(kMaskAreaBytes, std::byte{0x7f});
  // The first plane sits at 0 and the second at w*h = 2304, both with a stride of 64. Letterbox is
  // off.
  Picture picture{"NV12", w, h, {{0, w}, {w * h, w}}, false};
  Frame() {
    // The bright square covers rows 8 to 27 and columns 20 to 43 of the first plane.
    for (uint64_t y = 8; y < 28; ++y)
      for (uint64_t x = 20; x < 44; ++x) area[y * w + x] = std::byte{235};
  }
  // Reads float i through memcpy, since the byte vector gives no float alignment.
  float mask_at(size_t i) const {
    float v;
    std::memcpy(&v, mask.data() + i * 4, 4);
    return v;
  }
};

TEST(CutOut, RealRuntimeRunsTheBalancedModelAndCopiesTheMaskRows) {
  Install install;
  EngineState state(test_probes());
  set_engine_folder(state, install.path());
  Frame f;
  auto full = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced);
  ASSERT_TRUE(full.ok()) << full.error().text;
  auto json = to_json(*full);
  EXPECT_EQ(json["device"], "cpu");
  EXPECT_EQ(json["model"], "balanced");
  EXPECT_EQ(json["mask_w"], 256);
  EXPECT_EQ(json["mask_h"], 256);
  EXPECT_GE(full->prep_ms, 0);
  EXPECT_GT(full->model_ms, 0);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("device", "model", "mask_w", "mask_h", "prep_ms", "model_ms"));
  // Every value of the 256 rows is a model output in [0, 1].
  for (size_t i : {0u, 30000u, 65535u}) {
    EXPECT_GE(f.mask_at(i), 0.0f);
    EXPECT_LE(f.mask_at(i), 1.0f);
  }

  // Letterboxed: 144 rows (36,864 values) written, the rest keeps the earlier call's values.
  std::vector<std::byte> before(f.mask.begin() + 147456, f.mask.end());
  // Refills the band with 0x7f, so that a changed last band float (index 144*256-1 = 36863) shows
  // the band was written.
  std::memset(f.mask.data(), 0x7f, 147456);
  f.picture.letterbox = true;
  auto band = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced);
  ASSERT_TRUE(band.ok()) << band.error().text;
  EXPECT_EQ(band->mask_h, 144);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), f.mask.begin() + 147456));
  EXPECT_NE(f.mask_at(36863), std::bit_cast<float>(0x7f7f7f7fu));

  // Both calls used one session for the pair.
  std::lock_guard g(state.lock);
  // Both calls share one session for (cpu, balanced). With the default setting and no Intel flag,
  // the microsoft build is loaded.
  EXPECT_EQ(state.sessions.size(), 1u);
  EXPECT_EQ(state.runtime.family, Family::microsoft);
}

TEST(CutOut, LetterboxedInputIsTheBandOnHalfGrey) {
  // The modnet stand-in gives back the red channel of its input (x 2 - 1): the mask shows the
  // model input. Rows 0-55 and 200-255 are 0.5 (0 after the range), the band the picture.
  Install install;
  fs::copy_file(kTestModels / "modnet.onnx", install.path() / "engine/modnet.onnx");
  EngineState state(test_probes());
  set_engine_folder(state, install.path());
  // A white RGBA picture 4x4.
  std::vector<std::byte> area(64, std::byte{255});
  std::vector<float> mask(65536, 9.0f);
  Picture picture{"RGBA", 4, 4, {{0, 16}}, true};
  std::vector<std::byte> mask_area(kMaskAreaBytes);
  // The model input: the band of white rows 56-199 between rows of 0.5.
  std::vector<float> input(kInputValues, -1.0f);
  ASSERT_TRUE(prepare_model_input(picture, area, input).ok());
  // Returns one input row: kInputSide pixels of three values each.
  auto row_values = [&input](size_t row) {
    auto first = input.begin() + static_cast<ptrdiff_t>(row * kInputSide * 3);
    return std::vector<float>(first, first + kInputSide * 3);
  };
  // White 255 becomes 1.0 inside the band, from kLetterboxTop for kLetterboxRows rows. Every other
  // row is half grey, 0.5.
  for (size_t row = 0; row < kInputSide; ++row) {
    const float expected = row >= kLetterboxTop && row < kLetterboxTop + kLetterboxRows ? 1.0f : 0.5f;
    ASSERT_EQ(row_values(row), std::vector<float>(kInputSide * 3, expected)) << "row " << row;
  }
  // Without letterbox, the 4x4 white picture fills the whole input.
  picture.letterbox = false;
  ASSERT_TRUE(prepare_model_input(picture, area, input).ok());
  EXPECT_EQ(input, std::vector<float>(kInputValues, 1.0f));
  picture.letterbox = true;

  // Through the model: the mask's rows are the band's.
  auto r = cut_out_into(state, picture, area, mask_area, EngineKind::cpu, Model::modnet);
  ASSERT_TRUE(r.ok()) << r.error().text;
  float first, last;
  std::memcpy(&first, mask_area.data(), 4);
  // The last float of the 144-row band.
  std::memcpy(&last, mask_area.data() + (144 * 256 - 1) * 4, 4);
  EXPECT_FLOAT_EQ(first, 1.0f);  // white picture: 1 x 2 - 1
  EXPECT_FLOAT_EQ(last, 1.0f);
  float after;
  // The first float after the band. mask_area started zeroed, so 0 means it was never written.
  std::memcpy(&after, mask_area.data() + 144 * 256 * 4, 4);
  EXPECT_FLOAT_EQ(after, 0.0f);  // untouched
}

// The checks run in this order: the buffer first, then the picture, then the engine folder. Each
// one answers before the next is tried.
TEST(CutOut, FailureOrder) {
  Frame f;
  EngineState state(test_probes());
  CutoutBuffer none;
  // No buffer comes before a bad picture and an unset folder.
  Picture tiny{"NV12", 1, 1, {}};
  auto r = cut_out(state, none, tiny, EngineKind::cpu, Model::balanced);
  EXPECT_EQ(r.error().text, "no cut-out buffer yet");
  // A bad picture comes before the unset folder.
  r = cut_out_into(state, tiny, f.area, f.mask, EngineKind::cpu, Model::balanced);
  EXPECT_EQ(r.error().text, "picture too small: 1x1");
  r = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced);
  EXPECT_EQ(r.error().text, "engine folder not set");
  // A failed call leaves the mask area alone.
  EXPECT_EQ(f.mask_at(0), std::bit_cast<float>(0x7f7f7f7fu));
}

TEST(CutOut, OverTheSharedBufferReadsThePictureAreaAndWritesTheMaskArea) {
  Install install;
  EngineState state(test_probes());
  set_engine_folder(state, install.path());
  // The rest of the buffer is filled with 128. The Frame's picture is copied in at the picture
  // area, which starts at kMaskAreaBytes.
  std::vector<std::byte> memory(kCutoutBufferBytes, std::byte{128});
  CutoutBuffer buffer;
  buffer.base = memory.data();
  Frame f;
  std::copy(f.area.begin(), f.area.end(), memory.begin() + kMaskAreaBytes);
  auto r = cut_out(state, buffer, f.picture, EngineKind::cpu, Model::balanced);
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto direct = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced);
  ASSERT_TRUE(direct.ok());
  // The first 262144 bytes, 256*256 floats, match those of a direct call on the same picture. So
  // cut_out reads its picture at kMaskAreaBytes and writes its mask at offset 0.
  EXPECT_EQ(std::memcmp(memory.data(), f.mask.data(), 262144), 0);
}

TEST(Sessions, BuildFailuresAreKeptPerPairAndRunFailuresAreNot) {
  Install install;
  EngineState state(test_probes());
  set_engine_folder(state, install.path());
  Frame f;
  // cpu best has no model file, so its build fails, and that failure is kept for the pair.
  auto best = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::best);
  const std::string missing =
      "File at `" + (install.path() / "engine/selfie_multiclass_256x256.onnx").string() + "` does not exist";
  EXPECT_EQ(best.error().text, missing);
  // The file appearing later changes nothing: the failure is kept without a new build.
  fs::copy_file(kTestModels / "best.onnx", install.path() / "engine/selfie_multiclass_256x256.onnx");
  best = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::best);
  EXPECT_EQ(best.error().text, missing);
  // Other pairs are not touched by it.
  EXPECT_TRUE(cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced).ok());
  // gpu best is a pair of its own, so it gets its own failure text, not the cpu best one.
  auto gpu = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::gpu, Model::best);
  ASSERT_FALSE(gpu.ok());
  EXPECT_NE(gpu.error().text, missing);
  // A run failure (an output too short for a mask) is told again by running again.
  fs::copy_file(kTestModels / "short.onnx", install.path() / "engine/modnet.onnx");
  for (int i = 0; i < 2; ++i) {
    auto modnet = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::modnet);
    EXPECT_EQ(modnet.error().text,
              "the model's first output holds 32768 32-bit floats where 65536 32-bit floats are needed");
  }
  std::lock_guard g(state.lock);
  // Two kept failures (cpu best and gpu best) and two sessions. The cpu modnet session built even
  // though its runs fail.
  EXPECT_EQ(state.failures.size(), 2u);
  EXPECT_EQ(state.sessions.size(), 2u);  // cpu balanced and cpu modnet
}

TEST(Sessions, ConcurrentCallsBuildOneSessionPerPair) {
  Install install;
  EngineState state(test_probes());
  set_engine_folder(state, install.path());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Four threads with a Frame each race on the same pair. All must succeed, and only one session
  // may be built.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      Frame f;
      if (cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  std::lock_guard g(state.lock);
  EXPECT_EQ(state.sessions.size(), 1u);
}

TEST(RunModel, RangesAndOutputsOfEachModel) {
  Install install;
  for (const char* name : {"best", "modnet", "ints"}) {
    fs::copy_file(kTestModels / (std::string(name) + ".onnx"),
                  install.path() / "engine" / (std::string(name) + ".onnx"));
  }
  EngineState state(test_probes());
  set_engine_folder(state, install.path());
  // The lock is held for ensure_runtime and for using state.runtime.ort directly.
  std::lock_guard g(state.lock);
  ASSERT_TRUE(ensure_runtime(state).ok());
  auto& ort = *state.runtime.ort;
  // Builds a session with default options and releases the options straight after. The sessions
  // are released at the end of the test.
  auto session = [&](const char* file) {
    auto options = ort.create_options();
    auto s = ort.create_session(*options, (install.path() / "engine" / file).string());
    ort.release_options(*options);
    EXPECT_TRUE(s.ok());
    return *s;
  };
  auto best = session("best.onnx"), modnet = session("modnet.onnx"), ints = session("ints.onnx");
  // The mask is filled with -7, so a value the model did not write would show.
  std::vector<float> input(kInputValues, 0.5f), mask(kMaskValues, -7.0f);
  // Best with all 0.5 passes 0: six equal scores give 1 - 1/6.
  ASSERT_TRUE(run_model(ort, best, Model::best, input, mask).ok());
  EXPECT_NEAR(mask[0], 1.0f - 1.0f / 6, 1e-6);
  EXPECT_NEAR(mask[65535], 1.0f - 1.0f / 6, 1e-6);
  // Scores (r, g, b, r, g, b) with r = 1, g = b = -1: class 0 shares e / (2e + 4/e).
  for (size_t p = 0; p < kMaskValues; ++p) {
    input[3 * p] = 1.0f;
    input[3 * p + 1] = 0.0f;
    input[3 * p + 2] = 0.0f;
  }
  ASSERT_TRUE(run_model(ort, best, Model::best, input, mask).ok());
  double e = std::exp(1.0), share = e / (2 * e + 4 / e);
  EXPECT_NEAR(mask[123], 1.0 - share, 1e-6);
  // Modnet passes v x 2 - 1 and its values reach the mask unclamped (-1 here).
  std::fill(input.begin(), input.end(), 0.0f);
  // An input of 0 becomes 0*2-1 = -1, and -1 reaches the mask without clamping.
  ASSERT_TRUE(run_model(ort, modnet, Model::modnet, input, mask).ok());
  EXPECT_FLOAT_EQ(mask[0], -1.0f);
  // Balanced passes the values as they are.
  std::fill(input.begin(), input.end(), 0.5f);
  // The modnet-file session run under Model::balanced gets no transform, so 0.5 comes back
  // unchanged.
  ASSERT_TRUE(run_model(ort, modnet, Model::balanced, input, mask).ok());
  EXPECT_FLOAT_EQ(mask[77], 0.5f);
  // Output 0 that is not float is a text naming both counts, and the mask keeps its values.
  std::fill(mask.begin(), mask.end(), 3.0f);
  auto r = run_model(ort, ints, Model::balanced, input, mask);
  EXPECT_EQ(r.error().text,
            "the model's first output holds 65536 values that are not 32-bit floats where 65536 32-bit "
            "floats are needed");
  // "best" needs six scores a pixel: the modnet stand-in has one.
  r = run_model(ort, modnet, Model::best, input, mask);
  EXPECT_EQ(r.error().text,
            "the model's first output holds 65536 32-bit floats where 393216 32-bit floats are needed");
  EXPECT_FLOAT_EQ(mask[0], 3.0f);
  for (auto s : {best, modnet, ints}) ort.release_session(s);
}

// Each broken install must give its text on both calls. For the corrupt file, only the start of
// the text is fixed, because the loader's own words follow it.
TEST(Runtime, BrokenInstallsAnswerTheirTextsEveryTime) {
  struct Case {
    std::string name;
    std::function<void(Install&)> make;
    std::function<std::string(const Install&)> text;
    bool starts_only = false;
  };
  const std::vector<Case> cases = {
      {"missing runtime", [](Install&) {},
       [](const Install& i) { return (i.path() / kRuntimeFile).string() + " is missing"; }},
      {"corrupt runtime", [](Install& i) { i.write(kRuntimeFile, "not a library at all"); },
       [](const Install&) { return std::string(kRuntimeFile) + " could not be loaded (Windows error 193: "; },
       true},
      {"no OrtGetApiBase",
       [](Install& i) {
         // Links a real shared library that lacks the runtime's entry point, so loading succeeds
         // and binding fails.
         fs::create_symlink("/usr/lib/x86_64-linux-gnu/libgcc_s.so.1", i.path() / kRuntimeFile);
       },
       [](const Install&) {
         return std::string(kRuntimeFile) + " could not be loaded: the library exports no OrtGetApiBase";
       }},
  };
  for (const auto& c : cases) {
    // An Install without the runtime file. Each case's make adds the file it needs, if any.
    Install install(false);
    c.make(install);
    EngineState state(test_probes());
    set_engine_folder(state, install.path());
    Frame f;
    for (int i = 0; i < 2; ++i) {
      auto r = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced);
      ASSERT_FALSE(r.ok()) << c.name;
      if (c.starts_only)
        EXPECT_THAT(r.error().text, StartsWith(c.text(install))) << c.name;
      else
        EXPECT_EQ(r.error().text, c.text(install)) << c.name;
    }
  }
}

TEST(Runtime, MissingOrCorruptModel) {
  Install no_model(true, false);
  EngineState state(test_probes());
  set_engine_folder(state, no_model.path());
  Frame f;
  auto r = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced);
  // The missing model's text is the runtime's "File at ... does not exist", with the full path.
  EXPECT_EQ(r.error().text,
            "File at `" + (no_model.path() / "engine/selfie_segmenter.onnx").string() + "` does not exist");

  Install corrupt(true, false);
  corrupt.write("engine/selfie_segmenter.onnx", "garbage, not a model");
  EngineState second(test_probes());
  set_engine_folder(second, corrupt.path());
  r = cut_out_into(second, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced);
  // A corrupt model fails in the runtime's own words, and the test only checks that the file is
  // named.
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text, HasSubstr("selfie_segmenter.onnx"));  // the runtime's own words
}

TEST(Runtime, RunTimeProblemLoadsNoLibraryAndIsKept) {
  Install install;
  auto probes = test_probes();
  int checks = 0, loads = 0;
  probes.vc_runtime_problem = [&checks] {
    ++checks;
    return std::optional<std::string>(
        "this PC needs the Microsoft Visual C++ Redistributable (x64) 14.44 or newer "
        "(it has 14.40.33810)");
  };
  // Wraps the real loader so that calls can be counted.
  auto load = probes.load_library;
  probes.load_library = [&loads, load](const std::string& p) {
    ++loads;
    return load(p);
  };
  EngineState state(probes);
  set_engine_folder(state, install.path());
  Frame f;
  for (int i = 0; i < 2; ++i) {
    auto r = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced);
    EXPECT_THAT(r.error().text, StartsWith("this PC needs the Microsoft Visual C++ Redistributable (x64)"));
  }
  // The run-time check runs once and no library is loaded. The second call answers from the kept
  // problem.
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(loads, 0);
}

TEST(Runtime, BindingLeavesNoThreadOfTheRuntimeRunning) {
  // A thread of the runtime's own that outlives its environment reads freed memory at exit.
  auto threads = [] {
    // Counts the entries of /proc/self/task, one for each thread of the process.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const size_t before = threads();
  auto library = dynamic_library::load((kInstall / kRuntimeFile).string());
  ASSERT_TRUE(library) << library.error().text;
  auto ort = bind_onnx_runtime(*library, "qvcam-threads");
  ASSERT_TRUE(ort) << ort.error().text;
  // Binding must not leave a runtime thread behind, so the count is the same as before.
  EXPECT_EQ(threads(), before);
}

TEST(Runtime, WhichBuildIsLoaded) {
  // The OpenVINO folder holds the processor runtime here; it is the "intel" build when chosen.
  struct Case {
    std::string setting;
    bool intel_machine;
    bool openvino_folder;
    Family family;
    bool problem;
  };
  // The intel build is chosen by the exact lowercase "ovcpu" or "ovgpu" ("OVGPU" does not count),
  // or by an empty or "auto" setting on an Intel machine. An explicit "gpu" keeps the microsoft
  // build. When the OpenVINO folder is missing, the microsoft build loads and openvino_problem
  // names the missing file.
  const std::vector<Case> cases = {
      {"ovcpu", false, true, Family::intel, false},     {"ovgpu", false, true, Family::intel, false},
      {"OVGPU", false, true, Family::microsoft, false}, {"", true, true, Family::intel, false},
      {"auto", true, true, Family::intel, false},       {"gpu", true, true, Family::microsoft, false},
      {"auto", false, true, Family::microsoft, false},  {"ovcpu", false, false, Family::microsoft, true},
      {"", true, false, Family::microsoft, true},
  };
  for (const auto& c : cases) {
    Install install;
    if (c.openvino_folder) {
      fs::create_directories(install.path() / kOpenVinoFolder);
      fs::create_symlink(kInstall / kRuntimeFile, install.path() / kOpenVinoFolder / kRuntimeFile);
    }
    EngineState state(test_probes(c.setting, c.intel_machine));
    set_engine_folder(state, install.path());
    std::lock_guard g(state.lock);
    ASSERT_TRUE(ensure_runtime(state).ok()) << c.setting;
    EXPECT_EQ(state.runtime.family, c.family) << c.setting << " " << c.intel_machine;
    if (c.problem) {
      EXPECT_EQ(state.runtime.openvino_problem,
                (install.path() / kOpenVinoFolder / kRuntimeFile).string() + " is missing");
    } else {
      EXPECT_FALSE(state.runtime.openvino_problem) << c.setting;
    }
  }
}

TEST(Runtime, IntelBuildRefusesDirectMlAndOpenVinoAnswersInTheRuntimesWords) {
  Install install;
  fs::create_directories(install.path() / kOpenVinoFolder);
  fs::create_symlink(kInstall / kRuntimeFile, install.path() / kOpenVinoFolder / kRuntimeFile);
  EngineState state(test_probes("ovcpu"));
  set_engine_folder(state, install.path());
  Frame f;
  // Under the intel build, ovcpu fails in the runtime's own words about OpenVINO, without the
  // restart advice.
  auto ov = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::ovcpu, Model::balanced);
  ASSERT_FALSE(ov.ok());
  EXPECT_THAT(ov.error().text, HasSubstr("OpenVINO"));
  EXPECT_THAT(ov.error().text, ::testing::Not(HasSubstr("restart Brindlemoss Cam")));
  // The intel build answers gpu with the restart advice instead of trying DirectML.
  auto gpu = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::gpu, Model::balanced);
  EXPECT_EQ(
      gpu.error().text,
      "the Graphics chip engine (DirectML) is in Microsoft's runtime: restart Brindlemoss Cam to use it");
  // The processor engine works with either build.
  auto cpu = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::cpu, Model::balanced);
  EXPECT_TRUE(cpu.ok()) << cpu.error().text;
}

TEST(Runtime, MicrosoftBuildAnswersDirectMlInTheRuntimesWords) {
  Install install;
  EngineState state(test_probes("cpu"));
  set_engine_folder(state, install.path());
  Frame f;
  auto gpu = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::gpu, Model::balanced);
  ASSERT_FALSE(gpu.ok());
  // The processor build's own refusal of the DirectML provider.
  EXPECT_EQ(gpu.error().text, "Specified provider is not supported.");
  auto ov = cut_out_into(state, f.picture, f.area, f.mask, EngineKind::ovgpu, Model::balanced);
  // The microsoft build answers an OpenVINO engine with the restart advice.
  EXPECT_EQ(ov.error().text, "OpenVINO needs Intel's runtime: restart Brindlemoss Cam to use it");
}

// Records every call a session build makes; refuses the calls it is told to.
class RecordingRuntime final : public OrtRuntime {
 public:
  // calls logs each runtime call in order. refuse holds the first words of the calls that should
  // fail.
  std::vector<std::string> calls;
  std::set<std::string> refuse;

  Result<Options> create_options() override {
    // This object's address serves as the options handle, so it is never null.
    return note("options") ? Result<Options>(this) : Error{"refused"};
  }
  void release_options(Options) override { calls.push_back("release options"); }
  Result<void> disable_mem_pattern(Options) override { return answer("mem pattern off"); }
  Result<void> set_sequential(Options) override { return answer("sequential"); }
  Result<void> set_intra_op_threads(Options, int n) override {
    return answer("threads " + std::to_string(n));
  }
  Result<void> add_config_entry(Options, const std::string& k, const std::string& v) override {
    return answer("config " + k + "=" + v);
  }
  Result<void> append_directml(Options, int device) override {
    return answer("directml " + std::to_string(device));
  }
  Result<void> append_cpu(Options, bool arena) override {
    return answer(std::string("cpu arena ") + (arena ? "on" : "off"));
  }
  Result<void> append_openvino(Options, const Config& config) override {
    std::string call = "openvino";
    for (const auto& [k, v] : config) call += " " + k + "=" + v;
    return answer(call);
  }
  Result<Session> create_session(Options, const std::string& path) override {
    calls.push_back("session " + fs::path(path).filename().string());
    return Session(this);
  }
  void release_session(Session) override {}
  Result<void> run(Session, std::span<float>, const std::function<void(const OutputView&)>&) override {
    return Error{"not run here"};
  }

 private:
  // Logs the call, then refuses it when its first word (up to the first space) is in refuse;
  // "threads 4" matches "threads".
  bool note(const std::string& call) {
    calls.push_back(call);
    return !refuse.count(call.substr(0, call.find(' ')));
  }
  Result<void> answer(const std::string& call) {
    if (note(call)) return {};
    return Error{"runtime refused " + call};
  }
};

TEST(BuildSession, EachEnginesOptions) {
  Install install;
  auto probes = test_probes();
  probes.threads = [] { return 4u; };
  testing::TempFolder cache;
  probes.ovcache_folder = [&cache] { return std::optional<fs::path>(cache.path()); };
  struct Case {
    EngineKind engine;
    bool intel;
    std::vector<std::string> calls;
  };
  // The cpu and ovcpu builds share these settings: the probes' 4 threads and spinning off for both
  // thread pools.
  const std::vector<std::string> cpu_settings = {"threads 4", "config session.intra_op.allow_spinning=0",
                                                 "config session.inter_op.allow_spinning=0"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // gpu with the Intel flag, and ovgpu without it, stop after creating options. They touch nothing
  // else and fail, but still release the options.
  const std::vector<Case> cases = {
      {EngineKind::gpu,
       false,
       {"options", "mem pattern off", "sequential", "directml 0", "session selfie_segmenter.onnx",
        "release options"}},
      {EngineKind::cpu, false,
       with(with({"options"}, cpu_settings),
            {"cpu arena off", "session selfie_segmenter.onnx", "release options"})},
      {EngineKind::ovcpu, true,
       with(with({"options"}, cpu_settings), {"openvino device_type=CPU num_of_threads=4",
                                              "session selfie_segmenter.onnx", "release options"})},
      {EngineKind::ovgpu,
       true,
       {"options", "openvino device_type=GPU precision=FP16 cache_dir=" + cache.path().string(),
        "session selfie_segmenter.onnx", "release options"}},
      {EngineKind::gpu, true, {"options", "release options"}},
      {EngineKind::ovgpu, false, {"options", "release options"}},
  };
  for (const auto& c : cases) {
    RecordingRuntime ort;
    auto r = build_session(ort, probes, install.path(), c.intel, c.engine, Model::balanced);
    // A build succeeds exactly when it got past creating options, so more than two calls mark
    // success.
    EXPECT_EQ(r.ok(), c.calls.size() > 2) << engine_word(c.engine);
    EXPECT_EQ(ort.calls, c.calls) << engine_word(c.engine) << " intel " << c.intel;
  }
  // Without a cache folder the graphics chip engine goes without "cache_dir".
  probes.ovcache_folder = [] { return std::optional<fs::path>(); };
  RecordingRuntime ort;
  ASSERT_TRUE(build_session(ort, probes, install.path(), true, EngineKind::ovgpu, Model::balanced).ok());
  EXPECT_EQ(ort.calls[1], "openvino device_type=GPU precision=FP16");
}

TEST(BuildSession, RefusalsFailTheBuildExceptTheProcessorProvider) {
  Install install;
  auto probes = test_probes();
  struct Case {
    EngineKind engine;
    bool intel;
    std::string refused;
    bool builds;
  };
  // A refused cpu provider still builds the session. Every other refusal fails the build with
  // "runtime refused" and the call's words.
  const std::vector<Case> cases = {
      {EngineKind::cpu, false, "cpu", true},         {EngineKind::cpu, false, "threads", false},
      {EngineKind::cpu, false, "config", false},     {EngineKind::gpu, false, "directml", false},
      {EngineKind::gpu, false, "sequential", false}, {EngineKind::ovcpu, true, "openvino", false},
      {EngineKind::ovgpu, true, "openvino", false},
  };
  for (const auto& c : cases) {
    RecordingRuntime ort;
    ort.refuse = {c.refused};
    auto r = build_session(ort, probes, install.path(), c.intel, c.engine, Model::balanced);
    EXPECT_EQ(r.ok(), c.builds) << engine_word(c.engine) << " " << c.refused;
    if (!r.ok()) {
      EXPECT_THAT(r.error().text, StartsWith("runtime refused " + c.refused));
    }
    // The options are released last, whether the build failed or succeeded.
    EXPECT_EQ(ort.calls.back(), "release options");
  }
}

TEST(AutoLoop, TriesCandidatesInOrderUntilOneWorks) {
  std::vector<EngineKind> tried;
  // Only cpu succeeds. Every other engine fails with its own word followed by "failed".
  auto one = [&tried](EngineKind e) -> Result<CutoutResult> {
    tried.push_back(e);
    if (e == EngineKind::cpu) return CutoutResult{e};
    return Error{std::string(engine_word(e)) + " failed"};
  };
  // Gives candidate lists that ignore the model.
  auto list = [](std::vector<EngineKind> l) { return [l](Model) { return l; }; };
  struct Case {
    Device device;
    std::vector<EngineKind> candidates;
    std::vector<EngineKind> tried;
    std::string outcome;  // engine word or error text
  };
  using E = EngineKind;
  // Under Auto, no candidates gives kNoEngine. Otherwise the candidates are tried in order until
  // one works, and if all fail the last failure's text comes back. An explicit device ignores the
  // candidates and tries only its own engine.
  const std::vector<Case> cases = {
      {Device::automatic, {}, {}, kNoEngine},
      {Device::automatic, {E::ovgpu, E::ovcpu, E::cpu}, {E::ovgpu, E::ovcpu, E::cpu}, "cpu"},
      {Device::automatic, {E::cpu, E::gpu}, {E::cpu}, "cpu"},
      {Device::automatic, {E::ovcpu, E::gpu}, {E::ovcpu, E::gpu}, "gpu failed"},
      {Device::gpu, {E::cpu}, {E::gpu}, "gpu failed"},
      {Device::cpu, {}, {E::cpu}, "cpu"},
  };
  for (const auto& c : cases) {
    tried.clear();
    auto r = cut_out_by_device(c.device, Model::balanced, list(c.candidates), one);
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(r.ok() ? std::string(engine_word(r->engine)) : r.error().text, c.outcome);
  }
}

}  // namespace
}  // namespace qvcam::engine
