#include "content/text.h"

#include <unicode/utf8.h>

#include "platform/unicode_text.h"

namespace qvcam::content::text {

std::optional<char32_t> next_scalar(std::string_view s, size_t& i) {
  UChar32 c;
  auto length = static_cast<int32_t>(s.size());
  auto at = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, length, c);
  i = static_cast<size_t>(at);
  if (c < 0) return std::nullopt;
  return static_cast<char32_t>(c);
}

bool is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!next_scalar(s, i)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  // An ill-formed text stays as it is (the platform's rule would put U+FFFD in its place).
  if (!is_utf8(s)) return std::string(s);
  return qvcam::text::lower(s);
}

}  // namespace qvcam::content::text
