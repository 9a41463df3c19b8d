/*
 * Splits a wall time into local calendar fields through localtime_r, plus milliseconds.
 */
#include "platform/local_time.h"

#include <time.h>

namespace qvcam {

LocalTime to_local_time(WallTime t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor keeps milliseconds within 0..999 even for times before the epoch.
  auto secs = floor<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  tm parts{};
  localtime_r(&tt, &parts);
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     static_cast<int>(ms)};
}

}  // namespace qvcam
