/*
 * Tests the webcam helpers against a fake list of video devices: split_webcam_label separates a
 * name from trailing USB identifiers, find_webcam matches a label to one device and opens it,
 * webcam_steady locks, applies or unlocks white balance and exposure, refocus_webcam turns
 * automatic focus off and on again after a wait on a clock, and keep_thirty turns Low Light
 * Compensation on or off. ScopedDevices installs the fake list for one test and records per device
 * how often it was opened and what was set; opened() reads those counts to tell which device a
 * lookup picked. Most results are sentences whose exact text the tests fix.
 */
#include "frames/webcam_controls.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/webcam_devices.h"

namespace qvcam::frames {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wd_device = webcam_devices::FakeDevice;
using webcam_devices::FakeControl;
using webcam_devices::ScopedDevices;
namespace wd = webcam_devices;

TEST(WebcamLabel, SplitsNameAndUsbIdentifiers) {
  struct Case {
    const char* label;
    const char* name;
    const char* vid;  // nullptr: no identifiers
    const char* pid;
  };
  // Identifiers count only as four hex digits, a colon and four hex digits in parentheses at the
  // very end, after at least one blank; they come back in lower case. Any other shape, a second
  // trailing group, no blank before the parenthesis, a blank inside it, or nothing before it,
  // leaves the whole trimmed label as the name.
  const Case cases[] = {
      {"HD Webcam (0C45:6366)", "HD Webcam", "0c45", "6366"},
      {"HD Webcam (046d:0825)", "HD Webcam", "046d", "0825"},
      {"Integrated Camera (04f2:b6d9)", "Integrated Camera", "04f2", "b6d9"},
      {"  USB2.0 HD UVC WebCam (13d3:56DD) \t", "USB2.0 HD UVC WebCam", "13d3", "56dd"},
      // Unicode blanks at the ends (no-break space, ideographic space) are trimmed too.
      {"\u00a0Caméra intégrée (5986:2113)\u3000", "Caméra intégrée", "5986", "2113"},
      {"HD Webcam  (046d:0825)", "HD Webcam", "046d", "0825"},
      {"Cam (with) parts (046d:0825)", "Cam (with) parts", "046d", "0825"},
      // No usable identifiers: the whole trimmed label is the name.
      {"HD Webcam (0c45:636)", "HD Webcam (0c45:636)", nullptr, nullptr},
      {"HD Webcam (0c45-6366)", "HD Webcam (0c45-6366)", nullptr, nullptr},
      {"HD Webcam (0c45:6366", "HD Webcam (0c45:6366", nullptr, nullptr},
      {"HD Webcam (0c45:6366) (2)", "HD Webcam (0c45:6366) (2)", nullptr, nullptr},
      {"HD Webcam (0c45:63661)", "HD Webcam (0c45:63661)", nullptr, nullptr},
      {"HD Webcam (0g45:6366)", "HD Webcam (0g45:6366)", nullptr, nullptr},
      {"HD Webcam (0c4:56366)", "HD Webcam (0c4:56366)", nullptr, nullptr},
      {"HD Webcam(0c45:6366)", "HD Webcam(0c45:6366)", nullptr, nullptr},
      {"HD Webcam ( 0c45:6366)", "HD Webcam ( 0c45:6366)", nullptr, nullptr},
      {"HD Webcam (", "HD Webcam (", nullptr, nullptr},
      {"(046d:0825)", "(046d:0825)", nullptr, nullptr},
      {"Integrated Webcam", "Integrated Webcam", nullptr, nullptr},
      {"   ", "", nullptr, nullptr},
      {"", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Called on each label independently; no state carries between cases.
    WebcamLabel l = split_webcam_label(c.label);
    EXPECT_EQ(l.name, c.name) << c.label;
    // "-" stands for an absent identifier, so std::nullopt and a null expected value compare
    // equal.
    EXPECT_EQ(l.vid.value_or("-"), c.vid ? c.vid : "-") << c.label;
    EXPECT_EQ(l.pid.value_or("-"), c.pid ? c.pid : "-") << c.label;
  }
}

// A std::nullopt name makes a device that has no friendly name at all.
wd_device device(std::optional<std::string> name, std::string path) {
  wd_device d;
  d.friendly_name = std::move(name);
  d.device_path = std::move(path);
  return d;
}

// Builds a USB device path with the given VID and PID text inside it; callers vary the letter case
// of that text.
std::string usb_path(const char* ids) {
  return std::string("\\\\?\\usb#") + ids +
         "&mi_00#6&2f3b1a4c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9191770}\\global";
}

// A classroom laptop: its own camera, two plugged-in webcams of the same cheap make, a virtual
// camera that copies their name, a device without a name and one whose entry cannot be read.
std::vector<wd_device> classroom() {
  // Device 1 shares its name with the USB webcams but has no USB path and comes first, so a
  // name-only match finds it.
  std::vector<wd_device> list;
  list.push_back(device("Integrated Camera", usb_path("VID_04F2&PID_B6D9")));               // 0
  list.push_back(device("HD Webcam", "\\\\?\\root#image#0000#{65e8773d-8f56-11d0-a3b9}"));  // 1
  list.push_back(device("HD Webcam", usb_path("Vid_0C45&Pid_6366")));                       // 2
  list.push_back(device("HD Webcam", usb_path("vid_046d&pid_0825")));                       // 3
  list.push_back(device(std::nullopt, usb_path("vid_1bcf&pid_2c6a")));                      // 4
  list.push_back(device("Caméra intégrée", usb_path("vid_5986&pid_2113")));                 // 5
  list.push_back(device("Broken Cam", usb_path("vid_0000&pid_0001")));                      // 6
  // Device 6's properties cannot be read, so it can never be matched.
  list.back().bag_unreadable = true;
  // Its name looks like a label with identifiers; the same ids appear in device 2's path under
  // another name.
  list.push_back(device("HD Webcam (0c45:6366) (2)", usb_path("vid_0c45&pid_6366")));  // 7
  return list;
}

// Which device a lookup opened, by its place in the list; -1 when none was opened.
int opened(const ScopedDevices& devices, size_t count) {
  // Counts a device as opened when binds is above 0, and fails the test if two are.
  int found = -1;
  for (size_t i = 0; i < count; ++i)
    if (devices.device(i).binds > 0) {
      EXPECT_EQ(found, -1) << "more than one device opened";
      found = static_cast<int>(i);
    }
  return found;
}

TEST(FindWebcam, MatchesLabelsToDevicesOfTheList) {
  struct Case {
    const char* label;
    int device;  // -1: not found
    const char* name_or_error;
  };
  // Names compare without ASCII case; identifiers only choose among devices of the matched name
  // and fall back to its first device when none holds them; the full label of device 7 matches its
  // name exactly; a blank label matches the nameless device 4 as "".
  const Case cases[] = {
      {"Integrated Camera (04f2:b6d9)", 0, "Integrated Camera"},
      {"INTEGRATED camera", 0, "Integrated Camera"},
      // Identifiers pick the real device among those of the same name, in any letter case.
      {"HD Webcam (0c45:6366)", 2, "HD Webcam"},
      {"hd webcam (0C45:6366)", 2, "HD Webcam"},
      {"HD Webcam (046d:0825)", 3, "HD Webcam"},
      // Without identifiers, or with ones no device holds, the first of that name serves.
      {"HD Webcam", 1, "HD Webcam"},
      {"HD Webcam (1234:5678)", 1, "HD Webcam"},
      {"HD Webcam (0c45:6366) (2)", 7, "HD Webcam (0c45:6366) (2)"},
      {" \u00a0 ", 4, ""},
      {"Caméra intégrée (5986:2113)", 5, "Caméra intégrée"},
      // Only ASCII letters compare without case.
      {"CAMÉRA INTÉGRÉE", -1, "\"CAMÉRA INTÉGRÉE\" is not in Windows' list of webcams"},
      {"HD Webcam (0c45:636)", -1, "\"HD Webcam (0c45:636)\" is not in Windows' list of webcams"},
      {"HD Webcam 2", -1, "\"HD Webcam 2\" is not in Windows' list of webcams"},
      {"Broken Cam", -1, "\"Broken Cam\" is not in Windows' list of webcams"},
  };
  for (const auto& c : cases) {
    // A fresh list and device set for each case, so bind counts start at 0.
    auto list = classroom();
    ScopedDevices devices(list);
    wd::Apartment apartment;
    auto found = find_webcam(c.label);
    if (c.device < 0) {
      ASSERT_FALSE(found) << c.label;
      EXPECT_EQ(found.error().text, c.name_or_error);
    } else {
      ASSERT_TRUE(found) << c.label << ": " << found.error().text;
      EXPECT_EQ(found->friendly_name, c.name_or_error);
    }
    // Also checks that a failed lookup opened nothing.
    EXPECT_EQ(opened(devices, list.size()), c.device) << c.label;
  }
}

TEST(FindWebcam, BlankLabelWithoutANamelessDeviceIsNotFound) {
  ScopedDevices devices({device("HD Webcam", usb_path("vid_0c45&pid_6366"))});
  wd::Apartment apartment;
  // The error quotes the trimmed label, here empty.
  EXPECT_EQ(find_webcam("  ").error().text, "\"\" is not in Windows' list of webcams");
}

TEST(FindWebcam, ListAndOpeningFailures) {
  wd::Apartment apartment;
  {
    ScopedDevices devices({device("HD Webcam", usb_path("vid_0c45&pid_6366"))});
    // An enumerator failure is reported under "device list:" with the system text and code.
    devices.fail_enumerator(wd::kClassNotRegistered);
    EXPECT_EQ(find_webcam("HD Webcam").error().text, "device list: Class not registered (0x80040154)");
  }
  {
    ScopedDevices devices({device("HD Webcam", usb_path("vid_0c45&pid_6366"))});
    // A failing video category is reported under "video devices:".
    devices.fail_category(0x80070005);
    EXPECT_EQ(find_webcam("HD Webcam").error().text, "video devices: Access is denied. (0x80070005)");
  }
  {
    ScopedDevices devices({});
    EXPECT_EQ(find_webcam("HD Webcam").error().text, "no video devices");
  }
  {
    // Unplugged webcams leave the list; with none left the category is empty.
    ScopedDevices devices({device("HD Webcam", usb_path("vid_0c45&pid_6366"))});
    devices.change(0, [](wd_device& d) { d.gone = true; });
    EXPECT_EQ(find_webcam("HD Webcam").error().text, "no video devices");
  }
  {
    // The chosen webcam is held by another program: its name-only twin is not tried instead.
    auto list = classroom();
    // Device 2 is the one the identifiers pick; its failed open is reported and does not count as
    // a bind.
    list[2].bind_error = wd::kBusy;
    ScopedDevices devices(list);
    EXPECT_EQ(find_webcam("HD Webcam (0c45:6366)").error().text,
              "opening HD Webcam: The requested resource is in use. (0x800700AA)");
    EXPECT_EQ(opened(devices, list.size()), -1);
  }
}

// A webcam with both colour controls: white balance automatic, exposure set by hand.
wd_device colour_cam() {
  wd_device d = device("HD Webcam", usb_path("vid_0c45&pid_6366"));
  // White balance runs from 2800 to 6500, currently 4600 on automatic; exposure runs from -11 to
  // -2, currently -5 set by hand.
  d.proc_amp[wd::kProcAmpWhiteBalance] = FakeControl::make(2800, 6500, 4600, wd::kFlagsAuto);
  d.camera_control[wd::kCameraControlExposure] = FakeControl::make(-11, -2, -5, wd::kFlagsManual);
  return d;
}

TEST(WebcamSteady, LockHoldsBothControlsAtTheirCurrentValues) {
  ScopedDevices devices({colour_cam()});
  // Lock ignores the 3000 target and holds the current 4600.
  auto r = webcam_steady("HD Webcam (0c45:6366)", "lock", 3000, std::nullopt);
  ASSERT_TRUE(r) << r.error().text;
  // The keys in the order the page reads them: "line", "wb", "exposure".
  EXPECT_EQ(r->dump(),
            R"j({"line":"HD Webcam: white balance held at 4600 (it was automatic); exposure held at -5 )j"
            R"j((it was manual)","wb":4600,"exposure":-5})j");
  auto cam = devices.device(0);
  EXPECT_EQ(cam.proc_amp[wd::kProcAmpWhiteBalance].flags, wd::kFlagsManual);
  EXPECT_EQ(cam.camera_control[wd::kCameraControlExposure].flags, wd::kFlagsManual);
  // Nothing is left in an apartment once webcam_steady returns.
  EXPECT_FALSE(wd::in_apartment());
}

