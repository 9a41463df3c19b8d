#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/program_file.h"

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

// One start of a child process, the only one in the program.
struct Spawn {
  std::string program;
  const std::vector<std::string>& args;
  bool search_path = false;  // a bare name is looked up on PATH
  bool own_session = false;
  bool quiet = false;  // standard streams on /dev/null
  int output = -1;     // when given, the child's standard output (with `quiet` for the others)
};

// The child keeps its standard streams and nothing else: every other descriptor of this process
// is closed between fork and exec, the ones opened without close-on-exec (by libraries, the web
// engine, the loopback server's sockets) included.
Result<pid_t> spawn(const Spawn& s) {
  std::vector<std::string> all;
  all.reserve(s.args.size() + 1);
  all.push_back(s.program);
  all.insert(all.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  if (s.own_session) ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  if (s.quiet) {
    ::posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    if (s.output < 0) ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  }
  if (s.output >= 0) ::posix_spawn_file_actions_adddup2(&files, s.output, 1);
  ::posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  int rc = s.search_path ? ::posix_spawnp(&pid, all[0].c_str(), &files, &attr, argv.data(), environ)
                         : ::posix_spawn(&pid, all[0].c_str(), &files, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&files);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  return pid;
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
  auto pid = spawn(Spawn{command.program.string(), command.args});
  if (!pid) return pid.error();
  return Child(*pid);
}

Result<uint32_t> run(const Command& command) {
  auto child = start(command);
  if (!child) return child.error();
  auto code = child->wait();
  if (!code) return code.error();
  return **code;
}

Result<std::string> output(const Command& command) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_error(errno);
  auto pid = spawn(Spawn{command.program.string(), command.args, false, false, true, ends[1]});
  ::close(ends[1]);  // the child's copy is the only writer left: its end is the end of the text
  if (!pid) {
    ::close(ends[0]);
    return pid.error();
  }
  Child child(*pid);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  if (auto ended = child.wait(); !ended) return ended.error();
  return text;
}

uint32_t current_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::filesystem::path> executable_path() {
  auto file = executable_file();
  if (!file) return std::nullopt;
  return *file;
}

Result<std::filesystem::path> executable_file() {
  if (auto e = files::injected_fault(files::Op::read, program_file::kOwnLink)) return *e;
  int error = 0;
  auto name = program_file::current(error);
  if (error != 0) return os_error(error);
  return std::filesystem::path(name);
}

void stop(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(nullptr);
  ::_exit(101);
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

Result<uint32_t> start_detached(const std::string& program, const std::vector<std::string>& args, Detach how) {
  auto started = spawn(Spawn{program, args, true, how.own_session, how.quiet});
  if (!started) return started.error();
  const pid_t pid = *started;
  // posix_spawnp reports an exec failure only as exit status 127 of the child; that is the
  // child's business, the start itself succeeded.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // no thread to spare: the child stays a zombie until this process ends
  }
  return static_cast<uint32_t>(pid);
}

Result<uint32_t> start_in_own_session(const std::string& program, const std::vector<std::string>& args) {
  return start_detached(program, args, Detach{.own_session = true});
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

namespace {

int64_t clock_ns(clockid_t which) {
  timespec t{};
  ::clock_gettime(which, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The program a process runs, as its /proc link names it (a program replaced while it runs reads
// " (deleted)" after its name); an empty name for a kernel thread, which runs no program file;
// none when it cannot be read (another account's process).
std::optional<std::string> program_of(const std::string& proc) {
  char buffer[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), buffer, sizeof buffer);
  if (n < 0) return errno == ENOENT ? std::optional<std::string>("") : std::nullopt;
  std::string name(buffer, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

}  // namespace

std::optional<RunningProcess> running_process(uint32_t id) {
  if (id == 0 || id > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(id);
  auto text = files::read_all(proc + "/stat");
  if (!text) return std::nullopt;
  // The fields after the command name, which may hold spaces and parentheses: state first.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string field;
  for (char c : std::string_view(*text).substr(close + 1)) {
    if (c == ' ' || c == '\n') {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  constexpr size_t kStartField = 22 - 3;  // stat field 22: clock ticks after the system's boot
  if (fields.size() <= kStartField) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;  // ended, not yet reaped
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(fields[kStartField].c_str(), &end, 10);
  if (end == fields[kStartField].c_str() || *end != '\0') return std::nullopt;
  static const int64_t tick_ns = 1'000'000'000 / std::max<long>(1, ::sysconf(_SC_CLK_TCK));
  RunningProcess out;
  out.started_ns =
      clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_BOOTTIME) + static_cast<int64_t>(ticks) * tick_ns;
  auto mine = program_of("/proc/self");
  auto theirs = program_of(proc);
  if (mine && theirs && !mine->empty()) out.this_program = *mine == *theirs;
  return out;
}

bool left_by_ended_process(const std::optional<RunningProcess>& now, int64_t changed_ns) {
  constexpr int64_t kTick = 10'000'000;
  if (!now) return true;
  if (now->this_program == false) return true;
  return now->started_ns > changed_ns + kTick;
}

bool left_by_ended_process(uint32_t id, int64_t changed_ns) {
  return left_by_ended_process(running_process(id), changed_ns);
}

}  // namespace qvcam::process
