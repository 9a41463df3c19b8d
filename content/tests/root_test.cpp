/*
 * Tests where the content folder is found and when it counts as present, and the three states of
 * the list of code files that may be served: never set, set empty and set with names.
 */
#include "content/root.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::content {
namespace {

// The folder is ProgramData joined with "Brindlemoss Cam/Content". content_root() returns it only
// when a ".qvcontent" entry there resolves to a regular file.
TEST(ContentRoot, MarkerDecidesWhetherTheFolderIsPresent) {
  testing::TempFolder data;
  env::set("ProgramData", data.path().string());
  auto folder = data.path() / "Brindlemoss Cam" / "Content";
  EXPECT_EQ(content_folder_path(), folder);
  EXPECT_FALSE(content_root());
  std::filesystem::create_directories(folder / ".qvcontent");
  EXPECT_FALSE(content_root());  // a directory of that name does not count
  std::filesystem::remove(folder / ".qvcontent");
  ASSERT_TRUE(files::write_file(data.path() / "elsewhere", ""));
  // The link's target is a regular file, so content_root() accepts the marker even though the
  // entry itself is a link.
  std::filesystem::create_symlink(data.path() / "elsewhere", folder / ".qvcontent");
  EXPECT_EQ(content_root(), folder);  // a link to a regular file counts
  // With ProgramData gone, there is neither a path nor a root.
  env::unset("ProgramData");
  EXPECT_FALSE(content_root());
  EXPECT_FALSE(content_folder_path());
}

TEST(ServedList, ThreeStates) {
  // Not set yet, in a fresh process: no restriction.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs in a child process where the list was never set, so every name is allowed;
  // in this process the list is then set.
  EXPECT_EXIT(std::exit(is_served_code_file("anything.js") ? 0 : 1), ::testing::ExitedWithCode(0), "");
  set_served_code_files({});
  EXPECT_FALSE(is_served_code_file("anything.js"));
  // Matching is exact: case counts and a trailing slash is not stripped.
  set_served_code_files({{"engine/a.js", {}}});
  EXPECT_TRUE(is_served_code_file("engine/a.js"));
  EXPECT_FALSE(is_served_code_file("Engine/a.js"));
  EXPECT_FALSE(is_served_code_file("engine/a.js/"));
}

}  // namespace
}  // namespace qvcam::content
