#pragma once
// The embedded card typeface.
#include <cstddef>

namespace qvcam::camera {

struct FontBytes {
  const unsigned char* data;
  size_t size;
};
FontBytes font_bytes(bool bold);

}  // namespace qvcam::camera
