#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "platform/files.h"

extern char** environ;

namespace qvcam::process {

uint32_t current_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::filesystem::path> executable_path() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(n)));
}

std::vector<std::string> command_line() {
  std::vector<std::string> args;
  auto text = files::read_all("/proc/self/cmdline");
  if (!text) return args;
  size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<uint32_t> start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return os_error(rc);
  // posix_spawnp reports an exec failure only as exit status 127 of the child; that is the
  // child's business, the start itself succeeded.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<uint32_t>(pid);
}

bool wait_for_exit(uint32_t id, std::chrono::milliseconds limit) {
  if (id == 0 || id > static_cast<uint32_t>(INT32_MAX)) return true;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  int rc = 0;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return rc > 0;
}

}  // namespace qvcam::process
