#pragma once
// Processes that stand for another copy of the program, or for another program, while a test
// looks at what they left: each is ended and reaped when dropped.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qvcam::testing {

class LiveProcess {
 public:
  // A copy of this program: a forked child that only waits to be ended (it touches no lock a
  // thread of the parent may have held).
  static LiveProcess copy_of_this_program() {
    const pid_t pid = ::fork();
    if (pid == 0)
      for (;;) ::pause();
    return LiveProcess(pid);
  }
  // Another program: "sleep", started afresh. Answers once the child runs it: the pipe's end
  // that the child holds closes with its exec.
  static LiveProcess another_program() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return LiveProcess(-1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      char sleep[] = "/bin/sleep", seconds[] = "600";
      char* argv[] = {sleep, seconds, nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return LiveProcess(pid);
  }
  LiveProcess(LiveProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  LiveProcess& operator=(LiveProcess&&) = delete;
  ~LiveProcess() { end(); }

  uint32_t id() const { return static_cast<uint32_t>(pid_); }
  // Kills it and waits until it is gone: its id names no process afterwards.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  explicit LiveProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace qvcam::testing
