/*
 * Checks a registry kept in files, where the machine root follows the ProgramData variable and the
 * user root follows APPDATA, both set to a fresh temporary folder per test. Key and value names
 * match without regard to case, and each value keeps its type: a reader of the other type sees
 * nothing. Names that are not valid file names survive, listings return lowercase key names,
 * deletes cover whole trees, and malformed paths read as absent. A failed write leaves the old
 * value and no stray file.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/tests/temp_folder.h"

namespace qvcam::registry {
namespace {

constexpr auto kMachine = Root::local_machine;
constexpr auto kUser = Root::current_user;

class Registry : public ::testing::Test {
 protected:
  // Both roots lie inside this test's own folder, so no test sees another's keys.
  void SetUp() override {
    env::set("ProgramData", (dir_ / "machine").string());
    env::set("APPDATA", (dir_ / "user").string());
  }
  testing::TempFolder dir_;
};

TEST_F(Registry, ValuesRoundTripAndKeyNamesIgnoreCase) {
  ASSERT_TRUE(
      set_string(kMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", "22631"));
  ASSERT_TRUE(
      set_string(kMachine, "Software\\Classes\\CLSID\\{AB}\\InprocServer32", std::nullopt, "C:\\x.dll"));
  // 4000000000 is above the signed 32-bit range, so the value must come back as an unsigned 32-bit
  // figure.
  ASSERT_TRUE(set_dword(kMachine, "software\\test", "Count", 4000000000u));

  EXPECT_EQ(get_string(kMachine, "software\\microsoft\\WINDOWS NT\\currentversion", "currentbuildnumber"),
            "22631");
  // A nullopt name addresses the key's default value.
  EXPECT_EQ(get_string(kMachine, "SOFTWARE\\CLASSES\\clsid\\{ab}\\InprocServer32", std::nullopt),
            "C:\\x.dll");
  EXPECT_EQ(get_dword(kMachine, "Software\\Test", "count"), 4000000000u);
  // Each reader takes its own type only, and the roots are apart.
  EXPECT_EQ(get_string(kMachine, "Software\\Test", "Count"), std::nullopt);
  EXPECT_EQ(get_dword(kMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber"),
            std::nullopt);
  EXPECT_EQ(get_string(kUser, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber"),
            std::nullopt);
  // The parent key has no default value of its own, even though its subkey has one.
  EXPECT_EQ(get_string(kMachine, "Software\\Classes\\CLSID\\{AB}", std::nullopt), std::nullopt);
  EXPECT_TRUE(key_exists(kMachine, "Software\\Classes\\CLSID"));

  // Writing a string over a dword replaces the type as well as the value.
  ASSERT_TRUE(set_string(kMachine, "Software\\Test", "Count", "now text"));
  EXPECT_EQ(get_string(kMachine, "Software\\Test", "Count"), "now text");
  EXPECT_EQ(get_dword(kMachine, "Software\\Test", "Count"), std::nullopt);
}

TEST_F(Registry, NamesThatAreNotFileNamesSurvive) {
  // The key holds '/', '=', '%', a leading dot and "..", none of which may act as a path part.
  // ".." becomes a subkey of ".hidden", not its parent.
  const std::string key = "Software\\a/b=c%d\\.hidden\\..";
  ASSERT_TRUE(set_string(kUser, key, "=/%", "text with\nline feed"));
  ASSERT_TRUE(set_string(kUser, key, std::nullopt, "default"));
  EXPECT_EQ(get_string(kUser, key, "=/%"), "text with\nline feed");
  EXPECT_EQ(get_string(kUser, key, std::nullopt), "default");
  EXPECT_EQ(*subkeys(kUser, "Software"), std::vector<std::string>{"a/b=c%d"});
  EXPECT_EQ(*subkeys(kUser, "Software\\a/b=c%d"), std::vector<std::string>{".hidden"});
}

TEST_F(Registry, SubkeysListKeysOnlyAndMissingKeyIsAnError) {
  const std::string instance = "SOFTWARE\\Classes\\CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance";
  EXPECT_FALSE(subkeys(kMachine, instance).ok());
  ASSERT_TRUE(set_string(kMachine, instance + "\\Second", "CLSID", "{2}"));
  ASSERT_TRUE(set_string(kMachine, instance + "\\first", "CLSID", "{1}"));
  ASSERT_TRUE(set_string(kMachine, instance, "FriendlyName", "not a key"));
  // Only keys are listed, not the "FriendlyName" value. Names come back lowercase and sorted, so
  // "Second" reads "second", after "first".
  EXPECT_EQ(*subkeys(kMachine, instance), (std::vector<std::string>{"first", "second"}));
}

TEST_F(Registry, DeleteTreeTakesEverythingBelowAndToleratesAbsence) {
  ASSERT_TRUE(set_string(kUser, "Software\\Gone\\Deep\\Deeper", "v", "x"));
  ASSERT_TRUE(set_string(kUser, "Software\\Kept", "v", "y"));
  ASSERT_TRUE(delete_tree(kUser, "SOFTWARE\\gone"));
  EXPECT_FALSE(key_exists(kUser, "Software\\Gone"));
  EXPECT_EQ(get_string(kUser, "Software\\Gone\\Deep\\Deeper", "v"), std::nullopt);
  EXPECT_EQ(get_string(kUser, "Software\\Kept", "v"), "y");
  // Deleting an absent tree succeeds.
  EXPECT_TRUE(delete_tree(kUser, "Software\\Gone"));
  EXPECT_EQ(*subkeys(kUser, "Software"), std::vector<std::string>{"kept"});
}

TEST_F(Registry, MalformedPathsAndMissingRootReadAsAbsent) {
  ASSERT_TRUE(set_string(kMachine, "Software\\X", "v", "x"));
  // A doubled backslash, which makes an empty name part, reads as absent, and a trailing backslash
  // makes a write fail.
  EXPECT_EQ(get_string(kMachine, "Software\\\\X", "v"), std::nullopt);
  EXPECT_FALSE(set_string(kMachine, "Software\\X\\", "v", "x").ok());
  // With ProgramData unset, the machine root no longer leads to the test's folder, so the value
  // reads as absent.
  env::unset("ProgramData");
  env::set("HOME", (dir_ / "home").string());
  env::unset("XDG_DATA_HOME");
  EXPECT_EQ(get_string(kMachine, "Software\\X", "v"), std::nullopt);
}

TEST_F(Registry, AFailedWriteLeavesTheOldValue) {
  ASSERT_TRUE(set_string(kMachine, "Software\\X", "v", "old"));
  {
    // Writes go through a rename, so failing every rename fails the write.
    files::ScopedFaults faults([](files::Op op, const std::filesystem::path&) -> std::optional<int> {
      if (op == files::Op::rename) return 28;  // ENOSPC
      return std::nullopt;
    });
    EXPECT_FALSE(set_string(kMachine, "Software\\X", "v", "new").ok());
  }
  EXPECT_EQ(get_string(kMachine, "Software\\X", "v"), "old");
  // The key's folder holds only the value file "=v", with no temporary file left over from the
  // failed write.
  EXPECT_EQ(*files::list(*root_folder(kMachine) / "software" / "x"), std::vector<std::string>{"=v"});
}

}  // namespace
}  // namespace qvcam::registry
