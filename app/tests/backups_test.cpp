/*
 * Exercises the settings backup and restore commands against the shell test fixture's fake clock,
 * settings folder and look files. A backup gathers the stored settings and every look into one
 * JSON file, named by a label plus the local time. A restore first checks the file's marker and
 * settings, then writes an automatic backup of the current state, then replaces the settings and
 * writes the named looks. The tests check that each refusal and each failed write leaves the
 * stored settings and the Looks folder as they were, and that the log lines count what moved.
 */
#include "app/backups.h"

#include <gtest/gtest.h>

#include "app/settings_commands.h"
#include "app/tests/shell_fixture.h"

namespace qvcam::app {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

// Adds two helpers to the shared shell fixture; an ASSERT_TRUE inside put_look ends only put_look,
// so a failed look write is reported but the calling test goes on.
class Backups : public testing::ShellTest {
 protected:
  void put_look(const Json& look) {
    ASSERT_TRUE(core::write_json_file(*core::look_file(look.at("id").get<std::string>()), look));
  }
  // Reads the settings file byte for byte, so the expected strings below also pin its compact,
  // key-sorted form.
  std::string stored_settings() { return read_file(settings_dir() / "settings.json"); }
};

TEST_F(Backups, FileNameCarriesLabelAndLocalTime) {
  EXPECT_EQ(backup_file_name("My settings and looks", clock_.wall_now()),
            "My settings and looks 2025-03-04 15.07.09.json");
  env::set("TZ", "XYZ-9");  // nine hours east: the next morning there
  // POSIX TZ offsets count west of UTC, so XYZ-9 is nine hours ahead; tzset makes the C library
  // reread TZ before the next local-time conversion.
  tzset();
  // The name follows the local time of the zone now set: two hours later on the clock than the
  // first name, despite the 7-hour step back.
  EXPECT_EQ(backup_file_name("L", clock_.wall_now() - 7h), "L 2025-03-04 17.07.09.json");
}

TEST_F(Backups, WrittenBackupLoadsBackIntoTheSettingsAndLooks) {
  ASSERT_TRUE(settings_save(Json{{"qvcam.theme", "dark"}, {"qvcam.size", "2"}}));
  put_look(Json{{"id", "b"}, {"createdAt", 20}});
  put_look(Json{{"id", "a"}, {"createdAt", 10}});
  testing::FakeDesktop desktop;

  // settings_backup answers the path as a JSON string and asks the desktop to select the file,
  // which the fake records as one call.
  auto made = settings_backup(clock_, desktop);
  ASSERT_TRUE(made) << made.error().text;
  path file = backups_dir() / "My settings and looks 2025-03-04 15.07.09.json";
  EXPECT_EQ(*made, Json(file.string()));
  EXPECT_EQ(desktop.calls, std::vector<std::string>{"select " + file.string()});
  // Keys come out sorted and indented by two spaces, and look a precedes look b, the reverse of
  // the order they were written in.
  EXPECT_EQ(read_file(file), R"({
  "looks": [
    {
      "createdAt": 10,
      "id": "a"
    },
    {
      "createdAt": 20,
      "id": "b"
    }
  ],
  "madeBy": "Brindlemoss Cam 0.2.155",
  "qvcamBackup": 1,
  "settings": {
    "qvcam.size": "2",
    "qvcam.theme": "dark"
  }
})");

  // The teacher changes things, then loads the file again.
  ASSERT_TRUE(settings_save(Json{{"qvcam.theme", "light"}}));
  // Rewrites look a with an extra field and adds look c, so the restore can be seen to overwrite
  // one and leave the other.
  put_look(Json{{"id", "a"}, {"createdAt", 10}, {"changed", true}});
  put_look(Json{{"id", "c"}, {"createdAt", 30}});
  // Five seconds on, the automatic backup's name differs from the first backup's: 15.07.09 becomes
  // 15.07.14.
  clock_.advance(5s);
  // The restore first saves the current state under the fixed "Before loading" label and answers
  // that file's path.
  auto loaded = settings_restore(*core::parse_json_strict(read_file(file)), clock_);
  ASSERT_TRUE(loaded) << loaded.error().text;
  path kept = backups_dir() / "Before loading (kept automatically) 2025-03-04 15.07.14.json";
  EXPECT_EQ(*loaded, Json(kept.string()));

