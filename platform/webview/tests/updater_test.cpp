// The framework's updater against the fake TLS service: the check's protocol, the download with
// its signature check, and the installer start from a private folder.
#include "platform/webview/updater.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/tests/temp_folder.h"
#include "tests/service/fake_service.h"
#include "tests/service/test_signer.h"

namespace qvcam::webview::updater {
namespace {

using ::qvcam::testing::FakeService;
using ::qvcam::testing::Reply;
using ::qvcam::testing::TestSigner;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Template appended to the fake service's base; check fills target, arch and current_version, so
// with the config below the service sees /v1/update/linux/x86_64/1.4.0, the path every test
// registers its replies on.
constexpr const char* kEndpointPath = "/v1/update/{{target}}/{{arch}}/{{current_version}}";

class Updater : public ::testing::Test {
 protected:
  // The CA is made once per suite, in a folder that outlives every test; each test still gets its
  // own FakeService built from that CA, its own signer and its own temp folder.
  static void SetUpTestSuite() {
    folder_ = new ::qvcam::testing::TempFolder;
    ca_ = ::qvcam::testing::make_test_ca(folder_->path() / "ca");
  }
  static void TearDownTestSuite() { delete folder_; }

  // Trusts only the suite's CA and the test signer's public key, reports version 1.4.0, and points
  // temp_folder at the per-test folder, which the install test later lists and inspects.
  Config config() {
    Config c;
    c.endpoints = {service_.base() + kEndpointPath};
    c.public_key = signer_.public_key();
    c.current_version = "1.4.0";
    c.http.user_agent = "BrindlemossCam/1.4.0";
    c.http.ca_file = ca_.ca_file;
    c.http.request_timeout = std::chrono::seconds(20);
    c.temp_folder = temp_.path();
    return c;
  }

  // A failed build is returned as the check's error, so configuration errors such as a non-https
  // endpoint show up through the same Result the tests examine.
  Result<std::optional<Update>> check(Config c) {
    auto built = UpdaterBuilder(std::move(c)).build();
    if (!built) return built.error();
    return built->check();
  }

  // Offers `version` with the installer at /setup signed for `signed_bytes` and `comment`.
  void offer(const std::string& version, const std::string& installer, const std::string& signed_bytes,
             const std::string& comment = "timestamp:1\tfile:setup") {
    // The signature covers signed_bytes rather than installer, so a test can serve one body while
    // the signature covers another; the record's url points back at this service's /setup.
    service_.on(
        "/v1/update/linux/x86_64/1.4.0",
        ::qvcam::testing::file(R"({"version":")" + version + R"(","url":")" + service_.base() +
                               R"(/setup","signature":")" + signer_.sign(signed_bytes, comment) + "\"}"));
    service_.on("/setup", ::qvcam::testing::file(installer));
  }

  // A missing update only records a failure here, not an abort, and an empty Update is returned so
  // the caller keeps running; the error text is printed only when the check itself failed.
  Update offered() {
    auto u = check(config());
    EXPECT_TRUE(u && *u) << (u ? "no update" : u.error().text);
    return u && *u ? **u : Update{};
  }

