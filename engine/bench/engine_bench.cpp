// Picture pre-processing of one webcam picture (1280x720 NV12 to the 256x144 band) against a
// plain copy of as many floats as it writes, and one model run of the balanced model on the
// processor engine from the install laid out beside this program; the engine measurement, first
// (whole) and cached; and an "auto" cut-out against a "cpu" cut-out of one picture once measured.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "engine/commands.h"
#include "engine/engine.h"
#include "engine/measure.h"
#include "engine/picture.h"

namespace qvcam::engine {
namespace {

constexpr uint64_t kWidth = 1280, kHeight = 720;

std::vector<std::byte> webcam_picture() {
  std::vector<std::byte> area(kWidth * kHeight * 3 / 2);
  for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<std::byte>((i * 7) % 251);
  return area;
}

void BM_PreparePicture(benchmark::State& state) {
  auto area = webcam_picture();
  Picture picture{"NV12", kWidth, kHeight, {{0, kWidth}, {kWidth * kHeight, kWidth}}, true};
  for (auto _ : state) {
    auto out = prepare_picture(picture, area, kLetterboxRows);
    benchmark::DoNotOptimize(out.value().data());
  }
}
BENCHMARK(BM_PreparePicture)->Unit(benchmark::kMicrosecond);

void BM_CopyOfItsOutput(benchmark::State& state) {
  std::vector<float> source(kLetterboxRows * kInputSide * 3, 0.5f);
  for (auto _ : state) {
    std::vector<float> out(source.size());
    std::memcpy(out.data(), source.data(), source.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CopyOfItsOutput)->Unit(benchmark::kMicrosecond);

void BM_BalancedModelOnTheProcessor(benchmark::State& state) {
  EngineState engine(system_probes());
  set_engine_folder(engine, ENGINE_BENCH_INSTALL);
  auto area = webcam_picture();
  std::vector<std::byte> mask(kMaskAreaBytes);
  Picture picture{"NV12", kWidth, kHeight, {{0, kWidth}, {kWidth * kHeight, kWidth}}, true};
  for (auto _ : state) {
    auto r = cut_out_into(engine, picture, area, mask, EngineKind::cpu, Model::balanced);
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    state.counters["prep_ms"] = r->prep_ms;
    state.counters["model_ms"] = r->model_ms;
  }
}
BENCHMARK(BM_BalancedModelOnTheProcessor)->Unit(benchmark::kMillisecond);

// A fresh state each time: the whole measurement (runtime load, every pair's session and runs).
void BM_FirstMeasurement(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<EngineState>(system_probes());
    set_engine_folder(*engine, ENGINE_BENCH_INSTALL);
    state.ResumeTiming();
    auto status = engine_status(*engine);
    benchmark::DoNotOptimize(status.runs.data());
    state.counters["runs"] = static_cast<double>(status.runs.size());
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstMeasurement)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CachedMeasurement(benchmark::State& state) {
  EngineState engine(system_probes());
  set_engine_folder(engine, ENGINE_BENCH_INSTALL);
  (void)engine_status(engine);
  for (auto _ : state) {
    auto result = bench_result(engine_status(engine));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CachedMeasurement)->Unit(benchmark::kMicrosecond);

// One picture through the request path as the scheme runs it, with "auto" or "cpu" asked for.
void cut_out_asking(benchmark::State& state, Device device) {
  EngineState engine(system_probes());
  set_engine_folder(engine, ENGINE_BENCH_INSTALL);
  (void)engine_status(engine);
  auto area = webcam_picture();
  std::vector<std::byte> mask(kMaskAreaBytes);
  CutoutRequest request{Picture{"NV12", kWidth, kHeight, {{0, kWidth}, {kWidth * kHeight, kWidth}}, true},
                        Model::balanced, device};
  for (auto _ : state) {
    auto r = run_cutout_request(engine, request, [&](EngineKind kind) {
      return cut_out_into(engine, request.picture, area, mask, kind, request.model);
    });
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
  }
}
void BM_CutOutAskingCpu(benchmark::State& state) { cut_out_asking(state, Device::cpu); }
void BM_CutOutAskingAuto(benchmark::State& state) { cut_out_asking(state, Device::automatic); }
BENCHMARK(BM_CutOutAskingCpu)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CutOutAskingAuto)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace qvcam::engine
