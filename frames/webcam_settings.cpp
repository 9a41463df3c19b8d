#include "frames/webcam_settings.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "frames/webcam_controls.h"
#include "platform/threads.h"
#include "platform/webcam_devices.h"

namespace qvcam::frames {

namespace wd = webcam_devices;

namespace settings_channel {
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<std::string>> answer;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace settings_channel

SettingsSender::~SettingsSender() {
  if (!state_) return;
  std::lock_guard g(state_->mutex);
  state_->sender_gone = true;
  state_->changed.notify_all();
}

void SettingsSender::send(Result<std::string> answer) {
  if (!state_) return;
  std::lock_guard g(state_->mutex);
  if (state_->receiver_gone || state_->answer) return;
  state_->answer = std::move(answer);
  state_->changed.notify_all();
}

SettingsReceiver::~SettingsReceiver() {
  if (!state_) return;
  std::lock_guard g(state_->mutex);
  state_->receiver_gone = true;
}

std::pair<SettingsSender, SettingsReceiver> settings_channel_pair() {
  auto state = std::make_shared<settings_channel::State>();
  return {SettingsSender(state), SettingsReceiver(state)};
}

namespace {

Result<std::string> show_settings(std::string_view label, std::uintptr_t owner) {
  auto cam = find_webcam(label);
  if (!cam) return cam.error();
  const std::string& name = cam->friendly_name;
  if (!cam->filter.query_property_pages()) return Error{fmt::format("{} has no settings page", name)};
  auto pages = cam->filter.property_pages();
  if (!pages) return Error{fmt::format("{}: settings pages: {}", name, pages.error().text)};
  if (auto identity = cam->filter.query_identity(); !identity) return identity.error();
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
  request.reply.send(std::move(answer));
}

Result<std::string> wait_settings_answer(SettingsReceiver receiver) {
  auto& s = *receiver.state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.answer.has_value() || s.sender_gone; });
  if (!s.answer) return Error{"settings page closed unexpectedly"};
  return std::move(*s.answer);
}

Result<nlohmann::json> webcam_settings_open(const nlohmann::json& a, std::uintptr_t owner_window) {
  auto label = args::text(a, "webcam_settings_open", "label");
  if (!label) return label.error();
  auto [sender, receiver] = settings_channel_pair();
  // Shared, so the start can copy it; the dialog thread takes the request out.
  auto request =
      std::make_shared<SettingsRequest>(SettingsRequest{std::move(*label), owner_window, std::move(sender)});
  spawn_detached([request] { webcam_settings_thread(std::move(*request)); });
  auto answer = wait_settings_answer(std::move(receiver));
  if (!answer) return answer.error();
  return nlohmann::json(*answer);
}

}  // namespace qvcam::frames
