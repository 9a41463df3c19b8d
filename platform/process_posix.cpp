#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

extern char** environ;

namespace qvcam::process {
namespace {

std::mutex hook_mutex;
std::function<std::optional<Error>(const Command&)> start_hook;

uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0xFFFFFFFFu;
}

// Waits up to `ms` (-1: forever) for the process to end without reaping it.
void wait_ready(pid_t pid, int ms) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  // Kernels without pid descriptors: look again every few milliseconds.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (ms < 0 || std::chrono::steady_clock::now() < give_up) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    if (info.si_pid == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

path system_folder() { return "/usr/bin"; }

Command script_command(const path& script, const std::vector<std::string>& script_args) {
  Command c{system_folder() / "sh", {script.string()}};
  c.args.insert(c.args.end(), script_args.begin(), script_args.end());
  return c;
}

Child::~Child() {
  if (pid_ > 0) {
    int status = 0;
    (void)::waitpid(pid_, &status, WNOHANG);
  }
}

Result<std::optional<uint32_t>> Child::wait(std::optional<Millis> limit) {
  if (pid_ <= 0) return Error{"the process was already waited for", 0};
  if (limit) {
    wait_ready(pid_, static_cast<int>(std::max<Millis::rep>(0, limit->count())));
  }
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, limit ? WNOHANG : 0);
    if (got == pid_) break;
    if (got == 0) return std::optional<uint32_t>{};
    if (errno == EINTR) continue;
    return os_error(errno);
  }
  pid_ = -1;
  return std::optional<uint32_t>{exit_code_of(status)};
}

ScopedStartFaults::ScopedStartFaults(std::function<std::optional<Error>(const Command&)> hook) {
  std::lock_guard g(hook_mutex);
  start_hook = std::move(hook);
}

ScopedStartFaults::~ScopedStartFaults() {
  std::lock_guard g(hook_mutex);
  start_hook = nullptr;
}

Result<Child> start(const Command& command) {
  {
    std::lock_guard g(hook_mutex);
    if (start_hook) {
      if (auto error = start_hook(command)) return *error;
    }
  }
  std::error_code ec;
  if (!command.program.is_absolute() || !std::filesystem::is_regular_file(command.program, ec)) {
    return Error{kProgramNotFound, ENOENT};
  }
  std::vector<std::string> owned;
  owned.reserve(command.args.size() + 1);
  owned.push_back(command.program.string());
  owned.insert(owned.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return os_error(rc);
  return Child(pid);
}

Result<uint32_t> run(const Command& command) {
  auto child = start(command);
  if (!child) return child.error();
  auto code = child->wait();
  if (!code) return code.error();
  return **code;
}

}  // namespace qvcam::process
