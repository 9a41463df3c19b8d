#pragma once
// Threads: their names, so a debugger, a crash report and /proc show which long-lived thread is
// which, and the starter handed to code that starts threads of its own.
#include <functional>
#include <string_view>

namespace qvcam {

// Names the calling thread (Linux keeps the first 15 bytes). Failures are ignored.
void set_current_thread_name(std::string_view name);

// Starts `work` on a detached thread of its own; the process stops with "failed to spawn thread"
// and the system's error when the system refuses. Any thread.
void spawn_detached(std::function<void()> work);

// Starts `work` on a new thread of its own. The real one is spawn_detached; tests run the work
// where they like.
using StartThread = std::function<void(std::function<void()> work)>;
StartThread new_thread_starter();

}  // namespace qvcam
