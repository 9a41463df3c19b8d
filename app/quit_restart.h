#pragma once
// Ending the program: the quit sequence (microphones back on, the virtual camera out of the class
// apps' lists, the camera thread stopped), a restart that hands over to a fresh copy, and the end
// of the frame-transport test with its one result line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/webview/window_host.h"

namespace qvcam::app {

// The camera thread's two blocking requests.
struct CameraStopper {
  std::function<void()> remove;  // returns once the camera thread has tried to remove the camera
  std::function<void()> stop;    // returns once the camera thread has ended
};

struct QuitParts {
  std::function<void()> microphones_on;  // switches back on what the program muted
  std::optional<CameraStopper> camera;   // absent when there is no camera thread
  uint32_t windows_build = 0;            // 22000 and later have the removable virtual camera
  Clock* clock = &system_clock();
  // A camera thread that does not answer within this time is left behind: quitting must not hang.
  std::chrono::milliseconds camera_wait_limit{10000};
  // Set by the first quit: a second click while it runs finds the sequence already under way.
  std::shared_ptr<std::atomic<bool>> begun = std::make_shared<std::atomic<bool>>(false);
  // Set by a restart that is starting its new copy: a second restart meanwhile is the same one.
  std::shared_ptr<std::atomic<bool>> restarting = std::make_shared<std::atomic<bool>>(false);
};

// The quit sequence, then the exit request, once however often it is asked for. Event-loop or
// synchronous-command thread.
void quit_sequence(WindowHost& host, const QuitParts& parts);
// Command `quit_app`: the quit sequence; answers null.
Result<nlohmann::json> quit_app(WindowHost& host, const QuitParts& parts);

// This process as a restart sees it.
struct RunningProgram {
  std::optional<std::filesystem::path> executable;
  std::vector<std::string> command_line;  // the program path first
  uint32_t id = 0;
  std::function<Result<uint32_t>(const std::string& program, const std::vector<std::string>& args)> start;
};
RunningProgram this_program();

// The new copy's arguments: ours without the program path and without any earlier
// "--wait-for-pid" pair, then "--wait-for-pid" and `id`.
std::vector<std::string> restart_arguments(const std::vector<std::string>& command_line, uint32_t id);

// What a restart that started no new copy answers, followed by the reason.
inline constexpr const char* kRestartFailed = "Brindlemoss Cam could not start again, so it keeps running: ";
// What a restart asked for once the program has begun to end answers: a Quit stays a Quit.
inline constexpr const char* kRestartWhileEnding = "Brindlemoss Cam is closing, so it does not start again.";

// Whether the program has begun to end: a quit under way (`begun`, may be null), an exit asked
// for or the pages closing. Any thread.
bool end_begun(const WindowHost& host, const std::shared_ptr<std::atomic<bool>>& begun);

// Command `restart_app`: starts the program file as it is named now (an update put in place
// while it runs is the copy started) waiting for this process to end, then asks to exit and
// answers null. When no copy starts the program keeps running and answers why. Once the end has
// begun it starts nothing and answers kRestartWhileEnding; a restart under way holds `begun`, so
// a quit meanwhile finds the end already taken, and a second restart (`restarting`) answers null
// as the first does: the program is starting again.
Result<nlohmann::json> restart_app(WindowHost& host, const RunningProgram& program,
                                   const std::shared_ptr<std::atomic<bool>>& begun = nullptr,
                                   const std::shared_ptr<std::atomic<bool>>& restarting = nullptr);

struct FrameCounts {
  uint64_t published = 0;    // pictures published into the frame channel
  uint64_t unpublished = 0;  // pictures that found no frame channel
  uint64_t refused = 0;      // pictures refused for their size
};

// "SPIKE <report> native_frames=<n> unsent_frames=<n> bad_frames=<n>".
std::string spike_line(const std::string& report, const FrameCounts& counts);
// Command `spike_report` {report}: prints the line to `out`, then asks to exit. Answers null.
Result<nlohmann::json> spike_report(WindowHost& host, const std::string& report, const FrameCounts& counts,
                                    std::FILE* out = stdout);

}  // namespace qvcam::app
