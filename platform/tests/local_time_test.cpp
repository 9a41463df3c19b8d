#include "platform/local_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include "platform/environment.h"

namespace qvcam {
namespace {

TEST(LocalTime, FollowsTheTimeZoneWithMilliseconds) {
  auto old = env::get("TZ");
  env::set("TZ", "UTC-2");  // POSIX sign: two hours east of UTC
  tzset();
  // 2025-03-04 22:30:05.042 UTC is 00:30:05.042 on 5 March, two hours east.
  WallTime t = WallTime{} + std::chrono::seconds(1741127405) + std::chrono::milliseconds(42);
  auto local = to_local_time(t);
  EXPECT_EQ(local.year, 2025);
  EXPECT_EQ(local.month, 3);
  EXPECT_EQ(local.day, 5);
  EXPECT_EQ(local.hour, 0);
  EXPECT_EQ(local.minute, 30);
  EXPECT_EQ(local.second, 5);
  EXPECT_EQ(local.millisecond, 42);
  if (old) env::set("TZ", *old);
  else env::unset("TZ");
  tzset();
}

}  // namespace
}  // namespace qvcam