TEST(WebcamSteady, LockWithoutWhiteBalanceStillHoldsExposure) {
  wd_device d = device("USB Camera", usb_path("vid_1bcf&pid_2c6a"));
  d.camera_control[wd::kCameraControlExposure] = FakeControl::make(-11, -2, -6, wd::kFlagsAuto);
  ScopedDevices devices({d});
  // No white balance control gives "wb": null in the answer while exposure is still held.
  auto r = webcam_steady("USB Camera", "lock", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->dump(),
            R"j({"line":"USB Camera: no white balance control; exposure held at -6 (it was automatic)",)j"
            R"j("wb":null,"exposure":-6})j");
}

TEST(WebcamSteady, ApplyHoldsGivenValuesAndCurrentOnesForTheRest) {
  ScopedDevices devices({colour_cam()});
  // Only the white balance target is given, so exposure is held at its current -5.
  auto r = webcam_steady("HD Webcam (0c45:6366)", "apply", 5200, std::nullopt);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["wb"], 5200);
  EXPECT_EQ((*r)["exposure"], -5);
  EXPECT_EQ(devices.device(0).proc_amp[wd::kProcAmpWhiteBalance].value, 5200);
}

// The hold counts only when the driver reports manual afterwards.
TEST(WebcamSteady, HoldFailsWhenTheDriverRefusesOrDoesNotStayManual) {
  struct Case {
    const char* what;
    std::function<void(wd_device&)> driver;
    const char* action;
    std::optional<int32_t> wb_target;
    const char* line;
    json wb;
  };
  // Reporting only automatic after Set, a failed Set and a target outside 2800 to 6500 all count
  // as not held and give "wb": null; reporting both bits counts as held; a device that vanishes
  // once bound still answers, with neither control found.
  const Case cases[] = {
      {"reports automatic after Set",
       [](wd_device& d) { d.proc_amp[wd::kProcAmpWhiteBalance].flags_after_set = wd::kFlagsAuto; },
       "lock",
       {},
       "HD Webcam: white balance could not be held; exposure held at -5 (it was manual)",
       nullptr},
      {"reports both bits after Set",
       [](wd_device& d) {
         d.proc_amp[wd::kProcAmpWhiteBalance].flags_after_set = wd::kFlagsAuto | wd::kFlagsManual;
       },
       "lock",
       {},
       "HD Webcam: white balance held at 4600 (it was automatic); exposure held at -5 (it was manual)",
       4600},
      {"Set fails",
       [](wd_device& d) { d.proc_amp[wd::kProcAmpWhiteBalance].set_error = wd::kBusy; },
       "lock",
       {},
       "HD Webcam: white balance could not be held; exposure held at -5 (it was manual)",
       nullptr},
      {"value outside the range", [](wd_device&) {}, "apply", 9000,
       "HD Webcam: white balance could not be held; exposure held at -5 (it was manual)", nullptr},
      {"unplugged once opened",
       [](wd_device& d) { d.vanish_when_bound = true; },
       "lock",
       {},
       "HD Webcam: no white balance control; no exposure control",
       nullptr},
  };
  for (const auto& c : cases) {
    wd_device d = colour_cam();
    c.driver(d);
    ScopedDevices devices({d});
    // The label has no identifiers; the single device matches by name.
    auto r = webcam_steady("HD Webcam", c.action, c.wb_target, std::nullopt);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text;
    EXPECT_EQ((*r)["line"], c.line) << c.what;
    EXPECT_EQ((*r)["wb"], c.wb) << c.what;
  }
}

