#pragma once
// Thread names, so a debugger, a crash report and /proc show which long-lived thread is which.
#include <string_view>

namespace qvcam {

// Names the calling thread (Linux keeps the first 15 bytes). Failures are ignored.
void set_current_thread_name(std::string_view name);

}  // namespace qvcam
