#include "pages/studio/native/studio_prefs.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::studio {
namespace {

using nlohmann::json;

std::string read(const std::filesystem::path& p) {
  auto r = files::read_all(p);
  return r ? *r : std::string("<missing>");
}

TEST(StudioPrefs, LoadAnswersTheStoredObjectOrAnEmptyOne) {
  testing::TempFolder dir;
  auto empty = studio_prefs_load_in(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::object());

  // A member of another kind, written by hand, comes back unchanged and survives the next set.
  ASSERT_TRUE(files::write_file(dir / "studio-prefs.json", R"({"zeta":[1,2],"alpha":3})"));
  ASSERT_TRUE(studio_pref_set_in(dir.path(), kMaskRuleKey, "agreed 2026-12-13"));
  auto loaded = studio_prefs_load_in(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->dump(), R"({"alpha":3,"qv-cam-mask-rule":"agreed 2026-12-13","zeta":[1,2]})");
  // Written as every state file: two-space indentation, members in ascending key order.
  EXPECT_EQ(read(dir / "studio-prefs.json"),
            "{\n  \"alpha\": 3,\n  \"qv-cam-mask-rule\": \"agreed 2026-12-13\",\n  \"zeta\": [\n    1,\n    2\n  ]\n}");
}

TEST(StudioPrefs, SetCreatesThenReplacesTheOneMember) {
  testing::TempFolder dir;
  ASSERT_TRUE(studio_pref_set_in(dir.path(), kMaskRuleKey, "first"));
  EXPECT_EQ(json::parse(read(dir / "studio-prefs.json")), (json{{kMaskRuleKey, "first"}}));
  ASSERT_TRUE(studio_pref_set_in(dir.path(), kMaskRuleKey, "second"));
  EXPECT_EQ(json::parse(read(dir / "studio-prefs.json")), (json{{kMaskRuleKey, "second"}}));
}

TEST(StudioPrefs, RefusesOtherKeysAndLeavesTheFileUntouched) {
  testing::TempFolder dir;
  ASSERT_TRUE(studio_pref_set_in(dir.path(), kMaskRuleKey, "kept"));
  const std::string before = read(dir / "studio-prefs.json");
  for (std::string key : {"QV-CAM-MASK-RULE", "qv-cam-mask-rule ", "", "theme", "../qv-cam-mask-rule"}) {
    auto r = studio_pref_set_in(dir.path(), key, "x");
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().text, "not a Studio setting: " + key);
  }
  EXPECT_EQ(read(dir / "studio-prefs.json"), before);
}

// A link at studio-prefs.json to another account's file (planted) is never read through, and its
// file is neither changed nor copied into the ".bak": the set writes a file of the folder's own.
TEST(StudioPrefs, ALinkAtThePrefsFileIsNotFollowed) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  testing::TempFolder dir;
  const std::string secret = R"({"qv-cam-mask-rule":"from elsewhere","token":"t"})";
  ASSERT_TRUE(files::write_file(dir / "elsewhere.json", secret));
  ASSERT_EQ(::chown((dir / "elsewhere.json").c_str(), 65534, 65534), 0);
  fs::create_symlink(dir / "elsewhere.json", dir / "studio-prefs.json");
  EXPECT_EQ(*studio_prefs_load_in(dir.path()), json::object());
  ASSERT_TRUE(studio_pref_set_in(dir.path(), kMaskRuleKey, "mine"));
  EXPECT_FALSE(fs::is_symlink(dir / "studio-prefs.json"));
  EXPECT_EQ(json::parse(read(dir / "studio-prefs.json")), (json{{kMaskRuleKey, "mine"}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "studio-prefs.json.bak")));
  EXPECT_EQ(read(dir / "elsewhere.json"), secret);
  // The ".bak" is the previous version as read, a file of its own.
  ASSERT_TRUE(studio_pref_set_in(dir.path(), kMaskRuleKey, "again"));
  EXPECT_EQ(json::parse(read(dir / "studio-prefs.json.bak")), (json{{kMaskRuleKey, "mine"}}));
  // A link in the ".bak"'s place is not read when the file itself is broken.
  ASSERT_TRUE(files::remove(dir / "studio-prefs.json.bak"));
  fs::create_symlink(dir / "elsewhere.json", dir / "studio-prefs.json.bak");
  ASSERT_TRUE(files::write_file(dir / "studio-prefs.json", "{broken"));
  EXPECT_EQ(*studio_prefs_load_in(dir.path()), json::object());
}

TEST(StudioPrefs, WithoutASettingsFolderBothFailAlikeWhateverTheKey) {
  EXPECT_EQ(studio_prefs_load_in(std::nullopt).error().text, "no settings folder");
  EXPECT_EQ(studio_pref_set_in(std::nullopt, "not-a-key", "x").error().text, "no settings folder");
}

TEST(StudioPrefs, ABrokenFileReadsAsItsBackup) {
  testing::TempFolder dir;
  ASSERT_TRUE(studio_pref_set_in(dir.path(), kMaskRuleKey, "one"));
  ASSERT_TRUE(studio_pref_set_in(dir.path(), kMaskRuleKey, "two"));  // "one" is now the backup
  ASSERT_TRUE(files::write_file(dir / "studio-prefs.json", "{broken"));
  auto loaded = studio_prefs_load_in(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (json{{kMaskRuleKey, "one"}}));
}

// Each thread sets its own two keys over and over: without the lock, one thread's write of the
// whole file carries another's stale value back, and a key's last value is lost.
TEST(StudioPrefs, ConcurrentSetsLoseNoKeysValue) {
  testing::TempFolder dir;
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<std::string> names;
  for (int t = 0; t < kThreads; ++t) {
    names.push_back(std::to_string(t) + "-first");
    names.push_back(std::to_string(t) + "-second");
  }
  const std::vector<std::string_view> keys(names.begin(), names.end());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        for (int k = 0; k < 2; ++k)
          ASSERT_TRUE(studio_pref_set_in(dir.path(), names[2 * t + k], std::to_string(i), keys));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto stored = json::parse(read(dir / "studio-prefs.json"), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  json expected = json::object();
  for (const auto& name : names) expected[name] = std::to_string(kRounds - 1);
  EXPECT_EQ(stored, expected);
}

}  // namespace
}  // namespace qvcam::studio
