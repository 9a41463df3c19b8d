#pragma once
// Stand-in for the shared camera core (channel reader, pacing, conversion, trace) while that
// library is not yet part of this build; it follows the same channel rules so the filter and its
// tests do not change when the shared one replaces it.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "camera/common/frame_channel_layout.h"

namespace qvcam::core {

// Media Foundation system time (100 ns), from the performance counter like MFGetSystemTime.
int64_t mf_time();

// Reads `QVCAM_LOG_FILE` once; call at module load.
void init_trace();
// One diagnostic line (printf-style, UTF-8), appended to `QVCAM_LOG_FILE` when set. Any thread.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Read results.
enum ReadResult : int { kFresh = 0, kNothingNew = 1, kStale = 2, kNoPicture = 3, kTestPicture = 4 };

// The reader's end of the frame channel; owned by one picture thread.
class FrameChannel {
 public:
  FrameChannel() = default;
  ~FrameChannel() { Close(); }
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  HRESULT Open();
  void Close();
  bool IsOpen() const { return view_ != nullptr; }
  // Copies the newest complete picture into `dst` (kFrameBytes) when it is new to this reader.
  int Read(uint8_t* dst, int64_t* time);
  // A picture newer than the last one copied is published and no test picture is asked for.
  bool NewerPictureWaiting() const;
  void ReportDelivery(uint32_t width, uint32_t height, bool nv12, int kind, int64_t latency);

 private:
  HANDLE mapping_ = nullptr;
  uint8_t* view_ = nullptr;
  int64_t last_seen_ = 0;
};

// Per-stream pacing state.
struct Pacing {
  int64_t last_delivery = 0;
  int64_t last_good = 0;
  bool flowing = false;
  bool holding = false;
};

// Interval that must pass since the previous delivery before the next one, 100 ns.
int64_t delivery_interval(const Pacing& pacing, const FrameChannel& channel);

struct Decision {
  int kind = 3;
  int64_t picture_time = 0;
};
// One read of the channel into `frame` and the kind to deliver; writes the hold lines.
Decision decide_delivery(Pacing& pacing, FrameChannel& channel, uint8_t* frame, int64_t now);

// Nearest-neighbour maps from output columns and rows to source ones, centre-cropped to the
// output's aspect.
void build_scale_maps(int width, int height, std::vector<uint32_t>& columns, std::vector<uint32_t>& rows);
// Writes the whole BGR24 output (row stride rounded to 4 bytes) from a 1280x720 NV12 picture.
void convert_nv12_to_bgr24(const uint8_t* nv12, uint8_t* out, int width, int height, bool top_down,
                           const std::vector<uint32_t>& columns, const std::vector<uint32_t>& rows);

}  // namespace qvcam::core
