/*
 * Reads the text size percent from the environment on every call, with no caching.
 */
#include "platform/text_size.h"

#include <charconv>

#include "platform/environment.h"

namespace qvcam {

std::optional<uint32_t> text_size_percent() {
  auto text = env::get("QVCAM_TEXT_SIZE_PERCENT");
  if (!text) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // A sign, trailing characters or an overflow give no value: "125%" and "-5" both fail.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace qvcam
