// The installer download with its signature check, from the fake service over loopback TLS,
// against a plain copy of the same bytes plus one BLAKE2b-512 pass over them, timed in the same
// run: the ratio of the two speeds is what counts (aim: at least 0.5).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

#include "platform/tests/temp_folder.h"
#include "platform/webview/updater.h"
#include "tests/service/fake_service.h"
#include "tests/service/test_signer.h"

namespace qvcam::updater {
namespace {

using Stopwatch = std::chrono::steady_clock;
// 200 << 20 is 200 MiB; the speed counters below divide by this same figure, so MiB/s stays exact.
constexpr size_t kInstallerBytes = size_t{200} << 20;

double seconds_of(Stopwatch::duration d) { return std::chrono::duration<double>(d).count(); }

// A xorshift step from a fixed nonzero seed fills the buffer 8 bytes at a time, so the payload is
// not one repeated byte; 200 MiB is a multiple of 8, so no zero tail is left.
std::string installer_bytes() {
  std::string bytes(kInstallerBytes, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  return bytes;
}

// Every piece of setup stays outside the timed loop: the CA, the service, the signed offer and the
// update check. Only the download and the baseline are timed.
void BM_DownloadAndVerifyAgainstCopyAndHash(benchmark::State& state) {
  qvcam::testing::TempFolder folder;
  auto ca = qvcam::testing::make_test_ca(folder.path() / "ca");
  qvcam::testing::FakeService service(ca);
  qvcam::testing::TestSigner signer;
  const std::string installer = installer_bytes();
  service.on(
      "/v1/update/linux/x86_64/1.0.0",
      qvcam::testing::file(R"({"version":"2.0.0","url":")" + service.base() + R"(/setup","signature":")" +
                           signer.sign(installer, "file:setup\tversion:2.0.0") + "\"}"));
  service.on("/setup", qvcam::testing::file(installer));
  webview::updater::Config config;
  // The scripted path answers only when the placeholders expand to linux, x86_64 and 1.0.0; on any
  // other target the check finds no offer and the run is skipped at the test below.
  config.endpoints = {service.base() + "/v1/update/{{target}}/{{arch}}/{{current_version}}"};
  config.public_key = signer.public_key();
  config.current_version = "1.0.0";
  config.http.ca_file = ca.ca_file;
  // A 200 MiB transfer over loopback TLS needs far more than a short timeout.
  config.http.request_timeout = std::chrono::minutes(5);
  auto update = webview::updater::UpdaterBuilder(config).build()->check();
  if (!update || !*update) {
    state.SkipWithError("no update offered");
    return;
  }
  double download_s = 0, baseline_s = 0;
  for (auto _ : state) {
    auto t0 = Stopwatch::now();
    webview::updater::Cancel cancel;
    // Progress and finish callbacks are no-ops, and the fresh Cancel is never triggered, so each
    // iteration is one whole download including the signature check.
    auto bytes = (*update)->download([](size_t, std::optional<uint64_t>) {}, [] {}, cancel);
    auto t1 = Stopwatch::now();
    if (!bytes || bytes->size() != installer.size()) {
      state.SkipWithError(bytes ? "short download" : bytes.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes->data());
    auto t2 = Stopwatch::now();
    // The baseline also pays for allocating and zero-filling the copy before the memcpy and the
    // BLAKE2b-512 pass.
    std::string copy(installer.size(), '\0');
    std::memcpy(copy.data(), installer.data(), installer.size());
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(copy.data()),
                       copy.size(), nullptr, 0);
    benchmark::DoNotOptimize(digest);
    auto t3 = Stopwatch::now();
    download_s += seconds_of(t1 - t0);
    baseline_s += seconds_of(t3 - t2);
  }
  // With Iterations(3) this is 200 × 3 = 600 MiB. Both speeds share it, so ratio is baseline_s /
  // download_s; e.g. a 4 s download against a 1 s baseline gives 0.25.
  double mib = static_cast<double>(kInstallerBytes >> 20) * static_cast<double>(state.iterations());
  state.counters["download_MiB/s"] = mib / download_s;
  state.counters["copy+blake2b_MiB/s"] = mib / baseline_s;
  state.counters["ratio"] = baseline_s / download_s;
  state.SetBytesProcessed(static_cast<int64_t>(kInstallerBytes) * state.iterations());
}
BENCHMARK(BM_DownloadAndVerifyAgainstCopyAndHash)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qvcam::updater
