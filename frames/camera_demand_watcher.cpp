/*
 * Keeps the program tied to the shared frame channel while a camera component reads it, on a
 * thread that ticks every kClassAppCheck until stop is requested. Each tick locks the sink's
 * channel twice. First it reopens a closed channel and hands over the last picture, writes the
 * writer heartbeat, samples the reader heartbeat and counters, and drops the view after a quiet
 * stretch. Then it copies the connection counters. After that it sets the sink's watching flag,
 * sending an event to the pages on each change, and logs per-connection details and five-minute
 * totals.
 */
#include "frames/camera_demand_watcher.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/threads.h"

namespace qvcam::frames {
namespace {

using namespace channel;
using namespace std::chrono_literals;

constexpr const char* kTag = "camera";
constexpr auto kWatchingFor = 5s;               // `watching` stays true this long after the last read
constexpr auto kKeepViewFor = 15s;              // the view stays open this long after the last read
constexpr auto kTotalsWindow = 300s;            // five-minute totals
constexpr int64_t kFirstSeconds = 100'000'000;  // 10 s in 100 ns units
// Channel times are in 100 ns units: 10,000 make a millisecond and ten million a second.
constexpr int64_t kPerMillisecond = 10'000;
constexpr double kPerSecond = 10'000'000.0;

// Header fields kept by the camera components. Plain values read once: another process writes them.
struct ReaderFields {
  uint32_t width = 0, height = 0, format = 0;
  int64_t delivered = 0, held = 0, cards = 0, fresh = 0;
  int64_t starts = 0, stops = 0, last_start = 0, first_request = 0, first_picture = 0, last_stop = 0;
  // Counter values at the current connection's start, so per-connection counts are differences
  // from them.
  int64_t delivered_at_start = 0, cards_at_start = 0;
};

// Copies every field once, so later logging works from one snapshot instead of the live view.
ReaderFields read_fields(std::byte* view) {
  auto i64 = [view](size_t off) { return header_i64(view, off).load(std::memory_order_relaxed); };
  auto u32 = [view](size_t off) { return header_u32(view, off).load(std::memory_order_relaxed); };
  ReaderFields f;
  f.width = u32(offset::out_width);
  f.height = u32(offset::out_height);
  f.format = u32(offset::out_format);
  f.delivered = i64(offset::delivered);
  f.held = i64(offset::held);
  f.cards = i64(offset::cards);
  f.fresh = i64(offset::fresh);
  f.starts = i64(offset::starts);
  f.stops = i64(offset::stops);
  f.last_start = i64(offset::last_start);
  f.first_request = i64(offset::first_request);
  f.first_picture = i64(offset::first_picture);
  f.last_stop = i64(offset::last_stop);
  f.delivered_at_start = i64(offset::delivered_at_start);
  f.cards_at_start = i64(offset::cards_at_start);
  return f;
}

// Active: a nonzero reader heartbeat less than 1 s old; one ahead of the clock counts.
bool reader_active(std::byte* view, int64_t mf_now) {
  int64_t beat = header_i64(view, offset::reader_heartbeat).load(std::memory_order_relaxed);
  return beat != 0 && saturating_sub(mf_now, beat) < kReaderActiveFor;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// "<n> ms" from a start time to a later time, or "not yet".
std::string delay_text(int64_t start, int64_t later) {
  int64_t diff = saturating_sub(later, start);
  // A start of 0 means no start recorded. A later time before the start, such as a first_request
  // still 0, also gives "not yet". Example: start 1,000,000 and later 1,123,000 differ by 123,000
  // units, 12.3 ms, shown as "12 ms".
  if (start <= 0 || diff < 0) return "not yet";
  return fmt::format("{} ms", std::llround(static_cast<double>(diff) / kPerMillisecond));
}

}  // namespace

// The first five-minute window starts at construction.
CameraDemandWatcher::CameraDemandWatcher(FrameSink& sink, EmitFn emit)
    : sink_(sink), emit_(std::move(emit)), window_start_(sink.clock().now()) {}

void CameraDemandWatcher::tick() {
  Clock& clock = sink_.clock();
  bool active = false;
  std::optional<Totals> totals;

  {  // First section: open, hand over the last picture, heartbeat, close when unread.
    std::lock_guard lock(sink_.channel_lock());
    auto& channel = sink_.channel_locked();
    std::optional<Duration> age;
    bool reopened = false;
    // A closed channel is tried again on every tick. On success, the new reader gets the last
    // picture and its age is logged.
    if (!channel) {
      channel = open_frame_channel(sink_.channel_names());
      if (channel) {
        age = sink_.republish_last_frame(*channel);
        reopened = true;
      }
    } else if (!sink_.watching() && reader_active(channel->view(), sink_.mf_now())) {
      age = sink_.republish_last_frame(*channel);
    }
    // A class app that holds the channel without reading it (a paused stream) has it opened and
    // the picture handed over again on every tick: the line is written once for that stretch.
    const bool same_stretch = reopened && age && unread_stretch_;
    // Only a tick that reopened and handed over sets this, so one tick that finds the channel
    // already open ends the stretch.
    unread_stretch_ = reopened && age.has_value();
    if (age && !same_stretch) {
      log_line(kTag, fmt::format("a class app opened the camera while the page sent nothing for {:.1f} s: "
                                 "it got the last picture",
                                 seconds(*age)));
    }
    if (channel) {
      std::byte* view = channel->view();
      int64_t now = sink_.mf_now();
      // A release store: writes this thread made before it are visible to a thread that loads the
      // heartbeat with acquire.
      header_i64(view, offset::writer_heartbeat).store(now, std::memory_order_release);
      active = reader_active(view, now);
      ReaderFields f = read_fields(view);
      totals = Totals{f.delivered, f.held, f.cards, f.fresh};
      // The view is dropped when no reader is active and either none ever was, or the last active
      // tick is more than 15 s old. last_active_ is updated only further down, after this check.
      if (!active && (!last_active_ || clock.now() - *last_active_ > kKeepViewFor)) channel.reset();
    }
  }

  std::optional<ReaderFields> fields;
  {  // Second section: the connection counters, logged after the lock is released.
    std::lock_guard lock(sink_.channel_lock());
    // Empty if the first section just dropped the channel; then nothing is logged this tick.
    if (auto& channel = sink_.channel_locked()) fields = read_fields(channel->view());
  }
  if (fields) {
    const ReaderFields& f = *fields;
    // A starts count lower than the one reported means the counters began again, so all three
    // report marks are reset.
    if (f.starts < reported_starts_) {  // the counters began again: a new channel
      reported_starts_ = reported_first_seconds_ = reported_stops_ = 0;
    }
    // If starts rose by more than one since the last tick, only the latest connection is logged.
    if (f.starts > reported_starts_) {
      log_line(kTag, fmt::format("class app connection #{}: it started the camera ({}x{} {})", f.starts,
                                 f.width, f.height, f.format == kOutNv12 ? "NV12" : "RGB32"));
      reported_starts_ = f.starts;
    }
    // Logs once per connection, at the first tick at least 10 s after its start;
    // reported_first_seconds_ holds the last connection number reported.
    if (f.starts > 0 && f.starts > reported_first_seconds_ &&
        saturating_sub(sink_.mf_now(), f.last_start) >= kFirstSeconds) {
      int64_t sent = saturating_sub(f.delivered, f.delivered_at_start);
      // Webcam pictures are those sent minus cards: 300 sent and 20 cards since the start give 280
      // webcam.
      int64_t cards = saturating_sub(f.cards, f.cards_at_start);
      log_line(kTag,
               fmt::format("class app connection #{}, its first 10 s: first request for a picture after "
                           "{}; first picture sent after {}; {} pictures sent ({} webcam, {} message "
                           "cards){}",
                           f.starts, delay_text(f.last_start, f.first_request),
                           delay_text(f.last_start, f.first_picture), sent, saturating_sub(sent, cards),
                           cards, f.first_request == 0 ? "; IT NEVER ASKED FOR A PICTURE" : ""));
      reported_first_seconds_ = f.starts;
    }
    if (f.stops > reported_stops_) {
      // Clamped at 0 so a stop recorded before the latest start shows 0.0 s. A run of 25,000,000
      // units shows 2.5 s.
      int64_t ran = std::max<int64_t>(0, saturating_sub(f.last_stop, f.last_start));
      log_line(kTag, fmt::format("class app connection #{}: it stopped the camera after {:.1f} s", f.starts,
                                 static_cast<double>(ran) / kPerSecond));
      reported_stops_ = f.stops;
    }
  }

  // Watching: a read within the last 5 s.
  MonoTime now = clock.now();
  if (active) last_active_ = now;
  // Before any active tick last_active_ is empty, so watching is false.
  bool watching = last_active_ && now - *last_active_ < kWatchingFor;
  // exchange_watching returns the previous value, so the log line and the event happen only on a
  // change.
  if (sink_.exchange_watching(watching) != watching) {
    log_line(kTag, watching ? "a class app opened Brindlemoss Cam"
                            : "no class app has asked for a picture for 5 s (closed or paused its camera)");
    if (emit_) {
      try {
        emit_(kCameraDemandEvent, nlohmann::json{{"watching", watching}});
      } catch (...) {
        // A page that cannot be told now learns it from `camera_demand`.
      }
    }
  }

  // Five-minute totals.
  if (now - window_start_ < kTotalsWindow) {
    // Within a window only the first totals seen become the snapshot. If the channel was closed
    // when the window began, the first tick with it open supplies them.
    if (!snapshot_) snapshot_ = totals;
    return;
  }
  if (totals && snapshot_) {
    const Totals& t = *totals;
    const Totals& s = *snapshot_;
    bool continued =
        t.delivered >= s.delivered && t.held >= s.held && t.cards >= s.cards && t.fresh >= s.fresh;
    // If any counter went down, the channel was made anew and the totals count from zero. Example:
    // a snapshot of 1,000 delivered and 7,000 now gives 6,000; 400 now gives 400.
    Totals base = continued ? s : Totals{};
    int64_t pictures = saturating_sub(t.delivered, base.delivered);
    if (pictures > 0) {
      log_line(kTag, fmt::format("last 5 min: class app got {} pictures ({} webcam, {} repeats, {} cards)",
                                 pictures, saturating_sub(t.fresh, base.fresh),
                                 saturating_sub(t.held, base.held), saturating_sub(t.cards, base.cards)));
    }
  }
  // A new window starts even when nothing was logged; its snapshot may be empty.
  window_start_ = now;
  snapshot_ = totals;
}

Result<std::jthread> start_camera_demand_watcher(std::shared_ptr<FrameSink> sink, EmitFn emit) {
  try {
    return std::jthread([sink = std::move(sink), emit = std::move(emit)](std::stop_token stop) {
      set_current_thread_name("camera-watcher");
      CameraDemandWatcher watcher(*sink, emit);
      std::mutex mutex;
      std::condition_variable wake;
      // Taking the mutex before notifying means a stop requested between the predicate check and
      // the wait is not lost.
      std::stop_callback on_stop(stop, [&] {
        std::lock_guard lock(mutex);
        wake.notify_all();
      });
      Clock& clock = sink->clock();
      for (;;) {
        {
          // The lock covers only the wait, so the stop callback never waits behind a tick.
          std::unique_lock lock(mutex);
          if (clock.wait_until(lock, wake, clock.now() + kClassAppCheck,
                               [&] { return stop.stop_requested(); })) {
            return;
          }
        }
        watcher.tick();
      }
    });
  } catch (const std::system_error& e) {
    // Only std::system_error is caught, which std::thread construction throws when no thread can
    // be created; its code goes into the Error.
    return Error{"could not start the camera watcher", e.code().value()};
  }
}

}  // namespace qvcam::frames
