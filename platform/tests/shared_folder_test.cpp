#include "platform/shared_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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
  // A part is read whole, or not at all where the file ends before it.
  EXPECT_EQ(*file.read_part(7, 3), "789");
  EXPECT_EQ(*file.read_part(0, 0), "");
  EXPECT_EQ(file.read_part(8, 3).error().code, EIO);
  // A length no file here holds is refused, not allocated.
  EXPECT_EQ(file.read_part(0, UINT64_MAX).error().code, EIO);
  EXPECT_EQ(file.read_part(UINT64_MAX, 2).error().code, EIO);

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

// The content root lies below a folder every account writes into: a link another account put on
// its way is never followed, while links in folders only this account or the administrator write
// (where nobody else could have put them) are.
TEST(SharedRoot, ALinkOnTheWayIsFollowedOnlyWhereNoOtherAccountWrites) {
  testing::TempFolder top, elsewhere;
  namespace fs = std::filesystem;
  fs::create_directories(elsewhere / "Content");
  ASSERT_TRUE(files::write_file(elsewhere / "Content/a.png", "theirs"));
  fs::create_directories(top / "everyone");
  fs::permissions(top / "everyone", static_cast<fs::perms>(01777));
  fs::create_directory_symlink(elsewhere.path(), top / "everyone/Brindlemoss Cam");
  const auto root = top / "everyone/Brindlemoss Cam/Content";
  EXPECT_TRUE(files::root_is_linked(root));
  EXPECT_NE(files::look_below(root, "a.png").standing, files::Standing::plain);
  EXPECT_FALSE(files::open_below(root, "a.png"));
  EXPECT_FALSE(files::make_way_below(root, "b.png", true));
  EXPECT_FALSE(fs::exists(elsewhere / "Content/b.png"));

  fs::create_directories(top / "mine");
  fs::permissions(top / "mine", static_cast<fs::perms>(0755));
  fs::create_directory_symlink(elsewhere.path(), top / "mine/Brindlemoss Cam");
  EXPECT_FALSE(files::root_is_linked(top / "mine/Brindlemoss Cam/Content"));
  EXPECT_EQ(files::look_below(top / "mine/Brindlemoss Cam/Content", "a.png").standing, files::Standing::plain);
  // The root's own name is never followed; a missing root is not a link.
  fs::create_directory_symlink(elsewhere / "Content", top / "mine/Content");
  EXPECT_TRUE(files::root_is_linked(top / "mine/Content"));
  EXPECT_FALSE(files::root_is_linked(top / "mine/none"));
}

// A folder's listing judges each entry as a look at its name does (a second name or a link is no
// plain file), and is refused where a look below it would find a link or a file on the way.
TEST(SharedRoot, AListingLooksAtEachEntryAsALookAtItsName) {
  testing::TempFolder root;
  namespace fs = std::filesystem;
  fs::create_directories(root / "staging/folder");
  ASSERT_TRUE(files::write_file(root / "staging/plain", "12345"));
  ASSERT_TRUE(files::write_file(root / "staging/named-twice", "12"));
  fs::create_hard_link(root / "staging/named-twice", root / "second-name");
  fs::create_symlink(root / "staging/plain", root / "staging/link");
  ASSERT_EQ(::mkfifo((root / "staging/pipe").c_str(), 0600), 0);

  auto listed = files::list_below(root.path(), "staging");
  ASSERT_TRUE(listed);
  std::map<std::string, files::Look> looks(listed->begin(), listed->end());
  EXPECT_EQ(looks.size(), 5u);
  for (const char* name : {"plain", "named-twice", "link", "pipe", "folder"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(looks.contains(name));
    const auto one = files::look_below(root.path(), std::string("staging/") + name);
    EXPECT_EQ(looks[name].standing, one.standing);
    EXPECT_EQ(looks[name].meta.kind, one.meta.kind);
    EXPECT_EQ(looks[name].meta.size, one.meta.size);
    EXPECT_EQ(looks[name].owner, one.owner);
  }
  EXPECT_EQ(looks["plain"].standing, files::Standing::plain);
  EXPECT_EQ(looks["plain"].meta.size, 5u);

  fs::create_directory_symlink(root / "staging", root / "linked");
  EXPECT_EQ(files::list_below(root.path(), "linked").error().code, ELOOP);
  EXPECT_EQ(files::list_below(root.path(), "linked/folder").error().code, ELOOP);
  EXPECT_EQ(files::list_below(root.path(), "staging/plain").error().code, ENOTDIR);
  EXPECT_EQ(files::list_below(root.path(), "none").error().code, ENOENT);
}

// In a folder where only an entry's owner replaces it (the sticky bit, as Windows' rule for the
// program-data folder), another account's file stays; its own, a missing one, or any in an open
// folder may be replaced. Played by a child running as a second account.
TEST(SharedRoot, AnotherAccountsFileInAStickyFolderCannotBeReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  testing::TempFolder top;
  namespace fs = std::filesystem;
  fs::permissions(top.path(), static_cast<fs::perms>(0755));
  for (const char* f : {"sticky", "open"}) {
    fs::create_directories(top / f);
    ASSERT_TRUE(files::write_file(top / f / "theirs.png", "a"));
    ASSERT_TRUE(files::write_file(top / f / "mine.png", "b"));
    ASSERT_EQ(::chown((top / f / "mine.png").c_str(), 4242, 4242), 0);
  }
  fs::permissions(top / "sticky", static_cast<fs::perms>(01777));
  fs::permissions(top / "open", static_cast<fs::perms>(0777));
  EXPECT_TRUE(files::can_replace_below(top / "sticky", "theirs.png"));  // the administrator may
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(10);
    int code = 0;
    if (files::can_replace_below(top / "sticky", "theirs.png")) code |= 1;
    if (!files::can_replace_below(top / "sticky", "mine.png")) code |= 2;
    if (!files::can_replace_below(top / "sticky", "none.png")) code |= 4;
    if (!files::can_replace_below(top / "open", "theirs.png")) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qvcam
