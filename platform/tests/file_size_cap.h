#pragma once
// A file-size cap (as on a FAT32 drive) for the life of the object: writes stop at `limit` bytes
// part-way through, with EFBIG, as the system does it.
#include <sys/resource.h>

#include <csignal>

namespace qvcam::testing {

class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = saved_;
    capped.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace qvcam::testing