  // The settings are replaced as a whole, not merged: the light theme goes and the size comes
  // back.
  EXPECT_EQ(stored_settings(), R"({"qvcam.size":"2","qvcam.theme":"dark"})");
  // Look a loses the changed field, because the backup's copy is written over it.
  EXPECT_EQ(read_file(*core::look_file("a")), "{\n  \"createdAt\": 10,\n  \"id\": \"a\"\n}");
  EXPECT_TRUE(files::exists(*core::look_file("c")));  // a look the backup does not name stays
  auto before = core::parse_json_strict(read_file(kept));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->at("settings"), Json({{"qvcam.theme", "light"}}));
  // Three looks: a, b and c as they stood just before the restore.
  EXPECT_EQ(before->at("looks").size(), 3u);
  // The middle line comes from the automatic backup made inside the restore, counting 1 setting
  // and the 3 looks present then.
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "[app] settings saved to a backup file: 2 settings, 2 looks",
                "[app] settings saved to a backup file: 1 settings, 3 looks",
                "[app] settings loaded from a backup file: 2 settings, 2 looks (the earlier state is in " +
                    kept.string() + ")",
            }));
}

// One refused file: name becomes the test-name suffix, file is the JSON text restored, refusal the
// exact error text expected.
struct DamagedCase {
  const char* name;
  const char* file;
  const char* refusal;
};

class DamagedBackup : public Backups, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedBackup, IsRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(settings_save(Json{{"qvcam.keep", "me"}}));
  // Each case's text must parse strictly, since the parse result is dereferenced without a check.
  auto answer = settings_restore(*core::parse_json_strict(GetParam().file), clock_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, GetParam().refusal);
  EXPECT_EQ(stored_settings(), R"({"qvcam.keep":"me"})");
  // No backups folder shows the refusal came before the automatic backup, the restore's first
  // write.
  EXPECT_FALSE(files::exists(backups_dir()));
  EXPECT_FALSE(files::exists(settings_dir() / "Looks"));
}

constexpr const char* kNot = "This is not a Brindlemoss Cam settings file.";
constexpr const char* kEmpty = "The file has no settings in it.";

// The marker must be the integer 1 inside an object: 2, 1.0, the text "1", a missing marker, -1,
// an array or a bare string all get kNot; with a good marker, settings that are an array or
// missing get kEmpty even when looks are present.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedBackup,
    ::testing::Values(DamagedCase{"marker_2", R"({"qvcamBackup":2,"settings":{}})", kNot},
                      DamagedCase{"marker_float", R"({"qvcamBackup":1.0,"settings":{}})", kNot},
                      DamagedCase{"marker_text", R"({"qvcamBackup":"1","settings":{}})", kNot},
                      DamagedCase{"marker_missing", R"({"settings":{"qvcam.a":"1"}})", kNot},
                      DamagedCase{"marker_negative", R"({"qvcamBackup":-1,"settings":{}})", kNot},
                      DamagedCase{"an_array", R"([{"qvcamBackup":1,"settings":{}}])", kNot},
                      DamagedCase{"text", R"("qvcamBackup")", kNot},
                      DamagedCase{"settings_array", R"({"qvcamBackup":1,"settings":[]})", kEmpty},
                      DamagedCase{"settings_missing", R"({"qvcamBackup":1,"looks":[{"id":"a"}]})", kEmpty}),
    [](const auto& p) { return p.param.name; });

TEST_F(Backups, SettingsLargerThanTheFileHoldsAreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(settings_save(Json{{"qvcam.keep", "me"}}));
  // One value of exactly kMaxSettingsBytes characters; the serialized settings add 16 bytes around
  // it, 14 for {"qvcam.big":" and 2 for "}, hence kMaxSettingsBytes + 16 in the message.
  Json backup = {{"qvcamBackup", 1}, {"settings", {{"qvcam.big", std::string(kMaxSettingsBytes, 'x')}}}};
  auto answer = settings_restore(backup, clock_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "the settings are too large to keep: " + std::to_string(kMaxSettingsBytes + 16) +
                                     " bytes, more than " + std::to_string(kMaxSettingsBytes));
  EXPECT_EQ(stored_settings(), R"({"qvcam.keep":"me"})");
  EXPECT_FALSE(files::exists(backups_dir()));
}

TEST_F(Backups, WithoutAChosenLibraryFolderBackupsGoUnderTheTemporaryFolder) {
  auto saved_tmp = env::get("TMPDIR");
  ASSERT_TRUE(files::create_folders(dir_ / "temp"));
  env::set("TMPDIR", (dir_ / "temp").string());
  // With no library folder chosen, backups fall back under TMPDIR.
  core::store_library_root(std::nullopt);
  auto made = backup_settings("L", clock_);
  // TMPDIR is put back before any ASSERT, since a failing ASSERT returns from the test and would
  // leave the variable pointing into dir_.
  if (saved_tmp)
    env::set("TMPDIR", *saved_tmp);
  else
    env::unset("TMPDIR");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, dir_ / "temp" / "Brindlemoss Cam" / "Backups" / "L 2025-03-04 15.07.09.json");
}

