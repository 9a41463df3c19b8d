// Replaying the swap journal: shared staged files, dropped and skipped elements, links on the
// way, files held open, and journals that are not journals.
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>

#include "content/manifest.h"
#include "content/outcome.h"
#include "content/swap.h"
#include "content/tests/fixtures.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "platform/shared_folder.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Staged names carry their bytes' SHA-256 and size.
const std::string kA = sha256_hex("abc") + "-3";
const std::string kB = sha256_hex("def") + "-3";

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_folder(logs_.path());
    root_ = data_.path() / "Content";
    staging_ = staging_folder(root_);
    fs::create_directories(staging_);
  }
  void TearDown() override { set_log_folder({}); }
  void stage(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(files::write_file(staging_ / name, bytes));
  }
  void journal(const std::vector<std::pair<std::string, std::string>>& moves) {
    ASSERT_TRUE(files::write_file(root_ / ".swap.json", journal_text(moves)));
  }
  std::string read(const fs::path& p) {
    auto r = files::read_all(p);
    return r ? *r : "<missing>";
  }
  std::string log() { return testing::log_text(logs_.path()); }
  // Plays a second account of the computer: the entry itself (a link, not what it leads to)
  // becomes theirs.
  void give_away(const fs::path& p) {
    if (::geteuid() == 0) ASSERT_EQ(::lchown(p.c_str(), 4242, 4242), 0);
  }
  // Entries of `folder` set aside under `prefix` and a time.
  size_t aside(const fs::path& folder, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().starts_with(prefix);
    return n;
  }

  ::qvcam::testing::TempFolder data_, logs_;
  fs::path root_, staging_;
};

TEST_F(Swap, JournalTextIsCompact) {
  EXPECT_EQ(journal_text({{"a/\"b\".png", kA}}), "[[\"a/\\\"b\\\".png\",\"" + kA + "\"]]");
  EXPECT_EQ(journal_text({}), "[]");
}

TEST_F(Swap, EmptyJournalIsDeleted) {
  ASSERT_TRUE(files::write_file(root_ / ".swap.json", "[]"));
  EXPECT_THAT(replay_swap_journal(root_).held, IsEmpty());
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
}

TEST_F(Swap, SharedStagedFileIsCopiedThenMovedAndASecondReplayFindsNothing) {
  stage(kA, "abc");
  journal({{"one/x.png", kA}, {"two/deep/y.png", kA}});
  EXPECT_THAT(replay_swap_journal(root_).held, IsEmpty());
  EXPECT_EQ(read(root_ / "one/x.png"), "abc");
  EXPECT_EQ(read(root_ / "two/deep/y.png"), "abc");
  EXPECT_FALSE(files::exists(staging_ / kA));
  EXPECT_FALSE(files::exists(root_ / "one" / ("." + kA + ".qvcopy")));
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  // Interrupted before the journal was deleted: the replay again skips every element.
  journal({{"one/x.png", kA}, {"two/deep/y.png", kA}});
  EXPECT_THAT(replay_swap_journal(root_).held, IsEmpty());
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  EXPECT_EQ(read(root_ / "one/x.png"), "abc");
}

