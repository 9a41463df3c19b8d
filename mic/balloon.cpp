#include <fmt/format.h>

#include "mic/guard.h"
#include "mic/mic_system.h"
#include "platform/log.h"

namespace qvcam::mic {
namespace {

// The first `units` UTF-16 units of UTF-8 `text`, never splitting a character.
std::string cut_utf16(const std::string& text, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    size_t need = bytes == 4 ? 2 : 1;
    if (used + need > units) break;
    used += need;
    i += bytes;
  }
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace

void notify_balloon(const std::string& title, const std::string& text) {
  log_line("mic", fmt::format("notification: {}", text));
  auto& system = mic_system();
  if (!system.desktop_notification ||
      !system.desktop_notification(cut_utf16(title, 63), cut_utf16(text, 255)))
    return;
  // The caller is the guard, the sign-in mode or the start-up restore: it waits while it shows.
  system.clock->sleep_for(std::chrono::seconds(10));
}

}  // namespace qvcam::mic
