/*
 * Names threads with pthread_setname_np and starts detached std::threads, stopping the process
 * when one cannot start.
 */
#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/threads.h"

namespace qvcam {

void set_current_thread_name(std::string_view name) {
  // Linux refuses names longer than 15 bytes, so the name is cut rather than dropped.
  std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

void spawn_detached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    process::stop("failed to spawn thread: " + e.code().message() + " (os error " +
                  std::to_string(e.code().value()) + ")");
  }
}

StartThread new_thread_starter() { return spawn_detached; }

}  // namespace qvcam
