// update_install: refusals, the download before it, the versions it trusts, a refused start,
// a failed task and a double click.
#include <gmock/gmock.h>

#include <future>

#include "updater/tests/updater_fixture.h"

namespace qvcam::updater::testing {
namespace {

using UpdateInstall = UpdaterTest;
using ::testing::Contains;

// Every call with a class app watching fails with "class" before any download or install, and each
// refusal writes its own line, so two calls leave two identical lines.
TEST_F(UpdateInstall, ClassAppRefusesEveryCallWithALine) {
  offer("1.5.0");
  hold("1.5.0", "bytes");
  sink_.exchange_watching(true);
  EXPECT_EQ(update_install(pending_, sink_, app_).error().text, "class");
  EXPECT_EQ(update_install(pending_, sink_, app_).error().text, "class");
  EXPECT_EQ(log_lines(), std::vector<std::string>(2, "install refused: a class app is using the camera"));
  EXPECT_TRUE(framework_.installs.empty());
}

// With held bytes matching the offered version, update_install skips download_update and installs
// those bytes; the installing flag is cleared again by its guard on return.
TEST_F(UpdateInstall, DownloadedOfferInstallsWithoutDownloading) {
  offer("1.5.0");
  hold("1.5.0", "bytes");
  EXPECT_TRUE(update_install(pending_, sink_, app_));
  EXPECT_EQ(framework_.installs, std::vector<std::string>{"1.5.0:bytes"});
  EXPECT_EQ(framework_.downloads, 0);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"installing 1.5.0"});
  EXPECT_FALSE(pending_.installing);
}

TEST_F(UpdateInstall, DownloadsFirstWhenNothingIsHeld) {
  // With nothing offered, download_update's "nothing to download" passes through update_install.
  EXPECT_EQ(update_install(pending_, sink_, app_).error().text, "nothing to download");
  offer("1.5.0");
  // The default scripted download reports 3 of 3 bytes and returns "abc"; whole_mb(3) is 0, hence
  // "0 MB", and the closing event reports 1 of 1.
  EXPECT_TRUE(update_install(pending_, sink_, app_));
  EXPECT_EQ(framework_.installs, std::vector<std::string>{"1.5.0:abc"});
  EXPECT_THAT(log_lines(), Contains("downloaded and verified (0 MB): ready to install"));
  EXPECT_EQ(log_lines().back(), "installing 1.5.0");
  EXPECT_EQ(events().back().dump(), R"({"downloaded":1,"total":1})");
  EXPECT_FALSE(pending_.downloading);

  // A stall installs nothing.
  pending_.downloaded.reset();
  // This download blocks until canceled; with the clock moved a second at a time, the stall watch
  // cancels it and nothing new is installed.
  framework_.on_download = [](const Offer&, const OnChunk&, const OnFinish&, Cancel& cancel) {
    return StandInFramework::until_canceled(cancel);
  };
  auto stalled = with_clock_running([&] { return update_install(pending_, sink_, app_); });
  EXPECT_EQ(stalled.error().text, "stalled");
  EXPECT_EQ(framework_.installs.size(), 1u);
}

TEST_F(UpdateInstall, ACheckBetweenDownloadAndInstallIsHonoured) {
  // An empty entry clears the offer; any other entry replaces it with that version.
  for (const char* now_offered : {"", "1.5.1"}) {
    offer("1.5.0");
    pending_.downloaded.reset();
    // The check lands right after the download kept its bytes (at its last event).
    app_.emit = [&](const std::string&, const Json& payload) {
      // The chunk event of the default download reports 3, so only the closing event, sent after
      // the bytes are stored, passes.
      if (payload["downloaded"] != 1) return;
      std::lock_guard lock(pending_.offered_mutex);
      if (*now_offered)
        pending_.offered = offer_of(now_offered);
      else
        pending_.offered.reset();
    };
    // A cleared offer fails the offer read, while 1.5.1 fails the version comparison against the
    // held 1.5.0.
    EXPECT_EQ(update_install(pending_, sink_, app_).error().text,
              *now_offered ? "changed" : "nothing to install");
    EXPECT_TRUE(framework_.installs.empty());
  }
}

// A refused start returns the framework's text with its address hidden, logs it as a failed
// install and keeps the downloaded bytes.
TEST_F(UpdateInstall, RefusedStartKeepsTheBytesForAnotherTry) {
  offer("1.5.0");
  framework_.on_install = [](const Offer&, const std::string&) {
    return Result<void>(
        Error{"the installer did not start: Permission denied (os error 13) at https://x.example/a"});
  };
  auto refused = update_install(pending_, sink_, app_);
  EXPECT_EQ(refused.error().text,
            "the installer did not start: Permission denied (os error 13) at <web address>");
  EXPECT_EQ(log_lines().back(),
            "install failed: the installer did not start: Permission denied (os error 13) at <web address>");
  EXPECT_EQ(held(), "1.5.0:abc");
  framework_.on_install = nullptr;
  EXPECT_TRUE(update_install(pending_, sink_, app_));
  // The second call installs the kept bytes, so still one download for two installs.
  EXPECT_EQ(framework_.downloads, 1);
  EXPECT_EQ(framework_.installs.size(), 2u);

  // A task that fails on its own: its text, no "install failed" line.
  framework_.on_install = [](const Offer&, const std::string&) -> Result<void> {
    throw std::runtime_error("the install task panicked");
  };
  auto lines = log_lines().size();
  // The exception comes out of the future's get and is returned as its own text.
  EXPECT_EQ(update_install(pending_, sink_, app_).error().text, "the install task panicked");
  EXPECT_EQ(log_lines().size(), lines + 1);  // "installing 1.5.0"
  EXPECT_FALSE(pending_.installing);
}

// The command runs on the blocking pool; with every worker of the pool taken by it, the install
// still starts (the task does not wait for a free worker of the same pool).
TEST_F(UpdateInstall, InstallsWhileEveryBlockingWorkerIsBusy) {
  offer("1.5.0");
  hold("1.5.0", "bytes");
  // One worker, taken by the command itself; the install task runs on a thread of its own, so it
  // still starts.
  webview::WorkerPool pool(1);
  std::promise<Result<void>> answered;
  auto answer = answered.get_future();
  pool.post([&] { answered.set_value(update_install(pending_, sink_, app_)); });
  // The bounded wait turns a hang into a test failure.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the install waits for its own pool";
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(framework_.installs, std::vector<std::string>{"1.5.0:bytes"});
}

TEST_F(UpdateInstall, SecondCallWhileTheInstallerStartsIsBusy) {
  offer("1.5.0");
  hold("1.5.0", "bytes");
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  // Holds the first install inside the framework until released, with installing set.
  framework_.on_install = [&](const Offer&, const std::string&) {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Result<void>();
  };
  std::thread first([&] { EXPECT_TRUE(update_install(pending_, sink_, app_)); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  // Bytes are held, so the second call skips downloading and reaches the installing flag.
  EXPECT_EQ(update_install(pending_, sink_, app_).error().text, "busy");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  // Only the first call reached the framework.
  EXPECT_EQ(framework_.installs.size(), 1u);
}

}  // namespace
}  // namespace qvcam::updater::testing
