// The library's two heavy jobs against plain work on the same bytes, timed in the same run (the
// machines are noisy; the ratios are what count):
// - listing 10,000 pictures (100 prop folders of 95, 500 backgrounds) against a recursive walk
//   with one stat per entry of the same tree;
// - finishing a ~256 MB fragmented recording against a plain copy of it (read, 1 MiB writes,
//   flush).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/library_root.h"
#include "library/finisher.h"
#include "library/listing.h"

namespace qvcam::library {
namespace {

namespace fs = std::filesystem;
using Stopwatch = std::chrono::steady_clock;

// A duration as fractional milliseconds.
double millis(Stopwatch::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The name holds the process id and the job, and anything left there is removed first, so each run
// starts from an empty folder.
fs::path bench_folder(const char* name) {
  auto p = fs::temp_directory_path() / ("qvcam-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The baseline counts every entry whose `stat` succeeds, one `stat` per entry.
size_t plain_walk(const fs::path& root) {
  size_t n = 0;
  struct stat st {};
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (::stat(e.path().c_str(), &st) == 0) ++n;
  return n;
}

// The tree holds 100 × 95 props plus 500 backgrounds, 10,000 one-byte files in all. Storing the
// root makes `library_list` read this tree. Both jobs are timed in every iteration, so noise
// touches both alike.
void BM_ListAgainstPlainWalk(benchmark::State& state) {
  auto root = bench_folder("list") / "Brindlemoss Cam";
  for (int f = 0; f < 100; ++f) {
    auto dir = root / "Props" / ("Folder " + std::to_string(f));
    fs::create_directories(dir);
    for (int i = 0; i < 95; ++i) std::ofstream(dir / ("prop " + std::to_string(i) + ".png")) << "x";
  }
  fs::create_directories(root / "Backgrounds");
  for (int i = 0; i < 500; ++i)
    std::ofstream(root / "Backgrounds" / ("bg " + std::to_string(i) + ".jpg")) << "x";
  core::store_library_root(root);
  Stopwatch::duration in_walk{}, in_list{};
  for (auto _ : state) {
    auto t0 = Stopwatch::now();
    benchmark::DoNotOptimize(plain_walk(root));
    auto t1 = Stopwatch::now();
    auto listing = library_list();
    benchmark::DoNotOptimize(listing.props.size());
    auto t2 = Stopwatch::now();
    in_walk += t1 - t0;
    in_list += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["walk_ms"] = millis(in_walk) / n;
  state.counters["list_ms"] = millis(in_list) / n;
  // This is the ratio of total times: 2 means listing took twice as long as the walk.
  state.counters["list_per_walk"] = millis(in_list) / millis(in_walk);
  // Removing the parent removes the whole "list" bench folder.
  fs::remove_all(root.parent_path());
}
BENCHMARK(BM_ListAgainstPlainWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The value is written big-endian; each `char` keeps the low byte of its shift.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string box(const char* type, const std::string& payload) {
  // The size counts the 8-byte header as well: a 4-byte payload gives 12.
  return be32(uint32_t(payload.size() + 8)) + std::string(type, 4) + payload;
}
// The word before the payload carries the version in its top byte and the flags below it, so `1u
// << 24` is version 1 with no flags.
std::string full(const char* type, uint32_t flags, const std::string& payload) {
  return box(type, be32(flags) + payload);
}

// A fragmented recording in the page's layout: 30 frames of ~33 KB per piece, ~256 MB in all.
void write_recording(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  std::string tkhd = full("tkhd", 3, std::string(8, '\0') + be32(1) + std::string(72, '\0'));
  // The timescale is 1,000,000, so each sample's duration of 33333 is about 33.3 ms, 30 frames a
  // second.
  std::string mdhd = full("mdhd", 0, std::string(8, '\0') + be32(1000000) + std::string(8, '\0'));
  std::string stbl = box("stbl", full("stsd", 0, be32(0)));
  std::string trak = box("trak", tkhd + box("mdia", mdhd + box("minf", stbl)));
  std::string mvhd = full("mvhd", 0, std::string(8, '\0') + be32(1000) + std::string(84, '\0'));
  out << box("ftyp", "isom" + be32(512))
      << box("moov", mvhd + trak + box("mvex", full("trex", 0, be32(1) + be32(1) + std::string(12, '\0'))));
  std::string sample(33000, 's');
  // 260 pieces × 30 samples × 33,000 bytes is 257,400,000 bytes, the ~256 MB of sample data.
  for (int piece = 0; piece < 260; ++piece) {
    std::string rows;
    for (int i = 0; i < 30; ++i)
      rows += be32(33333) + be32(uint32_t(sample.size())) + be32(i ? 0x01010000 : 0x02000000);
    auto moof = [&](uint32_t offset) {
      return box("moof", full("mfhd", 0, be32(uint32_t(piece + 1))) +
                             box("traf", full("tfhd", 0x020000, be32(1)) +
                                             full("tfdt", 1u << 24, std::string(8, '\0')) +
                                             full("trun", 0x701, be32(30) + be32(offset) + rows)));
    };
    // The trun's data offset counts from the moof's start to the first sample, past the 8-byte
    // mdat header. The moof's size does not depend on that value, so a second build with the first
    // one's size plus 8 gets it right.
    std::string m = moof(0);
    m = moof(uint32_t(m.size() + 8));
    // The mdat size is 8 + 30 × 33,000 = 990,008.
    out << m << be32(uint32_t(8 + 30 * sample.size())) << "mdat";
    for (int i = 0; i < 30; ++i) out << sample;
  }
}

void plain_copy(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // 1 MiB reads and writes; the `fsync` puts the flush inside the timed copy.
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
    if (::write(out, buffer.data(), size_t(n)) != n) break;
  ::fsync(out);
  ::close(out);
  ::close(in);
}

void BM_FinishAgainstCopy(benchmark::State& state) {
  auto dir = bench_folder("finish");
  auto pristine = dir / "pristine.mp4", work = dir / "Recording.mp4", copy = dir / "copy.mp4";
  write_recording(pristine);
  double megabytes = double(fs::file_size(pristine)) / 1e6;
  Stopwatch::duration in_copy{}, in_finish{};
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration finishes a fresh copy of the same unfinished bytes; pausing keeps that copy
    // out of the benchmark's own time.
    fs::copy_file(pristine, work, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    auto t0 = Stopwatch::now();
    plain_copy(pristine, copy);
    auto t1 = Stopwatch::now();
    auto done = finish_recording_job(work);
    auto t2 = Stopwatch::now();
    if (!done.ok()) state.SkipWithError(done.error().text.c_str());
    in_copy += t1 - t0;
    in_finish += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  // For example, 257.4 MB × 3 iterations over 1.5 s in all gives about 515 MB/s.
  state.counters["copy_MBps"] = megabytes * n / std::chrono::duration<double>(in_copy).count();
  state.counters["finish_MBps"] = megabytes * n / std::chrono::duration<double>(in_finish).count();
  // Copy time over finish time equals finish speed over copy speed: 0.5 means finishing runs at
  // half the copy's speed.
  state.counters["finish_per_copy_speed"] = millis(in_copy) / millis(in_finish);
  fs::remove_all(dir);
}
// The count is fixed at 3, as each iteration moves about 256 MB several times.
BENCHMARK(BM_FinishAgainstCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qvcam::library
