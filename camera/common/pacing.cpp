/*
 * Decides what each camera delivery shows and when, from the frame channel's read result and the
 * camera clock. A Pacer spaces deliveries by an interval, which is shortest while a young unseen
 * picture waits. It swaps each fresh read into its front buffer and turns silence into held
 * repeats, then into a paused card after kHoldFor. Callers check try_begin_delivery, then call
 * decide, then report. ChannelOpener retries opening the channel, StreamStats logs the first
 * picture and 30-second summaries, and CardRedraw limits how often a card is redrawn.
 */
#include "camera/common/pacing.h"

#include <cstdio>
#include <utility>

namespace qvcam::camera {

CardTexts card_texts(DeliveryKind kind, uint64_t ms_since_start) {
  switch (kind) {
    case DeliveryKind::paused_card:
      return {"Camera paused", "The picture will be back in a moment."};
    case DeliveryKind::test_picture:
      return {"Brindlemoss Cam", "Test picture"};
    default:
      // The body switches to the hint only after more than kStartingPatienceMs; at exactly 5,000
      // ms it still reads "One moment.".
      return {"Starting camera\u2026", ms_since_start <= kStartingPatienceMs
                                           ? "One moment."
                                           : "Teacher: open Brindlemoss Cam on your computer."};
  }
}

Pacer::Pacer(FrameChannel& channel, CameraClock& clock, LineSink line)
    : channel_(channel),
      clock_(clock),
      line_(std::move(line)),
      frame_(channel::kFrameBytes),
      incoming_(channel::kFrameBytes) {}

void Pacer::start_stream(bool keep_hold) {
  // A zero last delivery means none yet, so try_begin_delivery and time_until_due treat the first
  // delivery as due at once.
  last_delivery_ = 0;
  flowing_ = false;
  start_tick_ = clock_.tick_ms();
  if (!keep_hold) {
    holding_ = false;
    last_good_ = 0;
  }
}

int64_t Pacer::interval() const {
  // A stale newest picture is never copied, so it must not keep the short interval going:
  // the channel counts only a young unseen picture as waiting.
  if (channel_.newer_picture_waiting()) return kIntervalNewPicture;
  if (flowing_) return kIntervalFlowing;
  return kIntervalCards;
}

int64_t Pacer::time_until_due() const {
  const int64_t left = last_delivery_ + interval() - clock_.mf_time();
  // Example: last delivery 1,000,000, interval 500,000, now 1,200,000 gives 300,000 left; an
  // overdue or first delivery gives 0.
  return left > 0 && last_delivery_ != 0 ? left : 0;
}

bool Pacer::try_begin_delivery() {
  const int64_t now = clock_.mf_time();
  if (last_delivery_ != 0 && now - last_delivery_ < interval()) return false;
  last_delivery_ = now;
  return true;
}

Decision Pacer::decide() {
  Decision d;
  int64_t time = 0;
  // Read writes into incoming_, and only a fresh result swaps it with frame_, so a partial copy
  // never becomes the repeated picture.
  const ReadResult result = channel_.Read(incoming_.data(), time);
  d.now = clock_.mf_time();
  switch (result) {
    case ReadResult::test_picture:
      d.kind = DeliveryKind::test_picture;
      break;
    case ReadResult::fresh:
      std::swap(frame_, incoming_);
      flowing_ = true;
      last_good_ = d.now;
      if (holding_ && line_) line_("pictures from the app are flowing again");
      holding_ = false;
      d.kind = DeliveryKind::fresh;
      d.picture_time = time;
      break;
    case ReadResult::stale:
      if (flowing_) {
        if (!holding_ && line_) line_("no new picture from the app for 3 s: holding the last one");
        holding_ = true;
        // Example: last fresh picture at T, so the last one is held while now - T is under
        // 200,000,000 (20 s). After that flowing_ drops, and later stale reads go straight to the
        // paused card. holding_ stays set, so recovery still logs the flowing-again line.
        if (d.now - last_good_ < kHoldFor) {
          d.kind = DeliveryKind::held;
        } else {
          flowing_ = false;
          d.kind = DeliveryKind::paused_card;
        }
      } else {
        d.kind = DeliveryKind::paused_card;
      }
      break;
    case ReadResult::nothing_new:
      // While pictures were flowing, a read with nothing new repeats frame_ as held instead of
      // showing a card.
      d.kind = flowing_ ? DeliveryKind::held : DeliveryKind::starting_card;
      break;
    case ReadResult::no_picture:
      d.kind = DeliveryKind::starting_card;
      break;
  }
  return d;
}

void Pacer::report(const Decision& d, uint32_t width, uint32_t height, bool nv12) {
  // The picture's time comes from the shared header.
  const int64_t latency = d.kind == DeliveryKind::fresh ? channel::saturating_sub(d.now, d.picture_time) : -1;
  channel_.ReportDelivery(width, height, nv12, d.kind, latency);
}

void ChannelOpener::ensure(FrameChannel& channel, CameraClock& clock, const LineSink& line) {
  if (channel.is_open()) return;
  const uint64_t now = clock.tick_ms();
  // A zero last attempt marks the first try since construction or reset(); only that try logs a
  // failure, so the once-a-second retries stay quiet.
  const bool first = last_attempt_ == 0;
  if (!first && now - last_attempt_ < 1000) return;
  last_attempt_ = now;
  const HResult hr = channel.Open();
  if (!line) return;
  if (!failed(hr)) {
    line("connected to the Brindlemoss Cam app's pictures");
  } else if (first) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "can't reach the Brindlemoss Cam app's pictures yet (0x%08X); trying again every second",
                  static_cast<unsigned>(hr));
    line(text);
  }
}

