// The commands with the real framework updater against the fake TLS service: a class app that
// starts watching ends a real transfer, and the answer waits for its end.
#include <gmock/gmock.h>

#include "tests/service/fake_service.h"
#include "tests/service/test_signer.h"
#include "updater/tests/updater_fixture.h"

namespace qvcam::updater::testing {
namespace {

// make_test_ca runs openssl, so the CA is built once per suite. Each test still gets its own
// FakeService and key pair.
class WithService : public UpdaterTest {
 protected:
  static void SetUpTestSuite() {
    // The folder is raw-owned and deleted in TearDownTestSuite. ca_ must be filled here because
    // service_ reads it when each fixture is constructed.
    folder_ = new qvcam::testing::TempFolder;
    ca_ = qvcam::testing::make_test_ca(folder_->path() / "ca");
  }
  static void TearDownTestSuite() { delete folder_; }

  // The public key belongs to signer_, so signatures made in the test verify. The CA file lets TLS
  // accept the service's certificate. Version 1.4.0 matches the scripted offer path.
  std::shared_ptr<Framework> real_framework() {
    webview::updater::Config c;
    c.endpoints = {"https://unused.example/"};
    c.public_key = signer_.public_key();
    c.current_version = "1.4.0";
    c.http.ca_file = ca_.ca_file;
    return configured_framework(c);
  }

  static inline qvcam::testing::TempFolder* folder_;
  static inline qvcam::testing::TestCa ca_;
  qvcam::testing::FakeService service_{ca_};
  qvcam::testing::TestSigner signer_;
};

TEST_F(WithService, ClassAppEndsARealTransfer) {
  std::string installer(2'000'000, 'i');
  service_.on(
      "/v1/update/linux/x86_64/1.4.0",
      qvcam::testing::file(R"({"version":"1.5.0","url":")" + service_.base() + R"(/setup","signature":")" +
                           signer_.sign(installer, "version:1.5.0") + "\"}"));
  qvcam::testing::Reply slow = qvcam::testing::file(installer);
  slow.trickle = std::chrono::milliseconds(20);
  slow.piece = 1000;
  // 2,000,000 bytes in 1000-byte pieces is 2000 pieces × 20 ms = 40 s.
  const auto whole_transfer = slow.trickle * (installer.size() / slow.piece);  // 40 s
  service_.on("/setup", slow);
  auto framework = real_framework();
  App app{*framework, clock_, app_.emit, service_.base()};
  auto info = update_check(pending_, app);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->dump(), R"({"version":"1.5.0","notes":"","ready":false})");

  std::optional<Result<void>> result;
  std::atomic<bool> done{false};
  // update_download blocks until the transfer ends, so it runs on its own thread while this thread
  // watches events.
  std::thread runner([&] {
    result.emplace(update_download(pending_, sink_, app));
    done = true;
  });
  while (events().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(events()[0]["total"], 2'000'000);
  sink_.exchange_watching(true);
  auto asked = std::chrono::steady_clock::now();
  // At most three step rounds, stopping early once the runner has finished.
  for (int i = 0; i < 3 && !done; ++i) step([&] { return done.load(); });
  runner.join();
  // The installer cannot have come whole sooner: the transfer was ended, not finished.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, whole_transfer);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ((*result).error().text, "class");
  EXPECT_EQ(held(), std::nullopt);
}

}  // namespace
}  // namespace qvcam::updater::testing