// A replay cut short between a move's two renames leaves the checked file under its work name
// beside its target: the next replay finishes that move, for a file shared by several targets too.
// What stands there under that name but this account's file with the name's bytes is left alone.
TEST_F(Swap, AMoveCutShortBetweenItsRenamesIsFinished) {
  struct Case {
    std::string what;
    std::string bytes;
    bool theirs;
    bool finished;
    bool earlier_name = true;  // the work name an earlier release gave it
  };
  std::vector<Case> cases{{"the checked file", "abc", false, true},
                          {"other bytes", "xyz", false, false},
                          {"the checked file under this account's name", "abc", false, true, false}};
  if (::geteuid() == 0) cases.push_back({"another account's file", "abc", true, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directories(staging_);
    fs::create_directories(root_ / "two/deep");
    fs::create_directories(root_ / "one");
    ASSERT_TRUE(files::write_file(root_ / "one/x.png", "abc"));
    ASSERT_TRUE(files::write_file(root_ / "two/deep/y.png", "old"));
    const fs::path moving = root_ / "two/deep" / (c.earlier_name ? "." + kA + ".qvmove" : files::moving_name(kA));
    ASSERT_TRUE(files::write_file(moving, c.bytes));
    if (c.theirs) give_away(moving);
    journal({{"one/x.png", kA}, {"two/deep/y.png", kA}});
    auto replayed = replay_swap_journal(root_);
    EXPECT_THAT(replayed.held, IsEmpty());
    EXPECT_THAT(replayed.left_out, IsEmpty());
    EXPECT_EQ(read(root_ / "two/deep/y.png"), c.finished ? "abc" : "old");
    EXPECT_EQ(files::exists(moving), !c.finished);
    EXPECT_EQ(read(root_ / "one/x.png"), "abc");
    EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  }
}

// The journal is the program's own file: another account's, reached through a link at its name,
// is not replayed.
TEST_F(Swap, AJournalBehindALinkIsNotReplayed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  stage(kA, "abc");
  ASSERT_TRUE(files::write_file(data_ / "elsewhere.json", journal_text({{"one/x.png", kA}})));
  ASSERT_EQ(::chown((data_ / "elsewhere.json").c_str(), 65534, 65534), 0);
  fs::create_symlink(data_ / "elsewhere.json", root_ / ".swap.json");
  (void)replay_swap_journal(root_);
  EXPECT_FALSE(files::exists(root_ / "one/x.png"));
  EXPECT_EQ(read(staging_ / kA), "abc");
}

// A power cut must not keep the journal's removal while losing renames: every folder that got a
// new entry (new folders in their parents too) is flushed after the renames and before the
// journal goes, and the journal's removal is flushed in turn. A copy reaches the disk before its
// rename.
TEST_F(Swap, RenamesReachTheDiskBeforeTheJournalsRemovalDoes) {
  stage(kA, "abc");
  stage(kB, "def");
  journal({{"one/x.png", kA}, {"two/deep/y.png", kA}, {"z.png", kB}});
  std::vector<std::string> steps;
  auto name = [&](const fs::path& p) {
    return p == root_ ? std::string("root") : p.lexically_relative(root_).string();
  };
  files::ScopedFaults record([&](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op == files::Op::flush) steps.push_back("flush " + name(p));
    if (op == files::Op::rename) steps.push_back("rename " + name(p));
    if (op == files::Op::remove) steps.push_back("remove " + name(p));
    return std::nullopt;
  });
  EXPECT_THAT(replay_swap_journal(root_).held, IsEmpty());
  const std::string copy = "one/." + kA + ".qvcopy";
  auto at = [&](const std::string& step) {
    auto it = std::find(steps.begin(), steps.end(), step);
    EXPECT_NE(it, steps.end()) << step;
    return it - steps.begin();
  };
  EXPECT_LT(at("flush " + copy), at("rename one/x.png"));
  auto last_rename = at("rename z.png");
  EXPECT_GT(last_rename, at("rename two/deep/y.png"));
  for (const char* folder : {"flush one", "flush two", "flush two/deep", "flush root"}) {
    EXPECT_GT(at(folder), last_rename) << folder;
    EXPECT_LT(at(folder), at("remove .swap.json")) << folder;
  }
  EXPECT_EQ(steps.back(), "flush root");
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
}

TEST_F(Swap, AFolderFlushThatFailsKeepsTheJournalForAReplay) {
  stage(kA, "abc");
  journal({{"one/x.png", kA}});
  {
    files::ScopedFaults fail_flush([&](files::Op op, const fs::path& p) -> std::optional<int> {
      if (op == files::Op::flush && p == root_ / "one") return EIO;
      return std::nullopt;
    });
    EXPECT_THAT(replay_swap_journal(root_).held, IsEmpty());
  }
  EXPECT_EQ(read(root_ / "one/x.png"), "abc");
  EXPECT_TRUE(files::exists(root_ / ".swap.json"));
  EXPECT_THAT(replay_swap_journal(root_).held, IsEmpty());
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
}

