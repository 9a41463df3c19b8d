#pragma once
// Text rules shared across the program.
#include <string_view>

namespace qvcam {

// Unicode White_Space removed from both ends of UTF-8 text. A byte that is not part of a whole
// UTF-8 sequence is not white space: the trimming stops at it.
std::string_view trim_white_space(std::string_view text);

}  // namespace qvcam
