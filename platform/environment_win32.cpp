/*
 * Reads and changes the environment on Windows through the ANSI environment-variable calls. get
 * reads a variable in two calls: one for the size, one for the text. When a checked change is
 * refused, GetLastError becomes the Error's code.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "platform/environment.h"

namespace qvcam::env {

std::optional<std::string> get(const std::string& name) {
  DWORD n = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
  // Asked without a buffer, the call gives the size needed including the terminator. So 1 is an
  // empty value and 0 is unset; both answer nothing.
  if (n <= 1) return std::nullopt;
  std::vector<char> buffer(n);
  DWORD got = GetEnvironmentVariableA(name.c_str(), buffer.data(), n);
  // The variable may change between the two calls; a value that no longer fits the buffer is
  // answered as unset.
  if (got == 0 || got >= n) return std::nullopt;
  return std::string(buffer.data(), got);
}

void set(const std::string& name, const std::string& value) {
  SetEnvironmentVariableA(name.c_str(), value.c_str());
}

bool unset(const std::string& name) {
  bool present = GetEnvironmentVariableA(name.c_str(), nullptr, 0) != 0;
  SetEnvironmentVariableA(name.c_str(), nullptr);
  return present;
}

namespace {
Error refused() {
  // The code is read first thing, before any other call can overwrite the last error.
  DWORD code = GetLastError();
  return Error{"the environment change was refused (os error " + std::to_string(code) + ")",
               static_cast<int>(code)};
}
}  // namespace

Result<void> set_checked(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableA(name.c_str(), value.c_str())) return refused();
  return {};
}

Result<bool> unset_checked(const std::string& name) {
  bool present = GetEnvironmentVariableA(name.c_str(), nullptr, 0) != 0;
  // Removing a variable that is not there is not treated as a refusal; present is then false.
  if (!SetEnvironmentVariableA(name.c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    return refused();
  return present;
}

}  // namespace qvcam::env
