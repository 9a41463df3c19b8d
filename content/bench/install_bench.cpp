// An install from the fake service over loopback TLS into an empty folder (2,000 pictures of
// 1-64 KiB carried in one archive, and one 256 MiB file) against copying the same bytes file by
// file and hashing each once, in the same run: the ratio of the two rates is what counts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "content/download.h"
#include "content/install.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"
#include "tests/service/fake_service.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;
using Stopwatch = std::chrono::steady_clock;

struct Made {
  ReleaseManifest manifest;
  std::vector<std::pair<std::string, std::string>> files;  // path, bytes
  uint64_t bytes = 0;
};

std::string archive_record(std::string_view name, std::string_view data) {
  std::string out;
  out += static_cast<char>(name.size() & 0xFF);
  out += static_cast<char>(name.size() >> 8);
  out += name;
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((static_cast<uint64_t>(data.size()) >> (8 * i)) & 0xFF);
  out += data;
  return out;
}

std::string sha(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

Made make_pack(::qvcam::testing::FakeService& service) {
  Made m;
  m.manifest.version = "bench";
  std::mt19937_64 random(42);
  std::string archive;
  Archive a;
  a.name = "pictures";
  for (int i = 0; i < 2000; ++i) {
    size_t n = 1024 + random() % (64 * 1024 - 1024 + 1);
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    std::string path = fmt::format("props/official/set-{:02}/picture-{:04}.png", i / 100, i);
    m.manifest.files.push_back({path, sha(bytes), bytes.size(), "free", std::nullopt});
    a.files.push_back(path);
    archive += archive_record(path, bytes);
    m.files.emplace_back(path, std::move(bytes));
  }
  std::string big(256u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 8) {
    uint64_t v = random();
    std::memcpy(big.data() + i, &v, 8);
  }
  m.manifest.files.push_back({"videos/lesson.mp4", sha(big), big.size(), "free", std::nullopt});
  service.on("/c/" + m.manifest.files.back().sha256, ::qvcam::testing::file(big));
  m.files.emplace_back("videos/lesson.mp4", std::move(big));
  a.sha256 = sha(archive);
  a.size = archive.size();
  service.on("/c/" + a.sha256, ::qvcam::testing::file(std::move(archive)));
  m.manifest.archives.push_back(std::move(a));
  for (const auto& [p, b] : m.files) m.bytes += b.size();
  return m;
}

void BM_InstallAgainstCopyAndHash(benchmark::State& state) {
  ::qvcam::testing::TempFolder folder;
  auto ca = ::qvcam::testing::make_test_ca(folder.path() / "ca");
  ::qvcam::testing::FakeService service(ca);
  Made pack = make_pack(service);
  http::Settings settings = http_settings();
  settings.ca_file = ca.ca_file;
  InstallHooks hooks{[] { return false; }, [](const fs::path&) { return uint64_t{1} << 42; },
                     [](uint64_t, uint64_t) {}};
  // The source of the copy: the same files laid out on the same disk.
  const auto source = folder.path() / "source";
  for (const auto& [p, b] : pack.files) {
    (void)files::create_folders((source / p).parent_path());
    (void)files::write_file(source / p, b);
  }
  // On the disk before the clock runs: the install's flush must not pay for this set-up.
  (void)files::sync_volume(source);
  Stopwatch::duration in_install{}, in_copy{};
  int run = 0;
  for (auto _ : state) {
    const auto root = folder.path() / fmt::format("install-{}", run);
    const auto copy = folder.path() / fmt::format("copy-{}", run++);
    auto client = service_client(service.base(), system_clock(), settings);
    if (!client) {
      state.SkipWithError("no client");
      break;
    }
    auto t0 = Stopwatch::now();
    auto outcome = install_content(root, pack.manifest, **client, hooks, [](const Entry&) { return true; });
    auto t1 = Stopwatch::now();
    if (!std::holds_alternative<Done>(outcome)) state.SkipWithError(printed(outcome).c_str());
    // The reference: every file read, written and hashed once.
    std::vector<char> buffer(262'144);
    for (const auto& [p, b] : pack.files) {
      (void)files::create_folders((copy / p).parent_path());
      auto in = files::open_read(source / p);
      auto out = files::open_append(copy / p);
      Sha256 h;
      for (;;) {
        auto n = in->read(buffer.data(), buffer.size());
        if (!n || *n == 0) break;
        (void)out->write({buffer.data(), *n});
        h.update({buffer.data(), *n});
      }
      benchmark::DoNotOptimize(h.hex());
    }
    auto t2 = Stopwatch::now();
    in_install += t1 - t0;
    in_copy += t2 - t1;
    fs::remove_all(root);
    fs::remove_all(copy);
  }
  double mb = static_cast<double>(pack.bytes) / 1e6 * static_cast<double>(state.iterations());
  double install_s = std::chrono::duration<double>(in_install).count();
  double copy_s = std::chrono::duration<double>(in_copy).count();
  state.counters["install_MBps"] = mb / install_s;
  state.counters["copy_hash_MBps"] = mb / copy_s;
  state.counters["install_vs_copy"] = copy_s / install_s;  // target at least 0.5
}
BENCHMARK(BM_InstallAgainstCopyAndHash)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
}  // namespace qvcam::content
