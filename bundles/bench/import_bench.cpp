// Importing a ~200 MiB pack (stored and deflated pictures) against extracting the same entries
// with libzip and writing them without any check, in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "bundles/importer.h"
#include "bundles/tests/pack_maker.h"

namespace {

namespace fs = std::filesystem;
using namespace qvcam::bundles;

// Forty pictures of 5 MiB each make 209,715,200 uncompressed bytes.
constexpr int kPictures = 40;
constexpr size_t kPictureBytes = 5 * 1024 * 1024;

// Built once and shared by every iteration: the signed pack, the entry names in the order they
// were added, their total uncompressed size, and the scratch folder both extractions write under.
struct Fixture {
  std::string pack;
  std::vector<std::string> names;
  uint64_t bytes = 0;
  fs::path folder;
};

// Pictures that deflate a little, like real PNG and JPEG files: random bytes with runs.
std::string picture_bytes(uint32_t seed) {
  // In every 256 bytes the first 64 become 'x', so about a quarter of each picture is runs. The
  // bound keeps a run inside the buffer, which gives 20,480 runs in 5 MiB.
  std::string out = testing::picture(kPictureBytes, seed);
  for (size_t at = 0; at + 64 < out.size(); at += 256)
    std::fill_n(out.begin() + static_cast<long>(at), 64, 'x');
  return out;
}

const Fixture& fixture() {
  // A function-local static, so the pictures are made and the pack signed only on the first call,
  // after the test key is set up.
  static Fixture f = [] {
    testing::trust_test_key();
    Fixture out;
    std::map<std::string, std::string> pictures;
    std::vector<testing::Entry> entries;
    for (int i = 0; i < kPictures; ++i) {
      std::string name = "set" + std::to_string(i % 4) + "/picture-" + std::to_string(i) + ".png";
      std::string data = picture_bytes(static_cast<uint32_t>(i + 1));
      out.bytes += data.size();
      out.names.push_back(name);
      // The flag alternates, so half the entries take each setting. The data is copied into the
      // entry before it is moved into the map below.
      entries.push_back({name, data, i % 2 == 1});
      pictures[name] = std::move(data);
    }
    out.pack = testing::signed_pack(testing::props_manifest("Bench", pictures), entries);
    // The process id keeps concurrent runs apart, and anything this id left from an earlier run is
    // removed.
    out.folder = fs::temp_directory_path() / ("bundles-bench-" + std::to_string(getpid()));
    fs::remove_all(out.folder);
    return out;
  }();
  return f;
}

// libzip's plain road: every listed entry read whole and written, no checks.
void plain_extract(const Fixture& f, const fs::path& into) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(f.pack.data(), f.pack.size(), 0, &error);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  std::string data;
  for (const auto& name : f.names) {
    zip_stat_t st;
    zip_stat(zip, name.c_str(), 0, &st);
    zip_file_t* file = zip_fopen(zip, name.c_str(), 0);
    // One buffer is reused for every entry and resized to the uncompressed size libzip reports.
    data.resize(st.size);
    zip_fread(file, data.data(), st.size);
    zip_fclose(file);
    fs::path out = into / name;
    fs::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  zip_discard(zip);
}

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ImportPack(benchmark::State& state) {
  const Fixture& f = fixture();
  double import_s = 0, plain_s = 0;
  for (auto _ : state) {
    // A fresh folder each iteration, so every import lands in an empty library root rather than
    // replacing the import before it.
    fs::remove_all(f.folder);
    fs::create_directories(f.folder);
    // Only the import's time is handed to the framework as the iteration time. The plain
    // extraction is timed on its own, afterwards, into a sibling folder.
    double t = seconds_of([&] {
      auto added = import_pack(f.pack, f.folder / "root");
      if (!added) state.SkipWithError(added.error().text.c_str());
    });
    state.SetIterationTime(t);
    import_s += t;
    plain_s += seconds_of([&] { plain_extract(f, f.folder / "plain"); });
  }
  fs::remove_all(f.folder);
  // Decimal megabytes over all iterations: 209,715,200 / 1e6 × 3 ≈ 629.1 MB.
  double mb = static_cast<double>(f.bytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["import_MBps"] = mb / import_s;
  state.counters["plain_MBps"] = mb / plain_s;
  // A value above 1 means the import was faster than the plain extraction.
  state.counters["import_vs_plain"] = plain_s / import_s;
  state.SetBytesProcessed(static_cast<int64_t>(f.bytes) * state.iterations());
}
BENCHMARK(BM_ImportPack)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