TEST_F(Swap, ElementsThatAreNotPlainPicturePathsAreDroppedAndDoNotCountAsUses) {
  stage(kA, "abc");
  stage(std::string(64, 'a') + "-99999999999999999999999", "x");  // a size past 64 bits, staged
  std::string too_long_name(120 * 4, '\0');  // 120 characters of 4 bytes
  for (size_t i = 0; i < 120; ++i) too_long_name.replace(i * 4, 4, "\xF0\x9F\x98\x80");
  journal({
      {"x.png", kA},                                 // the last well-formed use of kA
      {"upper.png", std::string(64, 'A') + "-3"},    // upper-case digest
      {"dash.png", std::string(64, 'a') + "-3-4"},   // second "-"
      {"nodigits.png", std::string(64, 'a') + "-"},  // nothing after "-"
      {"../escape.png", kA},                         // leaves the folder
      {".staging/x.png", kA},                        // the folder's own bookkeeping
      {".qvindex.json", kA},
      {"big.png", std::string(64, 'a') + "-99999999999999999999999"},  // no 64-bit size
      {"props/" + too_long_name, kA},                // passes the rule, too long for a name here
  });
  EXPECT_THAT(replay_swap_journal(root_).held, IsEmpty());
  ASSERT_TRUE(is_content_path("props/" + too_long_name));
  EXPECT_EQ(read(root_ / "x.png"), "abc");  // renamed: it was the only well-formed use
  EXPECT_FALSE(files::exists(staging_ / kA));
  auto text = log();
  EXPECT_THAT(text, HasSubstr("a swap-journal entry was not a plain picture path (\"upper.png\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\"../escape.png\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\"dash.png\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\"nodigits.png\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\".staging/x.png\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\".qvindex.json\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\"big.png\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\"props/\xF0\x9F\x98\x80"));
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
}

// Every account writes into the shared folder: a link another account put where a folder of a
// target belongs is removed as an entry (what it leads to is left alone) and the file put in place.
TEST_F(Swap, ALinkOnTheWayIsRemovedAndTheFilePutInItsPlace) {
  fs::create_directories(data_.path() / "elsewhere");
  ASSERT_TRUE(files::write_file(data_.path() / "elsewhere/cat.png", "theirs"));
  fs::create_directory_symlink(data_.path() / "elsewhere", root_ / "props");
  give_away(root_ / "props");
  stage(kA, "abc");
  stage(kB, "def");
  journal({{"props/cat.png", kA}, {"plain/dog.png", kB}});
  auto replayed = replay_swap_journal(root_);
  EXPECT_THAT(replayed.held, IsEmpty());
  EXPECT_TRUE(replayed.left_out.empty());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "props")));
  EXPECT_EQ(read(root_ / "props/cat.png"), "abc");
  EXPECT_EQ(read(data_.path() / "elsewhere/cat.png"), "theirs");
  EXPECT_EQ(read(root_ / "plain/dog.png"), "def");
  EXPECT_THAT(log(), HasSubstr("props/cat.png: props was a link or junction; removed, the file is put in place"));
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
}

// What another account put where a folder or the file belongs never keeps the file out for
// good: a file on the way and a folder at the name go as entries, nothing in them followed.
TEST_F(Swap, EntriesInTheWayOfAFileAreRemovedAndTheFilePutInPlace) {
  fs::create_directories(data_.path() / "elsewhere");
  ASSERT_TRUE(files::write_file(data_.path() / "elsewhere/keep.png", "theirs"));
  // A file where the folder "props" belongs.
  ASSERT_TRUE(files::write_file(root_ / "props", "not a folder"));
  give_away(root_ / "props");
  // A folder of theirs, with a folder and a link to their own folder inside, at a file's name.
  fs::create_directories(root_ / "space/rocket.png/deep");
  ASSERT_TRUE(files::write_file(root_ / "space/rocket.png/deep/a.png", "a"));
  fs::create_directory_symlink(data_.path() / "elsewhere", root_ / "space/rocket.png/out");
  for (const char* p : {"space/rocket.png", "space/rocket.png/deep", "space/rocket.png/deep/a.png",
                        "space/rocket.png/out"})
    give_away(root_ / p);
  // An empty folder at the name of a copied file.
  fs::create_directories(root_ / "empty.png");
  stage(kA, "abc");
  stage(kB, "def");
  journal({{"props/cat.png", kA}, {"empty.png", kA}, {"space/rocket.png", kB}});
  auto replayed = replay_swap_journal(root_);
  EXPECT_THAT(replayed.held, IsEmpty());
  EXPECT_TRUE(replayed.left_out.empty());
  EXPECT_EQ(read(root_ / "props/cat.png"), "abc");
  EXPECT_EQ(read(root_ / "empty.png"), "abc");
  EXPECT_EQ(read(root_ / "space/rocket.png"), "def");
  EXPECT_EQ(read(data_.path() / "elsewhere/keep.png"), "theirs");
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  auto text = log();
  EXPECT_THAT(text, HasSubstr("props/cat.png: props was a file; removed, the file is put in place"));
  EXPECT_THAT(text, HasSubstr("space/rocket.png: a folder stood at its name; removed with everything in it, the "
                              "file is put in place"));
}

