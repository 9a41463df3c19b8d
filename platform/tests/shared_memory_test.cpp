/*
 * Checks shared memory named in the Windows style: "Local\" and "Global\" names map to POSIX
 * object names, an optional prefix from QVCAM_SHM_PREFIX keeps runs apart, and created objects are
 * shared, zero-filled and guarded against other owners. ScopedName gives each test a name unique
 * to this process and removes the object on both ends. ScopedPrefix sets the variable and restores
 * the old value, so a prefix change inside a test lasts only until the scope ends.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace qvcam::shm {
namespace {

// A name no other test process uses, removed again at the end.
class ScopedName {
 public:
  // The pid keeps concurrent test processes apart. Removing the object first clears any leftover
  // from an earlier run.
  explicit ScopedName(const std::string& tag)
      : name_("Local\\QvcamShmTest_" + tag + "_" + std::to_string(::getpid())) {
    remove(name_);
  }
  ~ScopedName() { remove(name_); }
  const std::string& operator*() const { return name_; }

 private:
  std::string name_;
};

// Sets QVCAM_SHM_PREFIX (or clears it for nullopt) and puts the old value back at the end.
class ScopedPrefix {
 public:
  explicit ScopedPrefix(std::optional<std::string> prefix) {
    // old_ stays nullopt when the variable was unset, so the destructor unsets it again.
    if (const char* old = std::getenv(kVariable)) old_ = old;
    set(prefix);
  }
  ~ScopedPrefix() { set(old_); }
  // Copying is deleted so that only one object restores the variable.
  ScopedPrefix(const ScopedPrefix&) = delete;
  ScopedPrefix& operator=(const ScopedPrefix&) = delete;

  static void set(const std::optional<std::string>& prefix) {
    if (prefix) {
      ::setenv(kVariable, prefix->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }

 private:
  static constexpr const char* kVariable = "QVCAM_SHM_PREFIX";
  std::optional<std::string> old_;
};

TEST(SharedMemoryNames, WindowsNamespacesMapToPosixObjects) {
  ScopedPrefix none(std::nullopt);
  struct Case {
    const char* name;
    const char* expected;
  };
  // "Local\" is dropped, and "Global\" becomes "Global.". An empty remainder, a '/' or a further
  // backslash gives "", meaning no usable name.
  const Case cases[] = {
      {"Local\\BrindlemossCam_Frames_v1", "/BrindlemossCam_Frames_v1"},
      {"Global\\BrindlemossCam_Frames_v1", "/Global.BrindlemossCam_Frames_v1"},
      {"Plain", "/Plain"},
      {"Local\\", ""},
      {"Local\\a/b", ""},
      {"Global\\a\\b", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(posix_name(c.name), c.expected) << c.name;
  // An overlong name also gives "".
  EXPECT_EQ(posix_name("Local\\" + std::string(300, 'x')), "");
}

TEST(SharedMemoryNames, APrefixGoesInFrontOfEveryObject) {
  ScopedPrefix prefix("qvcam-run7-");
  EXPECT_EQ(posix_name("Local\\BrindlemossCam_Frames_v1"), "/qvcam-run7-BrindlemossCam_Frames_v1");
  EXPECT_EQ(posix_name("Global\\BrindlemossCam_Frames_v1"), "/qvcam-run7-Global.BrindlemossCam_Frames_v1");
  EXPECT_EQ(posix_name("Local\\"), "");
  // The length limit counts the prefix, so 250 characters after it is already too long.
  EXPECT_EQ(posix_name("Local\\" + std::string(250, 'x')), "");

  // A prefix that would leave the object folder makes every name unusable, never the real one.
  for (const char* bad : {"a/b-", "../", "a\\b"}) {
    // set changes the variable directly, and the ScopedPrefix above still restores the original
    // value when the test ends.
    ScopedPrefix::set(bad);
    EXPECT_EQ(posix_name("Local\\BrindlemossCam_Frames_v1"), "") << bad;
    EXPECT_FALSE(SharedMemory::create("Local\\QvcamShmTest_bad", 4096).ok()) << bad;
  }
}

TEST(SharedMemory, RunsWithTheirOwnPrefixesNeverMeet) {
  const std::string pid = std::to_string(::getpid());
  const std::string first = "QvcamShmTest_a" + pid + "-";
  const std::string second = "QvcamShmTest_b" + pid + "-";
  const std::string name = "Local\\QvcamShmTest_channel";
  ScopedPrefix prefix(first);
  // Removes any object left over from an earlier run under this prefix.
  remove(name);
  auto mine = SharedMemory::create(name, 4096);
  ASSERT_TRUE(mine.ok()) << mine.error().text;
  std::memcpy(mine->data(), "mine", 4);
  // Where another process (a test's stand-in for a class app) finds it by the same rule.
  EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + first + "QvcamShmTest_channel"));

  // Under a second prefix, the same Windows name reaches a different object. It cannot be opened,
  // and a fresh create is zero-filled.
  ScopedPrefix::set(second);
  EXPECT_FALSE(SharedMemory::open_existing(name, 4096).ok());
  auto theirs = SharedMemory::create(name, 4096);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(theirs->data()[0], std::byte{0});
  // The remove runs under the second prefix, so only that object goes, and "mine" is still found
  // below.
  remove(name);

  ScopedPrefix::set(first);
  auto again = SharedMemory::open_existing(name, 4096);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::memcmp(again->data(), "mine", 4), 0);
  remove(name);
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + first + "QvcamShmTest_channel"));
}

TEST(SharedMemory, CreateThenOpenSharesTheSameBytes) {
  ScopedName name("share");
  auto created = SharedMemory::create(*name, 8192);
  ASSERT_TRUE(created.ok()) << created.error().text;
  EXPECT_TRUE(
      std::all_of(created->data(), created->data() + 8192, [](std::byte b) { return b == std::byte{0}; }));
  std::memcpy(created->data() + 4000, "QVCF", 4);

  auto opened = SharedMemory::open_existing(*name, 8192);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(std::memcmp(opened->data() + 4000, "QVCF", 4), 0);
  std::memcpy(opened->data() + 8188, "back", 4);
  // A write through either view is seen in the other, so both views map one object.
  EXPECT_EQ(std::memcmp(created->data() + 8188, "back", 4), 0);

  // A second create opens the same object and keeps what it holds.
  auto again = SharedMemory::create(*name, 8192);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::memcmp(again->data() + 4000, "QVCF", 4), 0);
}

TEST(SharedMemory, OpenExistingRefusesMissingOrSmallerObjects) {
  ScopedName name("small");
  auto missing = SharedMemory::open_existing(*name, 4096);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().code, 0);

  auto small = SharedMemory::create(*name, 4096);
  ASSERT_TRUE(small.ok());
  // Asking for more bytes than the object holds is refused.
  auto larger = SharedMemory::open_existing(*name, 8192);
  EXPECT_FALSE(larger.ok());

  EXPECT_FALSE(SharedMemory::open_existing("Local\\bad/name", 4096).ok());
}

// An object of the channel's name that another account made first, or that others may write,
// is never used: neither opened nor taken over by a create.
TEST(SharedMemory, ObjectsOfOtherUsersOrWritableByOthersAreRefused) {
  ScopedName name("foreign");
  auto plant = [&](uid_t owner, mode_t mode) {
    remove(*name);
    // O_EXCL ensures the object is made fresh here, then given the case's mode and owner through
    // the descriptor.
    int fd = ::shm_open(posix_name(*name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8192), 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ASSERT_EQ(::fchown(fd, owner, static_cast<gid_t>(-1)), 0);
    ::close(fd);
  };
  struct Case {
    const char* what;
    bool other_owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"another user's, private", true, 0600},
      {"another user's, open to all", true, 0666},
      {"ours, others may write", false, 0602},
      {"ours, the group may write", false, 0620},
  };
  for (const auto& c : cases) {
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give an object away
    // geteuid() + 4242 is simply an account other than ours.
    plant(c.other_owner ? ::geteuid() + 4242 : ::geteuid(), c.mode);
    auto opened = SharedMemory::open_existing(*name, 4096);
    ASSERT_FALSE(opened.ok()) << c.what;
    // Both open_existing and create fail with EACCES, so a create never takes over the planted
    // object.
    EXPECT_EQ(opened.error().code, EACCES) << c.what;
    auto created = SharedMemory::create(*name, 4096);
    ASSERT_FALSE(created.ok()) << c.what;
    EXPECT_EQ(created.error().code, EACCES) << c.what;
  }
  // Ours and private: used.
  plant(::geteuid(), 0600);
  EXPECT_TRUE(SharedMemory::open_existing(*name, 4096).ok());
  EXPECT_TRUE(SharedMemory::create(*name, 4096).ok());
}

TEST(SharedMemory, CloseAndMoveLeaveOneOwner) {
  ScopedName name("move");
  auto created = SharedMemory::create(*name, 4096);
  ASSERT_TRUE(created.ok());
  SharedMemory moved = std::move(*created);
  // The moved-from object reports itself closed, leaving one owner of the mapping.
  EXPECT_FALSE(created->is_open());
  ASSERT_TRUE(moved.is_open());
  moved.data()[0] = std::byte{7};
  moved.close();
  // A second close does nothing, and data() is null afterwards.
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(moved.data(), nullptr);

  // The object outlives the views until it is removed.
  auto reopened = SharedMemory::open_existing(*name, 4096);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->data()[0], std::byte{7});
  reopened->close();
  remove(*name);
  // After the remove, the name no longer opens.
  EXPECT_FALSE(SharedMemory::open_existing(*name, 4096).ok());
}

}  // namespace
}  // namespace qvcam::shm