TEST(WebcamSteady, UnlockGivesBothBackToAutomatic) {
  wd_device held = colour_cam();
  held.proc_amp[wd::kProcAmpWhiteBalance].flags = wd::kFlagsManual;
  {
    ScopedDevices devices({held});
    // Unlock ignores the 5000 target: the values stay at 4600 and -5 and only the flags return to
    // automatic.
    auto r = webcam_steady("HD Webcam", "unlock", 5000, std::nullopt);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->dump(), R"j({"line":"HD Webcam: white balance automatic again; exposure automatic again",)j"
                         R"j("wb":null,"exposure":null})j");
    auto cam = devices.device(0);
    EXPECT_EQ(cam.proc_amp[wd::kProcAmpWhiteBalance].flags, wd::kFlagsAuto);
    EXPECT_EQ(cam.proc_amp[wd::kProcAmpWhiteBalance].value, 4600);
    EXPECT_EQ(cam.camera_control[wd::kCameraControlExposure].flags, wd::kFlagsAuto);
    EXPECT_EQ(cam.camera_control[wd::kCameraControlExposure].value, -5);
  }
  {
    // A manual-only exposure refuses automatic; a webcam may lack white balance.
    wd_device d = held;
    d.proc_amp.clear();
    // Exposure that can only be manual cannot go back to automatic; this shows in the line, not as
    // an error.
    d.camera_control[wd::kCameraControlExposure].capabilities = wd::kFlagsManual;
    ScopedDevices devices({d});
    auto r = webcam_steady("HD Webcam", "unlock", std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ((*r)["line"], "HD Webcam: no white balance control; exposure could not go back to automatic");
  }
}

