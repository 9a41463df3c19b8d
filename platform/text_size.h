#pragma once
// The desktop's text size in percent (100 = normal), read afresh each time. Linux desktops keep
// it in places of their own; this layer takes it from QVCAM_TEXT_SIZE_PERCENT, a whole number.
#include <cstdint>
#include <optional>

namespace qvcam {

std::optional<uint32_t> text_size_percent();

}  // namespace qvcam
