#pragma once
// What the microphone control asks of the machine beyond the microphones themselves: this
// process, other processes, the start of the machine, the session's state, the guard's start and
// the desktop's notifications. One process-wide set; tests put their own in place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace qvcam::mic {

// A running process being watched for its end.
class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  // Waits at most `slice`; true when the process has ended.
  virtual bool ended_within(Millis slice) = 0;
};

struct MicSystem {
  Clock* clock = &system_clock();
  std::function<uint32_t()> current_pid;
  std::function<std::optional<std::filesystem::path>()> program_path;
  // The system is being shut down or restarted.
  std::function<bool()> shutting_down;
  // The program file of running process `pid` as the system names it; nothing when the process
  // is not running or cannot be asked.
  std::function<std::optional<std::string>(uint32_t pid)> process_program;
  // Watches process `pid`; nothing when it cannot be opened.
  std::function<std::unique_ptr<ProcessWatch>(uint32_t pid)> watch_process;
  // Starts "--mic-guard-launch <pid>" without waiting; failures are ignored.
  std::function<void(uint32_t pid)> launch_guard;
  // Shows a desktop notification when the session has a place for it; returns at once, true when
  // one was shown.
  std::function<bool(const std::string& title, const std::string& text)> desktop_notification;
  // The sign-in entry's file; nothing when there is no place for it.
  std::function<std::optional<std::filesystem::path>()> sign_in_entry_file;
};

// The machine's own answers.
MicSystem real_mic_system();

// The set in force. Any thread; replaced only by tests, before their threads start.
MicSystem& mic_system();

class ScopedMicSystem {
 public:
  explicit ScopedMicSystem(MicSystem system);
  ~ScopedMicSystem();
  ScopedMicSystem(const ScopedMicSystem&) = delete;
  ScopedMicSystem& operator=(const ScopedMicSystem&) = delete;

 private:
  MicSystem saved_;
};

}  // namespace qvcam::mic
