#pragma once
// The real webcam as the capture driver's interfaces show it: the system list of video-input
// devices, each device's property bag (friendly name, device path), its capture filter with the
// video-proc-amp and camera-control properties, the kernel-streaming property call, and the
// driver's own property pages.
//
// This machine has no capture-driver stack, so the layer is a behaving stand-in: a process-wide
// list of devices that keeps the properties' values and flags the way a driver would, refuses
// what a driver refuses, and can be told to fail (device gone, busy, property not supported).
// Without an installed list the video-input category is empty.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace qvcam::webcam_devices {

// Failure codes the drivers and the device list answer with (published HRESULT values).
inline constexpr uint32_t kNoInterface = 0x80004002;         // E_NOINTERFACE
inline constexpr uint32_t kNullPointer = 0x80004003;         // E_POINTER
inline constexpr uint32_t kInvalidArgument = 0x80070057;     // E_INVALIDARG
inline constexpr uint32_t kDeviceNotConnected = 0x8007048F;  // the device was unplugged
inline constexpr uint32_t kBusy = 0x800700AA;                // another program holds the device
inline constexpr uint32_t kNotSupported = 0x80070490;        // property id not supported
inline constexpr uint32_t kSetNotFound = 0x80070492;         // property set not supported
inline constexpr uint32_t kClassNotRegistered = 0x80040154;  // REGDB_E_CLASSNOTREG

// A failing driver call as an Error: the Windows error text ("<message> (0x%08X)", or the code
// alone when the message is empty; trailing white space of the message removed) and the code.
Error windows_error(uint32_t code, std::string_view message);
// The same with the system's own message for the codes above.
Error windows_error(uint32_t code);

// Published property identifiers and flags.
inline constexpr int32_t kProcAmpWhiteBalance = 7;    // VideoProcAmp_WhiteBalance
inline constexpr int32_t kCameraControlExposure = 4;  // CameraControl_Exposure
inline constexpr int32_t kCameraControlFocus = 6;     // CameraControl_Focus
inline constexpr int32_t kFlagsAuto = 1;
inline constexpr int32_t kFlagsManual = 2;

// One video-proc-amp or camera-control reading.
struct ControlReading {
  int32_t value = 0;
  int32_t flags = 0;
};

// The COM apartment of the calling thread: single-threaded, for the life of the object. The work
// goes on when initialisation fails; only a successful one is undone. Thread: the calling one.
class Apartment {
 public:
  Apartment();
  ~Apartment();
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  bool initialised() const { return initialised_; }

 private:
  bool initialised_ = false;
};

// Whether the calling thread is inside a single-threaded apartment right now.
bool in_apartment();

namespace detail {
struct DeviceState;
}

// A device's property bag (the values the device list stores about it).
class PropertyBag {
 public:
  // The named value as text, or nothing when the bag has no such value.
  std::optional<std::string> read_text(std::string_view name) const;

 private:
  friend class DeviceMoniker;
  std::shared_ptr<detail::DeviceState> dev_;
};

// The device's capture filter, bound for the length of one call.
class Filter {
 public:
  // Interface queries: success, or the driver's failure (kNoInterface when it lacks one).
  Result<void> query_video_proc_amp() const;
  Result<void> query_camera_control() const;
  Result<void> query_ks_control() const;
  Result<void> query_property_pages() const;
  Result<void> query_identity() const;

  Result<ControlReading> proc_amp_get(int32_t property) const;
  Result<void> proc_amp_set(int32_t property, int32_t value, int32_t flags) const;
  Result<ControlReading> camera_control_get(int32_t property) const;
  Result<void> camera_control_set(int32_t property, int32_t value, int32_t flags) const;

  // Kernel-streaming property call: `property` names the set, id and request, `data` takes or
  // gives the value. Gives the number of bytes returned.
  Result<uint32_t> ks_property(std::span<uint8_t> property, std::span<uint8_t> data) const;

  // The class identifiers of the driver's property pages.
  Result<std::vector<std::string>> property_pages() const;

 private:
  friend class DeviceMoniker;
  friend Result<void> show_property_frame(std::uintptr_t, int, int, std::string_view, const Filter&,
                                          const std::vector<std::string>&);
  std::shared_ptr<detail::DeviceState> dev_;
};

// One entry of the video-input list.
class DeviceMoniker {
 public:
  Result<PropertyBag> property_bag() const;
  // Opens the capture filter; fails when the device is gone or held by another program.
  Result<Filter> bind() const;

 private:
  friend class DeviceEnumerator;
  std::shared_ptr<detail::DeviceState> dev_;
};

// The system device enumerator.
class DeviceEnumerator {
 public:
  // The video-input category in enumeration order; nothing when the category is empty.
  Result<std::optional<std::vector<DeviceMoniker>>> video_inputs() const;
};

