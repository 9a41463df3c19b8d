#pragma once
// This test program started afresh to do one job for a test: a process of its own that a test
// can kill midway or run as another account. Started afresh rather than forked: a forked copy of
// a process with threads may wait for ever on a lock one of them held. The job reads
// QVCAM_TEST_JOB in a global test environment, answers through the pipe named by
// QVCAM_TEST_JOB_FD and ends the program before any test runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qvcam::testing {

struct TestJob {
  pid_t pid = -1;
  int answers = -1;  // the pipe's reading end

  // Everything the job writes until it ends; then reaped.
  std::string all_answers() {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(answers, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    finish();
    return text;
  }
  // What the job writes next, at least a byte; empty once it has ended.
  std::string next_answer() {
    char buffer[512];
    ssize_t n;
    while ((n = ::read(answers, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // Kills it where it stands.
  void kill() {
    ::kill(pid, SIGKILL);
    finish();
  }

 private:
  void finish() {
    ::close(answers);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

// Starts the job `job` with the environment's other entries and `more_env`; `in_child` runs in
// the child before the program starts again (say, to become another account; false ends it).
// `any_test` names one test of the program, so that its environments are set up.
inline TestJob start_test_job(const std::string& job, const std::string& any_test,
                              const std::vector<std::string>& more_env = {},
                              const std::function<bool()>& in_child = {}) {
  int out[2];
  if (::pipe(out) != 0) return {};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("QVCAM_TEST_JOB")) env.emplace_back(*e);
  env.push_back("QVCAM_TEST_JOB=" + job);
  env.push_back("QVCAM_TEST_JOB_FD=" + std::to_string(out[1]));
  env.insert(env.end(), more_env.begin(), more_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + any_test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  // The started program's own lines (the test runner's) are not the test's output.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    if (in_child && !in_child()) ::_exit(10);
    // Through the process's own link: another account may not search the folders the build is in.
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(11);
  }
  ::close(out[1]);
  if (quiet >= 0) ::close(quiet);
  return TestJob{child, out[0]};
}

}  // namespace qvcam::testing