TEST(WebcamSteady, FailsOnlyForTheLookupAndUnknownActions) {
  ScopedDevices devices({colour_cam()});
  // Actions compare with case, so "Lock" is unknown, and it fails before any device is opened.
  EXPECT_EQ(webcam_steady("HD Webcam", "Lock", std::nullopt, std::nullopt).error().text,
            "unknown action Lock");
  EXPECT_EQ(devices.device(0).binds, 0);
  EXPECT_EQ(webcam_steady("Document Camera", "lock", std::nullopt, std::nullopt).error().text,
            "\"Document Camera\" is not in Windows' list of webcams");
}

// Lets a refocus still waiting on the fake clock finish when a test ends early, so the test
// fails instead of hanging on the call's future.
struct ReleaseWaiters {
  FakeClock& clock;
  // An hour is far past any wait in these tests, so a sleeping refocus always wakes.
  ~ReleaseWaiters() { clock.advance(1h); }
};

wd_device focus_cam(int32_t flags) {
  wd_device d = device("Integrated Camera", usb_path("vid_04f2&pid_b6d9"));
  // Focus runs from 0 to 250, currently 40, with the given flags.
  d.camera_control[wd::kCameraControlFocus] = FakeControl::make(0, 250, 40, flags);
  return d;
}

TEST(WebcamRefocus, AutomaticFocusGoesManualThenBackAfterAQuarterSecond) {
  ScopedDevices devices({focus_cam(wd::kFlagsAuto)});
  FakeClock clock;
  // Runs on another thread because the call sleeps on the fake clock that this thread drives.
  auto call =
      std::async(std::launch::async, [&] { return refocus_webcam("Integrated Camera (04f2:b6d9)", clock); });
  ReleaseWaiters release{clock};
  // By the time the call sleeps, focus has already been switched to manual.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(devices.device(0).camera_control[wd::kCameraControlFocus].flags, wd::kFlagsManual);
  // 249ms leaves the call waiting; the next 1ms completes the quarter second and releases it.
  clock.advance(249ms);
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "Integrated Camera: focus asked to search again (Automatic off and on)");
  auto focus = devices.device(0).camera_control[wd::kCameraControlFocus];
  EXPECT_EQ(focus.flags, wd::kFlagsAuto);
  EXPECT_EQ(focus.value, 40);
  // Two sets, to manual and back to automatic, with the value untouched at 40.
  EXPECT_EQ(focus.sets, 2);
}

