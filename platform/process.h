#pragma once
// This process, starting other programs and waiting for them. Programs are always named by their full path,
// so nothing planted in the current or the program's own folder can stand in for them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace qvcam::process {

using std::filesystem::path;

// The operating system's own program folder (System32 on Windows; /usr/bin here).
path system_folder();

struct Command {
  path program;
  std::vector<std::string> args;  // each one whole argument, the program itself not included
};

// The system's script host set to run `script` with `script_args` after it: Windows PowerShell
// with "-NoProfile -ExecutionPolicy Bypass -File" on Windows, the system shell here.
Command script_command(const path& script, const std::vector<std::string>& script_args);

inline constexpr const char* kProgramNotFound = "program not found";

// A started program. Reaps the process when dropped without a finished wait.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits for the end, at most `limit` when given. The exit code (128 + the signal number for
  // a program ended by a signal), or nothing when the time ran out. Blocks the calling thread.
  Result<std::optional<uint32_t>> wait(std::optional<Millis> limit = std::nullopt);

 private:
  pid_t pid_;
};

// A test hook: return an error to make `start` fail with it, or nothing to let it run.
class ScopedStartFaults {
 public:
  explicit ScopedStartFaults(std::function<std::optional<Error>(const Command&)> hook);
  ~ScopedStartFaults();
  ScopedStartFaults(const ScopedStartFaults&) = delete;
  ScopedStartFaults& operator=(const ScopedStartFaults&) = delete;
};

// Every start below gives the child the caller's environment and folder, and of the descriptors
// only its standard streams: never the program's sockets, shared memory, pipes or lock files, so
// a child that outlives the program holds none of them open.

// Starts the program with the caller's standard handles.
// "program not found" when there is no such file.
Result<Child> start(const Command& command);

// start, then wait without a time limit. Blocks the calling thread.
Result<uint32_t> run(const Command& command);

// Runs the program with nothing on its standard input and its error stream, and gives what it
// wrote to its standard output once it has ended (its exit code is not looked at). Blocks the
// calling thread; any thread.
Result<std::string> output(const Command& command);

// This process.
uint32_t current_id();
// Ends this process at once with exit status 101, after `text` and a line end on standard error:
// for a failure the program cannot go on from. Any thread.
[[noreturn]] void stop(std::string_view text);
// The running program's file as it is named now (an update that replaced it while it runs is the
// file named), or nothing when the system cannot say.
std::optional<std::filesystem::path> executable_path();
// The same, or the system's error when it cannot say (passes the file-fault hook as Op::read of
// "/proc/self/exe").
Result<std::filesystem::path> executable_file();
// This process's arguments, the program path first.
std::vector<std::string> command_line();

// How a detached child starts.
struct Detach {
  // A session of its own, so that it outlives this process and its process group.
  bool own_session = false;
  // Its standard streams on /dev/null instead of the caller's (a child that must not write into
  // a terminal or a pipe someone else reads).
  bool quiet = false;
};

// Starts `program` (a path, or a bare name looked up on PATH) with `args` (not counting the
// program itself). The child is not waited for; it is reaped in the background so it never
// lingers as a zombie. Returns its process id. Any thread.
Result<uint32_t> start_detached(const std::string& program, const std::vector<std::string>& args,
                                Detach how = {});

// start_detached in a session of its own (an installer that replaces the running program).
// Any thread.
Result<uint32_t> start_in_own_session(const std::string& program, const std::vector<std::string>& args);

// Waits until process `id` has ended, at most `limit`. Returns true when it ended (or was never
// there), false on the time-out or when the process cannot be watched. Any thread; blocks.
bool wait_for_exit(uint32_t id, std::chrono::milliseconds limit);

// What the system tells of the process that has an id now.
struct RunningProcess {
  int64_t started_ns = 0;            // its start, nanoseconds since 1970-01-01 UTC
  std::optional<bool> this_program;  // whether it runs this program; none when it cannot be told
};
// The process that has `id` now; none when no process (a finished one included) has it.
std::optional<RunningProcess> running_process(uint32_t id);

// Whether the process that left a work file or folder named with its id, last changed at
// `changed_ns` (files::Metadata::changed_ns), has ended: no process has the id now, or the one
// that has it started after that change (the id was given again) or runs another program.
// Ids come round again, after a restart soonest: a leftover's id alone would make a live process
// of the next run (this one included) its maker. A start within 10 ms of the change counts as
// the maker's, so a clock's coarse tick never gives a live maker's work away.
bool left_by_ended_process(const std::optional<RunningProcess>& now, int64_t changed_ns);
bool left_by_ended_process(uint32_t id, int64_t changed_ns);

}  // namespace qvcam::process