Result<DeviceEnumerator> create_device_enumerator();

// Shows the driver's property pages for `filter` as a modal dialog owned by `owner` (0: none)
// with `caption`, and returns when it is closed. Thread: one that runs a message loop of its
// own (the dialog's loop runs on it).
Result<void> show_property_frame(std::uintptr_t owner, int x, int y, std::string_view caption,
                                 const Filter& filter, const std::vector<std::string>& pages);

// ---- The stand-in's device list, installed by tests ---------------------------------------

// A camera-control or video-proc-amp property of a fake device.
struct FakeControl {
  int32_t min = 0;
  int32_t max = 0;
  int32_t step = 1;
  int32_t default_value = 0;
  int32_t value = 0;
  int32_t flags = kFlagsAuto;
  int32_t capabilities = kFlagsAuto | kFlagsManual;  // the flags the property accepts
  std::optional<uint32_t> set_error;                 // every Set fails with this code
  std::optional<int32_t> flags_after_set;            // a driver that reports these flags after any Set
  int sets = 0;                                      // Set calls accepted

  // A property with the range [min, max], now (and by default) at `value` with `flags`.
  static FakeControl make(int32_t min, int32_t max, int32_t value, int32_t flags = kFlagsAuto) {
    FakeControl c;
    c.min = min;
    c.max = max;
    c.default_value = c.value = value;
    c.flags = flags;
    return c;
  }
};

struct FakeDevice {
  std::optional<std::string> friendly_name;  // nothing: the bag has no "FriendlyName"
  std::optional<std::string> device_path;    // nothing: the bag has no "DevicePath"
  bool bag_unreadable = false;               // the property bag cannot be opened
  std::optional<uint32_t> bind_error;        // opening the filter fails (e.g. kBusy)
  bool gone = false;                         // unplugged: not listed, and a held filter fails
  bool vanish_when_bound = false;            // unplugged right after its filter was opened

  bool has_video_proc_amp = true;
  bool has_camera_control = true;
  bool has_ks_control = true;
  std::map<int32_t, FakeControl> proc_amp;        // by property id; missing: not supported
  std::map<int32_t, FakeControl> camera_control;  // by property id; missing: not supported

  // Low Light Compensation (camera-control property 19 through the kernel-streaming call):
  // nothing when the device does not answer it.
  std::optional<int32_t> low_light;
  std::optional<uint32_t> low_light_write_error;
  bool low_light_ignores_writes = false;  // accepts a write but keeps its value
  int low_light_writes = 0;

  // Frame rates the device offers; with Low Light Compensation on, it drops to the slowest one
  // in dim light.
  std::vector<int> frame_rates = {30, 15};
  bool dim_light = false;

  bool has_property_pages = true;
  std::vector<std::string> property_pages = {"{71F96464-78F3-11D0-A18C-00A0C9118956}"};
  std::optional<uint32_t> property_pages_error;
  bool has_identity = true;
  std::optional<uint32_t> property_frame_error;

  int binds = 0;  // filters opened

  // The frame rate the device delivers right now.
  int delivered_frame_rate() const;
};

// A property-page dialog the stand-in was asked to show.
struct ShownDialog {
  int id = 0;
  std::string device_path;  // of the device whose filter it shows
  std::string caption;
  std::uintptr_t owner = 0;
  int x = 0;
  int y = 0;
  std::vector<std::string> pages;
  std::thread::id thread;
  bool in_apartment = false;  // shown inside a single-threaded apartment
  bool open = true;
};

// Installs a device list for the life of the object (one at a time). The list may also fail as
// a whole. Thread: the test's; the accessors may be called from any thread.
class ScopedDevices {
 public:
  explicit ScopedDevices(std::vector<FakeDevice> devices);
  ~ScopedDevices();
  ScopedDevices(const ScopedDevices&) = delete;
  ScopedDevices& operator=(const ScopedDevices&) = delete;

  // Failure of the system device enumerator or of the category enumeration.
  void fail_enumerator(uint32_t code);
  void fail_category(uint32_t code);

  // A copy of the device's current state (by position in the installed list).
  FakeDevice device(size_t index) const;
  // Changes a device in place, e.g. to unplug it.
  void change(size_t index, const std::function<void(FakeDevice&)>& edit);

  // Every dialog shown so far, in the order they opened.
  std::vector<ShownDialog> dialogs() const;
  // Blocks (in real time, up to 10 s) until `n` dialogs are open at once.
  bool wait_for_open_dialogs(size_t n) const;
  // Closes the dialog as the teacher would (OK, Cancel or the close box).
  void close_dialog(int id);
};

}  // namespace qvcam::webcam_devices
