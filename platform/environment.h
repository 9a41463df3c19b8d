#pragma once
// The process environment. Empty values count as unset, as they do for Windows' folder variables.
#include <optional>
#include <string>

#include "platform/result.h"

namespace qvcam::env {

std::optional<std::string> get(const std::string& name);
void set(const std::string& name, const std::string& value);
// Returns true when the variable was present.
bool unset(const std::string& name);

// As set and unset, with the system's refusal as the error.
Result<void> set_checked(const std::string& name, const std::string& value);
Result<bool> unset_checked(const std::string& name);

}  // namespace qvcam::env
