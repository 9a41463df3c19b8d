#pragma once
// How deep JSON text nests, read without parsing it: reading, copying and writing a JSON value
// recurse once per level, so text nested thousands of levels deep must be turned away first.
#include <cstddef>
#include <string_view>

namespace qvcam {

// Whether the text opens more than `limit` arrays and objects inside each other (brackets in
// strings do not count). Reads the text once.
bool json_nesting_exceeds(std::string_view text, size_t limit);

}  // namespace qvcam
