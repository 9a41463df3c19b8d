#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/tests/temp_folder.h"

namespace qvcam {
namespace {

TEST(Files, WriteReadAppendRoundTrip) {
  testing::TempFolder dir;
  auto file = dir / "a.txt";
  ASSERT_TRUE(files::write_file(file, "one", true));
  ASSERT_TRUE(files::append(file, "+two"));
  auto text = files::read_all(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "one+two");
  ASSERT_TRUE(files::write_file(file, "x"));
  EXPECT_EQ(*files::read_all(file), "x");
}

TEST(Files, ErrorsReadAsSystemMessageAndCode) {
  testing::TempFolder dir;
  auto r = files::read_all(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(r.error().code, 2);
}

TEST(Files, RenameReplacesTarget) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "new", "new"));
  ASSERT_TRUE(files::write_file(dir / "old", "old"));
  ASSERT_TRUE(files::rename_replace(dir / "new", dir / "old"));
  EXPECT_EQ(*files::read_all(dir / "old"), "new");
  EXPECT_FALSE(files::exists(dir / "new"));
}

TEST(Files, ListGivesNamesWithoutDots) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "b", ""));
  ASSERT_TRUE(files::create_folders(dir / "sub" / "deeper"));
  auto names = files::list(dir.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "sub"}));
}

TEST(Files, CreateFoldersFailsOverAFile) {
  testing::TempFolder dir;
  ASSERT_TRUE(files::write_file(dir / "plain", ""));
  EXPECT_FALSE(files::create_folders(dir / "plain"));
  EXPECT_FALSE(files::create_folders(dir / "plain" / "below"));
}

TEST(Files, InjectedFaultFailsOnlyTheChosenStep) {
  testing::TempFolder dir;
  auto file = dir / "f";
  files::ScopedFaults faults([](files::Op op, const files::path&) -> std::optional<int> {
    if (op == files::Op::flush) return 28;  // ENOSPC
    return std::nullopt;
  });
  ASSERT_TRUE(files::write_file(file, "not durable"));
  auto r = files::write_file(file, "durable", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 28);
  EXPECT_NE(r.error().text.find("(os error 28)"), std::string::npos);
}

}  // namespace
}  // namespace qvcam
