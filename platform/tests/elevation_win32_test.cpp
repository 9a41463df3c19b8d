// The rights layer against the real token, process and shell calls (run under Wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/elevation.h"

namespace qvcam::elevation {
namespace {

TEST(Elevation, OwnTokenAnswersAndAnotherProcessIsReadThroughItsOwnHandle) {
  auto& system = system_elevation();
  Elevation own = system.own();
  EXPECT_NE(own, Elevation::undetermined);
  EXPECT_EQ(system.of_process(GetCurrentProcessId()), own);
  // No such process: it cannot be opened, so nothing is known about it.
  EXPECT_EQ(system.of_process(0xFFFFFFF0u), Elevation::undetermined);
}

TEST(Elevation, ExplorerAndOwnProgramAreRealFiles) {
  auto& system = system_elevation();
  auto explorer = system.explorer();
  EXPECT_EQ(explorer.filename(), "explorer.exe");
  EXPECT_TRUE(explorer.is_absolute()) << explorer.string();
  EXPECT_TRUE(std::filesystem::exists(explorer)) << explorer.string();
  auto own = system.own_program();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->filename(), "platform_win_tests.exe");
}

TEST(Elevation, StartReportsWhetherTheChildStarted) {
  auto& system = system_elevation();
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::filesystem::path cmd = std::filesystem::path(std::wstring(folder, n)) / "cmd.exe";
  EXPECT_TRUE(system.start_with_argument(cmd, "/c"));
  EXPECT_FALSE(system.start_with_argument(
      std::filesystem::path(std::wstring(folder, n)) / "no such program.exe", "C:\\Program Files\\x"));
}

}  // namespace
}  // namespace qvcam::elevation
