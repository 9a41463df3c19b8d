#pragma once
// When the next picture goes out and what it shows: a fresh picture as soon as one is there,
// the last one again while the program is briefly silent, a status card when there is nothing
// worth showing. One Pacer per stream, used only by that stream's delivering thread.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "camera/common/camera_clock.h"
#include "camera/common/frame_channel.h"

namespace qvcam::camera {

inline constexpr int64_t kIntervalNewPicture = 280'000;  // 28 ms
inline constexpr int64_t kIntervalFlowing = 500'000;     // 50 ms
inline constexpr int64_t kIntervalCards = 333'333;       // 30 a second
inline constexpr int64_t kHoldFor = 200'000'000;         // 20 s after the last fresh picture
inline constexpr uint64_t kStartingPatienceMs = 5'000;

// A message line for the component's log (`log` or `trace`).
using LineSink = std::function<void(std::string_view)>;

struct Decision {
  DeliveryKind kind = DeliveryKind::starting_card;
  int64_t picture_time = 0;  // fresh only
  int64_t now = 0;           // when the decision was taken
};

struct CardTexts {
  const char* title;
  const char* body;
};
// The texts of a card kind (paused, starting, test); the starting body depends on how long
// the stream has run.
CardTexts card_texts(DeliveryKind kind, uint64_t ms_since_start);

class Pacer {
 public:
  Pacer(FrameChannel& channel, CameraClock& clock, LineSink line);

  // Stream start. The Media Foundation stream keeps `holding` and `last_good` from its
  // previous run; the DirectShow pin clears them.
  void start_stream(bool keep_hold);

  // The interval that must have passed since the previous delivery.
  int64_t interval() const;
  // True, and the delivery counts as started, when the interval has passed.
  bool try_begin_delivery();
  // Time left until the next delivery may start (0 when due).
  int64_t time_until_due() const;

  // One channel read and the kind to deliver. Fresh pictures replace frame(); a read that is
  // not fresh never touches it, so a torn copy is never repeated.
  Decision decide();
  // The statistics of the delivery just made.
  void report(const Decision& d, uint32_t width, uint32_t height, bool nv12);

  const uint8_t* frame() const { return frame_.data(); }
  bool flowing() const { return flowing_; }
  bool holding() const { return holding_; }
  uint64_t start_tick() const { return start_tick_; }
  uint64_t ms_since_start() const { return clock_.tick_ms() - start_tick_; }

 private:
  FrameChannel& channel_;
  CameraClock& clock_;
  LineSink line_;
  int64_t last_delivery_ = 0;
  bool flowing_ = false;
  bool holding_ = false;
  int64_t last_good_ = 0;
  uint64_t start_tick_ = 0;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> incoming_;
};

// DirectShow: opens the channel at most once a second until it is open.
class ChannelOpener {
 public:
  // Picture-thread start and after every wait.
  void ensure(FrameChannel& channel, CameraClock& clock, const LineSink& line);
  void reset() { last_attempt_ = 0; }

 private:
  uint64_t last_attempt_ = 0;
};

// DirectShow: the first-picture line and a summary every 30 s.
class StreamStats {
 public:
  void start(uint64_t tick) { *this = {}, start_tick_ = last_report_ = tick; }
  void delivered(DeliveryKind kind, uint32_t width, uint32_t height, uint64_t tick, const LineSink& line);

 private:
  uint64_t start_tick_ = 0, last_report_ = 0;
  int64_t total_ = 0, fresh_ = 0, cards_ = 0;
  int64_t reported_total_ = 0, reported_fresh_ = 0, reported_cards_ = 0;
  bool first_sent_ = false;
};

// Media Foundation: a card is drawn again only when its text changed or 100 ms have passed;
// otherwise the last drawing is copied again.
class CardRedraw {
 public:
  // 0 paused, 1 starting with the teacher hint, 2 starting with "One moment.".
  static int card_kind(DeliveryKind kind, uint64_t ms_since_start);
  bool needs_drawing(int card_kind, uint64_t tick) const;
  void drawn(int card_kind, uint64_t tick) { last_kind_ = card_kind, last_tick_ = tick; }
  void forget() { last_kind_ = -1; }  // stream start and the test pattern

 private:
  int last_kind_ = -1;
  uint64_t last_tick_ = 0;
};

}  // namespace qvcam::camera
