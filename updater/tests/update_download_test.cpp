// update_download on a fake clock: refusals, progress and log pacing, the stall and class
// watches, and what is kept when the offer changes.
#include <gmock/gmock.h>

#include "updater/tests/updater_fixture.h"

namespace qvcam::updater::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using UpdateDownload = UpdaterTest;
using std::chrono::seconds;

// Builds one expected progress event; total is a Json so tests can pass null for an unknown size.
Json progress(uint64_t downloaded, Json total) {
  Json j = Json::object();
  j["downloaded"] = downloaded;
  j["total"] = total;
  return j;
}

TEST_F(UpdateDownload, RefusesWithoutStartingATransfer) {
  // Already downloaded: null at once, nothing logged or sent.
  offer("1.5.0");
  hold("1.5.0", "bytes");
  // An offer whose bytes are already held succeeds at once, with no transfer, log line or event.
  EXPECT_TRUE(update_download(pending_, sink_, app_));
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(events().empty());
  // Nothing offered.
  pending_.offered.reset();
  pending_.downloaded.reset();
  EXPECT_EQ(update_download(pending_, sink_, app_).error().text, "nothing to download");
  EXPECT_FALSE(pending_.downloading);
  // A class app watching: "class" every time; the waiting line once per run of refusals.
  offer("1.5.0");
  sink_.exchange_watching(true);
  // Three refusals while watching log one waiting line. The success at the next call ends that run
  // of refusals, so the refusal after it logs the line again: two in all, first and last.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(update_download(pending_, sink_, app_).error().text, "class");
  sink_.exchange_watching(false);
  EXPECT_TRUE(update_download(pending_, sink_, app_));
  // Forgetting the bytes lets the next call try a transfer again, but that call is refused; the
  // success above is the only transfer, so downloads ends at 1.
  pending_.downloaded.reset();
  sink_.exchange_watching(true);
  EXPECT_EQ(update_download(pending_, sink_, app_).error().text, "class");
  const std::string waits =
      "download waits for after class: a class app is using the camera (looks again every minute, quietly)";
  auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), waits), 2);
  EXPECT_EQ(lines.front(), waits);
  EXPECT_EQ(lines.back(), waits);
  EXPECT_EQ(framework_.downloads, 1);
}

