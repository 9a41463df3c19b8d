#pragma once
// A sound server of the test's own: a user-mode PulseAudio on a socket in a fresh folder, with
// null sources as microphones. Points PULSE_SERVER of this process (and of the programs it
// starts) at it; ends it when dropped. Shared by every folder's tests.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::testing {

class SoundServer {
 public:
  SoundServer() {
    auto script = dir_ / "server.pa";
    std::ofstream(script) << "load-module module-device-restore\n"
                          << "load-module module-native-protocol-unix socket=" << socket().string()
                          << " auth-anonymous=1\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("PULSE_RUNTIME_PATH", (dir_ / "runtime").c_str(), 1);
      ::setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
      ::setenv("HOME", dir_.path().c_str(), 1);
      auto log = (dir_ / "server.log").string();
      if (!std::freopen(log.c_str(), "w", stderr)) ::_exit(126);
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "-F", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    env::set("PULSE_SERVER", address());
    for (int i = 0; i < 200; ++i) {
      if (run("pactl info >/dev/null 2>&1") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the test sound server did not start");
  }
  ~SoundServer() {
    env::unset("PULSE_SERVER");
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  std::filesystem::path socket() const { return dir_ / "native"; }
  std::string address() const { return "unix:" + socket().string(); }

  // Plugs in a microphone (a null source); the server remembers its mute when it comes back.
  void plug(const std::string& id, const std::string& description) {
    auto out = output("pactl load-module module-null-source source_name=" + id + " 'description=\"" +
                      description + "\"'");
    modules_[id] = std::stoi(out);
  }
  void unplug(const std::string& id) {
    run("pactl unload-module " + std::to_string(modules_.at(id)));
    modules_.erase(id);
  }
  // Unplugs every microphone, also those unplugged behind the test's back.
  void unplug_all() {
    run("pactl unload-module module-null-source >/dev/null 2>&1");
    modules_.clear();
  }
  void set_muted(const std::string& id, bool muted) {
    run("pactl set-source-mute " + id + (muted ? " 1" : " 0"));
  }
  bool muted(const std::string& id) {
    return output("pactl get-source-mute " + id).find("yes") != std::string::npos;
  }

  static int run(const std::string& command) { return std::system(command.c_str()); }
  static std::string output(const std::string& command) {
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
      ::pclose(p);
    }
    return text;
  }

 private:
  TempFolder dir_;
  pid_t pid_ = -1;
  std::map<std::string, int> modules_;
};

}  // namespace qvcam::testing
