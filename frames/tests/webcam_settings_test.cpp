/*
 * Checks the webcam settings command end to end against fake capture devices. A request picks the
 * device whose path holds the label's identifiers, opens one modal dialog on a thread other than
 * the caller's, and settles with the friendly name only when that dialog is closed. Failures are
 * checked to come back at once, with their error text and no dialog. A dialog thread that ends
 * without answering is checked to turn into an error.
 */
#include "frames/webcam_settings.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/webcam_devices.h"

namespace qvcam::frames {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using webcam_devices::FakeDevice;
using webcam_devices::ScopedDevices;
using webcam_devices::ShownDialog;
namespace wd = webcam_devices;

// Builds a fake capture device whose path embeds the given vendor and product text, so that label
// identifiers can be matched against it; every fake gets the same two property pages.
FakeDevice cam(const char* name, const char* ids) {
  FakeDevice d;
  d.friendly_name = name;
  d.device_path =
      std::string("\\\\?\\usb#") + ids + "&mi_00#7&1d2c3b4a&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9191770}";
  d.property_pages = {"{71F96464-78F3-11D0-A18C-00A0C9118956}", "{71F96465-78F3-11D0-A18C-00A0C9118956}"};
  return d;
}

// One page request running as the dispatcher runs it: on a worker that may block.
struct Call {
  ScopedDevices& devices;
  // The thread std::async ran the command on, recorded so that tests can check the dialog runs
  // somewhere else.
  std::thread::id worker;
  std::future<Result<json>> answer;

  // Starts the command on its own async thread and waits, through the promise, until that thread
  // has begun, so `worker` is set before the constructor returns; it does not wait for the answer.
  Call(ScopedDevices& list, std::string label, std::uintptr_t owner) : devices(list) {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    answer = std::async(std::launch::async, [label, owner, p = std::move(started)]() mutable {
      p.set_value(std::this_thread::get_id());
      return webcam_settings_open(label, owner);
    });
    worker = id.get();
  }
  // A test that ends early closes what is still open rather than hang on the answer.
  ~Call() {
    // The body runs before `answer` is destroyed, and a future from std::async blocks in its
    // destructor until the task ends, so closing every dialog first lets the task finish.
    for (const auto& d : devices.dialogs()) devices.close_dialog(d.id);
  }
  // Polls without waiting: true only once the command has returned.
  bool settled() { return answer.wait_for(0s) == std::future_status::ready; }
};

// Closed dialogs stay in the fake's list, so only an open one for that path counts.
const ShownDialog* open_dialog_of(const std::vector<ShownDialog>& dialogs, const std::string& path) {
  for (const auto& d : dialogs)
    if (d.open && d.device_path == path) return &d;
  return nullptr;
}

TEST(WebcamSettingsPage, OpensOnceOnItsOwnThreadAndSettlesWhenClosed) {
  FakeDevice hd = cam("HD Webcam", "vid_0c45&pid_6366");
  FakeDevice other = cam("HD Webcam", "vid_046d&pid_0825");
  // Both devices share a name and the other is listed first; the label's ids build
  // "vid_0c45&pid_6366", which only `hd`'s path holds, so it wins over the first name match.
  ScopedDevices devices({other, hd});
  Call call(devices, "HD Webcam (0c45:6366)", 0x2a0b14);
  ASSERT_TRUE(devices.wait_for_open_dialogs(1));

  auto dialogs = devices.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  const ShownDialog& d = dialogs[0];
  EXPECT_EQ(d.device_path, *hd.device_path);
  EXPECT_EQ(d.caption, "HD Webcam");
  EXPECT_EQ(d.owner, 0x2a0b14u);
  EXPECT_EQ(d.x, 30);
  EXPECT_EQ(d.y, 30);
  EXPECT_EQ(d.pages, hd.property_pages);
  EXPECT_TRUE(d.in_apartment);
  // The command spawns its own dialog thread, so the dialog runs neither on the worker nor on the
  // test thread.
  EXPECT_NE(d.thread, call.worker);
  EXPECT_NE(d.thread, std::this_thread::get_id());

  // Modal: the page's call stays unsettled while the teacher has the dialog open.
  EXPECT_FALSE(call.settled());
  devices.close_dialog(d.id);
  auto r = call.answer.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, json("HD Webcam"));
  // The closed dialog is still listed, just no longer open.
  EXPECT_EQ(devices.dialogs().size(), 1u);
}

