#include "platform/environment.h"

#include <cstdlib>

namespace qvcam::env {

std::optional<std::string> get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

bool unset(const std::string& name) {
  bool present = std::getenv(name.c_str()) != nullptr;
  ::unsetenv(name.c_str());
  return present;
}

}  // namespace qvcam::env
