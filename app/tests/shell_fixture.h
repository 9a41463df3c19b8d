#pragma once
// A settings folder, log folder and library root of their own for each test, local time in UTC
// and a fake clock dating the log lines, so texts, file names and log lines compare exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/library_root.h"
#include "core/settings_store.h"
#include "platform/clock.h"
#include "platform/desktop_shell.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::app::testing {

using core::path;

inline std::string read_file(const path& p) {
  auto r = files::read_all(p);
  return r ? *r : std::string("<missing>");
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"APPDATA", "TZ", "HOME", "XDG_CONFIG_HOME", "QVCAM_TEXT_SIZE_PERCENT"})
      saved_.emplace_back(name, env::get(name));
    env::set("APPDATA", (dir_ / "roaming").string());
    env::set("TZ", "UTC0");
    env::unset("QVCAM_TEXT_SIZE_PERCENT");
    tzset();
    using namespace std::chrono_literals;
    clock_.set_wall(WallTime{} + 1741100829s);  // 2025-03-04 15:07:09 UTC
    set_log_clock(&clock_);
    set_log_folder(dir_ / "logs");
    core::store_library_root(dir_ / "library");
  }
  void TearDown() override {
    set_log_clock(nullptr);  // the log folder goes with the temporary folder
    for (auto& [name, value] : saved_) {
      if (value)
        env::set(name, *value);
      else
        env::unset(name);
    }
    tzset();
  }

  // Takes away every place the settings folder could come from.
  void remove_settings_folder() {
    env::unset("APPDATA");
    env::unset("HOME");
    env::unset("XDG_CONFIG_HOME");
  }

  path settings_dir() const { return dir_ / "roaming" / "Brindlemoss Cam Settings"; }
  path backups_dir() const { return dir_ / "library" / "Backups"; }

  // Every log line written during the test, without the date and time.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    auto names = files::list(dir_ / "logs");
    if (!names) return lines;
    for (const auto& name : *names) {
      auto text = read_file(dir_ / "logs" / name);
      size_t start = 0;
      while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto line = text.substr(start, end - start);
        auto body = line.find("  [");
        lines.push_back(body == std::string::npos ? line : line.substr(body + 2));
        start = end + 1;
      }
    }
    return lines;
  }

  qvcam::testing::TempFolder dir_;
  FakeClock clock_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Records what would have been handed to the desktop; can be told to refuse.
class FakeDesktop final : public DesktopShell {
 public:
  Result<void> open_url(const std::string& url) override { return record("url " + url); }
  Result<void> show_in_folder(const std::filesystem::path& file) override {
    return record("select " + file.string());
  }
  Result<void> open_folder(const std::filesystem::path& folder) override {
    return record("folder " + folder.string());
  }

  std::vector<std::string> calls;
  std::optional<int> refuse_with;

 private:
  Result<void> record(std::string call) {
    calls.push_back(std::move(call));
    if (refuse_with) return Error{"refused", *refuse_with};
    return {};
  }
};

}  // namespace qvcam::app::testing