// Only a file open in another program waits for a restart; any other failure leaves the file out
// with its reason and the journal is done with.
TEST_F(Swap, AFailureThatIsNotAFileInUseLeavesTheFileOut) {
  stage(kA, "abc");
  journal({{"x.png", kA}});
  files::ScopedFaults refuse([&](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op == files::Op::rename && p == root_ / "x.png") return EACCES;
    return std::nullopt;
  });
  auto replayed = replay_swap_journal(root_);
  EXPECT_THAT(replayed.held, IsEmpty());
  ASSERT_EQ(replayed.left_out.size(), 1u);
  EXPECT_EQ(replayed.left_out[0].why, kNotMoved);
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  EXPECT_THAT(log(), HasSubstr("x.png: could not be put in place (Permission denied (os error 13)); the file is "
                               "skipped"));
}

TEST_F(Swap, AFolderAtTheNameThatCannotBeRemovedLeavesTheFileOut) {
  fs::create_directories(root_ / "x.png/in");
  stage(kA, "abc");
  journal({{"x.png", kA}});
  files::ScopedFaults refuse([&](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op == files::Op::remove && p == root_ / "x.png") return EACCES;
    return std::nullopt;
  });
  auto replayed = replay_swap_journal(root_);
  EXPECT_THAT(replayed.held, IsEmpty());
  ASSERT_EQ(replayed.left_out.size(), 1u);
  EXPECT_EQ(replayed.left_out[0].why, kFolderAtName);
  EXPECT_TRUE(fs::is_directory(root_ / "x.png/in"));
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
}

// The staged file is moved by its name: a file put at that name after the bytes were checked is
// taken out again, never left in place, and the picture that stood at the target stays.
TEST_F(Swap, AStagedFileReplacedAfterItsCheckIsNotLeftInPlace) {
  stage(kA, "abc");
  ASSERT_TRUE(files::write_file(root_ / "x.png", "the picture there"));
  ASSERT_TRUE(files::write_file(data_.path() / "swapped", "xyz"));
  journal({{"x.png", kA}});
  files::ScopedFaults swap_in([&](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op == files::Op::rename && p == root_ / "x.png") fs::rename(data_.path() / "swapped", staging_ / kA);
    return std::nullopt;
  });
  auto replayed = replay_swap_journal(root_);
  EXPECT_THAT(replayed.held, IsEmpty());
  ASSERT_EQ(replayed.left_out.size(), 1u);
  EXPECT_EQ(replayed.left_out[0].why, kStagedReplaced);
  EXPECT_EQ(*files::read_all(root_ / "x.png"), "the picture there");
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".qvmove")));
  EXPECT_THAT(log(), HasSubstr("x.png: the downloaded file was replaced after it was checked; removed, not put in "
                               "place"));
}

TEST_F(Swap, ALinkThatCannotBeRemovedLeavesItsTargetOutWithTheReason) {
  fs::create_directories(data_.path() / "elsewhere");
  fs::create_directory_symlink(data_.path() / "elsewhere", root_ / "props");
  stage(kA, "abc");
  journal({{"props/cat.png", kA}});
  files::ScopedFaults refuse([&](files::Op op, const fs::path& p) -> std::optional<int> {
    if (op == files::Op::remove && p == root_ / "props") return EACCES;
    return std::nullopt;
  });
  auto replayed = replay_swap_journal(root_);
  EXPECT_THAT(replayed.held, IsEmpty());
  ASSERT_EQ(replayed.left_out.size(), 1u);
  EXPECT_EQ(replayed.left_out[0].target, "props/cat.png");
  EXPECT_EQ(replayed.left_out[0].why, kWayBlocked);
  EXPECT_FALSE(files::exists(data_.path() / "elsewhere/cat.png"));
  EXPECT_FALSE(files::exists(staging_ / kA));  // its last use: deleted
  EXPECT_THAT(
      log(),
      HasSubstr("props/cat.png: a link or junction stands on its way and could not be removed (Permission "
                "denied (os error 13)); not written, the file is skipped"));
}

