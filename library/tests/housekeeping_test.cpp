#include "library/housekeeping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "core/library_root.h"
#include "library/file_commands.h"
#include "library/listing.h"
#include "library/tests/library_fixture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tests/live_process.h"

namespace qvcam::library {
namespace {

using testing::InstantClock;
using testing::LibraryTest;

class Housekeeping : public LibraryTest {
 protected:
  // Starts like the set-up step: the preferred root stored, not settled.
  path start(const std::vector<path>& candidates) {
    auto preferred = preferred_library_root(candidates);
    core::prefer_library_root(preferred);
    return preferred;
  }
  WriteTest writable_except(std::set<path> refused) {
    return [refused](const path& folder) { return !refused.count(folder.parent_path()); };
  }
};

TEST_F(Housekeeping, OneDriveDocumentsComeAfterTheProfile) {
  auto docs = temp_.path() / "Users/t/OneDrive/Documents";
  auto profile = temp_.path() / "Users/t";
  auto candidates = library_candidates(docs, profile);
  ASSERT_EQ(candidates, (std::vector<path>{profile, docs}));
  auto preferred = start(candidates);
  EXPECT_FALSE(core::library_settled());
  library_housekeeping(candidates, preferred, writable_except({}));
  EXPECT_TRUE(core::library_settled());
  EXPECT_EQ(core::library_root(), profile / "Brindlemoss Cam");
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"[app] library folder: " + (profile / "Brindlemoss Cam").string()}));
  for (const char* folder : {"Props", "Backgrounds", "Snapshots", "Recordings", "Packs"})
    EXPECT_TRUE(files::exists(profile / "Brindlemoss Cam" / folder)) << folder;
}

TEST_F(Housekeeping, AnUnwritableDocumentsFolderSwitchesToTheProfile) {
  auto docs = temp_.path() / "Users/t/Documents";
  auto profile = temp_.path() / "Users/t";
  auto candidates = library_candidates(docs, profile);
  ASSERT_EQ(candidates, (std::vector<path>{docs, profile}));
  auto preferred = start(candidates);
  library_housekeeping(candidates, preferred, writable_except({docs}));
  auto chosen = profile / "Brindlemoss Cam";
  EXPECT_EQ(core::library_root(), chosen);
  EXPECT_EQ(
      log_lines(),
      (std::vector<std::string>{
          "[app] library folder: " + chosen.string() + " (the preferred " + preferred.string() +
              " cannot be written to: a read-only folder, a missing drive or a full disk; recordings and "
              "pictures saved now go here)",
          "[app] library folder switched from " + preferred.string() + " to " + chosen.string()}));
}

TEST_F(Housekeeping, NoWritablePlaceKeepsTheFirst) {
  auto docs = temp_.path() / "Docs";
  auto profile = temp_.path() / "Home";
  auto candidates = library_candidates(docs, profile);
  auto preferred = start(candidates);
  library_housekeeping(candidates, preferred, writable_except({docs, profile}));
  EXPECT_EQ(core::library_root(), preferred);
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"[app] library folder: " + preferred.string() +
                                      " cannot be written to and there is no other place to try; "
                                      "saving pictures and recordings will fail until it can"}));
}

