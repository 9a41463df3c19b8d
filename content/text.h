#pragma once
// Unicode text rules shared by the content checks: UTF-8 decoding and lower-casing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvcam::content::text {

// Decodes one scalar value at `i` and moves past it; nothing for ill-formed UTF-8.
std::optional<char32_t> next_scalar(std::string_view s, size_t& i);
bool is_utf8(std::string_view s);
// Full lower-casing by the Unicode rules (the platform's), independent of the machine's locale.
std::string lower(std::string_view s);

}  // namespace qvcam::content::text
