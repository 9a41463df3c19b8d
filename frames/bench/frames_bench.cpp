// Cost of handing one 1280x720 NV12 picture to the frame sink, against a plain memcpy of the
// same 1,382,400 bytes timed in the same run (the machines are noisy; the ratio is what counts).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "frames/frame_sink.h"
#include "frames/tests/test_channel.h"

namespace qvcam::frames {
namespace {

using Stopwatch = std::chrono::steady_clock;

double micros(Stopwatch::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Each iteration: one memcpy of a picture, then one push_frame into an open channel (slot copy,
// sequence lock, times, and the copy kept as the last picture).
void BM_PublishAgainstMemcpy(benchmark::State& state) {
  testing::TestChannel channel(testing::unique_channel_name("bench"));
  channel.init_header();
  std::string name = channel.name();
  FrameSink sink(system_clock(), mf_system_time, [&] { return std::vector{name}; });
  std::vector<std::byte> picture = testing::picture(3), copy(kFrameBytes);
  sink.push_frame(picture);  // opens the channel and grows the last-picture storage
  Stopwatch::duration in_memcpy{}, in_publish{};
  for (auto _ : state) {
    auto t0 = Stopwatch::now();
    std::memcpy(copy.data(), picture.data(), kFrameBytes);
    benchmark::ClobberMemory();
    auto t1 = Stopwatch::now();
    bool ok = sink.push_frame(picture);
    benchmark::DoNotOptimize(ok);
    auto t2 = Stopwatch::now();
    in_memcpy += t1 - t0;
    in_publish += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["memcpy_us"] = micros(in_memcpy) / n;
  state.counters["publish_us"] = micros(in_publish) / n;
  state.counters["publish_per_memcpy"] = micros(in_publish) / micros(in_memcpy);
  state.SetBytesProcessed(state.iterations() * int64_t{kFrameBytes});
}
BENCHMARK(BM_PublishAgainstMemcpy)->Unit(benchmark::kMicrosecond);

// Without a channel: the picture is only kept, after one failed opening attempt per push.
void BM_KeepWithoutChannel(benchmark::State& state) {
  std::string name = testing::unique_channel_name("bench-absent");
  FrameSink sink(system_clock(), mf_system_time, [&] { return std::vector{name}; });
  std::vector<std::byte> picture = testing::picture(4), copy(kFrameBytes);
  sink.push_frame(picture);
  Stopwatch::duration in_memcpy{}, in_keep{};
  for (auto _ : state) {
    auto t0 = Stopwatch::now();
    std::memcpy(copy.data(), picture.data(), kFrameBytes);
    benchmark::ClobberMemory();
    auto t1 = Stopwatch::now();
    bool ok = sink.push_frame(picture);
    benchmark::DoNotOptimize(ok);
    auto t2 = Stopwatch::now();
    in_memcpy += t1 - t0;
    in_keep += t2 - t1;
  }
  state.counters["keep_per_memcpy"] = micros(in_keep) / micros(in_memcpy);
}
BENCHMARK(BM_KeepWithoutChannel)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qvcam::frames
