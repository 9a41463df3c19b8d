#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "mic/guard.h"
#include "mic/mic_system.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/startup_entry.h"

namespace qvcam::mic {
namespace {

class PidfdWatch final : public ProcessWatch {
 public:
  explicit PidfdWatch(int fd) : fd_(fd) {}
  ~PidfdWatch() override { ::close(fd_); }
  bool ended_within(Millis slice) override {
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (rc < 0) return errno != EINTR;  // a failed wait ends the watch like the process's end
    return rc > 0;
  }

 private:
  int fd_;
};

std::optional<std::string> program_of(uint32_t pid) {
  std::array<char, 4096> buffer{};
  auto link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// systemd says "stopping" while the machine shuts down or restarts.
bool system_stopping() {
  if (!files::exists("/run/systemd/system")) return false;
  auto said = process::output(process::Command{"/usr/bin/systemctl", {"is-system-running"}});
  return said && said->starts_with("stopping");
}

bool show_notification(const std::string& title, const std::string& text) {
  // Without a session bus there is no notification server to talk to.
  if (!env::get("DBUS_SESSION_BUS_ADDRESS")) return false;
  const char* tool = "/usr/bin/notify-send";
  if (!files::exists(tool)) return false;
  return process::start_detached(tool, {"--app-name=Brindlemoss Cam", "--icon=dialog-information",
                                        "--expire-time=10000", title, text})
      .ok();
}

MicSystem& installed() {
  static MicSystem system = real_mic_system();
  return system;
}

}  // namespace

MicSystem real_mic_system() {
  MicSystem s;
  s.clock = &system_clock();
  s.current_pid = [] { return process::current_id(); };
  // The file as it is named now: after an update, the new file is the one to start or match.
  s.program_path = [] { return process::executable_path(); };
  s.shutting_down = system_stopping;
  s.process_program = program_of;
  s.watch_process = [](uint32_t pid) -> std::unique_ptr<ProcessWatch> {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return nullptr;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return nullptr;
    return std::make_unique<PidfdWatch>(fd);
  };
  s.launch_guard = [](uint32_t pid) {
    // The launcher leaves the program's process group and session at once: a kill of the group
    // right after the mute must not take it before it has started the guard.
    auto program = process::executable_path();
    if (!program) return;
    (void)process::start_detached(program->string(), {"--mic-guard-launch", std::to_string(pid)},
                                  {.own_session = true, .quiet = true});
  };
  s.desktop_notification = show_notification;
  s.sign_in_entry_file = [] { return autostart_file("Brindlemoss Cam microphone"); };
  return s;
}

MicSystem& mic_system() { return installed(); }

ScopedMicSystem::ScopedMicSystem(MicSystem system) : saved_(installed()) { installed() = std::move(system); }
ScopedMicSystem::~ScopedMicSystem() { installed() = std::move(saved_); }

}  // namespace qvcam::mic
