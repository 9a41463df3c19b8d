/*
 * Tests reserve_download_file and release_download_file in fresh temporary folders. Reserving
 * turns a page's suggested name into a bare file name inside the given folder, makes the folder
 * when missing, and numbers a taken name as "name (n).ext" so no existing file is overwritten.
 * Releasing removes a reservation only while it is still empty.
 */
#include "platform/webview/downloads.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::webview {
namespace {

std::string text_of(const std::filesystem::path& file) {
  auto r = files::read_all(file);
  return r ? *r : std::string();
}

// Turns a result into its file name or its error text, so each expectation compares one plain
// string.
std::string name_of(const Result<std::filesystem::path>& r) {
  return r ? r->filename().string() : "error: " + r.error().text;
}

TEST(Downloads, ANameAlreadyTakenGetsTheNextNumberAndNoFileIsOverwritten) {
  testing::TempFolder home;
  auto folder = home / "Downloads";  // not there yet
  auto first = reserve_download_file(folder, "my-sentences.json");
  EXPECT_EQ(name_of(first), "my-sentences.json");
  std::ofstream(*first) << "first export";
  EXPECT_EQ(name_of(reserve_download_file(folder, "my-sentences.json")), "my-sentences (1).json");
  // The "(1)" reservation was never written to, yet it still holds its name, so the third call
  // gets "(2)".
  EXPECT_EQ(name_of(reserve_download_file(folder, "my-sentences.json")), "my-sentences (2).json");
  EXPECT_EQ(text_of(*first), "first export");
  // A file the teacher named like a numbered one is never overwritten either.
  std::ofstream(folder / "notes (1).txt") << "kept";
  EXPECT_EQ(name_of(reserve_download_file(folder, "notes.txt")), "notes.txt");
  // "notes.txt" was free, so the first call took it; the next call skips the user's "notes
  // (1).txt" and lands on "(2)".
  EXPECT_EQ(name_of(reserve_download_file(folder, "notes.txt")), "notes (2).txt");
  EXPECT_EQ(text_of(folder / "notes (1).txt"), "kept");
}

TEST(Downloads, APageNamesAFileNeverAFolder) {
  testing::TempFolder home;
  auto folder = home / "Downloads";
  const std::pair<std::string, std::string> cases[] = {
      {"../../escape.sh", "escape.sh"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"..", "download"},
      {"", "download"},
      {" . ", "download"},
      {".hidden", "hidden"},
      {"line\nbreak.txt", "linebreak.txt"},
      {"trailing dots...", "trailing dots"},
      {"Brindlemoss-library.zip", "Brindlemoss-library.zip"},
      {"no extension", "no extension"},
  };
  for (const auto& [suggested, saved] : cases) {
    // Each suggestion starts from an empty folder, so no earlier case can push its name to a
    // numbered one.
    std::filesystem::remove_all(folder);
    auto r = reserve_download_file(folder, suggested);
    EXPECT_EQ(name_of(r), saved) << suggested;
    if (r) {
      // Whatever the suggestion held, the file lies directly in the folder.
      EXPECT_EQ(r->parent_path(), folder) << suggested;
    }
  }
  // The last case left "no extension" behind, so the same name gets " (1)" with no extension after
  // it; ".." falls back to "download", which "" has just taken.
  EXPECT_EQ(name_of(reserve_download_file(folder, "no extension")), "no extension (1)");
  EXPECT_EQ(name_of(reserve_download_file(folder, "")), "download");
  EXPECT_EQ(name_of(reserve_download_file(folder, "..")), "download (1)");
}

TEST(Downloads, DownloadsAtOnceTakeNamesOfTheirOwn) {
  testing::TempFolder home;
  std::vector<std::string> names(8);
  std::vector<std::thread> threads;
  for (auto& name : names)
    threads.emplace_back([&] { name = name_of(reserve_download_file(home.path(), "a.png")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST(Downloads, AFolderThatCannotBeMadeIsAnError) {
  testing::TempFolder home;
  // A plain file stands where the folder should be made.
  std::ofstream(home / "Downloads") << "a file, not a folder";
  auto r = reserve_download_file(home / "Downloads", "a.png");
  EXPECT_FALSE(r.ok());
}

TEST(Downloads, OnlyAnEmptyReservationIsReleased) {
  testing::TempFolder home;
  auto empty = *reserve_download_file(home.path(), "a.png");
  auto written = *reserve_download_file(home.path(), "b.png");
  std::ofstream(written) << "bytes";
  release_download_file(empty);
  // The written file still has its bytes, so this call leaves it in place.
  release_download_file(written);
  EXPECT_FALSE(files::exists(empty));
  EXPECT_TRUE(files::exists(written));
}

}  // namespace
}  // namespace qvcam::webview
