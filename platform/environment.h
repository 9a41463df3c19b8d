#pragma once
// The process environment. Empty values count as unset, as they do for Windows' folder variables.
#include <optional>
#include <string>

namespace qvcam::env {

std::optional<std::string> get(const std::string& name);
void set(const std::string& name, const std::string& value);
// Returns true when the variable was present.
bool unset(const std::string& name);

}  // namespace qvcam::env
