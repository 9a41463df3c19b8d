#pragma once
// Text rules shared across the program.
#include <string>
#include <string_view>

namespace qvcam {

// Unicode White_Space removed from both ends of UTF-8 text. A byte that is not part of a whole
// UTF-8 sequence is not white space: the trimming stops at it.
std::string_view trim_white_space(std::string_view text);

// A to Z made a to z; every other byte kept. Names, identifiers and headers compare this way.
std::string ascii_lower(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace qvcam
