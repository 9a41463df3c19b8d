/*
 * Tests the settings commands against the settings folder that ShellTest provides. Files are
 * written straight into it with put and read back after each command. The stored map is compared
 * as JSON text with keys in sorted order, and write failures are injected through
 * files::ScopedFaults. Load fallbacks, refusals, the size limit, the page hand-over counter and
 * moving in page values and looks are all checked against the files that stay on disk.
 */
#include "app/settings_commands.h"

#include <gtest/gtest.h>

#include "app/backups.h"
#include "app/tests/shell_fixture.h"

namespace qvcam::app {
namespace {

using testing::read_file;

// Lets commands with different result types share one list: a value becomes Json, and an error
// passes through unchanged.
template <class T>
Result<Json> as_json(Result<T> r) {
  if (!r) return r.error();
  return Json(*r);
}

class SettingsCommands : public testing::ShellTest {
 protected:
  // Creates the parent folders first, so nested names such as "Looks/a.json" can be placed.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(files::create_folders((settings_dir() / name).parent_path()));
    ASSERT_TRUE(files::write_file(settings_dir() / name, text));
  }
};

struct LoadCase {
  const char* name;
  const char* settings;      // settings.json, or nullptr for none
  const char* settings_bak;  // settings.json.bak, or nullptr
  const char* app;           // app.json, or nullptr
  const char* answer;
};

class SettingsLoad : public SettingsCommands, public ::testing::WithParamInterface<LoadCase> {};

// The answer is {"moved":…,"values":…}. moved is true only when app.json holds the flag as JSON
// true, a settings file that is not an object gives no values, and an unreadable one falls back to
// the .bak copy.
TEST_P(SettingsLoad, AnswersMovedFlagAndStoredValues) {
  const auto& c = GetParam();
  if (c.settings) put("settings.json", c.settings);
  if (c.settings_bak) put("settings.json.bak", c.settings_bak);
  if (c.app) put("app.json", c.app);
  auto loaded = settings_load();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->dump(), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, SettingsLoad,
    ::testing::Values(LoadCase{"nothing_stored", nullptr, nullptr, nullptr, R"({"moved":false,"values":{}})"},
                      LoadCase{"values", R"({"qvcam.a":"1"})", nullptr, R"({"movedFromWebView2":true})",
                               R"({"moved":true,"values":{"qvcam.a":"1"}})"},
                      LoadCase{"array_is_no_map", "[1,2]", nullptr, nullptr,
                               R"({"moved":false,"values":{}})"},
                      LoadCase{"broken_file_falls_back", "{broken", R"({"qvcam.b":"2"})", nullptr,
                               R"({"moved":false,"values":{"qvcam.b":"2"}})"},
                      LoadCase{"flag_as_text_is_not_moved", "{}", nullptr, R"({"movedFromWebView2":"true"})",
                               R"({"moved":false,"values":{}})"}),
    [](const auto& p) { return p.param.name; });

// Every command refuses with the same text, and the backup refusal also leaves no backups folder
// behind.
TEST_F(SettingsCommands, EveryCommandRefusesWithoutSettingsFolder) {
  remove_settings_folder();
  const std::vector<std::pair<const char*, std::function<Result<Json>()>>> commands = {
      {"settings_load", [] { return as_json(settings_load()); }},
      {"settings_save", [] { return settings_save(Json::object()); }},
      {"settings_move_in", [] { return as_json(settings_move_in(Json::object(), Json::array())); }},
      {"settings_backup",
       [this] {
         testing::FakeDesktop desktop;
         return settings_backup(clock_, desktop);
       }},
      {"settings_restore",
       [this] {
         // The input carries the backup marker and a settings object, so the refusal comes from
         // the missing folder rather than from the input.
         return settings_restore(Json{{"qvcamBackup", 1}, {"settings", Json::object()}}, clock_);
       }},
  };
  for (const auto& [name, run] : commands) {
    auto answer = run();
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().text, "no settings folder") << name;
  }
  EXPECT_FALSE(files::exists(backups_dir()));
}