TEST(WebcamRefocus, OutcomesAndTexts) {
  struct Case {
    const char* what;
    wd_device cam;
    bool ok;
    const char* text;
  };
  // no_controls lacks the camera-control interface, no_focus has it without a focus control, and
  // refuses offers only automatic focus, so the switch to manual fails.
  wd_device no_controls = focus_cam(wd::kFlagsAuto);
  no_controls.has_camera_control = false;
  wd_device no_focus = focus_cam(wd::kFlagsAuto);
  no_focus.camera_control.clear();
  wd_device refuses = focus_cam(wd::kFlagsAuto);
  refuses.camera_control[wd::kCameraControlFocus].capabilities = wd::kFlagsAuto;
  const Case cases[] = {
      {"manual focus", focus_cam(wd::kFlagsManual), true,
       "Integrated Camera: focus is set by hand (Manual), left as it is"},
      {"no camera controls", no_controls, false, "Integrated Camera: no camera controls"},
      {"no focus", no_focus, false, "Integrated Camera: no focus control"},
      {"manual refused", refuses, false,
       "Integrated Camera: could not switch focus to Manual: The parameter is incorrect. (0x80070057)"},
  };
  for (const auto& c : cases) {
    ScopedDevices devices({c.cam});
    FakeClock clock;
    // Called on this thread: every case here returns without waiting on the clock.
    auto r = refocus_webcam("Integrated Camera", clock);
    ASSERT_EQ(r.ok(), c.ok) << c.what;
    EXPECT_EQ(r.ok() ? *r : r.error().text, c.text) << c.what;
    if (c.ok) {
      // Focus already set by hand is left alone, with no sets at all.
      EXPECT_EQ(devices.device(0).camera_control[wd::kCameraControlFocus].sets, 0) << c.what;
    }
  }
}

