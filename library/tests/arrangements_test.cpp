#include "library/arrangements.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "library/file_commands.h"
#include "library/folder_commands.h"
#include "library/paths.h"
#include "library/tests/library_fixture.h"

namespace qvcam::library {
namespace {

using testing::LibraryTest;
using Gone = ArrangementHistory::Whereabouts::Gone;

// Where each path is for work begun at each mark, after: a rename of Farm, a rename of what it
// became, and a delete of Barn.
TEST(ArrangementHistory, FollowsRenameChainsAndRefusesWhatWasDeleted) {
  const path root = "/lib/Brindlemoss Cam";
  ArrangementHistory history;
  const Mark start = history.mark();
  EXPECT_EQ(start, 1u);
  history.note(root / "Props/Farm", root / "Props/Farm animals");
  const Mark after_first = history.mark();
  history.note(root / "Props/Farm animals", root / "Props/Animals");
  history.note(root / "Props/Barn", std::nullopt);
  const Mark now = history.mark();
  EXPECT_EQ(now, 4u);
  struct Case {
    Mark since;
    const char* asked;
    const char* now;
    Gone gone;
  } cases[] = {
      {start, "Props/Farm", "Props/Animals", Gone::no},
      {start, "Props/Farm/_parts/cow.png", "Props/Animals/_parts/cow.png", Gone::no},
      // Windows' names: letter case and a trailing dot name the same folder.
      {start, "props/FARM./cow.png", "Props/Animals/cow.png", Gone::no},
      {after_first, "Props/Farm", "Props/Farm", Gone::no},
      {after_first, "Props/Farm animals", "Props/Animals", Gone::no},
      {start, "Props/Barn", "Props/Barn", Gone::itself},
      {start, "Props/Barn/hay.png", "Props/Barn/hay.png", Gone::with_folder},
      {start, "Props/Barnyard/hay.png", "Props/Barnyard/hay.png", Gone::no},
      {start, "Props", "Props", Gone::no},
      // Asked after them all: nothing to follow.
      {now, "Props/Barn", "Props/Barn", Gone::no},
      // Marks this run never gave know no history: the path as asked.
      {0, "Props/Barn", "Props/Barn", Gone::no},
      {now + 1, "Props/Farm", "Props/Farm", Gone::no},
  };
  for (const auto& c : cases) {
    auto where = history.since(c.since, root / c.asked);
    EXPECT_EQ(where.now, root / c.now) << c.since << " " << c.asked;
    EXPECT_EQ(where.gone, c.gone) << c.since << " " << c.asked;
  }
}

TEST(ArrangementHistory, AMarkOlderThanTheEventsKeptKnowsNoHistory) {
  ArrangementHistory history(2);
  history.note("/r/Props/A", std::nullopt);
  history.note("/r/Props/B", std::nullopt);
  EXPECT_EQ(history.since(1, "/r/Props/A").gone, Gone::itself);
  history.note("/r/Props/C", std::nullopt);  // A's delete is forgotten
  EXPECT_EQ(history.since(1, "/r/Props/B").gone, Gone::no);
  EXPECT_EQ(history.since(2, "/r/Props/B").gone, Gone::itself);
  EXPECT_EQ(history.since(3, "/r/Props/C").gone, Gone::itself);
}

TEST(SinceHeader, ANumberOrNothing) {
  EXPECT_EQ(*since_header(std::nullopt), std::nullopt);
  EXPECT_EQ(*since_header(std::string("17")), std::optional<Mark>(17));
  for (const char* bad : {"", "abc", "-1", "+1", " 1", "1.5", "99999999999999999999999", "1%20"})
    EXPECT_EQ(since_header(std::string(bad)).error().text, "missing x-since") << bad;
}

// The bin of a test: the entry goes, as the real one moves it away.
class RemovingBin final : public RecycleBin {
 public:
  TrashOutcome move_to_bin(const path& entry) override {
    std::filesystem::remove_all(entry);
    return {};
  }
};

class SavesSince : public LibraryTest {
 protected:
  Result<std::string> save(const char* folder, std::optional<std::string> since) {
    return library_save(Header(folder), Header("cow.png"), "PNG", clock_, since);
  }
  Result<std::string> overwrite(const char* file, std::optional<std::string> since) {
    return library_overwrite(Header(file), "PART", clock_, since);
  }
  static std::string mark() { return std::to_string(arrangements().mark()); }
  RemovingBin bin_;
};

TEST_F(SavesSince, ASaveFollowsItsFolderFromTheMarkItNames) {
  struct Case {
    const char* what;
    bool mark_before;  // the mark read before the folder's change, else after it
    bool send;         // the header sent at all
    bool renamed;      // the folder renamed, else deleted
    std::string answer;
    bool farm_there;
  };
  const Case cases[] = {
      {"deleted after the mark", true, true, false, kFolderRemovedText, false},
      {"renamed after the mark", true, true, true, "Props/Farm animals/cow.png", false},
      {"deleted, no header", true, false, false, "Props/Farm/cow.png", true},
      {"deleted, then the mark read", false, true, false, "Props/Farm/cow.png", true},
      {"renamed, then the mark read", false, true, true, "Props/Farm/cow.png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root() / "Props");
    put("Props/Farm/pig.png");
    std::string before = mark();
    if (c.renamed)
      ASSERT_TRUE(library_rename("Props/Farm", "Farm animals", clock_).ok());
    else
      ASSERT_TRUE(library_delete("Props/Farm", bin_, clock_).ok());
    std::optional<std::string> since;
    if (c.send) since = c.mark_before ? before : mark();
    auto saved = save("Props/Farm", since);
    EXPECT_EQ(saved ? *saved : saved.error().text, c.answer);
    EXPECT_EQ(std::filesystem::exists(root() / "Props/Farm"), c.farm_there);
  }
}

// A move chosen at a click names the mark of that click: the picture and the target folder are
// followed through what other windows renamed or deleted since, and a deleted target is not
// made again.
TEST_F(SavesSince, AMoveFollowsThePictureAndItsTargetFromTheMarkItNames) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool mark_before;  // the mark read before the change, else after it
    bool send;
    std::string answer;
    bool farm_there;
  };
  auto del = [&](const char* p) { return [=, this] { ASSERT_TRUE(library_delete(p, bin_, clock_).ok()); }; };
  auto ren = [&](const char* p, const char* to) {
    return [=, this] { ASSERT_TRUE(library_rename(p, to, clock_).ok()); };
  };
  const Case cases[] = {
      {"target deleted after the mark", del("Props/Farm"), true, true, kFolderRemovedText, false},
      {"target renamed after the mark", ren("Props/Farm", "Barn"), true, true, "Props/Barn/hen.png", false},
      {"picture's folder renamed after the mark", ren("Props/Field", "Meadow"), true, true, "Props/Farm/hen.png",
       true},
      {"picture's folder deleted after the mark", del("Props/Field"), true, true,
       "that picture is not there any more", true},
      {"picture moved after the mark", [&] { ASSERT_TRUE(library_move("Props/Field/hen.png", "Props/Yard", clock_)); },
       true, true, "Props/Farm/hen.png", true},
      {"target deleted, no mark sent", del("Props/Farm"), true, false, "Props/Farm/hen.png", true},
      {"target deleted, then the mark read", del("Props/Farm"), false, true, "Props/Farm/hen.png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root() / "Props");
    put("Props/Farm/pig.png");
    put("Props/Field/hen.png", "HEN");
    Mark before = arrangements().mark();
    c.change();
    std::optional<Mark> since;
    if (c.send) since = c.mark_before ? before : arrangements().mark();
    auto moved = library_move("Props/Field/hen.png", "Props/Farm", clock_, since);
    EXPECT_EQ(moved ? *moved : moved.error().text, c.answer);
    EXPECT_EQ(std::filesystem::exists(root() / "Props/Farm"), c.farm_there);
    if (moved) {
      EXPECT_EQ(read(root() / *moved), "HEN");
    }
  }
}

// The folder is picked later than the picture is chosen, from the names shown then: it is followed
// from the mark of its own pick, never through the changes made before it to the name it has.
TEST_F(SavesSince, AMoveFollowsTheFolderFromTheMarkOfItsPick) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> before_pick;  // renames ("" deletes)
    std::string answer;
  };
  const Case cases[] = {
      {"Barn deleted, then Farm renamed Barn", {{"Props/Barn", ""}, {"Props/Farm", "Barn"}}, "Props/Barn/hen.png"},
      {"Barn renamed Old, then Farm renamed Barn", {{"Props/Barn", "Old"}, {"Props/Farm", "Barn"}},
       "Props/Barn/hen.png"},
      {"the picture's folder renamed too", {{"Props/Field", "Meadow"}, {"Props/Barn", ""}, {"Props/Farm", "Barn"}},
       "Props/Barn/hen.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root() / "Props");
    put("Props/Farm/pig.png");
    put("Props/Barn/cow.png");
    put("Props/Field/hen.png", "HEN");
    Mark chosen = arrangements().mark();
    for (auto [from, to] : c.before_pick) {
      if (*to == '\0')
        ASSERT_TRUE(library_delete(from, bin_, clock_).ok());
      else
        ASSERT_TRUE(library_rename(from, to, clock_).ok());
    }
    Mark picked = arrangements().mark();
    auto moved = library_move("Props/Field/hen.png", "Props/Barn", clock_, chosen, picked);
    EXPECT_EQ(moved ? *moved : moved.error().text, c.answer);
    if (moved) {
      EXPECT_EQ(read(root() / *moved), "HEN");
    }
  }
  // A target deleted after its pick is still refused, and not made again.
  put("Props/Yard/hen.png", "HEN");
  Mark picked = arrangements().mark();
  ASSERT_TRUE(library_delete("Props/Barn", bin_, clock_).ok());
  auto moved = library_move("Props/Yard/hen.png", "Props/Barn", clock_, picked, picked);
  EXPECT_EQ(moved ? *moved : moved.error().text, kFolderRemovedText);
  EXPECT_FALSE(std::filesystem::exists(root() / "Props/Barn"));
}

TEST_F(SavesSince, MarksThisRunNeverGaveOrAMalformedHeader) {
  put("Props/Farm/pig.png");
  std::string stale = std::to_string(arrangements().mark() + 5);
  ASSERT_TRUE(library_delete("Props/Farm", bin_, clock_).ok());
  EXPECT_EQ(*save("Props/Farm", stale), "Props/Farm/cow.png");
  EXPECT_EQ(*save("Props/Farm", std::string("0")), "Props/Farm/cow (2).png");
  EXPECT_EQ(save("Props/Farm", std::string("soon")).error().text, "missing x-since");
  EXPECT_EQ(overwrite("Props/My face filters/fox.png", std::string("soon")).error().text, "missing x-since");
}

TEST_F(SavesSince, AFaceFiltersPartsStayInTheirFolder) {
  put("Props/My face filters/fox.png");
  put("Props/My face filters/_parts/fox closed.png", "old");
  std::string since = mark();
  EXPECT_EQ(library_rename("Props/My face filters", "Old filters", clock_).error().text, kFaceFiltersStayText);
  EXPECT_EQ(*overwrite("Props/My face filters/_parts/fox closed.png", since), "Props/My face filters/_parts/fox closed.png");
  EXPECT_EQ(read(root() / "Props/My face filters/_parts/fox closed.png"), "PART");
  // A picture without its record moved out of the face filter folder is not followed there.
  ASSERT_TRUE(library_move("Props/My face filters/fox.png", "Props/Farm", clock_).ok());
  EXPECT_EQ(overwrite("Props/My face filters/fox.png", since).error().text, "only masks can be saved again");
  EXPECT_EQ(read(root() / "Props/Farm/fox.png"), "x");
  // Deleted: the file itself is written again (a new filter may take the freed name of one the
  // studio deletes meanwhile); its folder removed refuses the write.
  put("Props/My face filters/_parts/hare.png");
  since = mark();
  ASSERT_TRUE(library_delete("Props/My face filters/_parts/hare.png", bin_, clock_).ok());
  EXPECT_EQ(*overwrite("Props/My face filters/_parts/hare.png", since), "Props/My face filters/_parts/hare.png");
  EXPECT_EQ(read(root() / "Props/My face filters/_parts/hare.png"), "PART");
  ASSERT_TRUE(library_delete("Props/My face filters", bin_, clock_).ok());
  EXPECT_EQ(overwrite("Props/My face filters/_parts/hare.mask.json", since).error().text, kFolderRemovedText);
  EXPECT_FALSE(std::filesystem::exists(root() / "Props/My face filters"));
}

}  // namespace
}  // namespace qvcam::library
