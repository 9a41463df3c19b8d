// Replaying the swap journal: shared staged files, dropped and skipped elements, links on the
// way, files held open, and journals that are not journals.
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include "content/manifest.h"
#include "content/swap.h"
#include "content/tests/fixtures.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::content {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kA = std::string(64, 'a') + "-3";
const std::string kB = std::string(64, 'b') + "-3";

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_folder(logs_.path());
    root_ = data_.path() / "Content";
    staging_ = root_ / ".staging";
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

  ::qvcam::testing::TempFolder data_, logs_;
  fs::path root_, staging_;
};

TEST_F(Swap, JournalTextIsCompact) {
  EXPECT_EQ(journal_text({{"a/\"b\".png", kA}}), "[[\"a/\\\"b\\\".png\",\"" + kA + "\"]]");
  EXPECT_EQ(journal_text({}), "[]");
}

TEST_F(Swap, EmptyJournalIsDeleted) {
  ASSERT_TRUE(files::write_file(root_ / ".swap.json", "[]"));
  EXPECT_THAT(replay_swap_journal(root_), IsEmpty());
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
}

TEST_F(Swap, SharedStagedFileIsCopiedThenMovedAndASecondReplayFindsNothing) {
  stage(kA, "abc");
  journal({{"one/x.png", kA}, {"two/deep/y.png", kA}});
  EXPECT_THAT(replay_swap_journal(root_), IsEmpty());
  EXPECT_EQ(read(root_ / "one/x.png"), "abc");
  EXPECT_EQ(read(root_ / "two/deep/y.png"), "abc");
  EXPECT_FALSE(files::exists(staging_ / kA));
  EXPECT_FALSE(files::exists(root_ / "one" / ("." + kA + ".qvcopy")));
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  // Interrupted before the journal was deleted: the replay again skips every element.
  journal({{"one/x.png", kA}, {"two/deep/y.png", kA}});
  EXPECT_THAT(replay_swap_journal(root_), IsEmpty());
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
  EXPECT_EQ(read(root_ / "one/x.png"), "abc");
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
  EXPECT_THAT(replay_swap_journal(root_), IsEmpty());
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
    EXPECT_THAT(replay_swap_journal(root_), IsEmpty());
  }
  EXPECT_EQ(read(root_ / "one/x.png"), "abc");
  EXPECT_TRUE(files::exists(root_ / ".swap.json"));
  EXPECT_THAT(replay_swap_journal(root_), IsEmpty());
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
}

TEST_F(Swap, ElementsThatAreNotPlainPicturePathsAreDroppedAndDoNotCountAsUses) {
  stage(kA, "abc");
  std::string too_long_name(120 * 4, '\0');  // 120 characters of 4 bytes
  for (size_t i = 0; i < 120; ++i) too_long_name.replace(i * 4, 4, "\xF0\x9F\x98\x80");
  journal({
      {"x.png", kA},                                 // the last well-formed use of kA
      {"upper.png", std::string(64, 'A') + "-3"},    // upper-case digest
      {"dash.png", std::string(64, 'a') + "-3-4"},   // second "-"
      {"nodigits.png", std::string(64, 'a') + "-"},  // nothing after "-"
      {"../escape.png", kA},                         // leaves the folder
      {"props/" + too_long_name, kA},                // passes the rule, too long for a name here
  });
  EXPECT_THAT(replay_swap_journal(root_), IsEmpty());
  ASSERT_TRUE(is_content_path("props/" + too_long_name));
  EXPECT_EQ(read(root_ / "x.png"), "abc");  // renamed: it was the only well-formed use
  EXPECT_FALSE(files::exists(staging_ / kA));
  auto text = log();
  EXPECT_THAT(text, HasSubstr("a swap-journal entry was not a plain picture path (\"upper.png\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\"../escape.png\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\"dash.png\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\"nodigits.png\"); dropped"));
  EXPECT_THAT(text, HasSubstr("(\"props/\xF0\x9F\x98\x80"));
  EXPECT_FALSE(files::exists(root_ / ".swap.json"));
}

TEST_F(Swap, ALinkOnTheWayIsNeverWrittenThrough) {
  fs::create_directories(data_.path() / "elsewhere");
  fs::create_directory_symlink(data_.path() / "elsewhere", root_ / "props");
  stage(kA, "abc");
  stage(kB, "def");
  journal({{"props/cat.png", kA}, {"plain/dog.png", kB}});
  EXPECT_THAT(replay_swap_journal(root_), IsEmpty());
  EXPECT_FALSE(files::exists(data_.path() / "elsewhere/cat.png"));
  EXPECT_FALSE(files::exists(staging_ / kA));  // its last use: deleted
  EXPECT_EQ(read(root_ / "plain/dog.png"), "def");
  EXPECT_THAT(
      log(),
      HasSubstr(
          "props/cat.png: a folder on its way is a link or junction; not written, the file is skipped"));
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
  EXPECT_THAT(replay_swap_journal(linked), IsEmpty());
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
    EXPECT_THAT(replay_swap_journal(root_), ElementsAre("held.png"));
  }
  EXPECT_TRUE(files::exists(root_ / ".swap.json"));
  EXPECT_TRUE(files::exists(staging_ / kA));
  EXPECT_EQ(read(root_ / "free.png"), "def");
  EXPECT_THAT(replay_swap_journal(root_), IsEmpty());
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
    EXPECT_THAT(replay_swap_journal(root_), IsEmpty());
    EXPECT_EQ(read(root_ / ".swap.json"), doc);
    EXPECT_FALSE(files::exists(root_ / "x.png"));
  }
  EXPECT_THAT(log(), Not(HasSubstr("dropped")));
}

}  // namespace
}  // namespace qvcam::content
