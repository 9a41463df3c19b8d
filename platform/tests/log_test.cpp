/*
 * Checks the daily log: one file per local date named camera-YYYY-MM-DD.log, lines stamped to the
 * millisecond with a bracketed source, and lines dropped quietly when the folder is gone. It also
 * checks init_logging's folder under LOCALAPPDATA and the pruning of ".log" files when
 * set_log_folder is called. The DailyLog fixture pins TZ to UTC and installs a FakeClock through
 * set_log_clock, and TearDown undoes both so later tests see the real clock and zone.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam {
namespace {

using namespace std::chrono_literals;

std::string read(const std::filesystem::path& p) {
  // A missing or unreadable file reads as empty, so the expected text is compared against ""
  // instead of failing here.
  return files::read_all(p).ok() ? *files::read_all(p) : "";
}

std::vector<std::string> sorted_names(const std::filesystem::path& folder) {
  auto names = *files::list(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// Local time is UTC and the log's clock is fake, so file names and lines are exact.
class DailyLog : public ::testing::Test {
 protected:
  void SetUp() override {
    old_tz_ = env::get("TZ");
    env::set("TZ", "UTC0");
    tzset();
    // 2025-03-04 23:59:59.250 UTC
    clock_.set_wall(WallTime{} + 1741132799s + 250ms);
    set_log_clock(&clock_);
  }
  void TearDown() override {
    set_log_clock(nullptr);
    if (old_tz_)
      env::set("TZ", *old_tz_);
    else
      env::unset("TZ");
    tzset();
  }
  testing::TempFolder dir_;
  FakeClock clock_;
  std::optional<std::string> old_tz_;
};

TEST_F(DailyLog, LineLayoutAndDailyFileAcrossMidnight) {
  auto folder = dir_ / "logs";
  set_log_folder(folder);
  log_line("app", "before midnight");
  clock_.advance(750ms);
  // 23:59:59.250 plus 750 ms is exactly 00:00:00.000 on 5 March, so this line opens a new file.
  // The embedded newline is written as is, with no stamp on the second line.
  log_line("page", "two\nlines");
  EXPECT_EQ(read(folder / "camera-2025-03-04.log"), "2025-03-04 23:59:59.250  [app] before midnight\n");
  EXPECT_EQ(read(folder / "camera-2025-03-05.log"), "2025-03-05 00:00:00.000  [page] two\nlines\n");
}

TEST_F(DailyLog, MissingFolderDropsLinesQuietly) {
  set_log_folder(dir_ / "gone");
  std::filesystem::remove_all(dir_ / "gone");
  log_line("app", "dropped");  // must not throw or create anything
  EXPECT_FALSE(files::exists(dir_ / "gone"));
}

TEST_F(DailyLog, InitLoggingUsesLocalAppData) {
  auto old = env::get("LOCALAPPDATA");
  env::set("LOCALAPPDATA", dir_.path().string());
  init_logging();
  // The folder is LOCALAPPDATA, then kAppIdentifier, then logs, and the file name takes its date
  // from the fake clock.
  EXPECT_EQ(log_folder(), dir_.path() / kAppIdentifier / "logs");
  log_line("app", "x");
  EXPECT_TRUE(files::exists(dir_.path() / kAppIdentifier / "logs" / "camera-2025-03-04.log"));
  if (old)
    env::set("LOCALAPPDATA", *old);
  else
    env::unset("LOCALAPPDATA");
}

struct PruneCase {
  const char* name;
  int camera_files;
  int directshow_files;
  int camera_kept;
  int directshow_kept;
};

class LogPruning : public ::testing::TestWithParam<PruneCase> {};

// Every ".log" entry counts together and the 14 that sort last by name stay: all "camera-" names
// sort before all "directshow-" names, so DirectShow's files push the program's own out first.
TEST_P(LogPruning, KeepsTheFourteenLogFilesThatSortLast) {
  const auto& c = GetParam();
  testing::TempFolder dir;
  auto day = [](int i) { return fmt::format("2025-01-{:02}.log", i + 1); };
  for (int i = 0; i < c.camera_files; ++i) ASSERT_TRUE(files::write_file(dir / ("camera-" + day(i)), ""));
  for (int i = 0; i < c.directshow_files; ++i)
    ASSERT_TRUE(files::write_file(dir / ("directshow-" + day(i)), ""));
  for (auto other : {"notes.txt", "x.LOG", ".log", "openvino-bench-1.txt"})
    ASSERT_TRUE(files::write_file(dir / other, ""));

  // Pointing the log at the folder is what prunes it, and the names are read only after this call.
  set_log_folder(dir.path());

  auto names = sorted_names(dir.path());
  auto kept = [&](std::string_view family, int files) {
    std::vector<std::string> left;
    for (const auto& n : names)
      if (n.starts_with(family)) left.push_back(n);
    std::vector<std::string> newest;
    // The survivors must be the last days created. With 10 camera files and 4 left, i runs from 6
    // to 9, giving 2025-01-07 through 2025-01-10.
    for (int i = files - static_cast<int>(left.size()); i < files; ++i)
      newest.push_back(std::string(family) + day(i));
    EXPECT_EQ(left, newest) << family;  // the newest dates, in order
    return static_cast<int>(left.size());
  };
  EXPECT_EQ(kept("camera-", c.camera_files), c.camera_kept);
  EXPECT_EQ(kept("directshow-", c.directshow_files), c.directshow_kept);
  // ".log" sorts before every "camera-" name, so it would be the first to go if it counted; its
  // survival shows it does not, and the names without ".log" stay as well.
  for (auto other : {"notes.txt", "x.LOG", ".log", "openvino-bench-1.txt"})
    EXPECT_TRUE(files::exists(dir / other));
}

// In directshow_burst 35 files count, and the 14 that sort last are the directshow days 17 to 30,
// so no camera file stays.
INSTANTIATE_TEST_SUITE_P(Folders, LogPruning,
                         ::testing::Values(PruneCase{"twenty_program_files", 20, 0, 14, 0},
                                           PruneCase{"fourteen_kept_whole", 14, 0, 14, 0},
                                           PruneCase{"ten_and_ten", 10, 10, 4, 10},
                                           PruneCase{"seven_and_seven", 7, 7, 7, 7},
                                           PruneCase{"directshow_burst", 5, 30, 0, 14},
                                           PruneCase{"fifteen_directshow", 3, 15, 0, 14}),
                         [](const auto& p) { return p.param.name; });

// A ".log" file of another name counts with the rest and goes first when it sorts first.
TEST(LogPruning, OtherLogFilesCountWithTheRest) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "a-other.log", ""));
  for (int i = 0; i < 14; ++i)
    ASSERT_TRUE(files::write_file(dir / fmt::format("camera-2025-01-{:02}.log", i + 1), ""));
  set_log_folder(dir.path());
  // Fifteen files count here, and the one name that sorts before all the camera- names is the one
  // removed.
  EXPECT_FALSE(files::exists(dir / "a-other.log"));
  EXPECT_TRUE(files::exists(dir / "camera-2025-01-01.log"));
  EXPECT_EQ(sorted_names(dir.path()).size(), 14u);
}

}  // namespace
}  // namespace qvcam
