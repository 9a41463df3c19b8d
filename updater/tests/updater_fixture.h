#pragma once
// The update commands on a fake clock, with a stand-in framework whose download a test scripts,
// a frame sink whose `watching` the test sets, and the events and log lines they leave.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frames/frame_sink.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/tests/temp_folder.h"
#include "platform/webview/host.h"
#include "updater/updater.h"

namespace qvcam::updater::testing {

using Json = nlohmann::ordered_json;
using webview::updater::Cancel;
using webview::updater::OnChunk;
using webview::updater::OnFinish;

inline Offer offer_of(const std::string& version, const std::string& running = "1.4.0",
                      std::optional<std::string> notes = std::nullopt) {
  Offer o;
  o.version = version;
  o.current_version = running;
  o.notes = std::move(notes);
  o.download_url = "https://updates.example/setup-" + version;
  return o;
}

class StandInFramework final : public Framework {
 public:
  using Download = std::function<Result<std::string>(const Offer&, const OnChunk&, const OnFinish&, Cancel&)>;
  using Install = std::function<Result<void>(const Offer&, const std::string&)>;

  Result<std::optional<Offer>> check(const std::string& endpoint) override {
    std::lock_guard lock(mutex);
    endpoints.push_back(endpoint);
    return answer;
  }
  Result<std::string> download(const Offer& offer, const OnChunk& on_chunk, const OnFinish& on_finish,
                               Cancel& cancel) override {
    Download d;
    {
      std::lock_guard lock(mutex);
      ++downloads;
      timeouts.push_back(offer.timeout);
      d = on_download;
    }
    return d(offer, on_chunk, on_finish, cancel);
  }
  Result<void> install(const Offer& offer, const std::string& bytes) override {
    Install i;
    {
      std::lock_guard lock(mutex);
      installs.push_back(offer.version + ":" + bytes);
      i = on_install;
    }
    return i ? i(offer, bytes) : Result<void>();
  }

  // Blocks the calling transfer until its cancel fires; returns how the framework reports it.
  static Result<std::string> until_canceled(Cancel& cancel) {
    std::mutex m;
    std::condition_variable cv;
    cancel.on_cancel([&] {
      std::lock_guard lock(m);
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return cancel.cancelled(); });
    cancel.clear_action();
    return Error{"the installer download failed: canceled"};
  }

  std::mutex mutex;
  Result<std::optional<Offer>> answer = std::optional<Offer>();
  std::vector<std::string> endpoints;
  int downloads = 0;
  std::vector<std::chrono::milliseconds> timeouts;
  Download on_download = [](const Offer&, const OnChunk& chunk, const OnFinish& finish, Cancel&) {
    chunk(3, 3);
    finish();
    return Result<std::string>(std::string("abc"));
  };
  std::vector<std::string> installs;
  Install on_install;
};

// A fake clock that counts the waits begun on it, so a test can move it one step and then wait
// until the watch has looked at that step and sleeps again.
class StepClock final : public Clock {
 public:
  MonoTime now() const override { return fake_.now(); }
  WallTime wall_now() const override { return fake_.wall_now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                  const std::function<bool()>& ready) override {
    ++waits_;
    return fake_.wait_until(lock, cv, deadline, ready);
  }
  void advance(std::chrono::nanoseconds d) { fake_.advance(d); }
  int sleepers() const { return fake_.sleepers(); }
  int waits() const { return waits_.load(); }

 private:
  FakeClock fake_;
  std::atomic<int> waits_{0};
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    set_log_clock(&log_clock_);
    set_log_folder(temp_.path() / "logs");
  }
  ~UpdaterTest() override { set_log_clock(nullptr); }

  // The "[update] ..." lines so far, without date and tag.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    auto names = files::list(temp_.path() / "logs");
    if (!names) return out;
    for (const auto& name : *names) {
      std::ifstream in(temp_.path() / "logs" / name);
      for (std::string line; std::getline(in, line);) {
        auto at = line.find("  [update] ");
        if (at != std::string::npos) out.push_back(line.substr(at + 11));
      }
    }
    return out;
  }

  std::vector<Json> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // Offers `version` as a check would have left it.
  void offer(const std::string& version) {
    std::lock_guard lock(pending_.offered_mutex);
    pending_.offered = offer_of(version);
  }
  void hold(const std::string& version, const std::string& bytes) {
    std::lock_guard lock(pending_.downloaded_mutex);
    pending_.downloaded = Downloaded{version, std::make_shared<const std::string>(bytes)};
  }
  std::optional<std::string> held() {
    std::lock_guard lock(pending_.downloaded_mutex);
    if (!pending_.downloaded) return std::nullopt;
    return pending_.downloaded->version + ":" + *pending_.downloaded->bytes;
  }
  std::optional<std::string> offered() {
    std::lock_guard lock(pending_.offered_mutex);
    if (!pending_.offered) return std::nullopt;
    return pending_.offered->version;
  }

  // Runs `work` on a thread of its own while the test moves the clock one second at a time
  // until the work is done (at most `limit`); returns the work's result.
  template <class F>
  auto with_clock_running(F work, std::chrono::seconds limit = std::chrono::seconds(200)) {
    using R = decltype(work());
    std::optional<R> result;
    std::atomic<bool> done{false};
    std::thread runner([&] {
      result.emplace(work());
      done = true;
    });
    for (auto passed = std::chrono::seconds(0); !done && passed < limit; passed += std::chrono::seconds(1))
      step([&] { return done.load(); });
    runner.join();
    return std::move(*result);
  }

  // Moves the clock one second once the watch sleeps, then waits until it has looked at that
  // second (every watch wakes at least once a second) or `stop()` holds.
  void step(const std::function<bool()>& stop) {
    auto idle = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    while (!stop() && clock_.sleepers() == 0) idle();
    if (stop()) return;
    int waits = clock_.waits();
    clock_.advance(std::chrono::seconds(1));
    while (!stop() && clock_.waits() == waits) idle();
  }

  qvcam::testing::TempFolder temp_;
  StepClock clock_;
  FakeClock log_clock_;
  frames::FrameSink sink_{clock_, [] { return int64_t{0}; }, [] { return std::vector<std::string>{}; }};
  StandInFramework framework_;
  std::mutex events_mutex_;
  std::vector<Json> events_;
  App app_{framework_, clock_,
           [this](const std::string& event, const Json& payload) {
             EXPECT_EQ(event, "update-progress");
             std::lock_guard lock(events_mutex_);
             events_.push_back(payload);
           },
           "https://updates.example"};
  Pending pending_;
};

}  // namespace qvcam::updater::testing
