/*
 * Tests folder_write_test on real temporary folders. A missing folder is made, and an old probe,
 * link or pipe at the probe name is replaced. A read-only probe, or a fault injected through
 * files::ScopedFaults, gives false, and so does a stalled step once a FakeClock reaches four
 * seconds.
 */
#include "app/write_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "platform/files.h"
#include "platform/folder_tree.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::app {
namespace {

using namespace std::chrono_literals;

TEST(FolderWriteTest, CreatesMissingFolderAndLeavesNoProbe) {
  testing::TempFolder dir;
  auto folder = dir / "a" / "b";
  EXPECT_TRUE(folder_write_test(folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(files::exists(folder / ".write-test"));
}

TEST(FolderWriteTest, OverwritesAnOldProbe) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / ".write-test", "old probe"));
  EXPECT_TRUE(folder_write_test(dir.path()));
  EXPECT_FALSE(files::exists(dir / ".write-test"));
}

TEST(FolderWriteTest, AnOldProbeThatIsALinkOrAPipeIsReplacedNotWrittenThrough) {
  testing::TempFolder dir;
  auto outside = dir / "notes.txt";
  ASSERT_TRUE(files::write_file(outside, "the teacher's notes"));
  auto library = dir / "library";
  ASSERT_TRUE(files::create_folders(library));
  // The old probe is a symbolic link to a file outside the folder. The test checks that the file
  // keeps its text and that the link itself is gone.
  std::filesystem::create_symlink(outside, library / ".write-test");
  EXPECT_TRUE(folder_write_test(library));
  EXPECT_EQ(*files::read_all(outside), "the teacher's notes");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(library / ".write-test")));

  // A named pipe at the probe name; writing through it would block until a reader opened it.
  ASSERT_EQ(::mkfifo((library / ".write-test").c_str(), 0600), 0);
  EXPECT_TRUE(folder_write_test(library));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(library / ".write-test")));
}

// A read-only probe (the owner's write bit off) is not replaced even where the account could
// (CI runs as root): the answer is false and the file stays as it was.
TEST(FolderWriteTest, FalseForAReadOnlyOldProbe) {
  testing::TempFolder dir;
  auto probe = dir / ".write-test";
  ASSERT_TRUE(files::write_file(probe, "old probe"));
  ASSERT_EQ(::chmod(probe.c_str(), 0444), 0);
  EXPECT_FALSE(folder_write_test(dir.path()));
  EXPECT_EQ(*files::read_all(probe), "old probe");
  EXPECT_TRUE(files::is_read_only(probe));
}

TEST(FolderWriteTest, FalseWhenTheFolderCannotBeMade) {
  testing::TempFolder dir;
  // A regular file stands where the folder should be, so create_folders fails.
  ASSERT_TRUE(files::write_file(dir / "file", ""));
  EXPECT_FALSE(folder_write_test(dir / "file"));
}

TEST(FolderWriteTest, FalseWhenTheProbeCannotBeWritten) {
  testing::TempFolder dir;
  files::ScopedFaults faults([](files::Op op, const files::path& p) -> std::optional<int> {
    if (op == files::Op::create && p.filename() == ".write-test") return 30;  // EROFS
    return std::nullopt;
  });
  EXPECT_FALSE(folder_write_test(dir.path()));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

TEST(FolderWriteTest, StalledFileSystemGivesFalseAfterFourSeconds) {
  testing::TempFolder dir;
  std::atomic<bool> release{false};
  std::atomic<bool> probe_done{false};
  std::atomic<int> removes{0};
  {
    // The hook blocks create_folders until release is set, holding the probe thread while the
    // caller waits on the clock.
    files::ScopedFaults faults([&](files::Op op, const files::path&) -> std::optional<int> {
      if (op == files::Op::create_folders) {
        while (!release) std::this_thread::sleep_for(1ms);
      }
      // The probe is removed after its write (an old one is cleared by the write itself).
      if (op == files::Op::remove && ++removes == 1) probe_done = true;
      return std::nullopt;
    });
    FakeClock clock;
    std::atomic<int> result{-1};
    std::thread caller([&] { result = folder_write_test(dir.path(), clock) ? 1 : 0; });
    // Waits until the caller is asleep on the fake clock before moving time, so each advance is
    // measured against its deadline.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(3999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result, -1) << "answered before the deadline";
    // This last millisecond reaches the 4 s deadline, so the caller returns false without the
    // probe thread having answered.
    clock.advance(1ms);
    caller.join();
    EXPECT_EQ(result, 0);
    // The scope must not end while the probe thread can still call the hook, which captures these
    // locals by reference. Waiting for its first remove shows it got past the blocked step.
    release = true;  // the late answer is dropped with the channel
    while (!probe_done) std::this_thread::sleep_for(1ms);
  }
}

}  // namespace
}  // namespace qvcam::app
