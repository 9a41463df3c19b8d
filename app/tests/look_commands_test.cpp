/*
 * Checks the look commands against real files in the test's settings folder. looks_put stores a
 * look as pretty JSON named after its id, keeping the old file as ".bak". looks_list reads every
 * stored look back and sorts it, and looks_delete removes a look and its backup. Helpers here can
 * plant raw files in the Looks folder so list can be fed broken input that looks_put would never
 * write. A fault hook makes file operations fail so the error texts can be checked.
 */
#include "app/look_commands.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "app/tests/shell_fixture.h"
#include "platform/files.h"

namespace qvcam::app {
namespace {

using testing::read_file;

class LookCommands : public testing::ShellTest {
 protected:
  path looks_dir() const { return settings_dir() / "Looks"; }
  // Writes straight to disk without going through looks_put, so files that looks_put would refuse
  // can be planted. ASSERT_TRUE here leaves only this helper, not the calling test.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(files::create_folders(looks_dir()));
    ASSERT_TRUE(files::write_file(looks_dir() / name, text));
  }
  // Uses EXPECT rather than ASSERT, so a failed list is reported and comes back as an empty vector
  // instead of ending the test.
  std::vector<std::string> listed_ids() {
    auto answer = looks_list();
    EXPECT_TRUE(answer) << answer.error().text;
    std::vector<std::string> ids;
    if (answer)
      for (const auto& look : *answer) ids.push_back(look.at("id").get<std::string>());
    return ids;
  }
};

TEST_F(LookCommands, PutStoresTheWholeLookPrettyAndListGivesItBackAsStored) {
  const Json look = Json::parse(R"({"id":"look-1700000000000","name":"Maths","createdAt":1700000000000,
    "thumb":"data:image/jpeg;base64,AAA","settings":{"bgMode":"blur","props":[{"id":"p1","x":0.5}]},
    "extra":{"kept":true}})");
  auto put_answer = looks_put(look);
  ASSERT_TRUE(put_answer) << put_answer.error().text;
  // A successful put answers JSON null, not the stored look.
  EXPECT_TRUE(put_answer->is_null());

  const auto text = read_file(looks_dir() / "look-1700000000000.json");
  EXPECT_EQ(text, look.dump(2));  // pretty, every member kept
  auto listed = looks_list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Json::array({look}));

  // A second version leaves the first beside it as the backup.
  Json renamed = look;
  renamed["name"] = "Maths 2";
  ASSERT_TRUE(looks_put(renamed));
  // The backup holds the content from before the second put, so it still has the first name.
  EXPECT_EQ(Json::parse(read_file(looks_dir() / "look-1700000000000.json.bak")).at("name"), "Maths");
  EXPECT_EQ(looks_list()->at(0).at("name"), "Maths 2");
}

TEST_F(LookCommands, BadLooksAndIdsAreRefusedWithTheirTextsAndWriteNothing) {
  // One character past the 80-character limit tested at the end.
  const std::string long_id(81, 'a');
  // A null, array, string or object without a string id fails as having no id. A string id that is
  // empty, too long, or holds a dot, space, slash or non-ASCII byte fails with the id appended.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(nullptr), "a look needs an id"},
      {Json::array({Json{{"id", "a"}}}), "a look needs an id"},
      {Json("look-1"), "a look needs an id"},
      {Json{{"name", "no id"}}, "a look needs an id"},
      {Json{{"id", 12}}, "a look needs an id"},
      {Json{{"id", ""}}, "not a look id: "},
      {Json{{"id", long_id}}, "not a look id: " + long_id},
      {Json{{"id", "look.1"}}, "not a look id: look.1"},
      {Json{{"id", "look 1"}}, "not a look id: look 1"},
      {Json{{"id", "../settings"}}, "not a look id: ../settings"},
      {Json{{"id", "lo\xc3\xa9k"}}, "not a look id: lo\xc3\xa9k"},
  };
  for (const auto& [look, text] : cases) {
    auto answer = looks_put(look);
    ASSERT_FALSE(answer) << look.dump();
    EXPECT_EQ(answer.error().text, text) << look.dump();
  }
  // Refused puts create neither the Looks folder nor a settings file.
  EXPECT_FALSE(files::exists(looks_dir()));
  EXPECT_FALSE(files::exists(settings_dir() / "settings.json"));

  // Delete takes the id value itself, and a non-string is echoed in its JSON text, so null reads
  // "null".
  for (const auto& [id, text] :
       std::vector<std::pair<Json, std::string>>{{Json(""), "not a look id: "},
                                                 {Json(long_id), "not a look id: " + long_id},
                                                 {Json("a.b"), "not a look id: a.b"},
                                                 {Json(nullptr), "not a look id: null"}}) {
    auto answer = looks_delete(id);
    ASSERT_FALSE(answer) << id.dump();
    EXPECT_EQ(answer.error().text, text);
  }

  // The longest id is 80 characters of the allowed kinds.
  const std::string longest = std::string(78, 'Z') + "-_";
  EXPECT_TRUE(looks_put(Json{{"id", longest}}));
  EXPECT_TRUE(files::exists(looks_dir() / (longest + ".json")));
}

