#include "library/housekeeping.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "core/library_root.h"
#include "library/file_commands.h"
#include "library/listing.h"
#include "library/tests/library_fixture.h"
#include "platform/files.h"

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