// Saving an empty map leaves "{}", not a merge, and the file that was replaced becomes
// settings.json.bak; both are written with sorted keys.
TEST_F(SettingsCommands, SaveReplacesTheWholeMapAndKeepsThePreviousAsBak) {
  ASSERT_TRUE(settings_save(Json{{"qvcam.b", "2"}, {"qvcam.a", "1"}}));
  auto answer = settings_save(Json::object());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(read_file(settings_dir() / "settings.json"), "{}");
  EXPECT_EQ(read_file(settings_dir() / "settings.json.bak"), R"({"qvcam.a":"1","qvcam.b":"2"})");
}

// The limit applies to the serialized bytes. With 14 bytes of framing, a value of
// kMaxSettingsBytes - 14 reaches the limit exactly, and one more 'x' gives kMaxSettingsBytes + 1,
// which the refusal names along with the limit.
TEST_F(SettingsCommands, AMapLargerThanTheFileHoldsIsRefusedAndTheFileKeepsItsMap) {
  // {"qvcam.a":"…"} is the text plus 14 bytes.
  const Json at_limit{{"qvcam.a", std::string(kMaxSettingsBytes - 14, 'x')}};
  ASSERT_TRUE(settings_save(at_limit));
  EXPECT_EQ(files::read_all(settings_dir() / "settings.json")->size(), kMaxSettingsBytes);
  ASSERT_TRUE(settings_save(Json{{"qvcam.a", "1"}}));

  const std::string refusal = "the settings are too large to keep: " + std::to_string(kMaxSettingsBytes + 1) +
                              " bytes, more than " + std::to_string(kMaxSettingsBytes);
  const Json past{{"qvcam.a", std::string(kMaxSettingsBytes - 13, 'x')}};
  auto saved = settings_save(past);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, refusal);
  // Moving in, the merged map counts: {"qvcam.a":"1","qvcam.b":"…"} is the text plus 28 bytes.
  auto moved = settings_move_in(Json{{"qvcam.b", std::string(kMaxSettingsBytes - 27, 'x')}}, Json::array());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text, refusal);
  // Both refusals left the earlier map in place, and the moved flag was never set.
  EXPECT_EQ(read_file(settings_dir() / "settings.json"), R"({"qvcam.a":"1"})");
  EXPECT_FALSE(core::get_app_flag("movedFromWebView2"));
}