TEST_F(Backups, EmptyStateGivesEmptySettingsAndLooks) {
  auto made = backup_settings("L", clock_);
  ASSERT_TRUE(made) << made.error().text;
  auto content = core::parse_json_strict(read_file(*made));
  ASSERT_TRUE(content);
  // With nothing stored, settings is an empty object and looks an empty array, not null or
  // missing.
  EXPECT_EQ(content->at("settings"), Json::object());
  EXPECT_EQ(content->at("looks"), Json::array());
}

TEST_F(Backups, SameLabelInTheSameSecondReplacesAndKeepsTheFirstAsBak) {
  ASSERT_TRUE(settings_save(Json{{"qvcam.n", "1"}}));
  auto first = backup_settings("L", clock_);
  ASSERT_TRUE(settings_save(Json{{"qvcam.n", "2"}}));
  // The clock has not moved, so both calls build the same file name within the same second.
  auto second = backup_settings("L", clock_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(core::parse_json_strict(read_file(*second))->at("settings"), Json({{"qvcam.n", "2"}}));
  // The replaced first file survives beside it, with .bak appended to the full name.
  EXPECT_EQ(core::parse_json_strict(read_file(second->string() + ".bak"))->at("settings"),
            Json({{"qvcam.n", "1"}}));
}

TEST_F(Backups, RestoreChangesNothingWhenTheAutomaticBackupCannotBeWritten) {
  ASSERT_TRUE(settings_save(Json{{"qvcam.keep", "me"}}));
  // Fails only the creation of the backups folder, with EROFS, so the automatic backup cannot be
  // written; every other file operation runs normally.
  files::ScopedFaults faults([this](files::Op op, const path& p) -> std::optional<int> {
    if (op == files::Op::create_folders && p == backups_dir()) return EROFS;
    return std::nullopt;
  });
  auto answer =
      settings_restore(Json::parse(R"({"qvcamBackup":1,"settings":{},"looks":[{"id":"a"}]})"), clock_);
  ASSERT_FALSE(answer);
  // The OS error text is passed through unchanged.
  EXPECT_EQ(answer.error().text, os_error(EROFS).text);
  EXPECT_EQ(stored_settings(), R"({"qvcam.keep":"me"})");
  // No Looks folder shows the restore stopped before writing any look.
  EXPECT_FALSE(files::exists(settings_dir() / "Looks"));
}

TEST_F(Backups, RestoreKeepsTheSettingsAndWritesNoLookWhenTheDiskIsFull) {
  ASSERT_TRUE(settings_save(Json{{"qvcam.keep", "me"}}));
  files::ScopedFaults faults([](files::Op op, const path& p) -> std::optional<int> {
    // Settings are written through settings.json.tmp; failing that write with ENOSPC leaves the
    // stored settings.json as it was.
    if (op == files::Op::write && p.filename() == "settings.json.tmp") return ENOSPC;
    return std::nullopt;
  });
  auto answer = settings_restore(
      Json::parse(R"({"qvcamBackup":1,"settings":{"qvcam.new":"1"},"looks":[{"id":"a"}]})"), clock_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, os_error(ENOSPC).text);
  EXPECT_EQ(stored_settings(), R"({"qvcam.keep":"me"})");
  // The failed settings write also stops the restore before any look is written.
  EXPECT_FALSE(files::exists(settings_dir() / "Looks"));
  // The state before the attempt is in the automatic backup.
  auto kept = core::parse_json_strict(
      read_file(backups_dir() / "Before loading (kept automatically) 2025-03-04 15.07.09.json"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at("settings"), Json({{"qvcam.keep", "me"}}));
}

TEST_F(Backups, RestoreSkipsLooksWithUnusableIdsAndWritesTheRest) {
  // Of five looks only ok is written: a.b, ../x, the number 3 and the bare string z are each
  // skipped, and the restore still succeeds.
  auto answer = settings_restore(
      Json::parse(
          R"({"qvcamBackup":1,"settings":{},"looks":[{"id":"a.b"},{"id":"../x"},{"id":"ok"},{"id":3},"z"]})"),
      clock_);
  ASSERT_TRUE(answer) << answer.error().text;
  // An empty settings object is stored as {}.
  EXPECT_EQ(stored_settings(), "{}");
  EXPECT_EQ(*files::list(settings_dir() / "Looks"), std::vector<std::string>{"ok.json"});
  // The log counts only the looks actually written.
  EXPECT_TRUE(
      log_lines().back().starts_with("[app] settings loaded from a backup file: 0 settings, 1 looks"));
}

TEST_F(Backups, BackupAnswersThePathEvenWhenTheFileManagerDoesNotOpen) {
  testing::FakeDesktop desktop;
  // A nonzero refusal from the desktop does not fail the backup: the path is still answered and
  // the file exists.
  desktop.refuse_with = 2;
  auto made = settings_backup(clock_, desktop);
  ASSERT_TRUE(made);
  EXPECT_TRUE(files::exists(made->get<std::string>()));
}

}  // namespace
}  // namespace qvcam::app
