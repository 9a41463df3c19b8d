#include "camera/common/hresult.h"

#include <gtest/gtest.h>

namespace qvcam::camera {
namespace {

TEST(HResult, WindowsErrorsBecomeFailureCodes) {
  struct Case {
    int64_t code;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 0},                     // no error stays success
      {5, 0x80070005},            // access denied
      {183, 0x800700B7},          // already exists
      {0x12345, 0x80072345},      // only the low 16 bits are kept
      {-2147024891, 0x80070005},  // already an HRESULT: unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(hresult_from_os_error(c.code)), c.expected) << c.code;
  }
  EXPECT_TRUE(failed(hresult_from_os_error(5)));
  EXPECT_FALSE(failed(hresult_from_os_error(0)));
}

}  // namespace
}  // namespace qvcam::camera
