/*
 * Checks the recycle bin for a file that lies on a separate tmpfs volume, where only the
 * ".Trash-<uid>" folder at the top of that volume can take it. The fixture mounts the volume,
 * points XDG_DATA_HOME at the temporary folder so the home trash lies elsewhere, and writes one
 * picture. The tests then cover a missing top trash being made private, an existing private one
 * being reused, and every unsafe shape being refused with the picture left in place.
 */
#include "platform/recycle_bin.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam {
namespace {

namespace fs = std::filesystem;

// A library on a file system of its own, with the home trash on another, so that only the
// ".Trash-<uid>" at the top of the library's file system can take its files.
class SecondVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(top_);
    // Mounting needs privileges. Without them the test is skipped, and mounted_ stays false so
    // TearDown leaves the environment alone.
    if (::mount("tmpfs", top_.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = true;
    saved_ = env::get("XDG_DATA_HOME");
    env::set("XDG_DATA_HOME", (dir_ / "data").string());
    fs::create_directories(top_ / "library");
    std::ofstream(picture_) << "meow";
  }
  void TearDown() override {
    if (!mounted_) return;
    if (saved_)
      env::set("XDG_DATA_HOME", *saved_);
    else
      env::unset("XDG_DATA_HOME");
    ::umount2(top_.c_str(), MNT_DETACH);
  }

  fs::path trash() const { return top_ / (".Trash-" + std::to_string(::getuid())); }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat reports a link's own mode rather than its target's. The mask keeps the permission,
    // setuid, setgid and sticky bits, and a missing path gives 0.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testing::TempFolder dir_;
  fs::path top_ = dir_ / "volume";
  fs::path picture_ = top_ / "library/cat.png";
  bool mounted_ = false;
  std::optional<std::string> saved_;
};

TEST_F(SecondVolume, AMissingTopTrashIsMadePrivateAndTakesTheFile) {
  auto outcome = system_recycle_bin().move_to_bin(picture_);
  ASSERT_TRUE(outcome.ok()) << outcome.code;
  EXPECT_FALSE(fs::exists(picture_));
  EXPECT_EQ(*files::read_all(trash() / "files/cat.png"), "meow");
  EXPECT_TRUE(fs::is_regular_file(trash() / "info/cat.png.trashinfo"));
  // The trash and both of its subfolders must be owner-only.
  EXPECT_EQ(mode_of(trash()), 0700u);
  EXPECT_EQ(mode_of(trash() / "files"), 0700u);
  EXPECT_EQ(mode_of(trash() / "info"), 0700u);
}

TEST_F(SecondVolume, AGoodTopTrashIsUsedAsItIs) {
  fs::create_directories(trash() / "files");
  fs::create_directories(trash() / "info");
  ::chmod(trash().c_str(), 0700);
  // A file already in the trash must survive, showing the existing folder was used rather than
  // remade.
  std::ofstream(trash() / "files/old.png") << "old";
  ASSERT_TRUE(system_recycle_bin().move_to_bin(picture_).ok());
  EXPECT_EQ(*files::read_all(trash() / "files/cat.png"), "meow");
  EXPECT_EQ(*files::read_all(trash() / "files/old.png"), "old");
}

// A top trash that is a link, holds links, belongs to another account or lets others in is
// never used: the file stays where it was and the bin refuses.
TEST_F(SecondVolume, ATopTrashThatIsNotPrivatelyOursIsRefused) {
  auto evil = top_ / "evil";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"trash a link", [&] { fs::create_directory_symlink(evil, trash()); }},
      {"files a link",
       [&] {
         fs::create_directory(trash());
         ::chmod(trash().c_str(), 0700);
         fs::create_directory(trash() / "info");
         fs::create_directory_symlink(evil / "files", trash() / "files");
       }},
      {"info a link",
       [&] {
         fs::create_directory(trash());
         ::chmod(trash().c_str(), 0700);
         fs::create_directory(trash() / "files");
         fs::create_directory_symlink(evil / "info", trash() / "info");
       }},
      {"another account's",
       [&] {
         fs::create_directories(trash() / "files");
         fs::create_directories(trash() / "info");
         ::chmod(trash().c_str(), 0700);
         // Giving the folder to another uid needs root, and the assertion fails without it.
         ASSERT_EQ(::chown(trash().c_str(), 65534, 65534), 0);
       }},
      {"files of another account",
       [&] {
         fs::create_directories(trash() / "files");
         fs::create_directories(trash() / "info");
         ::chmod(trash().c_str(), 0700);
         ASSERT_EQ(::chown((trash() / "files").c_str(), 65534, 65534), 0);
       }},
      {"open to others",
       [&] {
         fs::create_directories(trash() / "files");
         fs::create_directories(trash() / "info");
         ::chmod(trash().c_str(), 0777);
       }},
      {"a file", [&] { std::ofstream(trash()) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no trash and an empty "evil" target. If "evil" is still empty
    // afterwards, nothing was written through a link.
    fs::remove_all(trash());
    fs::remove_all(evil);
    fs::create_directories(evil / "files");
    fs::create_directories(evil / "info");
    c.make();
    auto outcome = system_recycle_bin().move_to_bin(picture_);
    EXPECT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.in_use);
    EXPECT_EQ(*files::read_all(picture_), "meow");
    EXPECT_TRUE(fs::is_empty(evil / "files"));
    EXPECT_TRUE(fs::is_empty(evil / "info"));
    // Only when "files" is a real folder rather than a link can the picture be looked for in it.
    if (fs::is_directory(fs::symlink_status(trash() / "files"))) {
      EXPECT_FALSE(fs::exists(trash() / "files/cat.png"));
    }
  }
}

}  // namespace
}  // namespace qvcam
