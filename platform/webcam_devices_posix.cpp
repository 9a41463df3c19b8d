/*
 * Keeps one process-wide list of device records, installed by ScopedDevices, that every moniker,
 * property bag and filter points into through a shared DeviceState, so an edit made through
 * change() is seen at once by handles already given out. Every entry point takes the single
 * state_mutex, then checks the device's gone flag and its configured error codes in a fixed order,
 * answering with windows_error codes. Control Get and Set go through find_control, with
 * control_set enforcing range and capability flags. ks_property answers only the Low Light
 * property of one property set. show_property_frame records a ShownDialog and blocks on
 * dialogs_changed until close_dialog or the ScopedDevices destructor marks it closed.
 */
#include "platform/webcam_devices.h"

#include "platform/windows_error.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qvcam::webcam_devices {

namespace detail {
// Held through shared_ptr by the list and by every handle, so a handle keeps its device's state
// alive after the list is cleared.
struct DeviceState {
  FakeDevice device;
};
}  // namespace detail

namespace {

using detail::DeviceState;

// One lock for the whole stand-in: drivers are called from worker threads and the dialog
// thread while the test thread inspects and changes devices.
std::mutex state_mutex;
// Notified whenever a dialog opens or closes; it wakes both show_property_frame waiters and
// wait_for_open_dialogs.
std::condition_variable dialogs_changed;
std::vector<std::shared_ptr<DeviceState>> devices;
std::optional<uint32_t> enumerator_error;
std::optional<uint32_t> category_error;
std::vector<ShownDialog> shown;
int next_dialog_id = 1;

// Count of live Apartment objects on this thread, so nested apartments keep in_apartment() true
// until the outermost one is destroyed.
thread_local int apartment_depth = 0;

// Kernel-streaming camera-control property set, in its in-memory byte order.
constexpr uint8_t kCameraControlSet[16] = {0x70, 0x33, 0xE1, 0xC6, 0xAC, 0x30, 0xD0, 0x11,
                                           0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56};
constexpr uint32_t kLowLightProperty = 19;
constexpr uint32_t kRequestGet = 1;
constexpr uint32_t kRequestSet = 2;
// ks_property refuses a data buffer shorter than this, and keeps the value at byte 24 and the
// flags at byte 28 of it.
constexpr size_t kCameraControlSize = 40;

// Little-endian read: bytes 0x13 0x00 0x00 0x00 at `at` give 19. Callers check sizes first
// (ks_property requires 24 property bytes and 40 data bytes).
uint32_t load_u32(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

// Little-endian write, the inverse of load_u32.
void store_u32(std::span<uint8_t> bytes, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The filter answers only while its device is plugged in.
std::optional<Error> unplugged(const FakeDevice& d) {
  // Each filter call checks this first, so an unplugged device answers kDeviceNotConnected
  // whatever other error it is configured with.
  if (d.gone) return windows_error(kDeviceNotConnected);
  return std::nullopt;
}

// The control a Get or Set reaches, or the error the interface answers. Under state_mutex.
Result<FakeControl*> find_control(FakeDevice& d, bool proc_amp, int32_t property) {
  // Order of answers: unplugged, then the interface missing (kNoInterface), then the property id
  // missing (kNotSupported).
  if (auto e = unplugged(d)) return *e;
  if (!(proc_amp ? d.has_video_proc_amp : d.has_camera_control)) return windows_error(kNoInterface);
  auto& controls = proc_amp ? d.proc_amp : d.camera_control;
  auto it = controls.find(property);
  if (it == controls.end()) return windows_error(kNotSupported);
  return &it->second;
}

// Returns a copy of value and flags taken under the lock.
Result<ControlReading> control_get(const std::shared_ptr<DeviceState>& dev, bool proc_amp, int32_t property) {
  std::lock_guard g(state_mutex);
  auto found = find_control(dev->device, proc_amp, property);
  if (!found) return found.error();
  return ControlReading{(*found)->value, (*found)->flags};
}

Result<void> control_set(const std::shared_ptr<DeviceState>& dev, bool proc_amp, int32_t property,
                         int32_t value, int32_t flags) {
  std::lock_guard g(state_mutex);
  auto found = find_control(dev->device, proc_amp, property);
  if (!found) return found.error();
  FakeControl& c = **found;
  // A configured set_error wins even for a valid value, and such a Set is not counted in sets.
  if (c.set_error) return windows_error(*c.set_error);
  // Drivers refuse values outside the range and flags the property does not offer.
  if (value < c.min || value > c.max || flags == 0 || (flags & ~c.capabilities) != 0)
    return windows_error(kInvalidArgument);
  c.value = value;
  // flags_after_set replaces the flags the caller asked for; only accepted Sets reach this line
  // and are counted.
  c.flags = c.flags_after_set.value_or(flags);
  ++c.sets;
  return {};
}

// The member pointer picks which has_ flag to test; gone is not checked, so interface queries
// still succeed on an unplugged device.
Result<void> query(const std::shared_ptr<DeviceState>& dev, bool FakeDevice::*has) {
  std::lock_guard g(state_mutex);
  if (!(dev->device.*has)) return windows_error(kNoInterface);
  return {};
}

}  // namespace

// The message goes in as the error object's description, so windows_error_text formats it together
// with the code.
Error windows_error(uint32_t code, std::string_view message) {
  ErrorObject object;
  object.description = std::string(message);
  return Error{windows_error_text(WindowsError{code, object}), static_cast<int>(code)};
}

Error windows_error(uint32_t code) {
  return Error{windows_error_text(WindowsError{code, std::nullopt}), static_cast<int>(code)};
}

// Initialisation never fails here, so initialised_ is always true and the destructor always undoes
// the count.
Apartment::Apartment() {
  ++apartment_depth;
  initialised_ = true;
}

Apartment::~Apartment() {
  if (initialised_) --apartment_depth;
}

bool in_apartment() { return apartment_depth > 0; }

// Example: rates {30, 15}, low_light 1 and dim_light give 15; low_light 0 or unset, or bright
// light, give 30; an empty list gives 0.
int FakeDevice::delivered_frame_rate() const {
  if (frame_rates.empty()) return 0;
  int fastest = frame_rates.front(), slowest = frame_rates.front();
  for (int r : frame_rates) {
    fastest = std::max(fastest, r);
    slowest = std::min(slowest, r);
  }
  return low_light.value_or(0) != 0 && dim_light ? slowest : fastest;
}

// Neither gone nor any error is checked; names other than these two read as nothing.
std::optional<std::string> PropertyBag::read_text(std::string_view name) const {
  std::lock_guard g(state_mutex);
  const FakeDevice& d = dev_->device;
  if (name == "FriendlyName") return d.friendly_name;
  if (name == "DevicePath") return d.device_path;
  return std::nullopt;
}

Result<void> Filter::query_video_proc_amp() const { return query(dev_, &FakeDevice::has_video_proc_amp); }
Result<void> Filter::query_camera_control() const { return query(dev_, &FakeDevice::has_camera_control); }
Result<void> Filter::query_ks_control() const { return query(dev_, &FakeDevice::has_ks_control); }
Result<void> Filter::query_property_pages() const { return query(dev_, &FakeDevice::has_property_pages); }
// A missing identity answers kNullPointer, unlike the other queries' kNoInterface.
Result<void> Filter::query_identity() const {
  std::lock_guard g(state_mutex);
  if (!dev_->device.has_identity) return windows_error(kNullPointer);
  return {};
}

Result<ControlReading> Filter::proc_amp_get(int32_t property) const {
  return control_get(dev_, true, property);
}
Result<void> Filter::proc_amp_set(int32_t property, int32_t value, int32_t flags) const {
  return control_set(dev_, true, property, value, flags);
}
Result<ControlReading> Filter::camera_control_get(int32_t property) const {
  return control_get(dev_, false, property);
}
Result<void> Filter::camera_control_set(int32_t property, int32_t value, int32_t flags) const {
  return control_set(dev_, false, property, value, flags);
}

// Property layout: 16 set bytes, then the property id at byte 16 and the request at byte 20.
// Checks run in order: unplugged, interface, sizes, set, id and support, request, value.
Result<uint32_t> Filter::ks_property(std::span<uint8_t> property, std::span<uint8_t> data) const {
  std::lock_guard g(state_mutex);
  FakeDevice& d = dev_->device;
  if (auto e = unplugged(d)) return *e;
  if (!d.has_ks_control) return windows_error(kNoInterface);
  if (property.size() < 24 || data.size() < kCameraControlSize) return windows_error(kInvalidArgument);
  if (std::memcmp(property.data(), kCameraControlSet, sizeof kCameraControlSet) != 0)
    return windows_error(kSetNotFound);
  // Any id but 19, or a device without low_light, answers kNotSupported.
  if (load_u32(property, 16) != kLowLightProperty || !d.low_light) return windows_error(kNotSupported);
  uint32_t request = load_u32(property, 20);
  if (request == kRequestGet) {
    // Get returns the value with kFlagsManual and reports 40 bytes returned.
    store_u32(data, 24, static_cast<uint32_t>(*d.low_light));
    store_u32(data, 28, static_cast<uint32_t>(kFlagsManual));
    return static_cast<uint32_t>(kCameraControlSize);
  }
  if (request != kRequestSet) return windows_error(kInvalidArgument);
  auto value = static_cast<int32_t>(load_u32(data, 24));
  // Only 0 and 1 are accepted; the write error is reported only after the value passed.
  if (value != 0 && value != 1) return windows_error(kInvalidArgument);
  if (d.low_light_write_error) return windows_error(*d.low_light_write_error);
  // Counted even when the device keeps its old value.
  ++d.low_light_writes;
  if (!d.low_light_ignores_writes) d.low_light = value;
  return 0u;
}

Result<std::vector<std::string>> Filter::property_pages() const {
  std::lock_guard g(state_mutex);
  const FakeDevice& d = dev_->device;
  if (auto e = unplugged(d)) return *e;
  if (!d.has_property_pages) return windows_error(kNoInterface);
  if (d.property_pages_error) return windows_error(*d.property_pages_error);
  return d.property_pages;
}

// Only bag_unreadable fails here; an unplugged device still gives its bag.
Result<PropertyBag> DeviceMoniker::property_bag() const {
  std::lock_guard g(state_mutex);
  if (dev_->device.bag_unreadable) return windows_error(kNotSupported);
  PropertyBag bag;
  bag.dev_ = dev_;
  return bag;
}

// Checks gone before bind_error, and a failed bind is not counted in binds.
Result<Filter> DeviceMoniker::bind() const {
  std::lock_guard g(state_mutex);
  FakeDevice& d = dev_->device;
  if (auto e = unplugged(d)) return *e;
  if (d.bind_error) return windows_error(*d.bind_error);
  ++d.binds;
  // The filter is still returned, but its next call answers kDeviceNotConnected and the device
  // drops out of the list.
  if (d.vanish_when_bound) d.gone = true;
  Filter f;
  f.dev_ = dev_;
  return f;
}

// category_error is checked before the devices; unplugged ones are skipped.
Result<std::optional<std::vector<DeviceMoniker>>> DeviceEnumerator::video_inputs() const {
  std::lock_guard g(state_mutex);
  if (category_error) return windows_error(*category_error);
  std::vector<DeviceMoniker> list;
  for (const auto& dev : devices) {
    if (dev->device.gone) continue;
    DeviceMoniker m;
    m.dev_ = dev;
    list.push_back(std::move(m));
  }
  // The category of a machine without webcams has no enumerator at all.
  if (list.empty()) return std::optional<std::vector<DeviceMoniker>>();
  return std::optional(std::move(list));
}

Result<DeviceEnumerator> create_device_enumerator() {
  std::lock_guard g(state_mutex);
  if (enumerator_error) return windows_error(*enumerator_error);
  return DeviceEnumerator{};
}

// The pages are recorded as given, not checked against the device's own list.
Result<void> show_property_frame(std::uintptr_t owner, int x, int y, std::string_view caption,
                                 const Filter& filter, const std::vector<std::string>& pages) {
  std::unique_lock lock(state_mutex);
  const FakeDevice& d = filter.dev_->device;
  if (auto e = unplugged(d)) return *e;
  if (d.property_frame_error) return windows_error(*d.property_frame_error);
  ShownDialog dialog;
  dialog.id = next_dialog_id++;
  dialog.device_path = d.device_path.value_or("");
  dialog.caption = std::string(caption);
  dialog.owner = owner;
  dialog.x = x;
  dialog.y = y;
  dialog.pages = pages;
  dialog.thread = std::this_thread::get_id();
  dialog.in_apartment = in_apartment();
  int id = dialog.id;
  shown.push_back(std::move(dialog));
  dialogs_changed.notify_all();
  // Modal: the call returns only when the dialog has been closed.
  dialogs_changed.wait(lock, [id] {
    for (const auto& s : shown)
      if (s.id == id) return !s.open;
    return true;
  });
  return {};
}

// next_dialog_id is not reset, so dialog ids keep rising across installed lists.
ScopedDevices::ScopedDevices(std::vector<FakeDevice> list) {
  std::lock_guard g(state_mutex);
  devices.clear();
  for (auto& d : list) devices.push_back(std::make_shared<DeviceState>(DeviceState{std::move(d)}));
  enumerator_error.reset();
  category_error.reset();
  shown.clear();
}

// The shown list is kept, only marked closed.
ScopedDevices::~ScopedDevices() {
  std::lock_guard g(state_mutex);
  devices.clear();
  enumerator_error.reset();
  category_error.reset();
  // Let any dialog thread still waiting finish.
  for (auto& s : shown) s.open = false;
  dialogs_changed.notify_all();
}

void ScopedDevices::fail_enumerator(uint32_t code) {
  std::lock_guard g(state_mutex);
  enumerator_error = code;
}

void ScopedDevices::fail_category(uint32_t code) {
  std::lock_guard g(state_mutex);
  category_error = code;
}

// at() throws std::out_of_range for an index past the list.
FakeDevice ScopedDevices::device(size_t index) const {
  std::lock_guard g(state_mutex);
  return devices.at(index)->device;
}

// The edit runs under state_mutex, which is not recursive, so it must not call back into this
// file's functions.
void ScopedDevices::change(size_t index, const std::function<void(FakeDevice&)>& edit) {
  std::lock_guard g(state_mutex);
  edit(devices.at(index)->device);
}

std::vector<ShownDialog> ScopedDevices::dialogs() const {
  std::lock_guard g(state_mutex);
  return shown;
}

// Counts only dialogs still open and gives the predicate's result at timeout.
bool ScopedDevices::wait_for_open_dialogs(size_t n) const {
  std::unique_lock lock(state_mutex);
  return dialogs_changed.wait_for(lock, std::chrono::seconds(10), [n] {
    size_t open = 0;
    for (const auto& s : shown) open += s.open ? 1 : 0;
    return open >= n;
  });
}

// An unknown id changes nothing, but waiters are still woken to recheck.
void ScopedDevices::close_dialog(int id) {
  std::lock_guard g(state_mutex);
  for (auto& s : shown)
    if (s.id == id) s.open = false;
  dialogs_changed.notify_all();
}

}  // namespace qvcam::webcam_devices