TEST_F(LookCommands, ListSkipsWhatIsNoLookReadsBrokenFilesFromTheirBackupAndSortsStably) {
  // Sort keys in play: createdAt -4, then fraction, text and huge (which count as 0, see below), 3
  // from broken's backup, and 5. The remaining planted files have no string id, are not JSON
  // objects, or are not named "<id>.json", so they are left out.
  put("b.json", R"({"id":"b","createdAt":5})");
  put("number-id.json", R"({"id":7,"createdAt":1})");
  put("broken.json", R"({"id":"broken","createdAt":)");
  put("broken.json.bak", R"({"id":"broken","createdAt":3})");
  put("lost.json", "not json");  // no backup: skipped
  put("array.json", R"([{"id":"array"}])");
  put("stale.json.bak", R"({"id":"stale","createdAt":0})");  // a lone backup is no look
  put("half.json.tmp", R"({"id":"half","createdAt":0})");
  put(".json", R"({"id":"dot","createdAt":0})");  // a leading dot is no extension
  put("fraction.json", R"({"id":"fraction","createdAt":2.5})");
  put("text.json", R"({"id":"text","createdAt":"1"})");
  put("huge.json", R"({"id":"huge","createdAt":18446744073709551615})");
  put("early.json", R"({"id":"early","createdAt":-4})");

  // files::list gives the folder's own order; substr drops the 5-character ".json".
  auto names = files::list(looks_dir());
  ASSERT_TRUE(names);
  // The ones counting as 0 keep the folder's own order among themselves.
  std::vector<std::string> zero_order;
  for (const auto& name : *names)
    if (name == "fraction.json" || name == "text.json" || name == "huge.json")
      zero_order.push_back(name.substr(0, name.size() - 5));

  std::vector<std::string> expected{"early"};
  expected.insert(expected.end(), zero_order.begin(), zero_order.end());
  expected.insert(expected.end(), {"broken", "b"});
  EXPECT_EQ(listed_ids(), expected);
}

TEST_F(LookCommands, ListAnswersEmptyWithoutAFolderAndFailsWithoutASettingsFolder) {
  // The list is empty both when the Looks folder is missing and when a plain file stands at its
  // path.
  EXPECT_EQ(looks_list()->dump(), "[]");
  ASSERT_TRUE(files::create_folders(settings_dir()));
  ASSERT_TRUE(files::write_file(looks_dir(), "a file where the folder should be"));
  EXPECT_EQ(looks_list()->dump(), "[]");

  remove_settings_folder();
  // All three commands give the same text once the settings folder is gone.
  for (auto answer : {looks_list(), looks_put(Json{{"id", "a"}}), looks_delete(Json("a"))}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "no settings folder");
  }
}

TEST_F(LookCommands, DeleteRemovesFileAndBackupAndAGoneLookIsNoFailure) {
  // Two puts of the same id leave a.json and a.json.bak.
  ASSERT_TRUE(looks_put(Json{{"id", "a"}, {"createdAt", 1}}));
  ASSERT_TRUE(looks_put(Json{{"id", "a"}, {"createdAt", 2}}));
  ASSERT_TRUE(files::exists(looks_dir() / "a.json.bak"));
  ASSERT_TRUE(looks_put(Json{{"id", "b"}}));

  EXPECT_TRUE(looks_delete(Json("a")));
  EXPECT_FALSE(files::exists(looks_dir() / "a.json"));
  EXPECT_FALSE(files::exists(looks_dir() / "a.json.bak"));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"b"});
  EXPECT_TRUE(looks_delete(Json("a")));      // already gone
  // Deleting an id that was never stored also succeeds.
  EXPECT_TRUE(looks_delete(Json("never")));  // never there, nor its folder's sibling files
}

TEST_F(LookCommands, FileSystemFailuresRejectWithTheirTextAndKeepTheStoredVersion) {
  ASSERT_TRUE(looks_put(Json{{"id", "a"}, {"name", "kept"}}));
  {
    // The hook returns an errno to make a matching operation fail, or nullopt to let it run. Here
    // every rename fails, and so does removing a.json.
    files::ScopedFaults faults([](files::Op op, const path& p) -> std::optional<int> {
      if (op == files::Op::rename) return ENOSPC;
      if (op == files::Op::remove && p.filename() == "a.json") return EIO;
      return std::nullopt;
    });
    auto put = looks_put(Json{{"id", "a"}, {"name", "new"}});
    ASSERT_FALSE(put);
    // The put fails with the rename's error text and leaves the old file in place.
    EXPECT_EQ(put.error().text, os_error(ENOSPC).text);
    auto drop = looks_delete(Json("a"));
    ASSERT_FALSE(drop);
    EXPECT_EQ(drop.error().text, os_error(EIO).text);
  }
  // Outside the block the faults no longer apply, and the first version is still stored.
  EXPECT_EQ(looks_list()->at(0).at("name"), "kept");
}

}  // namespace
}  // namespace qvcam::app
