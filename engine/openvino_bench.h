#pragma once
// The OpenVINO test: a mode of its own process that loads Intel's runtime build from
// "engine-openvino", runs each processor and OpenVINO variant on a built-in picture at a fixed
// pace, and writes what it measured as report lines.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/probes.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace qvcam::engine {

inline constexpr const char* kOpenVinoBenchHeader =
    "Brindlemoss Cam OpenVINO test (checkpoint A2a, measure only)";

enum class BenchKind { processor = 0, openvino_cpu = 1, openvino_gpu = 2 };

struct BenchVariant {
  BenchKind kind = BenchKind::processor;
  unsigned threads = 0;  // unused for the graphics chip
  Model model = Model::balanced;
  double seconds = 0;
  bool operator==(const BenchVariant&) const = default;
};

// The smaller of the cores and 4.
unsigned bench_thread_count(unsigned cores);
// The variants in measuring order; `cores` falls back to `logical`. A kind and thread count
// appears once among each model's variants.
std::vector<BenchVariant> bench_variants(std::optional<unsigned> cores, unsigned logical);
std::string bench_variant_name(const BenchVariant& variant, unsigned bench_threads);

// The built-in picture: 256 x 256 RGB bytes, grey above and below a 256 x 144 room with one
// person, head and shoulders, in the middle.
std::vector<uint8_t> bench_test_picture();

// Runs `run` again and again until `seconds` have passed, starting a run at most every 1/30 s;
// a slow run makes the next start at once. The ms of each run and the whole loop's ms.
struct PacedTimes {
  std::vector<double> run_ms;
  double wall_ms = 0;
};
Result<PacedTimes> paced_loop(const std::function<MonoTime()>& now,
                              const std::function<void(MonoTime)>& sleep_until, double seconds,
                              const std::function<Result<void>()>& run);

struct BenchFigures {
  double per_picture_ms = 0;
  double slowest_ms = 0;  // the 95th-percentile time
  double per_second = 0;
  double cpu_per_picture_ms = 0;
  double share_percent = 0;
};
// `times` must not be empty.
BenchFigures bench_figures(std::vector<double> times, double wall_ms, double cpu_ms, unsigned logical);
std::string figures_line(double startup_ms, const BenchFigures& figures);
// The person's share and, with a reference, how far the mask is from it.
std::string mask_line(std::span<const float> mask, const std::vector<float>* reference);

// What the measurement takes from the machine; tests shorten the runs.
struct OpenVinoBenchSetup {
  std::function<Result<std::filesystem::path>()> executable;
  std::function<std::optional<std::string>()> vc_runtime_problem;
  std::optional<GraphicsAdapter> adapter;
  std::optional<unsigned> cores;
  unsigned logical = 4;
  double cycles_per_second = 2e9;
  std::function<uint64_t()> own_cycles;  // 0 when unreadable
  double seconds_scale = 1;
};
OpenVinoBenchSetup system_bench_setup();

// Appends the machine lines, the legend and each variant's lines to `report`; a stop text ends
// the measurement early. Blocks for the whole measurement (about a minute).
std::optional<std::string> engine_bench_openvino(std::string& report, const OpenVinoBenchSetup& setup);

// The whole mode: the report file "openvino-bench-<unix seconds>.txt" in `log_folder` (made
// when missing), header, measurement, stop and closing lines written in one piece. The report's
// path, or why it could not be written.
Result<std::filesystem::path> run_openvino_bench(const std::filesystem::path& log_folder, WallTime now,
                                                 const OpenVinoBenchSetup& setup);

}  // namespace qvcam::engine