  static inline ::qvcam::testing::TempFolder* folder_;
  static inline ::qvcam::testing::TestCa ca_;
  // Built from ca_, which SetUpTestSuite has already filled before any fixture object exists; the
  // static inline members above are what make that order possible.
  FakeService service_{ca_};
  TestSigner signer_;
  ::qvcam::testing::TempFolder temp_;
};

TEST_F(Updater, CheckFillsTheAddressAndReadsTheRecord) {
  service_.on(
      "/v1/update/linux/x86_64/1.4.0",
      ::qvcam::testing::file(R"({"version":"1.5.0","notes":"Faster start","url":"https://localhost/s",)"
                             R"("signature":"c2ln","pub_date":"2026-12-01"})"));
  auto update = check(config());
  ASSERT_TRUE(update) << update.error().text;
  ASSERT_TRUE(*update);
  EXPECT_EQ((*update)->version, "1.5.0");
  EXPECT_EQ((*update)->current_version, "1.4.0");
  EXPECT_EQ((*update)->notes, "Faster start");
  EXPECT_EQ((*update)->download_url, "https://localhost/s");
  EXPECT_EQ((*update)->target, "linux");
  // Exactly one request reached the service, carrying the configured user agent.
  ASSERT_EQ(service_.log().size(), 1u);
  EXPECT_EQ(service_.log()[0].user_agent, "BrindlemossCam/1.4.0");

  // 204: no update. The default version rule turns the running version down; an accept-all rule
  // gives it back.
  service_.on("/v1/update/linux/x86_64/1.4.0", ::qvcam::testing::status(204));
  EXPECT_FALSE(*check(config()));
  service_.on(
      "/v1/update/linux/x86_64/1.4.0",
      ::qvcam::testing::file(R"({"version":"1.4.0","url":"https://localhost/s","signature":"c2ln"})"));
  EXPECT_FALSE(*check(config()));
  // A comparator that accepts every pair turns the same 1.4.0 record into an update; that record
  // has no notes, so notes stays empty.
  auto same = UpdaterBuilder(config()).version_comparator([](auto&, auto&) { return true; }).build()->check();
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->notes, std::nullopt);
}

// Each bad reply must fail with its expected prefix, and no error text may contain an https
// address, so neither the endpoint nor the download url appears in messages.
TEST_F(Updater, BadAnswersAndAddressesFail) {
  struct Case {
    const char* what;
    Reply reply;
    const char* error;
  };
  auto body = [](const char* text) { return ::qvcam::testing::file(text); };
  Reply cut = body(R"({"version":"1.5.0","url":"https://localhost/s","signature":"c2ln"})");
  // Setting close_after makes this the "body cut" case, whose error reads "broke off" rather than
  // "cannot be read".
  cut.close_after = 20;
  const Case cases[] = {
      {"an array", body(R"(["1.5.0"])"),
       "the update service's answer cannot be read: not a record at line 1 column 1"},
      {"broken JSON", body(R"({"version":)"), "the update service's answer cannot be read: "},
      {"no address", body(R"({"version":"1.5.0","signature":"c2ln"})"),
       "the update service's answer cannot be read: "},
      {"version a number", body(R"({"version":15,"url":"https://localhost/s","signature":"c2ln"})"),
       "the update service's answer cannot be read: "},
      {"plain http download", body(R"({"version":"1.5.0","url":"http://localhost/s","signature":"c2ln"})"),
       "the update's download address is not an https address"},
      {"body cut", cut, "the update service's answer broke off: "},
      {"server error", ::qvcam::testing::status(500), "the update service answered with status 500"},
  };
  for (const auto& c : cases) {
    service_.on("/v1/update/linux/x86_64/1.4.0", c.reply);
    auto update = check(config());
    ASSERT_FALSE(update) << c.what;
    EXPECT_THAT(update.error().text, StartsWith(c.error)) << c.what;
    EXPECT_THAT(update.error().text, ::testing::Not(HasSubstr("https://"))) << c.what;
  }
  // A plain http endpoint and a string that is no address both give the same error; url_scheme
  // returns nothing for the latter and "https" for the service's template.
  auto c = config();
  c.endpoints = {"http://localhost:1/v1/update"};
  EXPECT_EQ(check(c).error().text, "the update endpoint is not an https address");
  c.endpoints = {"not an address"};
  EXPECT_EQ(check(c).error().text, "the update endpoint is not an https address");
  EXPECT_FALSE(url_scheme("not an address"));
  EXPECT_EQ(*url_scheme(service_.base() + kEndpointPath), "https");
}

TEST_F(Updater, DownloadReportsPiecesAndGivesVerifiedBytes) {
  std::string installer(3'000'000, '\0');
  // Each byte depends on its index (i * 7 plus i / 1000, kept to a char), so bytes that were
  // repeated, dropped or reordered would not compare equal.
  for (size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 7 + i / 1000);
  // The signed comment names version 1.5.0, matching the version offered.
  offer("1.5.0", installer, installer, "timestamp:1\tfile:setup\tversion:1.5.0");
  auto update = offered();
  uint64_t sum = 0;
  std::optional<uint64_t> announced;
  int finished = 0;
  Cancel cancel;
  // The progress callback must not run after the finish callback; the pieces must sum to the whole
  // installer and report its full size as the announced size.
  auto bytes = update.download(
      [&](size_t n, std::optional<uint64_t> size) {
        EXPECT_EQ(finished, 0);
        sum += n;
        announced = size;
      },
      [&] { ++finished; }, cancel);
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_TRUE(*bytes == installer);
  // The verified bytes are kept until the next check: no room held beyond the announced size.
  EXPECT_LT(bytes->capacity(), installer.size() + 4096);
  EXPECT_EQ(sum, installer.size());
  EXPECT_EQ(announced, installer.size());
  EXPECT_EQ(finished, 1);
}

TEST_F(Updater, TamperedOrOversizedInstallersAreRefused) {
  std::string installer(100'000, 'i');
  std::string one_byte = installer;
  one_byte[5000] = 'j';
  struct Case {
    const char* what;
    std::string served;
    std::string comment;
    const char* error;
  };
  // In every case the signature covers the intact installer; the body served differs by one byte,
  // lacks the last byte, or the comment names 1.5.1 while 1.5.0 is offered.
  const Case cases[] = {
      {"one byte changed", one_byte, "file:setup", "the signature does not match the file"},
      {"cut short", installer.substr(0, 99'999), "file:setup", "the signature does not match the file"},
      {"signed for another version", installer, "file:setup\tversion:1.5.1",
       "the signature is for version 1.5.1, not 1.5.0"},
  };
  for (const auto& c : cases) {
    offer("1.5.0", c.served, installer, c.comment);
    Cancel cancel;
    auto bytes = offered().download([](size_t, auto) {}, [] {}, cancel);
    ASSERT_FALSE(bytes) << c.what;
    EXPECT_EQ(bytes.error().text, c.error) << c.what;
  }
  // A body that breaks off before its announced end.
  offer("1.5.0", installer, installer);
  Reply cut = ::qvcam::testing::file(installer);
  // The connection ends halfway through the 100,000 announced bytes, so the transfer itself fails
  // before any signature check.
  cut.close_after = 50'000;
  service_.on("/setup", cut);
  Cancel cancel;
  auto broken = offered().download([](size_t, auto) {}, [] {}, cancel);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text, StartsWith("the installer download failed: "));
  // Larger than the limit: refused by its announced size.
  auto c = config();
  // The 100,000-byte installer is one byte over this limit and is refused by its announced size;
  // the error names the limit.
  c.max_installer_bytes = 99'999;
  service_.on("/setup", ::qvcam::testing::file(installer));
  auto update = *UpdaterBuilder(c).build()->check();
  EXPECT_EQ(update->download([](size_t, auto) {}, [] {}, cancel).error().text,
            "the installer is larger than 99999 bytes");
}

TEST_F(Updater, CancelEndsATransferInFlight) {
  std::string installer(400'000, 'i');
  offer("1.5.0", installer, installer);
  Reply slow = ::qvcam::testing::file(installer);
  slow.trickle = std::chrono::milliseconds(50);
  slow.piece = 1000;
  // 400,000 bytes in 1000-byte pieces is 400 pieces, at 50 ms each 20 s.
  const auto whole_transfer = slow.trickle * (installer.size() / slow.piece);  // 20 s
  service_.on("/setup", slow);
  auto update = offered();
  Cancel cancel;
  std::atomic<uint64_t> got{0};
  // Waits for the first bytes before cancelling, so the cancel lands during the transfer rather
  // than before it starts.
  std::thread canceller([&] {
    while (got.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto bytes = update.download([&](size_t n, auto) { got += n; }, [] {}, cancel);
  canceller.join();
  ASSERT_FALSE(bytes);
  // Ended, not finished: the installer cannot have come whole that soon.
  EXPECT_LT(std::chrono::steady_clock::now() - started, whole_transfer);
  EXPECT_LT(got.load(), installer.size());
  // A cancel before the start refuses at once.
  EXPECT_FALSE(update.download([](size_t, auto) {}, [] {}, cancel));
}

// Reads the whole file into a string; a missing file gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Updater, InstallStartsTheInstallerFromAPrivateFolderThenEnds) {
  auto out = temp_.path() / "started.txt";
  // The script writes "$0 $*" to a .tmp file and then renames it, so the test never reads a
  // half-written line.
  std::string script = "#!/bin/sh\necho \"$0 $*\" > '" + out.string() + ".tmp'\nmv '" + out.string() +
                       ".tmp' '" + out.string() + "'\n";
  std::vector<std::string> steps;
  auto c = config();
  // These hooks record their order: a successful start must run the clean-up before the exit.
  c.before_exit = [&] { steps.push_back("clean-up"); };
  c.exit = [&] { steps.push_back("exit"); };
  offer("1.5.0", script, script);
  auto update = *UpdaterBuilder(c).build()->check();
  auto installed = update->install(script);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(steps, (std::vector<std::string>{"clean-up", "exit"}));
  // Polls up to 500 times 10 ms, so the started script has about 5 s to write its line.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string line = read_file(out);
  // The installer is started with --passive as its last argument.
  ASSERT_THAT(line, HasSubstr(" --passive\n"));
  std::filesystem::path program = line.substr(0, line.find(' '));
  EXPECT_TRUE(program.is_absolute());
  // The program sits in a folder created directly inside the configured temp folder, and that
  // folder has mode 0700.
  EXPECT_EQ(program.parent_path().parent_path(), temp_.path());
  struct stat st {};
  ASSERT_EQ(::lstat(program.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(program), script);

  // A refused start: the system's text comes back, nothing is cleaned up or ended, no folder stays.
  steps.clear();
  // These bytes are not an executable the system can start, so the start fails and the system's
  // message with its error number is passed on.
  auto refused = update->install("not a program\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the installer did not start: Exec format error (os error 8)");
  EXPECT_TRUE(steps.empty());
  // Only the folder left by the successful install remains, so the refused start created no folder
  // that stayed.
  int folders = 0;
  for (auto& e : std::filesystem::directory_iterator(temp_.path())) folders += e.is_directory();
  EXPECT_EQ(folders, 1);
}

}  // namespace
}  // namespace qvcam::webview::updater
