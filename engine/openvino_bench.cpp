/*
 * Writes a text report comparing the processor engine with OpenVINO's processor and graphics-chip
 * engines, using the runtime in the engine-openvino folder beside the executable.
 * engine_bench_openvino draws a synthetic room into a letterboxed model input. For each variant
 * from bench_variants it builds a session, times start-up and four warm-up runs, then runs a loop
 * paced at about 30 pictures a second for a set time. The timings become BenchFigures and a
 * figures line, and each mask is compared with the first 4-thread processor mask of the same
 * model. OpenVinoBenchSetup supplies the executable, the machine counts and the cycle counter.
 * run_openvino_bench writes the whole report to a file.
 */
#include "engine/openvino_bench.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_stats.h"

namespace qvcam::engine {
namespace fs = std::filesystem;

namespace {

using Rgb = std::array<uint8_t, 3>;

// Any model other than Best, Modnet included, is labelled Balanced.
const char* model_name(Model model) { return model == Model::best ? "Best" : "Balanced"; }

bool inside_ellipse(double x, double y, double cx, double cy, double rx, double ry) {
  double dx = (x - cx) / rx, dy = (y - cy) / ry;
  // This is the normalised distance from the centre; points on the boundary count as inside.
  return dx * dx + dy * dy <= 1;
}

// One pixel of the 256 x 144 room, (x, y) at the pixel's centre.
Rgb room_pixel(double x, double y) {
  // The person: hair over the head, face, neck, then shoulders in a blue shirt.
  if (inside_ellipse(x, y, 128, 50, 23, 29)) {
    // The tests run front to back and the first match wins, so the person covers the lamp and
    // shelf behind. Inside the head, hair takes the top above y 36 and the sides more than 19
    // pixels from the centre line above y 60; then come eyes, mouth and skin.
    if (y < 36 || (y < 60 && std::abs(x - 128) > 19)) return {58, 40, 30};
    if (std::abs(y - 48) < 2.5 && (std::abs(x - 119) < 2.5 || std::abs(x - 137) < 2.5)) return {40, 30, 30};
    if (std::abs(y - 66) < 1.5 && std::abs(x - 128) < 7) return {170, 90, 90};
    return {224, 172, 140};
  }
  if (y >= 74 && y < 90 && std::abs(x - 128) < 9) return {214, 162, 130};
  // Only the ellipse from y 84 down shows, forming the shoulders. The neck test runs first, so the
  // neck wins where they overlap, from y 84 to 89.
  if (y >= 84 && inside_ellipse(x, y, 128, 150, 72, 64)) return {40, 82, 160};
  // The lamp on the left: shade and pole.
  if (y >= 22 && y < 40 && std::abs(x - 32) < 8 + (y - 22) * 0.5) return {240, 222, 150};
  if (y >= 40 && y < 108 && std::abs(x - 32) < 1.5) return {60, 60, 60};
  if (y >= 106 && y < 110 && std::abs(x - 32) < 10) return {60, 60, 60};
  // The bookshelf on the right: a frame, four shelves, books of changing colours.
  if (x >= 198 && x < 248 && y >= 12 && y < 112) {
    // Shelves are 25 rows tall from y 12. The first 3 rows of each are the board, rows above 7 are
    // books and rows 3 to 7 are the dark back. For y 40, shelf = 1 and in_shelf = 3, so that row
    // is the back.
    int shelf = static_cast<int>((y - 12) / 25);
    double in_shelf = y - 12 - shelf * 25;
    if (x < 201 || x >= 245 || in_shelf < 3) return {92, 62, 40};
    if (in_shelf > 7) {
      static constexpr Rgb books[] = {
          {170, 40, 40}, {40, 120, 60}, {220, 190, 60}, {60, 70, 150}, {230, 230, 220}};
      // Each 6-pixel column takes the next colour, and each shelf shifts the colours by one. x 213
      // on shelf 2 gives (2 + 2) % 5 = 4, the fifth colour.
      return books[(static_cast<int>(x - 201) / 6 + shelf) % 5];
    }
    return {70, 48, 32};
  }
  // Anything from y 108 down not matched above is floor; everything left is wall.
  if (y >= 108) return {128, 96, 66};  // the floor
  return {206, 196, 176};              // the wall
}

Result<OrtRuntime::Session> build_variant_session(OrtRuntime& ort, const BenchVariant& v,
                                                  const fs::path& model) {
  // OptionsRelease frees the options on every return, including after create_session. The
  // processor variant keeps the default providers, sets its thread count and turns spinning off in
  // both thread pools. The OpenVINO variants append that provider with either a processor thread
  // count or the graphics device at FP16.
  auto created = ort.create_options();
  if (!created) return created.error();
  auto options = *created;
  OptionsRelease release{ort, options};
  switch (v.kind) {
    case BenchKind::processor:
      if (auto r = ort.set_intra_op_threads(options, static_cast<int>(v.threads)); !r) return r.error();
      if (auto r = ort.add_config_entry(options, "session.intra_op.allow_spinning", "0"); !r)
        return r.error();
      if (auto r = ort.add_config_entry(options, "session.inter_op.allow_spinning", "0"); !r)
        return r.error();
      break;
    case BenchKind::openvino_cpu:
      if (auto r = ort.append_openvino(
              options, {{"device_type", "CPU"}, {"num_of_threads", std::to_string(v.threads)}});
          !r)
        return r.error();
      break;
    case BenchKind::openvino_gpu:
      if (auto r = ort.append_openvino(options, {{"device_type", "GPU"}, {"precision", "FP16"}}); !r)
        return r.error();
      break;
  }
  return ort.create_session(options, model.string());
}

double ms_between(MonoTime a, MonoTime b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

}  // namespace

// Threads are capped at 4: 8 cores give 4, and 2 cores give 2.
unsigned bench_thread_count(unsigned cores) { return std::min(cores, 4u); }

std::vector<BenchVariant> bench_variants(std::optional<unsigned> cores, unsigned logical) {
  const unsigned t = bench_thread_count(cores.value_or(logical));
  std::vector<BenchVariant> list;
  // add drops a variant already listed with the same kind, threads and model. So t = 4 gives
  // processor 4 and 1 and OpenVINO 4 and 1, while t = 2 gives 4, 2, 1 and 2, 4, 1. Balanced
  // variants run 10 seconds and Best 6. The 4-thread processor variant comes first for each model,
  // which makes its mask the reference in engine_bench_openvino.
  auto add = [&](BenchKind kind, unsigned threads, Model model, double seconds) {
    for (const auto& v : list) {
      if (v.model == model && v.kind == kind && v.threads == threads) return;
    }
    list.push_back({kind, threads, model, seconds});
  };
  for (unsigned n : {4u, t, 1u}) add(BenchKind::processor, n, Model::balanced, 10);
  for (unsigned n : {t, 4u, 1u}) add(BenchKind::openvino_cpu, n, Model::balanced, 10);
  add(BenchKind::openvino_gpu, 0, Model::balanced, 10);
  add(BenchKind::processor, 4, Model::best, 6);
  add(BenchKind::openvino_cpu, t, Model::best, 6);
  add(BenchKind::openvino_gpu, 0, Model::best, 6);
  return list;
}

std::string bench_variant_name(const BenchVariant& v, unsigned bench_threads) {
  // Only exactly 1 thread is singular. The graphics variant has 0 threads, and its name never
  // shows them.
  const char* plural = v.threads == 1 ? "" : "s";
  switch (v.kind) {
    case BenchKind::processor: {
      std::string name = fmt::format("ONNX Runtime processor engine, {} thread{}", v.threads, plural);
      // Balanced processor variants with 4 threads or with bench_threads get an extra tag. 4 is
      // checked first, so it wins when the two are equal.
      if (v.model == Model::balanced && v.threads == 4) return name + " (the Cam 0.2.26)";
      if (v.model == Model::balanced && v.threads == bench_threads) return name + " (the Cam 0.2.27)";
      return name;
    }
    case BenchKind::openvino_cpu:
      return fmt::format("OpenVINO processor, {} thread{}", v.threads, plural);
    case BenchKind::openvino_gpu:
      break;
  }
  return "OpenVINO Intel graphics chip (FP16)";
}

std::vector<uint8_t> bench_test_picture() {
  // Every value starts at 128, the grey of the bands. The room's rows are drawn from row
  // kLetterboxTop, each pixel sampled at its centre and stored as 3 bytes at ((kLetterboxTop + y)
  // × kInputSide + x) × 3.
  std::vector<uint8_t> picture(kInputValues, 128);
  for (size_t y = 0; y < kLetterboxRows; ++y) {
    for (size_t x = 0; x < kInputSide; ++x) {
      Rgb c = room_pixel(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
      std::copy(c.begin(), c.end(), picture.begin() + ((kLetterboxTop + y) * kInputSide + x) * 3);
    }
  }
  return picture;
}

Result<PacedTimes> paced_loop(const std::function<MonoTime()>& now,
                              const std::function<void(MonoTime)>& sleep_until, double seconds,
                              const std::function<Result<void>()>& run) {
  // 33,333,333 ns is one thirtieth of a second.
  static constexpr std::chrono::nanoseconds kPace{33'333'333};
  PacedTimes out;
  const MonoTime t0 = now();
  const auto span = std::chrono::duration<double>(seconds);
  MonoTime deadline = t0;
  // The time is checked before each run, so the last run may end past the span. The first failed
  // run ends the loop with its error.
  while (now() - t0 < span) {
    MonoTime started = now();
    if (auto r = run(); !r) return r.error();
    MonoTime ended = now();
    out.run_ms.push_back(ms_between(started, ended));
    // The schedule is never reset: after slow runs the next ones start at once.
    deadline += kPace;
    // Deadlines count from t0, not from each run. With 10 ms runs, each waits for its 33.3 ms
    // mark. A 50 ms run passes the 33.3 ms deadline, so the next run starts at once against the
    // 66.7 ms one.
    if (deadline > ended) sleep_until(deadline);
  }
  // wall_ms includes the sleeps, so per_second reflects the pacing.
  out.wall_ms = ms_between(t0, now());
  return out;
}

// times is taken by value, so sorting does not reorder the caller's list.
BenchFigures bench_figures(std::vector<double> times, double wall_ms, double cpu_ms, unsigned logical) {
  BenchFigures f;
  const double n = static_cast<double>(times.size());
  double sum = 0;
  for (double t : times) sum += t;
  f.per_picture_ms = sum / n;
  std::sort(times.begin(), times.end());
  // The slowest-5% figure is the sorted value at floor(0.95 × n), kept inside the list: 300 runs
  // give index 285.
  size_t at = static_cast<size_t>(std::floor(0.95 * n));
  f.slowest_ms = times[std::min(at, times.size() - 1)];
  // 300 runs over 10,000 ms of wall time give 30 a second. share_percent spreads processor time
  // over every logical processor, so 8,000 ms on 8 logical processors in 10,000 ms gives 10%.
  f.per_second = n / (wall_ms / 1000);
  f.cpu_per_picture_ms = cpu_ms / n;
  f.share_percent = 100 * cpu_ms / (static_cast<double>(logical) * wall_ms);
  return f;
}

std::string figures_line(double startup_ms, const BenchFigures& f) {
  return fmt::format(
      "start-up {:.0f} ms; per picture {:.1f} ms (slowest 5%: {:.1f}); {:.1f} pictures a second; processor "
      "used: "
      "{:.1f} ms a picture = {:.1f}% of this PC",
      startup_ms, f.per_picture_ms, f.slowest_ms, f.per_second, f.cpu_per_picture_ms, f.share_percent);
}

std::string mask_line(std::span<const float> mask, const std::vector<float>* reference) {
  size_t person = 0;
  // A value above 0.5 counts as person, and the share is taken over kMaskValues whatever the
  // span's length.
  for (float v : mask) person += v > 0.5f ? 1 : 0;
  const double p = 100.0 * static_cast<double>(person) / static_cast<double>(kMaskValues);
  if (!reference) return fmt::format("person = {:.1f}% of the picture; this one is the reference mask", p);
  double diff = 0;
  size_t flips = 0;
  // Only the common length is compared, but the mean difference and the flip share divide by the
  // reference's length.
  const size_t n = std::min(reference->size(), mask.size());
  for (size_t i = 0; i < n; ++i) {
    diff += std::abs(static_cast<double>(mask[i]) - (*reference)[i]);
    flips += (mask[i] > 0.5f) != ((*reference)[i] > 0.5f) ? 1 : 0;
  }
  const double count = static_cast<double>(reference->size());
  return fmt::format(
      "person = {:.1f}% of the picture; mask differs from the 4-thread processor engine: {:.4f} on average, "
      "{:.2f}% of pixels flip in/out",
      p, diff / count, 100.0 * static_cast<double>(flips) / count);
}

OpenVinoBenchSetup system_bench_setup() {
  OpenVinoBenchSetup s;
  s.executable = [] { return process::executable_file(); };
  s.vc_runtime_problem = [] { return check_vc_runtime(); };
  s.adapter = first_graphics_adapter();
  s.cores = count_processor_cores("/sys/devices/system/cpu");
  s.logical = logical_processor_count();
  s.cycles_per_second = process::processor_cycles_per_second();
  s.own_cycles = [] { return process::cycles_used(process::current_id()).value_or(0); };
  return s;
}

std::optional<std::string> engine_bench_openvino(std::string& report, const OpenVinoBenchSetup& setup) {
  auto line = [&](const std::string& text) { report += text + "\n"; };
  // 1-2. The folder and the machine.
  auto exe = setup.executable();
  if (!exe) return exe.error().text;
  // A path with no parent, or whose parent is itself, leaves no folder to look in.
  if (!exe->has_parent_path() || exe->parent_path() == *exe) return std::string("no exe folder");
  const fs::path folder = exe->parent_path();
  const unsigned logical = setup.logical;
  const unsigned cores = setup.cores.value_or(logical);
  const unsigned t = bench_thread_count(cores);
  line("folder: " + folder.string());
  std::string chip = setup.adapter ? fmt::format("{} (vendor {:04x})", setup.adapter->name,
                                                 setup.adapter->vendor_id & 0xffff)
                                   : std::string("unknown");
  line(fmt::format("processor: {} cores / {} threads (the engine would use {}); graphics chip: {}", cores,
                   logical, t, chip));
  line(fmt::format("processor cycles counted at {:.2f} GHz (measured)", setup.cycles_per_second / 1e9));
  // 3-5. The run-time, then Intel's build of the runtime from its own folder.
  if (auto problem = setup.vc_runtime_problem()) return *problem;
  const fs::path dll = folder / kOpenVinoFolder / kRuntimeFile;
  std::error_code ec;
  // An error from the status query is also reported as missing.
  if (fs::status(dll, ec).type() == fs::file_type::not_found || ec) {
    return dll.string() + " is missing (this install has no OpenVINO files)";
  }
  auto library = dynamic_library::load(dll.string());
  if (!library)
    return std::string("Intel's ") + kRuntimeFile + " could not be loaded " + loader_text(library.error());
  auto bound = bind_onnx_runtime(*library, "qvcam-ov");
  if (!bound) return std::string("Intel's ") + kRuntimeFile + " could not be started: " + bound.error().text;
  OrtRuntime& ort = **bound;
  // 6. The picture as floats in [0, 1].
  std::vector<float> input;
  input.reserve(kInputValues);
  // Bytes are scaled to [0, 1] by 255, so the 128 bands become about 0.502.
  for (uint8_t b : bench_test_picture()) input.push_back(static_cast<float>(b) / 255.0f);
  std::vector<float> mask(kMaskValues);
  // 7. The legend, then each variant.
  line("");
  line("Balanced = the model Automatic uses; Best = the larger model. Paced at 30 a second.");
  line("");
  // There is one reference mask slot for each Model value.
  std::optional<std::vector<float>> references[3];
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto sleep_until = [](MonoTime deadline) { std::this_thread::sleep_until(deadline); };
  for (const auto& v : bench_variants(setup.cores, logical)) {
    const std::string title = fmt::format("{:<8} {}", model_name(v.model), bench_variant_name(v, t));
    // A failing variant is reported as DID NOT RUN, and the loop goes on to the next.
    auto measured = [&]() -> Result<std::string> {
      const MonoTime start = now();
      const fs::path model = model_path(folder, v.model);
      if (!fs::exists(model, ec)) return Error{"File at `" + model.string() + "` does not exist"};
      auto session = build_variant_session(ort, v, model);
      if (!session) return session.error();
      // Frees the session on every way out of the lambda.
      struct Release {
        OrtRuntime& ort;
        OrtRuntime::Session session;
        ~Release() { ort.release_session(session); }
      } release{ort, *session};
      auto once = [&]() { return run_model(ort, *session, v.model, input, mask); };
      // Start-up covers the model check, the session build and this first run.
      if (auto r = once(); !r) return r.error();
      const double startup = ms_between(start, now());
      // Four more untimed runs come before the paced loop.
      for (int i = 0; i < 4; ++i) {
        if (auto r = once(); !r) return r.error();
      }
      const uint64_t before = setup.own_cycles();
      auto times = paced_loop(now, sleep_until, v.seconds * setup.seconds_scale, once);
      if (!times) return times.error();
      const uint64_t after = setup.own_cycles();
      // Cycles become milliseconds through the measured rate: 6e9 cycles at 3e9 a second is 2,000
      // ms. A counter that did not advance, or that reads 0 on failure, gives 0.
      const double cpu_ms =
          static_cast<double>(after > before ? after - before : 0) / setup.cycles_per_second * 1000;
      auto figures = bench_figures(times->run_ms, times->wall_ms, cpu_ms, logical);
      auto& reference = references[static_cast<int>(v.model)];
      std::string text = "         " + figures_line(startup, figures) + "\n         " +
                         mask_line(mask, reference ? &*reference : nullptr);
      // The first 4-thread processor mask of each model becomes its reference. It is copied after
      // mask_line, so that variant's own line calls itself the reference mask.
      if (v.kind == BenchKind::processor && v.threads == 4 && !reference) reference = mask;
      return text;
    }();
    line(title);
    line(measured ? *measured : "         DID NOT RUN: " + measured.error().text);
  }
  return std::nullopt;
}

Result<fs::path> run_openvino_bench(const fs::path& log_folder, WallTime now,
                                    const OpenVinoBenchSetup& setup) {
  std::error_code ec;
  fs::create_directories(log_folder, ec);  // a failure shows when the report is written
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The file name carries the seconds since the clock's epoch, clamped at 0.
  const fs::path path = log_folder / fmt::format("openvino-bench-{}.txt", std::max<int64_t>(seconds, 0));
  std::string report = std::string(kOpenVinoBenchHeader) + "\n";
  // A stop still yields a report, with its reason after whatever was measured before it.
  if (auto stop = engine_bench_openvino(report, setup)) report += "\nSTOPPED: " + *stop + "\n";
  report += "\n(finished; this file: " + path.string() + ")\n";
  // Written aside and renamed into place: a write that stops part-way (a full disk) leaves no
  // empty or torn report behind.
  auto work = path;
  work += ".tmp";
  if (auto written = files::replace_file(path, work, report); !written) return written.error();
  return path;
}

}  // namespace qvcam::engine
