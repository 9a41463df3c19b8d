#pragma once
// A machine of its own for each test: the registry stand-in, the log and the virtual cameras
// all live in a fresh folder, set up the way the installer and Windows would leave them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames/camera_thread.h"
#include "frames/windows_build.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/media_foundation.h"
#include "platform/registry.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::frames::testing {

constexpr auto kMachine = registry::Root::local_machine;

inline std::string server_key(const char* clsid) {
  return std::string("SOFTWARE\\Classes\\CLSID\\") + clsid + "\\InprocServer32";
}

class CameraMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("ProgramData", (dir_ / "ProgramData").string());
    env::set("APPDATA", (dir_ / "AppData").string());
    set_log_folder(dir_ / "logs");
  }
  void TearDown() override { set_log_folder(dir_ / "logs-after"); }

  void set_build(const std::string& text) {
    ASSERT_TRUE(registry::set_string(kMachine, kCurrentVersionKey, "CurrentBuildNumber", text));
  }
  void set_architecture(const std::string& text) {
    ASSERT_TRUE(registry::set_string(kMachine,
                                     "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                                     "PROCESSOR_ARCHITECTURE", text));
  }
  // Registers a component the way its own registration does, with an existing file.
  std::filesystem::path register_component(const char* clsid) {
    auto file = dir_ / (std::string(clsid) + ".dll");
    EXPECT_TRUE(files::write_file(file, "MZ"));
    EXPECT_TRUE(registry::set_string(kMachine, server_key(clsid), std::nullopt, file.string()));
    return file;
  }
  void register_source() { register_component(kMfSourceClsid); }
  void register_filter() { register_component(kDShowFilterClsid); }

  // The names in the system's list of video-capture sources.
  static std::vector<std::string> listed_cameras() {
    EXPECT_FALSE(media_foundation::startup());
    auto sources = media_foundation::video_capture_sources();
    media_foundation::shutdown();
    std::vector<std::string> names;
    for (const auto& s : std::get<std::vector<media_foundation::CaptureSource>>(sources)) {
      names.push_back(s.friendly_name.value_or("?"));
    }
    return names;
  }

  // The day's log lines as "[tag] text", without their time.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    auto names = files::list(dir_ / "logs");
    if (!names) return lines;
    for (const auto& name : *names) {
      auto text = files::read_all(dir_ / "logs" / name);
      if (!text) continue;
      size_t start = 0;
      while (start < text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        auto line = text->substr(start, end - start);
        auto gap = line.find("  ");
        lines.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
        start = end + 1;
      }
    }
    return lines;
  }

  ::qvcam::testing::TempFolder dir_;
};

// Faults with one member set (designated initializers would leave the others to warnings).
template <class M, class V>
media_foundation::Faults fault(M media_foundation::Faults::*member, V value) {
  media_foundation::Faults f;
  f.*member = std::move(value);
  return f;
}

// A Register reply that says the camera is registered.
inline const std::optional<RegisterReply> kRegistered{RegisterReply{}};

// A Register sent and waited for, as the registration does it.
inline std::optional<RegisterReply> send_register(Camera& cam) {
  auto [reply, answer] = reply_channel<RegisterReply>();
  camera_request(cam, RegisterRequest{std::move(reply)});
  return answer.wait();
}

}  // namespace qvcam::frames::testing