TEST_F(Housekeeping, NoCandidatesUseTheTemporaryFolder) {
  EXPECT_TRUE(library_candidates(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(preferred_library_root({}), core::library_fallback_root());
  core::store_library_root(std::nullopt);
  EXPECT_EQ(core::library_root(), core::library_fallback_root());
}

TEST(OneDrivePath, LowerCasedTextContainsOneDrive) {
  EXPECT_TRUE(core::is_onedrive_path("D:\\OneDrive - School\\Docs"));
  EXPECT_TRUE(core::is_onedrive_path("c:\\users\\t\\onedrive\\documents"));
  EXPECT_TRUE(core::is_onedrive_path("/home/t/ONEDRIVE/Documents"));
  EXPECT_FALSE(core::is_onedrive_path("C:\\Users\\t\\Documents"));
}

// A write made before the root settles waits for it and lands in the chosen place, so one
// recording never has its start in one folder and its pieces in another.
TEST_F(Housekeeping, WritesWaitForTheSettledRoot) {
  auto docs = temp_.path() / "Docs";
  auto profile = temp_.path() / "Home";
  auto candidates = library_candidates(docs, profile);
  auto preferred = start(candidates);
  auto saved = std::async(std::launch::async,
                          [] { return new_recording_file("Recordings", "Recording 1.mp4", system_clock()); });
  EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  library_housekeeping(candidates, preferred, writable_except({docs}));
  auto rel = saved.get();
  ASSERT_TRUE(rel.ok()) << rel.error().text;
  EXPECT_TRUE(files::exists(profile / "Brindlemoss Cam/Recordings/Recording 1.mp4"));
  EXPECT_FALSE(files::exists(preferred / "Recordings/Recording 1.mp4"));
}

// A save's work file left by a crash (between its write and its rename) goes at the next start,
// wherever in her library it was left, also when another program runs under its id now; anything
// else there stays: her own files, the work files of a copy still running or of this one, a link
// of that name and what it leads to, and what lies behind a link to a folder.
TEST_F(Housekeeping, WorkFilesLeftByACrashGoAtTheNextStartAndNothingElse) {
  auto docs = temp_.path() / "Docs";
  auto candidates = library_candidates(docs, std::nullopt);
  auto lib = start(candidates);
  auto ended = process::start_detached("true", {});
  ASSERT_TRUE(ended) << ended.error().text;
  ASSERT_TRUE(process::wait_for_exit(*ended, std::chrono::seconds(30)));
  const std::string dead = std::to_string(*ended);
  const std::string self = std::to_string(process::current_id());
  auto copy = qvcam::testing::LiveProcess::copy_of_this_program();
  auto other = qvcam::testing::LiveProcess::another_program();
  const std::string running = std::to_string(copy.id());
  const std::string reused = std::to_string(other.id());
  auto elsewhere = temp_.path() / "Elsewhere";
  struct Entry {
    std::string rel;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {"Props/.saving-" + dead + "-0", false},
      {"Props/Animals/Farm/.saving-" + dead + "-17", false},
      {"Snapshots/.saving-" + dead + "-3", false},
      {".saving-" + dead + "-1", false},
      {"Props/.saving-" + self + "-2", true},     // this run's own save, under way
      {"Props/.saving-" + running + "-2", true},  // a copy still running
      {"Props/.saving-" + reused + "-4", false},  // its id now another program's
      {"Props/saving-" + dead + "-0", true},      // hers
      {"Props/.saving-" + dead + "-x", true},     // not the pattern
      {"Props/.saving-" + dead, true},
      {"Props/lion.png", true},
  };
  for (const auto& e : entries) ASSERT_TRUE(files::create_folders((lib / e.rel).parent_path()));
  for (const auto& e : entries) ASSERT_TRUE(files::write_file(lib / e.rel, "bytes"));
  ASSERT_TRUE(files::create_folders(elsewhere));
  ASSERT_TRUE(files::write_file(elsewhere / (".saving-" + dead + "-5"), "hers"));
  std::filesystem::create_symlink(elsewhere, lib / "Props/Linked");
  std::filesystem::create_symlink(elsewhere / (".saving-" + dead + "-5"), lib / ("Props/.saving-" + dead + "-6"));
  std::filesystem::create_directories(lib / ("Props/.saving-" + dead + "-7"));

  library_housekeeping(candidates, lib, writable_except({}));

  for (const auto& e : entries) EXPECT_EQ(files::exists(lib / e.rel), e.stays) << e.rel;
  EXPECT_TRUE(std::filesystem::is_symlink(lib / ("Props/.saving-" + dead + "-6")));
  EXPECT_EQ(read(elsewhere / (".saving-" + dead + "-5")), "hers");
  EXPECT_TRUE(std::filesystem::is_directory(lib / ("Props/.saving-" + dead + "-7")));
  auto lines = log_lines();
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          "[app] library: 5 unfinished save(s) and 0 unfinished recording finish(es) left by an earlier run "
          "removed"),
      lines.end());
}

// A recording's finish cut off with the run before (the end's limit passed while a long lesson
// was being finished, the system shut down) leaves its ".part" copy, as big as the recording:
// it goes at the next start. Only beside a recording in Recordings that is there and not empty;
// another program's download beside its empty placeholder, or alone, and her own files stay.
TEST_F(Housekeeping, ARecordingsFinishCutOffByTheEndGoesAtTheNextStart) {
  auto docs = temp_.path() / "Docs";
  auto candidates = library_candidates(docs, std::nullopt);
  auto lib = start(candidates);
  struct Entry {
    std::string rel;
    std::string bytes;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {"Recordings/Lesson 1.mp4", "ftyp moof mdat", true},
      {"Recordings/Lesson 1.mp4.part", "ftyp moov mdat", false},
      {"Recordings/Term 2/Lesson 2.MP4", "ftyp moof mdat", true},
      {"Recordings/Term 2/Lesson 2.mp4.part", "ftyp moov", false},
      {"Recordings/clip.mp4", "", true},            // a download's empty placeholder
      {"Recordings/clip.mp4.part", "half", true},   // the download itself
      {"Recordings/alone.mp4.part", "half", true},
      {"Recordings/Lesson 1.webm.part", "x", true},
      {"Props/Lesson 3.mp4", "ftyp", true},
      {"Props/Lesson 3.mp4.part", "ftyp", true},    // not a recording's
  };
  for (const auto& e : entries) ASSERT_TRUE(files::create_folders((lib / e.rel).parent_path()));
  for (const auto& e : entries) ASSERT_TRUE(files::write_file(lib / e.rel, e.bytes));
  auto elsewhere = temp_.path() / "Elsewhere";
  ASSERT_TRUE(files::create_folders(elsewhere));
  ASSERT_TRUE(files::write_file(elsewhere / "Old.mp4.part", "hers"));
  std::filesystem::create_symlink(elsewhere / "Old.mp4.part", lib / "Recordings/Old.mp4.part");
  ASSERT_TRUE(files::write_file(lib / "Recordings/Old.mp4", "ftyp"));

  library_housekeeping(candidates, lib, writable_except({}));

  for (const auto& e : entries) EXPECT_EQ(files::exists(lib / e.rel), e.stays) << e.rel;
  EXPECT_EQ(read(lib / "Recordings/Lesson 1.mp4"), "ftyp moof mdat");
  EXPECT_TRUE(std::filesystem::is_symlink(lib / "Recordings/Old.mp4.part"));
  EXPECT_EQ(read(elsewhere / "Old.mp4.part"), "hers");
}

