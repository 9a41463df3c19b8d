#pragma once
// The running program's file as it is named now. Header only: the camera components' portable
// core, which links no platform layer, reads it too.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

namespace qvcam::program_file {

// Where the system tells a process its own program file.
inline constexpr const char* kOwnLink = "/proc/self/exe";

// A program file replaced while it runs (an update put in place) is reported as
// "<path> (deleted)": nothing can start or match that name, while <path> is the new file.
inline std::string without_replaced_mark(std::string name) {
  constexpr std::string_view mark = " (deleted)";
  if (name.ends_with(mark)) name.resize(name.size() - mark.size());
  return name;
}

// The program file's path as it is named now, or 0 and `error` the system's error number.
inline std::string current(int& error) {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink(kOwnLink, buffer.data(), buffer.size());
  if (n < 0) {
    error = errno;
    return {};
  }
  if (n == 0 || static_cast<size_t>(n) == buffer.size()) {
    error = n == 0 ? ENOENT : ENAMETOOLONG;
    return {};
  }
  error = 0;
  return without_replaced_mark(std::string(buffer.data(), static_cast<size_t>(n)));
}

}  // namespace qvcam::program_file
