/*
 * Runs the program's command-line entry point to check the microphone modes. A mode either ends
 * the process with an exit code or, when no mode is found, returns nullopt for a normal start.
 * Setup points LOCALAPPDATA into the test folder. Logs are then gathered from both the test's own
 * log folder and the app's local-data log folder.
 */
#include <gtest/gtest.h>

#include "app/entry.h"
#include "app/tests/shell_fixture.h"
#include "platform/startup_entry.h"

namespace qvcam::app {
namespace {

class MicModes : public testing::ShellTest {
 protected:
  // The old LOCALAPPDATA value is kept in saved_ before the variable is pointed at dir_/local, so
  // the app's local data lands inside the test folder.
  void SetUp() override {
    ShellTest::SetUp();
    saved_.emplace_back("LOCALAPPDATA", env::get("LOCALAPPDATA"));
    env::set("LOCALAPPDATA", (dir_ / "local").string());
  }
  // Joins every file in both log folders, skipping a folder that cannot be listed.
  std::string log_text() {
    std::string text;
    for (auto folder : {dir_ / "logs", dir_ / "local" / kAppIdentifier / "logs"}) {
      auto names = files::list(folder);
      if (!names) continue;
      for (const auto& n : *names) text += testing::read_file(folder / n);
    }
    return text;
  }
};

// A bare --mic-guard and the --mic-guard-launch switch are no mode and give a normal start. A bad
// number ends with exit 0 and logs nothing under [mic]. The bad numbers are a sign, trailing text,
// empty, a lone plus, and 4294967296, one past the 32-bit maximum.
TEST_F(MicModes, GuardSwitchNeedsAnArgumentAndABadOneEndsSilently) {
  EXPECT_EQ(serve_command_line({"brindlemoss_cam", "--mic-guard"}), std::nullopt)
      << "no argument: no mode, a normal start";
  EXPECT_EQ(serve_command_line({"brindlemoss_cam", "--background", "--mic-guard-launch"}), std::nullopt);
  for (const char* bad : {"-42", "42x", "", "+", "4294967296"})
    EXPECT_EQ(serve_command_line({"brindlemoss_cam", "--mic-guard", bad}), 0) << bad;
  EXPECT_EQ(log_text().find("[mic]"), std::string::npos);
}

TEST_F(MicModes, SignInModeIsFoundAnywhereDeletesItsEntryAndLogsWhyItDidNothing) {
  auto entry = *autostart_file("Brindlemoss Cam microphone");
  // Writes the autostart entry that --mic-restore is expected to delete.
  ASSERT_TRUE(StartupEntry(entry, "/opt/x", {"--mic-restore"}).set_enabled(true).ok());
  // The mode is found after another switch and ends with exit 0.
  EXPECT_EQ(serve_command_line({"brindlemoss_cam", "--background", "--mic-restore"}), 0);
  EXPECT_FALSE(files::exists(entry));
  EXPECT_NE(log_text().find("[mic] sign-in safety entry: nothing to do (no microphone was left muted)"),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace qvcam::app
