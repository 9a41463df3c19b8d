/*
 * Shows a webcam driver's own property pages for the webcam_settings_open command. The command
 * hands the request to a detached thread and blocks on a reply channel. That thread opens an
 * apartment, looks the device up and shows the modal dialog, then sends one answer once the dialog
 * is closed. A thread that ends without sending makes the wait return an error.
 */
#include "frames/webcam_settings.h"

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "frames/webcam_controls.h"
#include "platform/threads.h"
#include "platform/webcam_devices.h"

namespace qvcam::frames {

namespace wd = webcam_devices;

namespace {

// Checks run in order, and the first failure stops before any dialog appears; the identity error
// passes through without the device name.
Result<std::string> show_settings(std::string_view label, std::uintptr_t owner) {
  auto cam = find_webcam(label);
  if (!cam) return cam.error();
  const std::string& name = cam->friendly_name;
  if (!cam->filter.query_property_pages()) return Error{fmt::format("{} has no settings page", name)};
  auto pages = cam->filter.property_pages();
  if (!pages) return Error{fmt::format("{}: settings pages: {}", name, pages.error().text)};
  if (auto identity = cam->filter.query_identity(); !identity) return identity.error();
  // Returns only once the teacher closes the dialog.
  if (auto shown = wd::show_property_frame(owner, 30, 30, name, cam->filter, *pages); !shown)
    return Error{fmt::format("{}: settings page: {}", name, shown.error().text)};
  return name;
}

}  // namespace

void webcam_settings_thread(SettingsRequest request) {
  Result<std::string> answer = Error{};
  {
    // The apartment ends before the answer goes out, as every driver object is released.
    wd::Apartment apartment;
    answer = show_settings(request.label, request.owner);
  }
  (void)request.reply.send(std::move(answer));
}

Result<std::string> wait_settings_answer(ReplyReceiver<SettingsAnswer> receiver) {
  auto answer = receiver.wait();
  if (!answer) return Error{"settings page closed unexpectedly"};
  return std::move(*answer);
}

Result<nlohmann::json> webcam_settings_open(std::string label, std::uintptr_t owner_window) {
  auto [sender, receiver] = reply_channel<SettingsAnswer>();
  // Shared, so the start can copy it; the dialog thread takes the request out.
  auto request =
      std::make_shared<SettingsRequest>(SettingsRequest{std::move(label), owner_window, std::move(sender)});
  spawn_detached([request] { webcam_settings_thread(std::move(*request)); });
  auto answer = wait_settings_answer(std::move(receiver));
  if (!answer) return answer.error();
  return nlohmann::json(*answer);
}

}  // namespace qvcam::frames