TEST(WebcamSettingsPage, TwoRequestsOpenTwoDialogsThatSettleIndependently) {
  FakeDevice built_in = cam("Integrated Camera", "vid_04f2&pid_b6d9");
  FakeDevice usb = cam("USB2.0 HD UVC WebCam", "vid_13d3&pid_56dd");
  ScopedDevices devices({built_in, usb});
  // Owner 0 means the dialogs have no owning window.
  Call first(devices, "Integrated Camera (04f2:b6d9)", 0);
  Call second(devices, "USB2.0 HD UVC WebCam (13d3:56dd)", 0);
  ASSERT_TRUE(devices.wait_for_open_dialogs(2));

  auto dialogs = devices.dialogs();
  const ShownDialog* a = open_dialog_of(dialogs, *built_in.device_path);
  const ShownDialog* b = open_dialog_of(dialogs, *usb.device_path);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->thread, b->thread);
  EXPECT_EQ(a->owner, 0u);

  // Closing the second dialog first shows that each request waits only on its own dialog.
  devices.close_dialog(b->id);
  EXPECT_EQ(second.answer.get()->get<std::string>(), "USB2.0 HD UVC WebCam");
  EXPECT_FALSE(first.settled());
  devices.close_dialog(a->id);
  EXPECT_EQ(first.answer.get()->get<std::string>(), "Integrated Camera");
  EXPECT_EQ(devices.dialogs().size(), 2u);
}

TEST(WebcamSettingsPage, FailuresRejectAtOnceWithoutADialog) {
  struct Case {
    const char* what;
    std::function<void(FakeDevice&)> driver;
    const char* label;
    const char* error;
  };
  // Each case breaks one behaviour of an otherwise working device; only the missing-device case
  // uses a label whose name is absent from the list.
  const Case cases[] = {
      {"no property pages", [](FakeDevice& d) { d.has_property_pages = false; }, "HD Webcam",
       "HD Webcam has no settings page"},
      {"not in the list", [](FakeDevice&) {}, "Document Camera",
       "\"Document Camera\" is not in Windows' list of webcams"},
      {"busy", [](FakeDevice& d) { d.bind_error = wd::kBusy; }, "HD Webcam",
       "opening HD Webcam: The requested resource is in use. (0x800700AA)"},
      {"pages unreadable", [](FakeDevice& d) { d.property_pages_error = 0x80004005; }, "HD Webcam",
       "HD Webcam: settings pages: Unspecified error (0x80004005)"},
      {"no identity", [](FakeDevice& d) { d.has_identity = false; }, "HD Webcam",
       "Invalid pointer (0x80004003)"},
      {"dialog refused", [](FakeDevice& d) { d.property_frame_error = wd::kInvalidArgument; }, "HD Webcam",
       "HD Webcam: settings page: The parameter is incorrect. (0x80070057)"},
      {"unplugged once opened", [](FakeDevice& d) { d.vanish_when_bound = true; }, "HD Webcam",
       "HD Webcam: settings pages: The device is not connected. (0x8007048F)"},
  };
  for (const auto& c : cases) {
    FakeDevice d = cam("HD Webcam", "vid_0c45&pid_6366");
    c.driver(d);
    ScopedDevices devices({d});
    // Called on the test thread itself: every failure comes before any dialog, so the call returns
    // without blocking.
    auto r = webcam_settings_open(c.label, 0x10);
    ASSERT_FALSE(r) << c.what;
    // The identity failure's text carries no device name, because the settings code passes that
    // error through unchanged.
    EXPECT_EQ(r.error().text, c.error) << c.what;
    EXPECT_TRUE(devices.dialogs().empty()) << c.what;
  }
}

TEST(WebcamSettingsChannel, ThreadEndingWithoutAnAnswerRejectsTheCall) {
  auto [sender, receiver] = reply_channel<SettingsAnswer>();
  // The sender is moved into the thread and destroyed there unused, so the channel ends with no
  // answer.
  std::thread([s = std::move(sender)] {}).join();
  auto r = wait_settings_answer(std::move(receiver));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "settings page closed unexpectedly");
}

}  // namespace
}  // namespace qvcam::frames
