/*
 * Test setup for microphone tests. SetUp points APPDATA at a temporary folder, plugs two
 * microphones into the test sound server with both switched on, and installs a MicSystem. Its
 * clock, process list, process watch, guard launch, notification and sign-in entry path are all
 * answered from this fixture's fields. Tests steer what the code sees through running_, ended_,
 * shutting_down_ and program_. They read back guard_launches_, note_at_launch_, muted_at_launch_
 * and notifications_. TearDown uninstalls the system and restores the saved environment.
 */
#pragma once
// A sound server with two microphones, a settings and log folder of the test's own, a fake clock
// and a machine whose answers the test chooses.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mic/mic_system.h"
#include "mic/note.h"
#include "platform/audio_endpoints.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/tests/sound_server.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::mic::testing {

using namespace std::chrono_literals;

// The process identifier that current_pid reports for the code under test.
inline constexpr uint32_t kOwnPid = 4242;
inline constexpr const char* kProgram = "/opt/Brindlemoss Cam/brindlemoss_cam";

// Process watch whose end is the fixture's ended_ flag, shared by every watch handed out.
class FakeWatch final : public ProcessWatch {
 public:
  explicit FakeWatch(std::atomic<bool>& ended) : ended_(ended) {}
  bool ended_within(Millis slice) override {
    if (ended_) return true;
    // Sleeps in real time for at most 5 ms, not on the fake clock, so a waiting watch never counts
    // as a sleeper for run_on_clock.
    std::this_thread::sleep_for(std::min(slice, Millis(5)));
    return ended_.load();
  }

 private:
  // Refers to the fixture's flag, so the fixture must outlive every watch it hands out.
  std::atomic<bool>& ended_;
};

class MicTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Saved before anything is set, so TearDown can put back or unset each variable as it was.
    for (const char* name : {"APPDATA", "HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"})
      saved_env_.emplace_back(name, env::get(name));
    env::set("APPDATA", (dir_->path() / "roaming").string());
    // A fixed wall time, so the fake clock starts from the same point in every test.
    clock_.set_wall(WallTime{} + std::chrono::seconds(1741100829));
    set_log_clock(&clock_);
    set_log_folder(dir_->path() / "logs");
    server_->plug("desk", "Desk microphone");
    server_->plug("headset", "Headset");
    // The server remembers a re-plugged microphone's mute; each test starts with both on.
    server_->set_muted("desk", false);
    server_->set_muted("headset", false);
    MicSystem s;
    s.clock = &clock_;
    // Every note written by the code under test therefore names kOwnPid.
    s.current_pid = [] { return kOwnPid; };
    s.program_path = [this] { return program_; };
    s.shutting_down = [this] { return shutting_down_.load(); };
    // Only pids listed in running_ are running; the mapped string is the program path that the
    // system reports for that pid.
    s.process_program = [this](uint32_t pid) -> std::optional<std::string> {
      auto it = running_.find(pid);
      if (it == running_.end()) return std::nullopt;
      return it->second;
    };
    // A pid that is not running gets no watch, so a watch is only handed out for a living process.
    s.watch_process = [this](uint32_t pid) -> std::unique_ptr<ProcessWatch> {
      if (!running_.count(pid)) return nullptr;
      return std::make_unique<FakeWatch>(ended_);
    };
    s.launch_guard = [this](uint32_t pid) {
      // The note is on disk before the guard starts and before anything is muted.
      guard_launches_.push_back(pid);
      note_at_launch_ = read_mic_note();
      muted_at_launch_ = muted_now();
    };
    s.desktop_notification = [this](const std::string& title, const std::string&) {
      notifications_.push_back(title);
      return true;
    };
    s.sign_in_entry_file = [this] { return std::optional(entry_file()); };
    // All recorded and steering state is reset here, so fresh() can start a case over by calling
    // TearDown and SetUp.
    running_.clear();
    ended_ = false;
    shutting_down_ = false;
    program_ = kProgram;
    guard_launches_.clear();
    note_at_launch_.reset();
    muted_at_launch_.clear();
    notifications_.clear();
    // Installed last, once every hook's state is reset.
    system_.emplace(std::move(s));
  }
  void TearDown() override {
    // The system is uninstalled before the log clock is cleared and the environment is put back.
    system_.reset();
    set_log_clock(nullptr);
    for (auto& [name, value] : saved_env_) {
      if (value)
        env::set(name, *value);
      else
        env::unset(name);
    }
    saved_env_.clear();
  }

  std::filesystem::path entry_file() const {
    return dir_->path() / "roaming" / "autostart" / "Brindlemoss Cam microphone.desktop";
  }
  std::filesystem::path note_file() const {
    return dir_->path() / "roaming" / "Brindlemoss Cam Settings" / kNoteFile;
  }
  bool entry_exists() const { return files::exists(entry_file()); }

  // The texts of the "mic" lines logged so far.
  std::vector<std::string> mic_lines() const {
    std::vector<std::string> out;
    auto names = files::list(dir_->path() / "logs");
    if (!names) return out;
    for (const auto& name : *names) {
      auto text = files::read_all(dir_->path() / "logs" / name);
      if (!text) continue;
      size_t at = 0;
      // Walks the files line by line; a last line without a newline is still read.
      while (at < text->size()) {
        size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        auto line = text->substr(at, end - at);
        // Only the text after the "[mic] " tag is kept; 6 is the length of that tag.
        if (auto tag = line.find("[mic] "); tag != std::string::npos) out.push_back(line.substr(tag + 6));
        at = end + 1;
      }
    }
    return out;
  }

  std::vector<std::string> muted_now() {
    std::vector<std::string> out;
    for (const char* id : {"desk", "headset"})
      if (server_->muted(id)) out.push_back(id);
    return out;
  }

  // A note written in this start of the machine, with keep unset.
  Note note_of(uint32_t pid, std::vector<Mic> mics) {
    return Note{pid, kProgram, std::move(mics), boot_value_now(), false};
  }

  // Runs `work` on a thread and moves the fake clock whenever it sleeps, until it returns.
  template <class Work>
  void run_on_clock(Work work, Millis step = 500ms) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      work();
      done = true;
    });
    // Time moves only while the work sleeps on the fake clock, one step at a time, so a busy
    // thread never sees time jump.
    while (!done) {
      if (clock_.sleepers() > 0) {
        clock_.advance(step);
        // Give a sleeper whose time has come the chance to wake before time moves on again.
        for (int i = 0; i < 40 && clock_.sleepers() > 0; ++i)
          std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    t.join();
  }

  static inline const Mic kDesk{"desk", "Desk microphone"};
  static inline const Mic kHeadset{"headset", "Headset"};

  // A fresh folder, microphones and machine, for each case of a table.
  void fresh() {
    // TearDown comes first, so the environment is restored before SetUp saves it again for the new
    // folder.
    TearDown();
    dir_ = std::make_unique<qvcam::testing::TempFolder>();
    // Unplugging everything lets SetUp plug both microphones again from scratch.
    server_->unplug_all();
    SetUp();
  }

  // Created with the fixture, so the first SetUp already has a folder and a server.
  std::unique_ptr<qvcam::testing::TempFolder> dir_ = std::make_unique<qvcam::testing::TempFolder>();
  std::unique_ptr<qvcam::testing::SoundServer> server_ = std::make_unique<qvcam::testing::SoundServer>();
  FakeClock clock_;
  std::optional<std::filesystem::path> program_{kProgram};
  std::atomic<bool> shutting_down_{false};
  std::map<uint32_t, std::string> running_;
  std::atomic<bool> ended_{false};
  std::vector<uint32_t> guard_launches_;
  std::optional<Note> note_at_launch_;
  std::vector<std::string> muted_at_launch_;
  std::vector<std::string> notifications_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::optional<ScopedMicSystem> system_;
};

}  // namespace qvcam::mic::testing
