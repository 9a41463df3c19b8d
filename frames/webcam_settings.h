#pragma once
// The real webcam's driver settings page: the property sheet its driver provides, shown as a
// modal dialog on a thread of its own so that no shared loop runs the dialog's message loop.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/reply_channel.h"
#include "platform/result.h"

namespace qvcam::frames {

// The dialog thread's one answer: the friendly name, or the error text.
using SettingsAnswer = Result<std::string>;

// What the command hands the dialog thread.
struct SettingsRequest {
  std::string label;
  std::uintptr_t owner = 0;  // the asking window's native handle; 0: the dialog has no owner
  ReplySender<SettingsAnswer> reply;
};

// Finds the webcam, shows its driver's property pages and sends one answer when the dialog is
// closed. Thread: its own, started for this one request (it runs the dialog's message loop).
void webcam_settings_thread(SettingsRequest request);

// Blocks, without a time limit, until the dialog thread answers or ends without an answer.
// Thread: a worker that may block for as long as the dialog is open.
Result<std::string> wait_settings_answer(ReplyReceiver<SettingsAnswer> receiver);

// Command `webcam_settings_open`: the device's friendly name, once the teacher has closed the
// dialog. `owner_window` is the calling window's native handle (0 when it cannot be had).
// Thread: a blocking worker; it waits for as long as the dialog is open.
Result<nlohmann::json> webcam_settings_open(std::string label, std::uintptr_t owner_window);

}  // namespace qvcam::frames
