#pragma once
// UTF-8 text as the wide strings Windows calls take. Windows only.
#include <windows.h>

#include <string>
#include <string_view>

namespace qvcam::camera {

inline std::wstring wide_text(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace qvcam::camera
