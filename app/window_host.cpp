/*
 * Starts each work item on a detached thread, aborting the process when a thread cannot be
 * created. Also asks the host to exit with code 0, exiting at once when that request is refused.
 */
#include "app/window_host.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace qvcam::app {

StartThread new_thread_starter() {
  return [](std::function<void()> work) {
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
      std::abort();
    }
  };
}

void request_app_exit(WindowHost& host) {
  if (!host.request_exit(0)) host.exit_now(0);
}

}  // namespace qvcam::app
