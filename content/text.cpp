#include "content/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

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

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    auto length = static_cast<int32_t>(s.size());
    int32_t at = length;
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, at, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    s.remove_suffix(static_cast<size_t>(length - at));
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    size_t i = 0;
    auto c = next_scalar(s, i);
    if (!c || !u_isUWhiteSpace(static_cast<UChar32>(*c))) break;
    s.remove_prefix(i);
  }
  return trim_end(s);
}

std::string lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  u_strFromUTF8(nullptr, 0, &wide_length, s.data(), static_cast<int32_t>(s.size()), &status);
  std::vector<UChar> wide(static_cast<size_t>(wide_length) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, s.data(),
                static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return std::string(s);
  // Full lower-casing may grow the text (İ becomes two scalars): room for three times as many.
  std::vector<UChar> lowered(static_cast<size_t>(wide_length) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                                        wide_length, "", &status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out(static_cast<size_t>(lowered_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(), lowered_length,
              &status);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<size_t>(out_length));
  return out;
}

}  // namespace qvcam::content::text
