#pragma once
// The operating-system side of the trace log, one file per platform.
#include <optional>
#include <string>
#include <string_view>

#include "camera/common/trace.h"

namespace qvcam::camera::trace_os {

// The variable as UTF-8, or nothing when unset, empty or longer than `max_units` UTF-16 units.
std::optional<std::string> environment(const char* name, size_t max_units);
bool append(const std::string& path, std::string_view bytes);
void make_folder(const std::string& path);
char separator();
LocalStamp local_now();
std::string host_program_name();
unsigned long process_id();

bool provider_register();
void provider_unregister();
void provider_write(std::u16string_view text);

}  // namespace qvcam::camera::trace_os
