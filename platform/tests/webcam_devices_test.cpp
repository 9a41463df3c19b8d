/*
 * Tests the webcam layer. One test covers how a Windows error code and its message become text.
 * The others cover how fake devices, held by ScopedDevices, behave when listed by the device
 * enumerator and bound to a filter. Reads and writes through the filter reach the fake device's
 * controls, which count accepted sets.
 */
#include "platform/webcam_devices.h"

#include <gtest/gtest.h>

namespace qvcam::webcam_devices {
namespace {

TEST(WindowsErrorText, MessageThenCodeInUpperCaseHex) {
  struct Case {
    uint32_t code;
    const char* message;
    const char* text;
  };
  // Trailing CR LF, tabs and blanks are dropped; a message that trims to nothing leaves only the
  // code.
  const Case cases[] = {
      {0x800700AA, "The requested resource is in use.\r\n", "The requested resource is in use. (0x800700AA)"},
      {0x80004002, "No such interface supported \t", "No such interface supported (0x80004002)"},
      {0x8007001F, "", "0x8007001F"},
      {0x0000000A, " \r\n", "0x0000000A"},
  };
  for (const auto& c : cases) {
    Error e = windows_error(c.code, c.message);
    EXPECT_EQ(e.text, c.text) << c.message;
    EXPECT_EQ(static_cast<uint32_t>(e.code), c.code);
  }
  // Without a message, the system's own text for the code is used.
  EXPECT_EQ(windows_error(kDeviceNotConnected).text, "The device is not connected. (0x8007048F)");
}

// The stand-in refuses what a driver refuses, so callers see the hold fail instead of a value
// the device never took.
TEST(WebcamStandIn, SetRefusesValuesOutsideTheRangeAndUnofferedFlags) {
  FakeDevice cam;
  cam.friendly_name = "Integrated Camera";
  cam.proc_amp[kProcAmpWhiteBalance] = FakeControl::make(2800, 6500, 4600);
  // A second control at an unused id offers manual mode only, so asking it for automatic must
  // fail.
  cam.proc_amp[kProcAmpWhiteBalance + 100] = FakeControl::make(0, 10, 5, kFlagsManual);
  cam.proc_amp[kProcAmpWhiteBalance + 100].capabilities = kFlagsManual;
  ScopedDevices devices({cam});
  auto list = create_device_enumerator()->video_inputs();
  ASSERT_TRUE(list && *list);
  auto filter = (**list)[0].bind();
  ASSERT_TRUE(filter);

  // 9000 is above the 6500 maximum, so the set is refused as an invalid argument.
  EXPECT_EQ(filter->proc_amp_set(kProcAmpWhiteBalance, 9000, kFlagsManual).error().code,
            static_cast<int>(kInvalidArgument));
  EXPECT_FALSE(filter->proc_amp_set(kProcAmpWhiteBalance + 100, 5, kFlagsAuto));
  // The device was given no focus control, so reading it fails.
  EXPECT_FALSE(filter->camera_control_get(kCameraControlFocus));
  ASSERT_TRUE(filter->proc_amp_set(kProcAmpWhiteBalance, 5000, kFlagsManual));
  auto now = filter->proc_amp_get(kProcAmpWhiteBalance);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->value, 5000);
  EXPECT_EQ(now->flags, kFlagsManual);
  // Only the accepted set reached the device; the refused ones are not counted.
  EXPECT_EQ(devices.device(0).proc_amp[kProcAmpWhiteBalance].sets, 1);
}

TEST(WebcamStandIn, UnpluggedDeviceLeavesTheListAndItsFilterFails) {
  FakeDevice cam;
  cam.friendly_name = "USB Camera";
  cam.camera_control[kCameraControlExposure] = FakeControl::make(-11, -2, -6);
  ScopedDevices devices({cam});
  auto filter = (**create_device_enumerator()->video_inputs())[0].bind();
  ASSERT_TRUE(filter);
  // The device is marked unplugged after the filter was bound; the existing filter now reports it
  // not connected.
  devices.change(0, [](FakeDevice& d) { d.gone = true; });
  EXPECT_EQ(filter->camera_control_get(kCameraControlExposure).error().code,
            static_cast<int>(kDeviceNotConnected));
  // The enumeration call itself succeeds, but with no device left it yields no list at all rather
  // than an empty one.
  auto list = create_device_enumerator()->video_inputs();
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->has_value());
}

}  // namespace
}  // namespace qvcam::webcam_devices
