// The signed-list check against a plain JSON parse of the same bytes, and hashing of installed
// files against a plain read of them, each pair timed in the same run (the ratio is what counts).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "content/index.h"
#include "content/manifest.h"
#include "content/tests/fixtures.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::content {
namespace {

using Stopwatch = std::chrono::steady_clock;

// Fractional milliseconds: 1,500,000 ns gives 1.5.
double millis(Stopwatch::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// About 4 MiB: 20,000 entries, one in ten a code file, one in twenty with a non-ASCII name.
std::string big_manifest() {
  // The version here must equal the one passed to verify_manifest below.
  std::string doc = R"({"version":"2026.12.1","files":[)";
  for (int i = 0; i < 20'000; ++i) {
    std::string name =
        i % 20 == 0 ? fmt::format("étoile-{:05}", i) : fmt::format("picture-of-the-day-{:05}", i);
    // No comma before the first entry. Entries fall into folders of 100 by i / 100, and i *
    // 2654435761 is printed zero-padded to 64 hex digits as the digest.
    doc += fmt::format(
        R"({}{{"path":"pictures/collection-{:03}/{}-with-a-longer-descriptive-name.png","sha256":"{:064x}","size":{},"edition":"free-and-premium"{}}})",
        i ? "," : "", i / 100, name, static_cast<uint64_t>(i) * 2654435761u, 100'000 + i,
        i % 10 == 0 ? R"(,"engine":"cpu")" : "");
  }
  return doc + "]}";
}

void BM_VerifyManifestAgainstParse(benchmark::State& state) {
  // The key is trusted before signing, so each verify is expected to accept the list; a refusal
  // marks the run with an error.
  testing::SigningKey key;
  key.trust();
  const std::string doc = big_manifest();
  const std::string sig = key.sign(doc);
  // Each half is timed by hand inside the same iteration, so both share one run and their ratio
  // can be reported.
  Stopwatch::duration in_parse{}, in_verify{};
  for (auto _ : state) {
    auto t0 = Stopwatch::now();
    auto parsed = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(parsed);
    auto t1 = Stopwatch::now();
    auto checked = verify_manifest("2026.12.1", doc, sig);
    if (!std::holds_alternative<ReleaseManifest>(checked)) state.SkipWithError("the list was refused");
    benchmark::DoNotOptimize(checked);
    auto t2 = Stopwatch::now();
    in_parse += t1 - t0;
    in_verify += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["list_MiB"] = static_cast<double>(doc.size()) / 1048576.0;
  state.counters["json_parse_ms"] = millis(in_parse) / n;
  state.counters["verify_ms"] = millis(in_verify) / n;
  // Above 1 means the check is slower than the plain parse: 30 ms against 20 ms gives 1.5.
  state.counters["verify_vs_parse"] = millis(in_verify) / millis(in_parse);
}
BENCHMARK(BM_VerifyManifestAgainstParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_HashFilesAgainstRead(benchmark::State& state) {
  ::qvcam::testing::TempFolder folder;
  std::vector<Entry> entries;
  std::string bytes(4 * 1024 * 1024, '\0');
  // Byte values cycle through 0..250.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  for (int i = 0; i < 16; ++i) {
    std::string path = fmt::format("f{:02}.bin", i);
    (void)files::write_file(folder / path, bytes);
    // The listed digest is 64 zeros; only the time spent hashing is used, not the verdict.
    entries.push_back(Entry{path, std::string(64, '0'), bytes.size(), "e", "cpu"});
  }
  // Decimal megabytes: 4,194,304 × 16 / 1e6 = 67.1 MB per pass.
  const double total_mb = static_cast<double>(bytes.size()) * 16 / 1e6;
  std::vector<char> buffer(262'144);
  Stopwatch::duration in_read{}, in_hash{};
  for (auto _ : state) {
    auto t0 = Stopwatch::now();
    for (const auto& e : entries) {
      auto reader = files::open_read(folder / e.path);
      // Reads each file to its end, stopping when a read returns 0 bytes.
      while (*reader->read(buffer.data(), buffer.size()) > 0) {
      }
    }
    auto t1 = Stopwatch::now();
    auto checked = check_files_by_hash(folder.path(), entries);
    benchmark::DoNotOptimize(checked);
    auto t2 = Stopwatch::now();
    in_read += t1 - t0;
    in_hash += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  // Bytes of all iterations over the summed time: 67.1 MB × 10 iterations in 0.5 s gives about
  // 1342 MBps.
  state.counters["read_MBps"] = total_mb * n / std::chrono::duration<double>(in_read).count();
  state.counters["hash_MBps"] = total_mb * n / std::chrono::duration<double>(in_hash).count();
}
BENCHMARK(BM_HashFilesAgainstRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace qvcam::content