// A staged file moves only when it is this account's own plain file with the bytes its name
// carries; anything else is set aside beside itself and the target left as it was. The journal is
// set aside only when it is itself another account's: the program's own is done with.
TEST_F(Swap, AStagedFileThatIsNotTheProgramsOwnIsSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  struct Case {
    std::string what;
    std::function<void()> plant;  // stages something at kA's name
  };
  std::vector<Case> cases{
      {"another account's file with the right bytes",
       [&] {
         stage(kA, "abc");
         give_away(staging_ / kA);
       }},
      {"bytes that are not the ones its name carries", [&] { stage(kA, "xyz"); }},
      {"a link to a file with the right bytes",
       [&] {
         ASSERT_TRUE(files::write_file(data_.path() / "right.png", "abc"));
         fs::create_symlink(data_.path() / "right.png", staging_ / kA);
         give_away(staging_ / kA);
       }},
  };
  for (bool their_journal : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (their_journal ? ", their journal" : ", our journal"));
      fs::remove_all(root_);
      fs::create_directories(staging_);
      ASSERT_TRUE(files::write_file(root_ / "x.png", "signed"));
      c.plant();
      journal({{"x.png", kA}});
      if (their_journal) give_away(root_ / ".swap.json");
      auto replayed = replay_swap_journal(root_);
      EXPECT_THAT(replayed.held, IsEmpty());
      ASSERT_EQ(replayed.left_out.size(), 1u);
      EXPECT_EQ(replayed.left_out[0].why, kStagedNotSigned);
      EXPECT_EQ(read(root_ / "x.png"), "signed");
      EXPECT_FALSE(fs::exists(fs::symlink_status(staging_ / kA)));
      EXPECT_EQ(aside(staging_, kA + ".unknown-"), 1u);
      EXPECT_FALSE(files::exists(root_ / ".swap.json"));
      EXPECT_EQ(aside(root_, ".swap.json.unknown-"), their_journal ? 1u : 0u);
    }
  EXPECT_THAT(log(), HasSubstr("x.png: the downloaded file is not the one the signed picture list names; set "
                               "aside as " + kA + ".unknown-"));
  EXPECT_THAT(log(), HasSubstr("the swap journal was not written by this account; set aside as "
                               ".swap.json.unknown-"));
}

// Held to a signed list, a journal's move of the right bytes to another listed path is not made.
TEST_F(Swap, AMoveTheSignedListDoesNotNameIsDropped) {
  stage(kA, "abc");
  stage(kB, "def");
  const SignedNames list{{"a.png", kA}, {"b.png", kB}};
  journal({{"b.png", kA}, {"a.png", kA}, {"c.png", kB}});
  auto replayed = replay_swap_journal(root_, &list);
  EXPECT_THAT(replayed.held, IsEmpty());
  EXPECT_TRUE(replayed.left_out.empty());
  EXPECT_EQ(read(root_ / "a.png"), "abc");
  EXPECT_FALSE(files::exists(root_ / "b.png"));
  EXPECT_FALSE(files::exists(root_ / "c.png"));
  EXPECT_EQ(read(staging_ / kB), "def");  // content-addressed: a later install may use it
  EXPECT_THAT(log(), HasSubstr("a swap-journal entry is not in the signed picture list (\"b.png\"); dropped"));
  EXPECT_THAT(log(), HasSubstr("(\"c.png\"); dropped"));
  // The program's own journal (an install of another list was interrupted): done with.
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  EXPECT_EQ(aside(root_, ".swap.json.unknown-"), 0u);
}