TEST(WebcamRefocus, UnpluggedDuringTheWaitLeavesFocusManual) {
  ScopedDevices devices({focus_cam(wd::kFlagsAuto)});
  FakeClock clock;
  auto call = std::async(std::launch::async, [&] { return refocus_webcam("Integrated Camera", clock); });
  ReleaseWaiters release{clock};
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The device disappears during the wait, so the switch back fails and focus stays manual.
  devices.change(0, [](wd_device& d) { d.gone = true; });
  clock.advance(250ms);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Integrated Camera: could not switch focus back to Automatic: The device is not connected. "
            "(0x8007048F)");
}

// A std::nullopt low_light is a device that does not answer the setting; dim_light makes the fake
// deliver fewer pictures while compensation is on.
wd_device low_light_cam(std::optional<int32_t> low_light) {
  wd_device d = device("HD Webcam", usb_path("vid_046d&pid_0825"));
  d.low_light = low_light;
  d.dim_light = true;
  return d;
}

TEST(WebcamKeep30, OutcomesAndTexts) {
  struct Case {
    const char* what;
    wd_device cam;
    bool keep;
    bool ok;
    const char* text;
    std::optional<int32_t> low_light_after;
    int writes;
  };
  wd_device no_ks = low_light_cam(1);
  no_ks.has_ks_control = false;
  wd_device busy = low_light_cam(1);
  busy.low_light_write_error = wd::kBusy;
  wd_device stubborn = low_light_cam(1);
  stubborn.low_light_ignores_writes = true;
  // keep true asks for compensation off, false for on. A value already as asked, or no answer at
  // all, writes nothing and succeeds; a missing kernel-streaming control fails under "camera
  // controls:"; a refused write leaves the write count at 0; an ignored write is counted once but
  // fails because the value did not change.
  const Case cases[] = {
      {"turn off", low_light_cam(1), true, true, "HD Webcam: Low Light Compensation turned off (it was on)",
       0, 1},
      {"turn on", low_light_cam(0), false, true, "HD Webcam: Low Light Compensation turned on (it was off)",
       1, 1},
      {"already off", low_light_cam(0), true, true, "HD Webcam: Low Light Compensation already off", 0, 0},
      {"already on", low_light_cam(1), false, true, "HD Webcam: Low Light Compensation already on", 1, 0},
      {"not answered", low_light_cam(std::nullopt), true, true,
       "HD Webcam: has no Low Light Compensation setting (nothing to change)", std::nullopt, 0},
      {"no kernel-streaming control", no_ks, true, false,
       "camera controls: No such interface supported (0x80004002)", 1, 0},
      {"write refused", busy, true, false,
       "HD Webcam: could not turn Low Light Compensation off: The requested resource is in use. (0x800700AA)",
       1, 0},
      {"write ignored", stubborn, true, false, "HD Webcam: Low Light Compensation did not change (still on)",
       1, 1},
  };
  for (const auto& c : cases) {
    ScopedDevices devices({c.cam});
    // The label carries identifiers that match the single device.
    auto r = keep_thirty("HD Webcam (046d:0825)", c.keep);
    ASSERT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? *r : r.error().text);
    EXPECT_EQ(r.ok() ? *r : r.error().text, c.text) << c.what;
    auto cam = devices.device(0);
    EXPECT_EQ(cam.low_light, c.low_light_after) << c.what;
    EXPECT_EQ(cam.low_light_writes, c.writes) << c.what;
  }
}

TEST(WebcamKeep30, KeepsThirtyPicturesASecondInDimLight) {
  ScopedDevices devices({low_light_cam(1)});
  // In dim light with compensation on, the fake delivers 15 pictures a second; turning it off
  // gives 30, and turning it back on gives 15 again.
  ASSERT_EQ(devices.device(0).delivered_frame_rate(), 15);
  ASSERT_TRUE(keep_thirty("HD Webcam", true));
  EXPECT_EQ(devices.device(0).delivered_frame_rate(), 30);
  ASSERT_TRUE(keep_thirty("HD Webcam", false));
  EXPECT_EQ(devices.device(0).delivered_frame_rate(), 15);
}

}  // namespace
}  // namespace qvcam::frames
