/*
 * Ends or restarts the program. quit_sequence runs once per shared begun flag: it calls
 * microphones_on, then with a camera removes it on builds above 21999 and stops it, each step
 * bounded by run_with_limit, and finally asks the event loop to exit. restart_app starts a new
 * copy carrying --wait-for-pid and this process's id, then exits; it takes the begun and
 * restarting flags first and gives them back when no copy could start. spike_report writes a
 * frame-count line and exits.
 */
#include "app/quit_restart.h"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/process.h"

namespace qvcam::app {
namespace {

// The program's exit request: ask the event loop to end with 0, or end at once when that
// request cannot be delivered. Any thread.
void request_app_exit(WindowHost& host) {
  // request_exit answering false means the loop did not take the request, so the process ends at
  // once with code 0.
  if (!host.request_exit(0)) host.exit_now(0);
}

// Runs `work` on a thread of its own and waits for it at most `limit` on `clock`. A work that
// overruns is left to finish on its own. Answers whether it finished in time.
bool run_with_limit(const std::function<void()>& work, Clock& clock, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Held by shared pointer so an overrunning detached thread still has live state after this
  // function returns.
  auto state = std::make_shared<Done>();
  try {
    std::thread([state, work] {
      work();
      {
        std::lock_guard g(state->mutex);
        state->done = true;
      }
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    work();  // no thread to spare: wait the old way rather than skip the camera's removal
    return true;
  }
  std::unique_lock lock(state->mutex);
  // Waits on the given clock until done or now + limit; the predicate also covers a work that
  // finished before the wait began.
  return clock.wait_until(lock, state->cv, clock.now() + limit, [&] { return state->done; });
}

std::string seconds_text(std::chrono::milliseconds limit) {
  // {:g} prints 5000 ms as 5 and 1500 ms as 1.5.
  return fmt::format("{:g}", std::chrono::duration<double>(limit).count());
}

}  // namespace

void quit_sequence(WindowHost& host, const QuitParts& parts) {
  // exchange makes any later call return without repeating the sequence; with no begun flag every
  // call runs it.
  if (parts.begun && parts.begun->exchange(true)) return;
  if (parts.microphones_on) parts.microphones_on();
  if (parts.camera) {
    // With no clock given, system_clock is used.
    Clock& clock = parts.clock ? *parts.clock : system_clock();
    if (parts.windows_build > 21999) {
      log_line("app", "Quit: removing Brindlemoss Cam from class apps' camera lists");
      // remove and stop each get the full limit; a missing remove or stop is skipped.
      if (parts.camera->remove && !run_with_limit(parts.camera->remove, clock, parts.camera_wait_limit)) {
        log_line("app", fmt::format("Quit: the camera thread did not finish removing the camera within {} s; "
                                    "quitting anyway",
                                    seconds_text(parts.camera_wait_limit)));
      }
    } else {
      log_line("app", "Quit (Windows 10): class apps show \"Camera paused\"");
    }
    if (parts.camera->stop && !run_with_limit(parts.camera->stop, clock, parts.camera_wait_limit)) {
      log_line("app", fmt::format("Quit: the camera thread did not stop within {} s; quitting anyway",
                                  seconds_text(parts.camera_wait_limit)));
    }
  }
  // Exit is requested even when a camera step overran.
  request_app_exit(host);
}

Result<nlohmann::json> quit_app(WindowHost& host, const QuitParts& parts) {
  quit_sequence(host, parts);
  return nlohmann::json(nullptr);
}

RunningProgram this_program() {
  return RunningProgram{process::executable_path(), process::command_line(), process::current_id(),
                        [](const std::string& program, const std::vector<std::string>& args) {
                          return process::start_detached(program, args);
                        }};
}

// Example: [prog, --bg, --wait-for-pid, 77] with id 1234 gives [--bg, --wait-for-pid, 1234];
// argument 0 is dropped and an old --wait-for-pid goes with its value.
std::vector<std::string> restart_arguments(const std::vector<std::string>& command_line, uint32_t id) {
  std::vector<std::string> args;
  for (size_t i = 1; i < command_line.size(); ++i) {
    if (command_line[i] == "--wait-for-pid") {
      ++i;  // its value goes with it
      continue;
    }
    args.push_back(command_line[i]);
  }
  args.push_back("--wait-for-pid");
  args.push_back(std::to_string(id));
  return args;
}

bool end_begun(const WindowHost& host, const std::shared_ptr<std::atomic<bool>>& begun) {
  return (begun && begun->load()) || host.ending_begun();
}

Result<nlohmann::json> restart_app(WindowHost& host, const RunningProgram& program,
                                   const std::shared_ptr<std::atomic<bool>>& begun,
                                   const std::shared_ptr<std::atomic<bool>>& restarting) {
  // A restart already under way answers null without starting a second copy.
  if (restarting && restarting->load()) return nlohmann::json(nullptr);
  // Fails with ECANCELED when ending has begun or another end took the begun flag first; otherwise
  // exchange claims it.
  if (end_begun(host, begun) || (begun && begun->exchange(true))) return Error{kRestartWhileEnding, ECANCELED};
  if (restarting) restarting->store(true);
  // Releases both flags so a later quit or restart can still run.
  auto give_back = [&] {
    if (restarting) restarting->store(false);
    if (begun) begun->store(false);
  };
  // Without a new copy the program stays: ending it would leave the teacher with none.
  if (!program.executable) {
    give_back();
    return Error{std::string(kRestartFailed) + "its program file cannot be found.", ENOENT};
  }
  auto started = program.start(program.executable->string(), restart_arguments(program.command_line, program.id));
  if (!started) {
    give_back();
    return Error{std::string(kRestartFailed) + started.error().text + ".", started.error().code};
  }
  // This process asks to exit only after the new copy has started.
  request_app_exit(host);
  return nlohmann::json(nullptr);
}

std::string spike_line(const std::string& report, const FrameCounts& c) {
  return fmt::format("SPIKE {} native_frames={} unsent_frames={} bad_frames={}", report, c.published,
                     c.unpublished, c.refused);
}

Result<nlohmann::json> spike_report(WindowHost& host, const std::string& report, const FrameCounts& counts,
                                    std::FILE* out) {
  auto line = spike_line(report, counts) + "\n";
  // Written and flushed before exit is requested, so the line is out of the buffer when the
  // process ends.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  request_app_exit(host);
  return nlohmann::json(nullptr);
}

}  // namespace qvcam::app