// Each account stages in a folder of its own. A file an earlier release staged straight in
// ".staging" is still put in place when it is this account's; another account's is left as it is,
// and so is everything of theirs when this account's staging is cleared.
TEST_F(Swap, StagedFilesOfTheEarlierLayoutAndOfOtherAccounts) {
  const fs::path shared = root_ / ".staging";
  ASSERT_EQ(staging_.parent_path(), shared);
  ASSERT_TRUE(files::write_file(shared / kA, "abc"));
  journal({{"x.png", kA}});
  EXPECT_THAT(replay_swap_journal(root_).left_out, IsEmpty());
  EXPECT_EQ(read(root_ / "x.png"), "abc");
  EXPECT_FALSE(fs::exists(shared / kA));

  stage(kA, "abc");
  ASSERT_TRUE(files::write_file(shared / "old.part", "a"));
  fs::create_directories(shared / "u4242");
  ASSERT_TRUE(files::write_file(shared / "u4242" / kB, "def"));
  if (::geteuid() == 0) {
    ASSERT_TRUE(files::write_file(shared / kB, "def"));
    give_away(shared / kB);
    journal({{"y.png", kB}});
    auto replayed = replay_swap_journal(root_);
    EXPECT_THAT(replayed.left_out, IsEmpty());
    EXPECT_FALSE(files::exists(root_ / "y.png"));
    EXPECT_EQ(read(shared / kB), "def");
  }
  clear_staging_folder(root_);
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_FALSE(fs::exists(shared / "old.part"));
  EXPECT_EQ(read(shared / "u4242" / kB), "def");
  if (::geteuid() == 0) EXPECT_EQ(read(shared / kB), "def");
}

TEST_F(Swap, LinkedFoldersStopTheReplayOrAreRemoved) {
  // The staging folder as a link: the link goes, what it points at stays.
  fs::remove_all(staging_);
  fs::create_directories(data_.path() / "target");
  ASSERT_TRUE(files::write_file(data_.path() / "target" / kA, "abc"));
  fs::create_directory_symlink(data_.path() / "target", staging_);
  EXPECT_EQ(refuse_links(root_), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging_)));
  EXPECT_EQ(read(data_.path() / "target" / kA), "abc");
  // The content folder itself as a link: nothing moves and the journal stays.
  auto linked = data_.path() / "Linked";
  fs::create_directory_symlink(root_, linked);
  journal({{"x.png", kA}});
  EXPECT_THAT(replay_swap_journal(linked).held, IsEmpty());
  EXPECT_TRUE(files::exists(root_ / ".swap.json"));
  EXPECT_THAT(log(), HasSubstr("the picture folder is a link or junction; nothing was moved"));
}

TEST_F(Swap, AHeldTargetIsListedAndFinishedByALaterReplay) {
  stage(kA, "abc");
  stage(kB, "def");
  journal({{"held.png", kA}, {"free.png", kB}});
  {
    files::ScopedFaults busy([&](files::Op op, const fs::path& p) -> std::optional<int> {
      if (op == files::Op::rename && p == root_ / "held.png") return EBUSY;
      return std::nullopt;
    });
    EXPECT_THAT(replay_swap_journal(root_).held, ElementsAre("held.png"));
  }
  EXPECT_TRUE(files::exists(root_ / ".swap.json"));
  EXPECT_TRUE(files::exists(staging_ / kA));
  EXPECT_EQ(read(root_ / "free.png"), "def");
  EXPECT_THAT(replay_swap_journal(root_).held, IsEmpty());
  EXPECT_EQ(read(root_ / "held.png"), "abc");
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
}

TEST_F(Swap, WhatIsNotAJournalIsLeftAlone) {
  stage(kA, "abc");
  for (const std::string& doc : std::vector<std::string>{
           "[[\"x.png\",\"" + kA + "\"]", "[[\"x.png\"]]", "[[\"x.png\",\"" + kA + "\",\"z\"]]",
           "{\"x.png\":\"" + kA + "\"}", "[[\"x.png\",\"" + kA + "\"]] []", "[[1,2]]"}) {
    SCOPED_TRACE(doc);
    ASSERT_TRUE(files::write_file(root_ / ".swap.json", doc));
    EXPECT_THAT(replay_swap_journal(root_).held, IsEmpty());
    EXPECT_EQ(read(root_ / ".swap.json"), doc);
    EXPECT_FALSE(files::exists(root_ / "x.png"));
  }
  EXPECT_THAT(log(), Not(HasSubstr("dropped")));
}

}  // namespace
}  // namespace qvcam::content
