// Conversion speed against a plain copy of the same output bytes, measured side by side in
// each run so that the ratio (counter vs_memcpy) holds on a noisy machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "camera/common/pixels.h"

namespace qvcam::camera {
namespace {

// The seed is fixed so every run converts the same bytes. The frame is always a 1280x720 NV12
// buffer (1,382,400 bytes), whatever size the benchmark uses.
std::vector<uint8_t> source() {
  std::mt19937 rng(42);
  std::vector<uint8_t> p(size_t{1280} * 720 * 3 / 2);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

// Runs `convert` and a memcpy of `out_bytes` in turn; reports their time ratio.
template <class F>
void against_memcpy(benchmark::State& state, size_t out_bytes, F convert) {
  // The copy buffers match the conversion's output size, so the ratio compares equal byte counts.
  std::vector<uint8_t> from(out_bytes, 1), to(out_bytes);
  using clock = std::chrono::steady_clock;
  clock::duration spent_convert{}, spent_copy{};
  // Conversion and copy alternate inside each iteration, so both see the same machine load.
  for (auto _ : state) {
    auto t0 = clock::now();
    convert();
    auto t1 = clock::now();
    std::memcpy(to.data(), from.data(), out_bytes);
    // These keep the compiler from dropping the copy, whose result is never read.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    auto t2 = clock::now();
    spent_convert += t1 - t0;
    spent_copy += t2 - t1;
  }
  // A value above 1 means the conversion is slower than copying its output; for example, 2.5 means
  // it takes two and a half copies' time.
  state.counters["vs_memcpy"] = std::chrono::duration<double>(spent_convert).count() /
                                std::chrono::duration<double>(spent_copy).count();
  // Throughput is counted in output bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out_bytes));
}

void Bgr24(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  const auto src = source();
  // The buffer is sized by bgr24_stride, but only w * h * 3 bytes go into the comparison.
  std::vector<uint8_t> out(bgr24_stride(w) * h);
  ScaleMaps maps;
  BuildScaleMaps(maps, w, h);
  against_memcpy(state, size_t{w} * h * 3, [&] {
    ConvertNv12ToBgr24(src.data(), maps, w, h, out.data(), false);
    benchmark::DoNotOptimize(out.data());
  });
}

void MediaFoundation(benchmark::State& state, Subtype subtype) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  const auto src = source();
  // NV12 output is 1.5 bytes per pixel and RGB32 is 4. For example, 640x480 gives 460,800 or
  // 1,228,800 bytes.
  const size_t bytes = subtype == Subtype::nv12 ? size_t{w} * h * 3 / 2 : size_t{w} * h * 4;
  const ptrdiff_t pitch = subtype == Subtype::nv12 ? w : ptrdiff_t{w} * 4;
  std::vector<uint8_t> out(bytes);
  against_memcpy(state, bytes, [&] {
    write_nv12_frame_pixels(src.data(), subtype, w, h, out.data(), pitch);
    benchmark::DoNotOptimize(out.data());
  });
}
void Nv12(benchmark::State& state) { MediaFoundation(state, Subtype::nv12); }
void Rgb32(benchmark::State& state) { MediaFoundation(state, Subtype::rgb32); }

void CardToNv12(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  // The BGRA input is a flat value of 90, and the NV12 output uses a luma pitch of w.
  std::vector<uint8_t> bgra(size_t{w} * h * 4, 90), out(size_t{w} * h * 3 / 2);
  against_memcpy(state, out.size(), [&] {
    copy_bgra_pixels(bgra.data(), ptrdiff_t{w} * 4, Subtype::nv12, w, h, out.data(), w);
    benchmark::DoNotOptimize(out.data());
  });
}

// Each Args pair is width, height, read back through state.range(0) and range(1).
BENCHMARK(Nv12)->Args({1280, 720})->Args({640, 480});
BENCHMARK(Bgr24)->Args({1280, 720})->Args({640, 480})->Args({1920, 1080});
BENCHMARK(Rgb32)->Args({1280, 720})->Args({640, 480});
BENCHMARK(CardToNv12)->Args({1280, 720})->Args({640, 480});

}  // namespace
}  // namespace qvcam::camera
