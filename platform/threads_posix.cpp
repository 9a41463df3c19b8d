#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "platform/threads.h"

namespace qvcam {

void set_current_thread_name(std::string_view name) {
  std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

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

}  // namespace qvcam
