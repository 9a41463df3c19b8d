#include "platform/shared_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam {
namespace {

// A held file is kept by value in tables (a swap holds every checked file in a map until it is
// done): the descriptor must follow each move, and the file read on as it did where it was opened.
TEST(HeldFile, ReadsOnAfterBeingMovedAndItsSourceIsGone) {
  testing::TempFolder root;
  ASSERT_TRUE(files::create_folders(root / "video"));
  ASSERT_TRUE(files::write_file(root / "video/clip.mp4", "0123456789"));

  std::map<std::string, files::HeldFile> held;
  {
    auto opened = files::open_below(root.path(), "video/clip.mp4");
    ASSERT_TRUE(opened);
    held.emplace("clip", std::move(*opened));
  }
  files::HeldFile& file = held.at("clip");
  EXPECT_EQ(file.size(), 10u);
  EXPECT_EQ(file.identity_now(), file.identity());

  char buffer[16];
  ASSERT_EQ(*file.read_at(6, buffer, sizeof buffer), 4u);  // short at the end
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(*file.read_at(10, buffer, sizeof buffer), 0u);
  ASSERT_EQ(*file.read(buffer, 3), 3u);  // read_at left the position at the start
  EXPECT_EQ(std::string(buffer, 3), "012");
  ASSERT_EQ(*file.read(buffer, sizeof buffer), 7u);
  EXPECT_EQ(*file.read(buffer, sizeof buffer), 0u);

  // Each read passes the fault hook under the name it was opened by, and fails with its code.
  std::vector<files::path> asked;
  files::ScopedFaults faults([&](files::Op op, const files::path& p) -> std::optional<int> {
    if (op != files::Op::read) return std::nullopt;
    asked.push_back(p);
    return EIO;
  });
  EXPECT_EQ(file.read(buffer, sizeof buffer).error().code, EIO);
  EXPECT_EQ(file.read_at(0, buffer, sizeof buffer).error().code, EIO);
  EXPECT_EQ(asked, (std::vector<files::path>{root / "video/clip.mp4", root / "video/clip.mp4"}));
}

}  // namespace
}  // namespace qvcam