void StreamStats::delivered(DeliveryKind kind, uint32_t width, uint32_t height, uint64_t tick,
                            const LineSink& line) {
  ++total_;
  if (kind == DeliveryKind::fresh) ++fresh_;
  // Held deliveries add to the total but to neither fresh nor cards.
  if (kind == DeliveryKind::paused_card || kind == DeliveryKind::starting_card ||
      kind == DeliveryKind::test_picture) {
    ++cards_;
  }
  char text[200];
  if (!first_sent_) {
    first_sent_ = true;
    std::snprintf(text, sizeof text, "first picture sent %llu ms after the stream started (%s, %dx%d)",
                  static_cast<unsigned long long>(tick - start_tick_),
                  kind == DeliveryKind::fresh ? "from the app" : "a card", static_cast<int>(width),
                  static_cast<int>(height));
    if (line) line(text);
  }
  // start() sets last_report_ to the start tick, so the first summary comes 30,000 ms after the
  // stream starts.
  if (tick - last_report_ >= 30'000) {
    std::snprintf(
        text, sizeof text, "streaming: %lld pictures in the last 30 s (%lld new from the app, %lld cards)",
        static_cast<long long>(total_ - reported_total_), static_cast<long long>(fresh_ - reported_fresh_),
        static_cast<long long>(cards_ - reported_cards_));
    if (line) line(text);
    last_report_ = tick;
    reported_total_ = total_, reported_fresh_ = fresh_, reported_cards_ = cards_;
  }
}

int CardRedraw::card_kind(DeliveryKind kind, uint64_t ms_since_start) {
  if (kind == DeliveryKind::paused_card) return 0;
  // Every kind except paused_card maps to a starting card, 2 or 1 depending on the same 5,000 ms
  // patience as card_texts.
  return ms_since_start <= kStartingPatienceMs ? 2 : 1;
}

bool CardRedraw::needs_drawing(int card_kind, uint64_t tick) const {
  // forget() sets the last kind to -1, which no card kind equals, so the next card is always
  // drawn.
  return card_kind != last_kind_ || tick - last_tick_ >= 100;
}

}  // namespace qvcam::camera