// Recordings kept as her own link to a folder of her own (the finisher writes through it): what a
// cut-off finish and a crashed save left there goes too, and the log tells the two apart. A link
// that another account made, or one leading to another account's folder, is not followed.
TEST_F(Housekeeping, HerRecordingsLinkIsLookedIntoOnlyWhenItIsHerOwn) {
  auto docs = temp_.path() / "Docs";
  auto candidates = library_candidates(docs, std::nullopt);
  auto ended = process::start_detached("true", {});
  ASSERT_TRUE(ended) << ended.error().text;
  ASSERT_TRUE(process::wait_for_exit(*ended, std::chrono::seconds(30)));
  const std::string saving = ".saving-" + std::to_string(*ended) + "-0";
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* what;
    bool link_hers;
    bool folder_hers;
  };
  for (const auto& c : {Case{"hers", true, true}, Case{"another account's link", false, true},
                        Case{"another account's folder", true, false}}) {
    SCOPED_TRACE(c.what);
    auto lib = start(candidates);
    std::filesystem::remove_all(temp_.path() / "Docs");
    const auto elsewhere = temp_.path() / "Elsewhere";
    std::filesystem::remove_all(elsewhere);
    ASSERT_TRUE(files::create_folders(elsewhere / "Term 2"));
    for (const auto& [rel, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"Lesson 1.mp4", "ftyp moof mdat"},
                                                          {"Lesson 1.mp4.part", "ftyp moov mdat"},
                                                          {"Term 2/" + saving, "half a save"}})
      ASSERT_TRUE(files::write_file(elsewhere / rel, bytes));
    ASSERT_TRUE(files::create_folders(lib));
    std::filesystem::create_directory_symlink(elsewhere, lib / "Recordings");
    if (!c.link_hers) {
      ASSERT_EQ(::lchown((lib / "Recordings").c_str(), kOther, kOther), 0);
    }
    if (!c.folder_hers) {
      ASSERT_EQ(::chown(elsewhere.c_str(), kOther, kOther), 0);
    }

    const std::string line =
        "[app] library: 1 unfinished save(s) and 1 unfinished recording finish(es) left by an earlier run "
        "removed";
    auto before = log_lines();
    library_housekeeping(candidates, lib, writable_except({}));

    const bool cleaned = c.link_hers && c.folder_hers;
    EXPECT_EQ(files::exists(elsewhere / "Lesson 1.mp4.part"), !cleaned);
    EXPECT_EQ(files::exists(elsewhere / "Term 2" / saving), !cleaned);
    EXPECT_EQ(read(elsewhere / "Lesson 1.mp4"), "ftyp moof mdat");
    EXPECT_TRUE(std::filesystem::is_symlink(lib / "Recordings"));
    auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line) - std::count(before.begin(), before.end(), line),
              cleaned ? 1 : 0);
  }
}

TEST_F(Housekeeping, WritesAndListingsGiveUpWaitingAfterTheirLimits) {
  core::prefer_library_root(root());
  InstantClock clock;
  auto rel = new_recording_file("Recordings", "r.webm", clock);
  EXPECT_TRUE(rel.ok());
  EXPECT_EQ(clock.elapsed, std::chrono::seconds(15));
  InstantClock list_clock;
  auto listing = library_list(list_clock);
  EXPECT_EQ(list_clock.elapsed, std::chrono::seconds(6));
  EXPECT_EQ(listing.root, root().string());
}

}  // namespace
}  // namespace qvcam::library