TEST_F(UpdateDownload, SecondRequestIsBusyWhileTheFirstRuns) {
  offer("1.5.0");
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  // The handshake holds the first download inside the framework until both second requests have
  // been refused with "busy".
  framework_.on_download = [&](const Offer&, const OnChunk& chunk, const OnFinish& finish, Cancel&) {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    chunk(5, 5);
    finish();
    return Result<std::string>(std::string("12345"));
  };
  std::thread first([&] { EXPECT_TRUE(update_download(pending_, sink_, app_)); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_EQ(update_download(pending_, sink_, app_).error().text, "busy");
  EXPECT_EQ(update_install(pending_, sink_, app_).error().text, "busy");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(held(), "1.5.0:12345");
  EXPECT_FALSE(pending_.downloading);
  // The transfer was given a 5400 s (90 minute) timeout.
  EXPECT_EQ(framework_.timeouts, std::vector<std::chrono::milliseconds>{seconds(5400)});
}

// Chunk sizes add up: 1, 7, 20 and 25 of 20 million bytes. The jump from 5 % to 35 % logs the 10,
// 20 and 30 % lines at once, each with "7 of 20 MB". 20 million logs 40 to 100 %. The fourth chunk
// goes past the end and adds no line.
TEST_F(UpdateDownload, PercentLinesAndEventsFromTheChunks) {
  offer("1.5.0");
  // 5 % then a jump to 35 % in one chunk, then past the end; all at the same instant.
  framework_.on_download = [](const Offer&, const OnChunk& chunk, const OnFinish& finish, Cancel&) {
    chunk(1'000'000, 20'000'000);
    chunk(6'000'000, 20'000'000);
    chunk(13'000'000, 20'000'000);
    chunk(5'000'000, 20'000'000);
    finish();
    return Result<std::string>(std::string("verified"));
  };
  ASSERT_TRUE(update_download(pending_, sink_, app_));
  EXPECT_THAT(log_lines(), ElementsAreArray<std::string>({
                               "downloading 1.5.0 in the background",
                               "download 10% (7 of 20 MB)",
                               "download 20% (7 of 20 MB)",
                               "download 30% (7 of 20 MB)",
                               "download 40% (20 of 20 MB)",
                               "download 50% (20 of 20 MB)",
                               "download 60% (20 of 20 MB)",
                               "download 70% (20 of 20 MB)",
                               "download 80% (20 of 20 MB)",
                               "download 90% (20 of 20 MB)",
                               "download 100% (20 of 20 MB)",
                               "downloaded; checking its signature",
                               "downloaded and verified (0 MB): ready to install",
                           }));
  // The first chunk is reported at once, the rest came within 250 ms; then the final {1, 1}.
  EXPECT_THAT(events(), ElementsAre(progress(1'000'000, 20'000'000), progress(1, 1)));
  // "verified" is 8 bytes, which shows as 0 MB in the last log line.
  EXPECT_EQ(held(), "1.5.0:verified");
}

TEST_F(UpdateDownload, UnknownOrZeroSizeLogsSoFarLinesPacedByTime) {
  for (std::optional<uint64_t> size : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    pending_.downloaded.reset();
    offer("1.5.0");
    framework_.on_download = [&](const Offer&, const OnChunk& chunk, const OnFinish& finish, Cancel&) {
      // Cumulative bytes: 2,500,000 at 0 s, 2,500,100 at 0.1 s, 3,500,100 at 29.1 s, 4,500,100 at
      // 31.1 s, 5,500,100 at 51.1 s and 6,500,100 at 61.1 s. Six chunks give only two so-far
      // lines, so the lines follow elapsed time, not chunks.
      for (auto [wait, bytes] : std::vector<std::pair<std::chrono::milliseconds, size_t>>{
               {std::chrono::milliseconds(0), 2'500'000},
               {std::chrono::milliseconds(100), 100},
               {std::chrono::milliseconds(29'000), 1'000'000},
               {std::chrono::milliseconds(2'000), 1'000'000},
               {std::chrono::milliseconds(20'000), 1'000'000},
               {std::chrono::milliseconds(10'000), 1'000'000}}) {
        clock_.advance(wait);
        chunk(bytes, size);
      }
      finish();
      return Result<std::string>(std::string("v"));
    };
    // The loop runs twice on one log, so only lines from this round are compared.
    auto before = log_lines().size();
    {
      // The events list is cleared under its mutex before each round, so events() shows only this
      // round's events.
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    ASSERT_TRUE(update_download(pending_, sink_, app_));
    auto lines = log_lines();
    EXPECT_THAT(
        std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
        ElementsAreArray<std::string>({"downloading 1.5.0 in the background", "downloading: 4 MB so far",
                                       "downloading: 6 MB so far", "downloaded; checking its signature",
                                       "downloaded and verified (0 MB): ready to install"}));
    // An unknown size is reported as null and a zero size as 0. The 100-byte chunk at 0.1 s gets
    // no event of its own; its bytes show up in the next one.
    Json total = size ? Json(*size) : Json(nullptr);
    EXPECT_THAT(events(), ElementsAre(progress(2'500'000, total), progress(3'500'100, total),
                                      progress(4'500'100, total), progress(5'500'100, total),
                                      progress(6'500'100, total), progress(1, 1)));
  }
}

// The transfer runs on the thread of the request, which already holds a blocking worker: with
// every worker of the pool busy, nothing waits for another one while the stall watch counts.
TEST_F(UpdateDownload, TheTransferNeedsNoSecondBlockingThread) {
  offer("1.5.0");
  std::thread::id caller, transfer;
  framework_.on_download = [&](const Offer&, const OnChunk& chunk, const OnFinish& finish, Cancel&) {
    transfer = std::this_thread::get_id();
    chunk(3, 3);
    finish();
    return Result<std::string>(std::string("abc"));
  };
  auto result = with_clock_running([&] {
    caller = std::this_thread::get_id();
    return update_download(pending_, sink_, app_);
  });
  EXPECT_TRUE(result) << result.error().text;
  // Same thread id: the framework call runs on the request's own thread.
  EXPECT_EQ(transfer, caller);
  EXPECT_EQ(held(), "1.5.0:abc");
}

TEST_F(UpdateDownload, NoBytesForSixtySecondsStalls) {
  offer("1.5.0");
  // The older held bytes must survive a stalled download.
  hold("1.4.9", "older");
  std::atomic<int64_t> canceled_at{-1};
  framework_.on_download = [&](const Offer&, const OnChunk&, const OnFinish&, Cancel& cancel) {
    // until_canceled returns only once the stall watch cancels the transfer. On the fake clock
    // that is 60 to 61 s after the start.
    auto r = StandInFramework::until_canceled(cancel);
    canceled_at = std::chrono::duration_cast<seconds>(clock_.now() - MonoTime{}).count();
    return r;
  };
  auto result = with_clock_running([&] { return update_download(pending_, sink_, app_); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "stalled");
  EXPECT_GE(canceled_at.load(), 60);
  EXPECT_LE(canceled_at.load(), 61);
  EXPECT_EQ(
      log_lines().back(),
      "download stalled at 0 MB: no new bytes for 60 seconds, canceled (the page tries again in 2 minutes, 3 "
      "tries, then at the next check)");
  EXPECT_EQ(held(), "1.4.9:older");
  EXPECT_FALSE(pending_.downloading);

  // Bytes now and then keep it going; the quiet time counts from the last of them.
  framework_.on_download = [&](const Offer&, const OnChunk& chunk, const OnFinish&, Cancel& cancel) {
    chunk(2'000'000, std::nullopt);
    clock_.advance(seconds(50));
    auto since = clock_.now();
    chunk(1'000'000, std::nullopt);
    auto r = StandInFramework::until_canceled(cancel);
    canceled_at = std::chrono::duration_cast<seconds>(clock_.now() - since).count();
    return r;
  };
  result = with_clock_running([&] { return update_download(pending_, sink_, app_); });
  EXPECT_EQ(result.error().text, "stalled");
  EXPECT_GE(canceled_at.load(), 60);
  EXPECT_LE(canceled_at.load(), 65);
  EXPECT_THAT(log_lines().back(), ::testing::StartsWith("download stalled at 3 MB: "));
}

TEST_F(UpdateDownload, ClassAppStartingStopsTheTransferWithinTwoSeconds) {
  offer("1.5.0");
  std::atomic<int64_t> canceled_at{-1};
  std::atomic<bool> transfer_ended{false};
  framework_.on_download = [&](const Offer&, const OnChunk& chunk, const OnFinish&, Cancel& cancel) {
    chunk(1000, 10'000);
    auto r = StandInFramework::until_canceled(cancel);
    canceled_at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - MonoTime{}).count();
    transfer_ended = true;
    return r;
  };
  std::optional<Result<void>> result;
  std::thread runner([&] { result.emplace(update_download(pending_, sink_, app_)); });
  // Watching begins at step 10; the cancel must then come within two seconds, i.e. between 10,000
  // and 12,000 ms of fake time.
  for (int second = 0; second < 30 && canceled_at < 0; ++second) {
    if (second == 10) sink_.exchange_watching(true);
    step([&] { return canceled_at >= 0; });
  }
  runner.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text, "class");
  // The answer comes only after the transfer ended.
  EXPECT_TRUE(transfer_ended);
  EXPECT_GT(canceled_at.load(), 10'000);
  EXPECT_LE(canceled_at.load(), 12'000);
  EXPECT_EQ(log_lines().back(),
            "download stopped: a class app started using the camera (it starts again later)");
  EXPECT_EQ(held(), std::nullopt);
  EXPECT_FALSE(pending_.downloading);
}

// A check changes the offer while the download runs. Newer version or withdrawn offer, the new
// bytes are dropped and the older held bytes stay.
TEST_F(UpdateDownload, BytesOfAnOfferThatChangedAreNotKept) {
  for (const char* now_offered : {"1.5.1", ""}) {
    offer("1.5.0");
    hold("1.4.9", "older");
    framework_.on_download = [&](const Offer&, const OnChunk& chunk, const OnFinish& finish, Cancel&) {
      chunk(10, 10);
      // A check finishes while the download runs.
      std::lock_guard lock(pending_.offered_mutex);
      // The empty string stands for an offer that was withdrawn.
      if (*now_offered)
        pending_.offered = offer_of(now_offered);
      else
        pending_.offered.reset();
      finish();
      return Result<std::string>(std::string("new bytes"));
    };
    EXPECT_EQ(update_download(pending_, sink_, app_).error().text, "changed") << now_offered;
    EXPECT_EQ(log_lines().back(), "downloaded 1.5.0, but the service no longer offers it: not kept");
    EXPECT_EQ(held(), "1.4.9:older");
  }
}

TEST_F(UpdateDownload, FrameworkFailuresComeBackWithAddressesHidden) {
  offer("1.5.0");
  framework_.on_download = [](const Offer&, const OnChunk&, const OnFinish&, Cancel&) {
    return Result<std::string>(
        Error{"the installer download answered with status 404 (https://u.example/s?k=1)"});
  };
  EXPECT_EQ(update_download(pending_, sink_, app_).error().text,
            "the installer download answered with status 404 (<web address>)");
  EXPECT_EQ(log_lines().back(),
            "download failed: the installer download answered with status 404 (<web address>)");
  // The flag is down again: the next request downloads rather than answering "busy".
  framework_.on_download = StandInFramework().on_download;
  EXPECT_TRUE(update_download(pending_, sink_, app_));
  EXPECT_EQ(held(), "1.5.0:abc");
}

}  // namespace
}  // namespace qvcam::updater::testing
