#pragma once
// The operating-system side of the trace log, one file per platform.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/common/trace.h"

namespace qvcam::camera::trace_os {

// The variable as UTF-8, or nothing when unset, empty or longer than `max_units` UTF-16 units.
std::optional<std::string> environment(const char* name, size_t max_units);
bool append(const std::string& path, std::string_view bytes);
// Appends to base/folders.../name, making the folders that are missing. Below `base` nothing is
// followed: a link or junction standing at a folder's name or at the file's ends it without a
// write, so a folder the user can reach never steers the write of an elevated host elsewhere.
bool append_below(const std::string& base, const std::vector<std::string>& folders, const std::string& name,
                  std::string_view bytes);
char separator();
LocalStamp local_now();
std::string host_program_name();
unsigned long process_id();

bool provider_register();
void provider_unregister();
void provider_write(std::u16string_view text);

}  // namespace qvcam::camera::trace_os
