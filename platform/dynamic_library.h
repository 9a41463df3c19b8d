#pragma once
// Shared libraries loaded at run time by their full path, never by a search. A failure carries
// the code the Windows loader would give (126 the file or one of its dependencies is missing,
// 193 the file is no loadable library) and the loader's own text.
#include <string>

#include "platform/result.h"

namespace qvcam::dynamic_library {

inline constexpr int kModuleNotFound = 126;
inline constexpr int kBadImage = 193;

// An opaque handle; loaded libraries stay loaded until the process ends.
struct Handle {
  void* native = nullptr;
};

// Loads the library at `path` (absolute) with every symbol bound now and none shared with later
// loads. Any thread.
Result<Handle> load(const std::string& path);

// The address of `name` in the library, or null.
void* symbol(Handle library, const char* name);

}  // namespace qvcam::dynamic_library
