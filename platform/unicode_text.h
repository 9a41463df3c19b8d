#pragma once
// Unicode text rules that Windows applies to names: full lower-casing and white space. Texts are
// UTF-8; an invalid sequence reads as U+FFFD.
#include <string>
#include <string_view>

namespace qvcam::text {

// Full Unicode lower case (root locale), as Windows compares names. Any thread.
std::string lower(std::string_view utf8);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);

}  // namespace qvcam::text
