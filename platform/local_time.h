#pragma once
// Local (time-zone) calendar time, for log lines and file names.
#include "platform/clock.h"

namespace qvcam {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

LocalTime to_local_time(WallTime t);

}  // namespace qvcam
