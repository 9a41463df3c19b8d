/*
 * Reads and changes the environment on POSIX through getenv, setenv and unsetenv. The checked
 * forms turn a nonzero return into the errno error.
 */
#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>

namespace qvcam::env {

std::optional<std::string> get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An empty value is answered as unset, the same as a missing variable.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

bool unset(const std::string& name) {
  // Presence is read before removal, and an empty value counts as present here, unlike in get.
  bool present = std::getenv(name.c_str()) != nullptr;
  ::unsetenv(name.c_str());
  return present;
}

Result<void> set_checked(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return os_error(errno);
  return {};
}

Result<bool> unset_checked(const std::string& name) {
  bool present = std::getenv(name.c_str()) != nullptr;
  if (::unsetenv(name.c_str()) != 0) return os_error(errno);
  return present;
}

}  // namespace qvcam::env
