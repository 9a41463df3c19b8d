/*
 * Trims Unicode white space from UTF-8 text by decoding one code point at a time at each end with
 * ICU's macros. Case is lowered, and compared, byte by byte, touching only A to Z.
 */
#include "platform/text.h"

#include <unicode/utf8.h>

#include "platform/unicode_text.h"

namespace qvcam {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // ICU's decoder refuses overlong and surrogate forms, so no disguised space is taken.
  while (!text.empty()) {
    int32_t at = 0;
    UChar32 c;
    // U8_NEXT moves at past one code point. It sets c negative for a bad sequence, which stops the
    // trimming.
    U8_NEXT(bytes(text), at, static_cast<int32_t>(text.size()), c);
    if (c < 0 || !text::is_white_space(static_cast<char32_t>(c))) break;
    text.remove_prefix(static_cast<size_t>(at));
  }
  while (!text.empty()) {
    auto length = static_cast<int32_t>(text.size());
    int32_t at = length;
    UChar32 c;
    // U8_PREV steps at back to the start of the last code point, so length - at is its byte count,
    // e.g. 3 for U+3000.
    U8_PREV(bytes(text), 0, at, c);
    if (c < 0 || !text::is_white_space(static_cast<char32_t>(c))) break;
    text.remove_suffix(static_cast<size_t>(length - at));
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace qvcam
