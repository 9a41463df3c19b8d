/*
 * Sets up each library test with its own temporary folder, the library root stored as its
 * "Brindlemoss Cam" subfolder, and the log written to a logs subfolder under a fake clock; the
 * destructor clears both so later tests start with no root. InstantClock stands in for the clock
 * that waiting code uses: each wait jumps its elapsed time to the deadline, so a test learns which
 * limit a caller used without sleeping.
 */
#pragma once
// A library root of its own per test, settled, and a clock whose waits pass at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/library_root.h"
#include "platform/log.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::library::testing {

// Every wait ends at its deadline at once; counts the time that "passed".
class InstantClock final : public Clock {
 public:
  MonoTime now() const override { return MonoTime{} + elapsed; }
  WallTime wall_now() const override { return WallTime{} + elapsed; }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, MonoTime deadline,
                  const std::function<bool()>& ready) override {
    if (ready()) return true;
    // elapsed becomes the deadline measured from zero and never moves back, e.g. a wait with a
    // 15-second limit leaves it at 15 seconds.
    if (deadline > now()) elapsed = deadline - MonoTime{};
    return ready();
  }
  std::chrono::steady_clock::duration elapsed{};
};

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest() {
    core::store_library_root(root());
    set_log_clock(&log_clock_);
    set_log_folder(temp_.path() / "logs");
  }
  ~LibraryTest() override {
    core::store_library_root(std::nullopt);
    set_log_clock(nullptr);
  }

  // The log's lines without their date and time: "[tag] text".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    auto names = files::list(temp_.path() / "logs");
    // With nothing logged yet the logs folder may be absent, which gives an empty list.
    if (!names) return out;
    for (const auto& name : *names) {
      std::ifstream in(temp_.path() / "logs" / name);
      for (std::string line; std::getline(in, line);) {
        // Each line starts with its date and time, then two spaces; at + 2 keeps the text from "["
        // on, and a line without that mark is kept whole.
        auto at = line.find("  [");
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
      }
    }
    return out;
  }

  std::filesystem::path root() const { return temp_.path() / "Brindlemoss Cam"; }
  std::filesystem::path put(const std::string& rel, const std::string& bytes = "x") const {
    auto p = root() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  qvcam::testing::TempFolder temp_;
  InstantClock clock_;
  FakeClock log_clock_;
};

}  // namespace qvcam::library::testing
