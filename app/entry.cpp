#include "app/entry.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "app/machine.h"
#include "engine/openvino_bench.h"
#include "frames/camera_thread.h"
#include "mic/guard.h"
#include "platform/environment.h"
#include "platform/log.h"
#include "platform/process.h"

namespace qvcam::app {

void clean_webview_environment() {
  static constexpr std::array<const char*, 5> kNames{
      "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
      "WEBVIEW2_USER_DATA_FOLDER", "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
      "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"};
  // A refused change would leave the setting to the web view: the program cannot go on.
  for (const char* name : kNames) {
    auto removed = env::unset_checked(name);
    if (!removed) process::stop("the environment cannot be changed: " + removed.error().text);
    if (!*removed) continue;
    if (auto set = env::set_checked("QVCAM_WV2_IGNORED", name); !set)
      process::stop("the environment cannot be changed: " + set.error().text);
  }
}

bool has_background_switch(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--background") != args.end();
}

std::optional<uint32_t> wait_for_pid_value(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--wait-for-pid");
  if (it == args.end() || ++it == args.end()) return std::nullopt;
  std::string_view text = *it;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

void wait_for_process(uint32_t pid, int timeout_ms) {
  // A pidfd is readable when the process ends: one kernel wait, no polling loop.
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return;
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  (void)::poll(&p, 1, timeout_ms);
  ::close(static_cast<int>(fd));
}

// The benchmark's report goes where the program's other logs go, in the teacher's own data
// folder: never a shared one, where another account could have laid the folder out beforehand.
// Always a full path, as the report names it.
std::optional<std::filesystem::path> bench_log_folder() {
  auto folder = program_log_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  auto full = std::filesystem::absolute(*folder, ec);
  return ec ? *folder : full;
}

std::optional<int> serve_engine_bench(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--engine-bench-openvino") == args.end()) return std::nullopt;
  const auto folder = bench_log_folder();
  if (!folder) {
    std::fprintf(stderr, "the OpenVINO test report has no folder: this account has no local data folder\n");
    return 1;
  }
  seed_machine_registry();
  auto written = engine::run_openvino_bench(*folder, system_clock().wall_now(), engine::system_bench_setup());
  if (written) return 0;
  // The measurement ran but nobody can read it: the mode has failed.
  std::fprintf(stderr, "the OpenVINO test report could not be written in %s: %s\n", folder->string().c_str(),
               written.error().text.c_str());
  return 1;
}

std::optional<int> serve_command_line(const std::vector<std::string>& args) {
  if (auto pid = wait_for_pid_value(args)) wait_for_process(*pid);
  if (std::find(args.begin(), args.end(), "--remove-camera") != args.end()) {
    seed_machine_registry();
    frames::remove_camera_mode();
    return 0;
  }
  if (auto code = serve_engine_bench(args)) return code;
  // The microphone modes, sought in this order anywhere in the arguments; a guard switch counts
  // only with an argument after it.
  auto after = [&](const char* name) -> std::optional<std::string> {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end() || ++it == args.end()) return std::nullopt;
    return *it;
  };
  if (auto pid = after("--mic-guard-launch")) {
    mic::start_mic_guard(*pid);
    return 0;
  }
  if (auto pid = after("--mic-guard")) {
    init_logging();
    mic::mic_guard_main(*pid);
    return 0;
  }
  if (std::find(args.begin(), args.end(), "--mic-restore") != args.end()) {
    init_logging();
    mic::mic_sign_in_main();
    return 0;
  }
  return std::nullopt;
}

ElevatedStart leave_elevated_start(elevation::ElevationSystem& system) {
  using elevation::Elevation;
  if (system.own() != Elevation::elevated) return ElevatedStart::not_elevated;
  // Only a shell known to run with normal rights can hand the teacher's rights back.
  if (auto shell = system.shell_process(); shell && system.of_process(*shell) == Elevation::not_elevated) {
    if (auto own = system.own_program(); own && system.start_with_argument(system.explorer(), *own))
      return ElevatedStart::relaunched;
  }
  system.admit_copy_data_from_lower_rights();
  return ElevatedStart::stays_elevated;
}

}  // namespace qvcam::app