// The save writes a .tmp file and then renames it over the old one, so failing the rename with
// ENOSPC keeps the old file, and the answer is the system's text for that error.
TEST_F(SettingsCommands, FailedSaveAnswersTheSystemTextAndKeepsTheFile) {
  ASSERT_TRUE(settings_save(Json{{"qvcam.a", "1"}}));
  files::ScopedFaults faults([](files::Op op, const path&) -> std::optional<int> {
    if (op == files::Op::rename) return ENOSPC;
    return std::nullopt;
  });
  auto answer = settings_save(Json{{"qvcam.a", "2"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, os_error(ENOSPC).text);
  EXPECT_EQ(read_file(settings_dir() / "settings.json"), R"({"qvcam.a":"1"})");
}

// The end waits for the page's word given after it was asked: one given before is not it.
TEST_F(SettingsCommands, OnlyAHandOverAfterTheMarkEndsTheWaitForIt) {
  (void)pages_handed_over();
  // Marks the count of hand-overs so far; the one made just before the mark does not count.
  const uint64_t mark = pages_hand_overs();
  EXPECT_FALSE(pages_handed_over_since(mark));
  // pages_handed_over answers null and counts one more hand-over, which makes the wait for the
  // mark true. A fresh mark is false again.
  EXPECT_TRUE(pages_handed_over().is_null());
  EXPECT_TRUE(pages_handed_over_since(mark));
  EXPECT_FALSE(pages_handed_over_since(pages_hand_overs()));
}

// Folder values win over the page's for the same key, and page-only keys are added. Only objects
// whose id is usable become look files: the first "a" wins, and the entry without an id, the
// number and "bad.id" are skipped. The log counts the 3 merged settings and 1 look.
TEST_F(SettingsCommands, MoveInKeepsFolderValuesAndPlacesEachUsableLookOnce) {
  put("settings.json", R"({"qvcam.same":"folder","qvcam.folderOnly":"f"})");
  Json looks = Json::parse(R"([{"id":"a","n":1},{"id":"a","n":2},{"name":"no id"},5,{"id":"bad.id"}])");
  auto answer = settings_move_in(Json{{"qvcam.same", "page"}, {"qvcam.pageOnly", "p"}}, looks);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->dump(),
            R"({"moved":true,"values":{"qvcam.folderOnly":"f","qvcam.pageOnly":"p","qvcam.same":"folder"}})");
  EXPECT_EQ(read_file(settings_dir() / "settings.json"),
            R"({"qvcam.folderOnly":"f","qvcam.pageOnly":"p","qvcam.same":"folder"})");
  // A look file is written pretty-printed with two-space indentation.
  EXPECT_EQ(read_file(settings_dir() / "Looks" / "a.json"), "{\n  \"id\": \"a\",\n  \"n\": 1\n}");
  EXPECT_EQ(*files::list(settings_dir() / "Looks"), std::vector<std::string>{"a.json"});
  EXPECT_EQ(core::get_app_flag("movedFromWebView2"), Json(true));
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"[app] settings moved to the settings folder: 3 settings, 1 looks"});
  EXPECT_TRUE(settings_load()->at("moved").get<bool>());
}

// An existing look file is not overwritten and not counted, so the log reports 0 looks.
TEST_F(SettingsCommands, MoveInLeavesAnExistingLookFileAlone) {
  put("Looks/a.json", R"({"id":"a","mine":true})");
  auto answer = settings_move_in(Json::object(), Json::parse(R"([{"id":"a","mine":false}])"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(read_file(settings_dir() / "Looks" / "a.json"), R"({"id":"a","mine":true})");
  EXPECT_EQ(log_lines().back(), "[app] settings moved to the settings folder: 0 settings, 0 looks");
}

// The flag is written last. Failing its .tmp write answers the error but keeps the settings and
// look already written, and logs nothing.
TEST_F(SettingsCommands, MoveInRefusesWhenTheFlagCannotBeWrittenButKeepsWhatItWrote) {
  files::ScopedFaults faults([](files::Op op, const path& p) -> std::optional<int> {
    if (op == files::Op::write && p.filename() == "app.json.tmp") return EIO;
    return std::nullopt;
  });
  auto answer = settings_move_in(Json{{"qvcam.a", "1"}}, Json::parse(R"([{"id":"x"}])"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, os_error(EIO).text);
  EXPECT_EQ(read_file(settings_dir() / "settings.json"), R"({"qvcam.a":"1"})");
  EXPECT_TRUE(files::exists(settings_dir() / "Looks" / "x.json"));
  EXPECT_TRUE(log_lines().empty());
}

// The settings are written before any look, so a failed settings write leaves no look file and no
// moved flag.
TEST_F(SettingsCommands, MoveInWritesNoLookWhenSettingsCannotBeWritten) {
  files::ScopedFaults faults([](files::Op op, const path& p) -> std::optional<int> {
    if (op == files::Op::write && p.filename() == "settings.json.tmp") return ENOSPC;
    return std::nullopt;
  });
  auto answer = settings_move_in(Json{{"qvcam.a", "1"}}, Json::parse(R"([{"id":"x"}])"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, os_error(ENOSPC).text);
  EXPECT_FALSE(files::exists(settings_dir() / "Looks" / "x.json"));
  EXPECT_FALSE(core::get_app_flag("movedFromWebView2").has_value());
}

}  // namespace
}  // namespace qvcam::app
